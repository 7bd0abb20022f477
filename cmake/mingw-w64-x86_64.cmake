# Cross-compiling for Windows x86-64 with the mingw-w64 g++ on Linux, in its win32 thread model:
# the C++ runtime's own locks are the system's, and no POSIX threads layer (winpthreads) is linked;
# the tool's one thread is the system's too (platform/windows.cpp). Every executable is linked
# -static, so the C++ runtime, libgcc and zlib are inside the .exe and it imports nothing but the
# system's DLLs. The tests run under Wine (scripts/wine.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QRC_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QRC_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${QRC_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${QRC_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw-w64 sysroot only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QRC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz.a rather than the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test executables run through Wine; the wrapper sets the prefix and silences Wine's own output.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine.sh)
