#!/usr/bin/env bash
# Builds the tool (installing what is missing) and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build build/release --target QuorvexRobotCli >/dev/null
exec build/release/tools/quorvex-robot-cli/QuorvexRobotCli "$@"
