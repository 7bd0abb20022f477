#!/usr/bin/env bash
# The Windows pass of the test run: cross-builds the .exe and the unit tests (preset "windows"),
# checks that the .exe imports system DLLs only, runs the unit tests and the end-to-end suite
# under Wine, and makes the ZIP package. The end-to-end suite is the Linux build's (its harness is
# POSIX code), pointed at the .exe; QRC_HOST_BUILD_DIR names that build (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
exe="$PWD/build/windows/tools/quorvex-robot-cli/QuorvexRobotCli.exe"
host_build="${QRC_HOST_BUILD_DIR:-build/release}"

# A private prefix; no Wine diagnostics; Wine converts the Unix command line as UTF-8.
export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8

cmake --preset windows
cmake --build --preset windows

# --- The .exe needs nothing beyond the system's DLLs ---
mapfile -t dlls < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "QuorvexRobotCli.exe imports: ${dlls[*]}"
[ ${#dlls[@]} -gt 0 ] || { echo "no import table found in $exe" >&2; exit 1; }
for dll in "${dlls[@]}"; do
  case "${dll,,}" in
    kernel32.dll | ws2_32.dll | msvcrt.dll | advapi32.dll | user32.dll | api-ms-win-*.dll) ;;
    *) echo "not a system DLL: $dll (is something linked dynamically?)" >&2; exit 1 ;;
  esac
done

# --- One Wine server for the whole pass, stopped however the pass ends ---
# Only this prefix's server is touched. Its standard streams go to /dev/null: it outlives the
# command that starts it and would otherwise hold the caller's pipes open.
mkdir -p "$WINEPREFIX"
"$wineserver" -k >/dev/null 2>&1 || true  # a server left over from an earlier run of ours
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1
# The session's first program starts Wine's background services, which keep that program's
# standard streams until the server stops: start them here, on /dev/null, creating the prefix
# the first time. No Mono or Gecko download prompts: the tests need neither.
init=()
[ -f "$WINEPREFIX/system.reg" ] || { init=(-i); echo "creating the Wine prefix $WINEPREFIX"; }
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine" wineboot "${init[@]}" \
  </dev/null >/dev/null 2>&1

# --- Unit tests, each program one Wine process (cmake/wine-run.sh) ---
ctest --preset windows

# --- End-to-end: the Linux suite starts the .exe through Wine ---
if [ ! -f "$host_build/build.ninja" ]; then
  cmake -S . -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$host_build" -j 2 --target e2e_tests
# The command is split on blanks: the paths must hold none.
QRC_TOOL_COMMAND="$wine $exe" QRC_TOOL_PASS_ENV=WINEPREFIX,WINEDEBUG,LC_ALL \
  QRC_TOOL_SYSTEM=windows \
  timeout 1200 "$host_build/tools/quorvex-robot-cli/tests/e2e_tests" --gtest_brief=1

# --- The package for Windows users ---
cpack --preset windows

# --- As Windows users meet it: the .exe's resources, the package, the line on a console ---
python3 tools/quorvex-robot-cli/tests/windows/package_test.py build/windows
timeout 600 python3 tools/quorvex-robot-cli/tests/windows/console_test.py build/windows
echo "windows pass: $((SECONDS - start)) s"
