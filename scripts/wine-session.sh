# Sourced by the scripts that run the Windows build under Wine (test-windows.sh,
# test-both-families.sh), from the project's root: the private prefix and settings, one Wine
# server for the caller's whole run, stopped when the caller exits, and the end-to-end run.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# A private prefix; no Wine diagnostics; Wine converts the Unix command line as UTF-8.
export WINEPREFIX="$PWD/build/windows/wine-prefix"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8

# Starts this prefix's server, after stopping one left from an earlier run (only this prefix's
# server is touched), and stops it however the caller ends. Its standard streams go to /dev/null:
# it outlives the command that starts it and would otherwise hold the caller's pipes open. Wine's
# sockets are the server's: it belongs to the network namespace it was started in.
wine_session_start() {
  mkdir -p "$WINEPREFIX"
  "$wineserver" -k >/dev/null 2>&1 || true
  trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
  "$wineserver" -p </dev/null >/dev/null 2>&1
  # The session's first program starts Wine's background services, which keep that program's
  # standard streams until the server stops: start them here, on /dev/null, creating the prefix
  # the first time. No Mono or Gecko download prompts: the tests need neither.
  local init=()
  [ -f "$WINEPREFIX/system.reg" ] || { init=(-i); echo "creating the Wine prefix $WINEPREFIX"; }
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine" wineboot "${init[@]}" \
    </dev/null >/dev/null 2>&1
}

# wine_e2e E2E_TESTS EXE: the end-to-end suite (the host build's program E2E_TESTS) against the
# Windows build EXE run under Wine. The tool's command is split on blanks: the paths must hold none.
wine_e2e() {
  QRC_TOOL_COMMAND="$wine $2" QRC_TOOL_PASS_ENV=WINEPREFIX,WINEDEBUG,LC_ALL \
    QRC_TOOL_SYSTEM=windows timeout 1200 "$1" --gtest_brief=1
}
