# The Windows package: a ZIP with QuorvexRobotCli.exe and a README for its users, made by CPack
# (cpack --preset windows). Nothing else is installed: no test program, no library.
install(TARGETS QuorvexRobotCli RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME QuorvexRobotCli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Symbols are of no use to the user and triple the size of the .exe.
set(CPACK_STRIP_FILES ON)
include(CPack)
