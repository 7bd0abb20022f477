# The resources of QuorvexRobotCli.exe (from packaging/windows/, beside the package's own
# templates): its version information, from QRC_VERSION and the publisher's settings below, and
# its application manifest, compiled by the toolchain's windres and linked into the .exe.
# Included by the tool's CMakeLists.txt in a Windows build only.
enable_language(RC)

# QRC_VERSION (the top CMakeLists.txt) must be a version that the MSI can carry; the rule is
# make_msi.py's, and a version outside it stops the configure step with its one line.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/packaging/windows/make_msi.py
          --check-version ${QRC_VERSION}
  RESULT_VARIABLE QRC_VERSION_CHECK ERROR_VARIABLE QRC_VERSION_ERROR
  ERROR_STRIP_TRAILING_WHITESPACE)
if(NOT QRC_VERSION_CHECK EQUAL 0)
  # Indented: CMake prints it as one line, unwrapped.
  message(FATAL_ERROR " QRC_VERSION: ${QRC_VERSION_ERROR}")
endif()
string(REPLACE "." ";" QRC_VERSION_NUMBERS "${QRC_VERSION}")
list(GET QRC_VERSION_NUMBERS 0 QRC_VERSION_MAJOR)
list(GET QRC_VERSION_NUMBERS 1 QRC_VERSION_MINOR)
list(GET QRC_VERSION_NUMBERS 2 QRC_VERSION_PATCH)
set(QRC_VERSION_QUAD ${QRC_VERSION}.0)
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
