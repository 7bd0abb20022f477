# GoogleTest compiled with the cross compiler from the sources that Debian's googletest package
# ships, for a build whose test programs cannot link the system's Linux libgtest. Provides the
# same GTest::gtest and GTest::gtest_main targets as find_package(GTest).
set(QRC_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest
    CACHE PATH "GoogleTest sources compiled for a cross build")
if(NOT EXISTS ${QRC_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QRC_GOOGLETEST_SOURCE_DIR} "
                      "(Debian package googletest)")
endif()

# Static, and kept out of the installed package.
set(BUILD_SHARED_LIBS OFF)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${QRC_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Windows build's C++ library (the win32 thread model) has no std::mutex or
# std::condition_variable, of which GoogleTest writes one class, its Notification: that one is
# ours, on the system's event (googletest_notification.h), in GoogleTest and in every test.
if(WIN32)
  target_sources(gtest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/googletest_notification.cpp)
  target_compile_options(gtest PUBLIC
    "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/googletest_notification.h")
  target_compile_definitions(gtest PRIVATE WIN32_LEAN_AND_MEAN)
endif()

# Recent GoogleTest versions define these names themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
