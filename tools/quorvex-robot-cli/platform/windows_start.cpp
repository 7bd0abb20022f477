// The Windows process's first code: a TLS callback, which the loader calls once the static
// imports are mapped and have run their DLL_PROCESS_ATTACH, and before the entry point, so
// before any code of the C runtime (whose own callback sits in .CRT$XLC, after this one). It
// seeds the stack protector's guard and restricts the search for DLLs loaded by name from then
// on to System32, so that nothing loads from the .exe's folder, the current folder or PATH. It
// prints nothing and cannot fail the start.
//
// The guard, and the stack protector's two ways to fail, are defined here, so that libssp's own
// start-up code is not linked: it seeds the guard from the crypto provider, which imports
// ADVAPI32 and loads the provider's DLLs (and theirs) by name before wmain. libssp's fortified
// calls (__memcpy_chk and the rest) are still linked, and fail through __chk_fail below.
#include <windows.h>

#include <cstdint>

extern "C" {
// Read by every function that the stack protector guards: it must hold its value from before
// the first such function runs until the process ends. Nothing of ours runs before the callback.
// The three names are the ones the compiler and libssp's fortified calls refer to. The GNU
// attribute, not [[noreturn]], because the runtime's <string.h> declares __chk_fail first.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the compiler's names
std::uintptr_t __stack_chk_guard;
__attribute__((noreturn)) void __stack_chk_fail();
__attribute__((noreturn)) void __chk_fail();
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}

namespace {

// Ends the process at once, as the system's own stack checks do: no exception handler, no
// exit code of the C runtime, no stack unwound through the corrupted frame; the system's
// error reporting records the code. (__fastfail, which this toolchain's headers lack.)
[[noreturn]] __attribute__((no_stack_protector)) void FailFast(unsigned code) {
  asm volatile("int $0x29" : : "c"(static_cast<std::uint64_t>(code)) : "memory");
  __builtin_unreachable();
}

// splitmix64's finalizer: each bit of the input changes about half the bits of the output.
constexpr std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// From what the process has at hand without loading anything, as the platform's own compiler
// seeds its security cookie: the time, the process and thread ids, the performance counter, and
// two addresses that ASLR places anew at each start (this function's and a local's on the
// stack). No crypto provider: a guard that differs from run to run and cannot be read from the
// image is what the protector needs.
__attribute__((no_stack_protector)) void SeedStackGuard() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::uint64_t parts[] = {
      (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime,
      static_cast<std::uint64_t>(counter.QuadPart),
      (std::uint64_t{GetCurrentProcessId()} << 32) | GetCurrentThreadId(),
      reinterpret_cast<std::uintptr_t>(&SeedStackGuard),
      reinterpret_cast<std::uintptr_t>(&now),
  };
  std::uint64_t guard = 0;
  for (std::uint64_t part : parts) guard = Mix(guard ^ part);
  __stack_chk_guard = static_cast<std::uintptr_t>(guard);
}

// Called with DLL_PROCESS_ATTACH once, then for each thread's start and end.
__attribute__((no_stack_protector)) void NTAPI AtProcessStart(PVOID /*image*/, DWORD reason,
                                                              PVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return;
  SeedStackGuard();
  // This also rules the dependencies of a DLL loaded by full path (a Winsock or name-space
  // provider). Where the call fails, the system's default search order stays.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The loader calls the callbacks listed between the runtime's .CRT$XLA and .CRT$XLZ markers in
// the order of their section names; the linker keeps the list whole.
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK kAtProcessStart =
    AtProcessStart;

}  // namespace

// A guarded function found its frame overwritten.
void __stack_chk_fail() { FailFast(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE); }
// A fortified call (__memcpy_chk and the rest) was asked to write past its buffer's end.
void __chk_fail() { FailFast(FAST_FAIL_RANGE_CHECK_FAILURE); }
