#!/usr/bin/env bash
# Builds the tool (installing what is missing) and runs it with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
cmake --preset release -S "$root" >/dev/null
cmake --build "$root/build/release" --target QuorvexRobotCli >/dev/null
exec "$root/build/release/tools/quorvex-robot-cli/QuorvexRobotCli" "$@"
