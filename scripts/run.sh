#!/usr/bin/env bash
# Builds the tool alone (installing only what that needs, when missing) and runs it with the
# given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tool >&2
cmake --preset tool >/dev/null
cmake --build --preset tool >/dev/null
exec build/tool/tools/quorvex-robot-cli/QuorvexRobotCli "$@"
