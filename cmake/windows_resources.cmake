# The resources of QuorvexRobotCli.exe (from packaging/windows/, beside the package's own
# templates): its version information, from the project's version and the publisher's settings
# below, and its application manifest, compiled by the toolchain's windres and linked into the
# .exe. Included by the tool's CMakeLists.txt in a Windows build only.
enable_language(RC)

set(QRC_VERSION_QUAD
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
# The publisher, shown on the Properties page when set (e.g. -DQRC_COMPANY_NAME="Example Ltd"
# -DQRC_LEGAL_COPYRIGHT="© 2026 Example Ltd"); a value left empty is left out of the resource.
set(QRC_COMPANY_NAME "" CACHE STRING "CompanyName in the .exe's version information (empty: none)")
set(QRC_LEGAL_COPYRIGHT "" CACHE STRING
    "LegalCopyright in the .exe's version information (empty: none)")
# A resource-script string: a double quote is written twice, a backslash as \\.
function(qrc_append_version_value name value)
  if(NOT value STREQUAL "")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\"\"" value "${value}")
    string(APPEND QRC_PUBLISHER_VALUES "      VALUE \"${name}\", \"${value}\"\n")
    set(QRC_PUBLISHER_VALUES "${QRC_PUBLISHER_VALUES}" PARENT_SCOPE)
  endif()
endfunction()
set(QRC_PUBLISHER_VALUES "")
qrc_append_version_value(CompanyName "${QRC_COMPANY_NAME}")
qrc_append_version_value(LegalCopyright "${QRC_LEGAL_COPYRIGHT}")

set(QRC_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/QuorvexRobotCli.exe.manifest)
set(QRC_RESOURCE_FILE ${CMAKE_CURRENT_BINARY_DIR}/QuorvexRobotCli.rc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/QuorvexRobotCli.exe.manifest.in
               ${QRC_MANIFEST_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/QuorvexRobotCli.rc.in ${QRC_RESOURCE_FILE}
               @ONLY)

target_sources(QuorvexRobotCli PRIVATE ${QRC_RESOURCE_FILE})
# windres reports no dependencies: a changed manifest must still rebuild the resource object.
set_source_files_properties(${QRC_RESOURCE_FILE} PROPERTIES OBJECT_DEPENDS ${QRC_MANIFEST_FILE})
