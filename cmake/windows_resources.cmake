# The resources of QuorvexRobotCli.exe (cmake/windows/): its version information, from the
# project's version, and its application manifest, compiled by the toolchain's windres and linked
# into the .exe. Included by the tool's CMakeLists.txt in a Windows build only.
enable_language(RC)

set(QRC_VERSION_QUAD
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(QRC_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/QuorvexRobotCli.exe.manifest)
set(QRC_RESOURCE_FILE ${CMAKE_CURRENT_BINARY_DIR}/QuorvexRobotCli.rc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/QuorvexRobotCli.exe.manifest.in
               ${QRC_MANIFEST_FILE} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/QuorvexRobotCli.rc.in ${QRC_RESOURCE_FILE} @ONLY)

target_sources(QuorvexRobotCli PRIVATE ${QRC_RESOURCE_FILE})
# windres reports no dependencies: a changed manifest must still rebuild the resource object.
set_source_files_properties(${QRC_RESOURCE_FILE} PROPERTIES OBJECT_DEPENDS ${QRC_MANIFEST_FILE})
