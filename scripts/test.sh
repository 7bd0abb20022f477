#!/usr/bin/env bash
# The whole test run: installs what is missing, then builds and runs every test in a normal build,
# in an AddressSanitizer + UndefinedBehaviorSanitizer build, and in the Windows build under Wine
# (scripts/test-windows.sh); then the platform and end-to-end tests of both builds again with
# localhost resolving to ::1 first, then 127.0.0.1, as on users' machines, in a private network
# namespace (scripts/test-both-families.sh); then each fuzz target for a bounded minute
# (scripts/fuzz.sh) and the unit and end-to-end suites under valgrind memcheck
# (scripts/memcheck.sh); then clang-tidy over the tool's sources of both builds (scripts/tidy.sh).
# The end-to-end tests start their own loopback service inside the test
# process and stop it when they end. Arguments name passes to run alone: test.sh windows.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

passes=("$@")
[ ${#passes[@]} -gt 0 ] || passes=(release asan windows both-families fuzz memcheck tidy)
for preset in "${passes[@]}"; do
  echo "=== $preset ==="
  if [ "$preset" = windows ]; then
    bash scripts/test-windows.sh
  elif [ "$preset" = both-families ]; then
    bash scripts/test-both-families.sh
  elif [ "$preset" = fuzz ]; then
    bash scripts/fuzz.sh 60
  elif [ "$preset" = memcheck ]; then
    bash scripts/memcheck.sh
  elif [ "$preset" = tidy ]; then
    bash scripts/tidy.sh
  else
    cmake --workflow --preset "$preset"
    if [ "$preset" = release ]; then
      bash scripts/check-hardening.sh elf build/release/tools/quorvex-robot-cli/QuorvexRobotCli
    fi
  fi
done
