# The version of project() in the two programs: `veltra-pack --version`
# prints it, and on Windows each .exe carries it in a version resource (the
# Details tab of the file's Properties), which an unzipped copy keeps.
target_compile_definitions(veltra-pack PRIVATE
  VELTRA_VERSION="${PROJECT_VERSION}")

if(WIN32)
  enable_language(RC)
  function(veltra_version_resource target description)
    set(VELTRA_FILE_NAME ${target}.exe)
    set(VELTRA_DESCRIPTION "${description}")
    set(resource ${PROJECT_BINARY_DIR}/version/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in
                   ${resource} @ONLY)
    target_sources(${target} PRIVATE ${resource})
  endfunction()
  veltra_version_resource(veltra-light
    "Veltra light: unpacks the packets of an inbox")
  veltra_version_resource(veltra-pack
    "Veltra light packet tool: makes, unpacks and explains packets")
endif()

# The version in veltra-light's run record and metrics.
target_compile_definitions(veltra_run PRIVATE
  VELTRA_VERSION="${PROJECT_VERSION}")
