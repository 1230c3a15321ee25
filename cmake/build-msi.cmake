# Builds the MSI from a stripped install of the programs:
#   cmake -DSTAGE=DIR -DVERSION=X.Y.Z -DOUTPUT=FILE.msi -P cmake/build-msi.cmake
# wixl writes the database from packaging/windows/veltra-light.wxs (a fresh
# ProductCode and package code each time); msibuild then adds what wixl 0.101
# cannot write:
#   - the same-version upgrade: the UpgradeVersion of the .wxs with both its
#     ends included (wixl drops IncludeMaximum, which leaves an empty range),
#     so that a rebuild of the installed version replaces it;
#   - the install folder at the end of the system PATH, taken out again on
#     removal (the Environment table, which wixl does not know, and the two
#     actions that apply it).
foreach(var STAGE VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build-msi.cmake: -D${var}=... is required")
  endif()
endforeach()
find_program(WIXL wixl REQUIRED)
find_program(MSIBUILD msibuild REQUIRED)
get_filename_component(source_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
get_filename_component(OUTPUT ${OUTPUT} ABSOLUTE)
set(wxs ${source_dir}/packaging/windows/veltra-light.wxs)
file(READ ${wxs} wxs_text)
if(NOT wxs_text MATCHES "UpgradeCode=\"([0-9A-F-]+)\"")
  message(FATAL_ERROR "build-msi.cmake: no UpgradeCode in ${wxs}")
endif()
set(upgrade_code "{${CMAKE_MATCH_1}}")

# wixl finds the files by their names in the folder it runs in.
execute_process(
  COMMAND ${WIXL} --arch x64 --define Version=${VERSION} --output ${OUTPUT}
          ${wxs}
  WORKING_DIRECTORY ${STAGE}
  COMMAND_ERROR_IS_FATAL ANY)

# One SQL statement on the database; a failure leaves no MSI behind.
function(msi_query query)
  execute_process(COMMAND ${MSIBUILD} ${OUTPUT} -q "${query}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    file(REMOVE ${OUTPUT})
    message(FATAL_ERROR "build-msi.cmake: msibuild failed on ${query}: ${error}")
  endif()
endfunction()

# The row's key holds its attributes, so it is replaced, not updated:
# 769 = migrate features (1) + minimum included (256) + maximum included (512).
msi_query("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_SAME_VERSION_UPGRADE_DETECTED'")
msi_query("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${VERSION}', '${VERSION}', 769, 'WIX_SAME_VERSION_UPGRADE_DETECTED')")

msi_query("CREATE TABLE `Environment` (`Environment` CHAR(72) NOT NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL PRIMARY KEY `Environment`)")
# "=" sets it at install, "-" takes it out at removal, "*" is the system's
# variable; "[~];" before the folder appends it to the value there is.
msi_query("INSERT INTO `Environment` (`Environment`, `Name`, `Value`, `Component_`) VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'Programs')")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)")
msi_query("INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)")
