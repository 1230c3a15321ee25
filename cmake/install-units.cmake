# Part of the install (cmake_install.cmake includes it): writes veltra-light's
# systemd units and its defaults file for the prefix of this install
# (cmake --install --prefix, or /usr for the .deb), so that the units start
# the program installed there and read the defaults file that comes with it.
# The .deb holds the defaults file as a template only, which its postinst
# copies into /etc/default where there is none (packaging/debian/postinst).
# Set before: VELTRA_PACKAGING, VELTRA_UNIT_BUILD_DIR, VELTRA_BINDIR,
# VELTRA_DOCDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  set(config_dir /etc)
else()
  # systemd reads /usr/local/lib/systemd/system too; units under another
  # prefix are linked in with systemctl link.
  set(unit_dir "${prefix}/lib/systemd/system")
  set(config_dir "${prefix}/etc")
endif()
set(VELTRA_PROGRAM "${prefix}/${VELTRA_BINDIR}/veltra-light")
set(VELTRA_README "${prefix}/${VELTRA_DOCDIR}/README.md.gz")

# One source for the plain units and the template: an instance reads its
# own defaults file, veltra-light-INSTANCE, and writes its own record and
# metrics, veltra-light-INSTANCE.json and .prom.
foreach(unit IN ITEMS veltra-light veltra-light@)
  if(unit STREQUAL "veltra-light")
    set(VELTRA_INBOX_TEXT "the packet inbox")
    set(VELTRA_DEFAULTS "${config_dir}/default/veltra-light")
    set(VELTRA_STATE_NAME veltra-light)
  else()
    set(VELTRA_INBOX_TEXT "the packet inbox of instance %i")
    set(VELTRA_DEFAULTS "${config_dir}/default/veltra-light-%i")
    set(VELTRA_STATE_NAME veltra-light-%i)
  endif()
  foreach(type IN ITEMS service timer)
    configure_file("${VELTRA_PACKAGING}/systemd/veltra-light.${type}.in"
                   "${VELTRA_UNIT_BUILD_DIR}/${unit}.${type}" @ONLY)
    file(INSTALL "${VELTRA_UNIT_BUILD_DIR}/${unit}.${type}"
         DESTINATION "${unit_dir}")
  endforeach()
endforeach()
if(prefix STREQUAL "/usr")
  file(INSTALL "${VELTRA_PACKAGING}/systemd/veltra-light.default"
       DESTINATION "${prefix}/share/veltra-light")
else()
  file(INSTALL "${VELTRA_PACKAGING}/systemd/veltra-light.default"
       DESTINATION "${config_dir}/default" RENAME veltra-light)
endif()
