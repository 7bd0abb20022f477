#!/usr/bin/env bash
# Runs a Windows executable under Wine: CTest's emulator for the Windows build. The prefix is
# WINEPREFIX when set, else build/windows/wine-prefix; it is created on first use. Wine's own
# diagnostics are switched off so that standard error carries only what the program writes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/windows/wine-prefix}"
export WINEDEBUG=-all
# Wine turns the Unix command line into UTF-16 by the locale's character set: UTF-8, always.
export LC_ALL=C.UTF-8
wine="${QRC_WINE:-/usr/lib/wine/wine64}"
wineserver="$(dirname "$wine")/wineserver"

# One server for the run, detached from our standard streams (a server that Wine starts on its
# own keeps the caller's pipes open after the program has ended). A server already running for
# the prefix makes this a no-op; one started here ends 30 s after its last client.
mkdir -p "$WINEPREFIX"
if "$wineserver" -p30 </dev/null >/dev/null 2>&1; then
  # A new session: its first program starts Wine's background services, which keep that
  # program's standard streams for the whole session. Start them here, on /dev/null, creating
  # the prefix the first time. No Mono or Gecko download prompts: the tests need neither.
  init=()
  [ -f "$WINEPREFIX/system.reg" ] || init=(-i)
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine" wineboot "${init[@]}" \
    </dev/null >/dev/null 2>&1 || true
fi

exec "$wine" "$@"
