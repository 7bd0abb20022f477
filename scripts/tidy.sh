#!/usr/bin/env bash
# The static analysis pass of the test run: clang-tidy with the checks of .clang-tidy, every
# finding an error, over every source of the tool (not its tests) that the Linux build compiles,
# then every one the Windows build compiles, each read with its own build's compile commands (the
# presets "release" and "windows", configured here into folders of their own under build/tidy/,
# so that the pass shares no folder with the others; nothing is built). The Windows build's
# sources are read for the mingw-w64 target, with the cross compiler's C++ and system headers
# (clang's own built-in headers in place of GCC's).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

sources='/tools/quorvex-robot-cli/([^/]*|platform/[^/]*)\.cpp$'
headers='/tools/quorvex-robot-cli/(platform/)?[^/]*\.h$'
tidy=(run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -quiet -j "$(nproc)" -header-filter "$headers")

# clang-tidy's own notes ("N warnings generated", "Suppressed ...") are left out; findings stay.
quiet() { grep -vE '^([0-9]+ warnings? (and [0-9]+ errors? )?generated\.|Suppressed [0-9]+ warnings|Use -header-filter=|clang-tidy-14 .* -p=)' || true; }

cmake --preset release -B build/tidy/release >/dev/null
echo "--- Linux build ---"
"${tidy[@]}" -p build/tidy/release "$sources" 2>&1 | quiet

cmake --preset windows -B build/tidy/windows >/dev/null
cross=x86_64-w64-mingw32-g++-win32
gcc_own="$($cross -print-file-name=include)"
windows_args=(-extra-arg=--target=x86_64-w64-mingw32)
while read -r dir; do
  dir="$(realpath "$dir")"
  case "$dir" in "$gcc_own" | "$gcc_own-fixed") continue ;; esac
  windows_args+=("-extra-arg=-isystem$dir")
done < <($cross -std=c++20 -x c++ -E -v - </dev/null 2>&1 |
  sed -n '/^#include <...> search starts here:/,/^End of search list/{//!p}')
echo "--- Windows build ---"
"${tidy[@]}" -p build/tidy/windows "${windows_args[@]}" "$sources" 2>&1 | quiet
echo "tidy pass: $((SECONDS - start)) s"
