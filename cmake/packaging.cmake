# Install rules and packages, all with the version of project().
#   Linux: a .deb (cpack -G DEB) with the programs, their man pages, the
#   README and the operator documents (compressed), the changelog and
#   NEWS.Debian, the systemd units (written at install time for the
#   prefix), the system user veltra (sysusers.d), its spool (tmpfiles.d),
#   the units' journal namespace (journald@veltra-light.conf.d), the
#   defaults file's template (no conffile: the postinst writes the site's
#   copy) and the maintainer scripts; Depends computed by dpkg-shlibdeps.
#   Windows: a .zip (cpack -G ZIP) and an MSI (target msi, built by wixl
#   and msibuild in cmake/build-msi.cmake), both with the two programs, the
#   run wrapper veltra-light-run.cmd, the README and docs/windows.md. No
#   package holds a developer document (docs/layout.md, testing.md,
#   internals.md, speed.md). Every package holds stripped programs.
set(CMAKE_INSTALL_DOCDIR share/doc/veltra-light CACHE PATH "Documentation")
include(GNUInstallDirs)
set(VELTRA_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME veltra-light)
set(CPACK_PACKAGE_VENDOR "Veltra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "unattended unpacker of zlib packets from a data-exchange inbox")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS veltra-light veltra-pack RUNTIME DESTINATION .)
  install(FILES README.md ${VELTRA_PACKAGING}/windows/veltra-light-run.cmd
          DESTINATION .)
  install(FILES docs/windows.md DESTINATION docs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)

  # The MSI holds what a stripped install into a staging folder holds.
  set(VELTRA_MSI_STAGE ${PROJECT_BINARY_DIR}/msi-stage)
  set(VELTRA_MSI
      ${CPACK_PACKAGE_DIRECTORY}/veltra-light-${PROJECT_VERSION}-windows-x64.msi)
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR}
            --prefix ${VELTRA_MSI_STAGE} --strip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CPACK_PACKAGE_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${VELTRA_MSI_STAGE}
            -DVERSION=${PROJECT_VERSION} -DOUTPUT=${VELTRA_MSI}
            -P ${PROJECT_SOURCE_DIR}/cmake/build-msi.cmake
    DEPENDS veltra-light veltra-pack
    COMMENT "MSI package ${VELTRA_MSI}"
    VERBATIM)
else()
  # The programs are hardened as Debian's own packages are in every Release
  # build (cmake/hardening.cmake), the package's among them.
  install(TARGETS veltra-light veltra-pack
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VELTRA_PACKAGING}/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${VELTRA_PACKAGING}/systemd/veltra-light.sysusers
          DESTINATION lib/sysusers.d RENAME veltra-light.conf)
  install(FILES ${VELTRA_PACKAGING}/systemd/veltra-light.tmpfiles
          DESTINATION lib/tmpfiles.d RENAME veltra-light.conf)
  install(FILES ${VELTRA_PACKAGING}/systemd/veltra-light.journald
          DESTINATION lib/systemd/journald@veltra-light.conf.d
          RENAME veltra-light.conf)
  # The units name the program's and the defaults file's paths, so they are
  # written when the prefix is known: at install time.
  install(CODE "
    set(VELTRA_PACKAGING \"${VELTRA_PACKAGING}\")
    set(VELTRA_UNIT_BUILD_DIR \"${PROJECT_BINARY_DIR}/units\")
    set(VELTRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(VELTRA_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
  install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-units.cmake)

  # The changelog, the man pages (which show the version), the README and
  # the operator documents, compressed as Debian keeps them (gzip -9n: the
  # same bytes on every build).
  find_program(VELTRA_GZIP gzip REQUIRED)
  set(VELTRA_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/compressed)
  foreach(page veltra-light.1 veltra-pack.1)
    configure_file(${VELTRA_PACKAGING}/man/${page}.in
                   ${VELTRA_DOC_BUILD_DIR}/${page} @ONLY)
  endforeach()
  set(VELTRA_OPERATOR_DOCS operations.md security.md packet-names.md
                           reliability.md)
  set(VELTRA_COMPRESSED)
  configure_file(${VELTRA_PACKAGING}/debian/NEWS
                 ${VELTRA_DOC_BUILD_DIR}/NEWS.Debian COPYONLY)
  set(VELTRA_OPERATOR_DOCS_COMPRESSED)
  foreach(doc ${VELTRA_OPERATOR_DOCS})
    list(APPEND VELTRA_OPERATOR_DOCS_COMPRESSED ${VELTRA_DOC_BUILD_DIR}/${doc}.gz)
  endforeach()
  list(TRANSFORM VELTRA_OPERATOR_DOCS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
  foreach(source ${VELTRA_PACKAGING}/debian/changelog
                 ${VELTRA_DOC_BUILD_DIR}/NEWS.Debian
                 ${VELTRA_DOC_BUILD_DIR}/veltra-light.1
                 ${VELTRA_DOC_BUILD_DIR}/veltra-pack.1
                 ${PROJECT_SOURCE_DIR}/README.md ${VELTRA_OPERATOR_DOCS})
    get_filename_component(name ${source} NAME)
    set(compressed ${VELTRA_DOC_BUILD_DIR}/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
      COMMAND ${VELTRA_GZIP} -9n -c ${source} > ${compressed}
      DEPENDS ${source})
    list(APPEND VELTRA_COMPRESSED ${compressed})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${VELTRA_COMPRESSED})
  install(FILES ${VELTRA_DOC_BUILD_DIR}/changelog.gz
                ${VELTRA_DOC_BUILD_DIR}/NEWS.Debian.gz
                ${VELTRA_DOC_BUILD_DIR}/README.md.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${VELTRA_OPERATOR_DOCS_COMPRESSED}
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES ${VELTRA_DOC_BUILD_DIR}/veltra-light.1.gz
                ${VELTRA_DOC_BUILD_DIR}/veltra-pack.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  # The changelog's newest entry is this version: the package's history and
  # its version cannot drift apart.
  file(STRINGS ${VELTRA_PACKAGING}/debian/changelog VELTRA_CHANGELOG_TOP
       LIMIT_COUNT 1)
  if(NOT VELTRA_CHANGELOG_TOP MATCHES "^veltra-light \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog: the first entry must be "
                        "version ${PROJECT_VERSION}, the version of project()")
  endif()

  set(VELTRA_PACKAGE_MAINTAINER
      "Veltra light developers <veltra-light@veltra.example>"
      CACHE STRING "Maintainer of the .deb: a name and a mail address")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTRA_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_FILE ${VELTRA_PACKAGING}/debian/description)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries come from dpkg-shlibdeps; the postinst needs sysusers and
  # tmpfiles, which systemd holds or a standalone package provides.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "systemd | systemd-sysusers, systemd | systemd-tmpfiles")
  # It reads the units' metrics, through links that the postinst puts into
  # its textfile folder (and the triggers file puts there when it comes
  # later).
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS prometheus-node-exporter)
  # The preinst creates the user from the sysusers.d file's lines, before
  # the file itself is unpacked.
  file(STRINGS ${VELTRA_PACKAGING}/systemd/veltra-light.sysusers
       VELTRA_SYSUSERS_LINES REGEX "^[^#]")
  list(JOIN VELTRA_SYSUSERS_LINES "\n" VELTRA_SYSUSERS_LINES)
  configure_file(${VELTRA_PACKAGING}/debian/preinst.in
                 ${PROJECT_BINARY_DIR}/debian/preinst @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${VELTRA_PACKAGING}/debian/triggers
      ${PROJECT_BINARY_DIR}/debian/preinst
      ${VELTRA_PACKAGING}/debian/postinst
      ${VELTRA_PACKAGING}/debian/prerm
      ${VELTRA_PACKAGING}/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
include(CPack)
