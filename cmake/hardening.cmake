# The platform's usual hardening and reproducible output, for every target of the build: all the
# compile and link flags of that kind are here, in one place. Read back from the built files by
# scripts/check-hardening.sh.
#
# - Both systems: stack protector (-fstack-protector-strong) and, where the compiler optimises,
#   _FORTIFY_SOURCE=2 (it does nothing without optimisation, and glibc warns about that). The
#   Windows .exe defines the protector's guard in its own start code (platform/windows_start.cpp),
#   so that libssp's start-up, which seeds the guard through the crypto provider and so imports
#   ADVAPI32 and loads DLLs by name before wmain, is not linked; libssp's fortified calls are.
# - Linux: a position-independent executable and full RELRO (relocations read-only, all symbols
#   bound at start).
# - Windows: ASLR with high entropy, DEP, terminal-server aware, subsystem version 6.0 (the linker
#   would write 5.2); no time stamp in the PE header, so that the same objects always link to the
#   same bytes. Control Flow Guard is not available from this toolchain.
# - Both: the source and build folders are written as "." and "build" wherever a path would
#   land in an object, so that the folder a build runs in never reaches its output.
# The sanitizer builds (asan, fuzz; Linux only) take none of it: AddressSanitizer checks the same
# calls and the stack itself, more precisely, and fortified calls would bypass its interceptors.

if(NOT QRC_SANITIZE)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
  add_compile_options(-fstack-protector-strong
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-fstack-protector-strong)
  if(WIN32)
    add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
                     -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0)
  else()
    add_compile_options(-fPIE)
    add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
