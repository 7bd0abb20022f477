#!/usr/bin/env bash
# The whole test run: installs what is missing, then builds and runs every test twice, in a normal
# build and in an AddressSanitizer + UndefinedBehaviorSanitizer build. The end-to-end tests start
# their own loopback service inside the test process and stop it when they end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for preset in release asan; do
  echo "=== $preset ==="
  cmake --workflow --preset "$preset"
done
