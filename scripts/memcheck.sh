#!/usr/bin/env bash
# Builds the tool and its tests in build/memcheck (Debug, no sanitizers) and runs them under
# valgrind's memcheck: each unit test binary as a whole, and the end-to-end suite with every start
# of the tool started under valgrind (through QRC_TOOL_COMMAND). Fails on any memory error and on
# any definite or indirect leak; valgrind's reports go to log files, never to the tool's stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/setup.sh

build="$root/build/memcheck"
cmake --preset memcheck >/dev/null
cmake --build --preset memcheck --parallel "$(nproc)"

tests="$build/tools/quorvex-robot-cli/tests"
work="$(mktemp -d "${TMPDIR:-/tmp}/qrc-memcheck.XXXXXX")"
memcheck=(valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
  --errors-for-leak-kinds=definite,indirect)
failed=()

# Every valgrind log with a line of valgrind's own ("==pid== ...") is a finding: -q leaves only
# errors. (A case that starts the tool with descriptor 1 closed gets the tool's line in the log,
# which valgrind had opened as descriptor 1.)
report_logs() {
  local found=0
  for log in "$@"; do
    if [ -f "$log" ] && grep -qE '^==[0-9]+==' "$log"; then
      found=1
      echo "memcheck: report in $log:"
      head -60 "$log"
    fi
  done
  return "$found"
}

# Cases that push 10 MiB through one-byte reads take many minutes under valgrind; they run in
# the normal and the sanitizer builds.
declare -A heavy=(
  [http_tests]="AnswerBodyTest.ChunkedTrailerLimit:AnswerHeadTest.HeaderBlockLimit"
)
heavy[http_tests]+=":AnswerHeadTest.EndlessLineIsNotBuffered"

for bin in "$tests"/*_tests; do
  name="$(basename "$bin")"
  [ "$name" = e2e_tests ] && continue
  filter="*"
  [ -n "${heavy[$name]:-}" ] && filter="-${heavy[$name]}"
  rc=0
  "${memcheck[@]}" --log-file="$work/$name.%p.log" "$bin" --gtest_brief=1 \
    --gtest_filter="$filter" >"$work/$name.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || ! report_logs "$work/$name".*.log; then
    failed+=("$name")
    echo "memcheck: $name failed (exit $rc)"
    tail -20 "$work/$name.out"
  else
    echo "memcheck: $name clean"
  fi
done

# The suite starts the tool through QRC_TOOL_COMMAND when it is set (tests/e2e/tool_process.h).
# Valgrind makes one log per start of the tool, empty when clean, so the logs also tell that the
# suite really ran the tool under it.
tool="$build/tools/quorvex-robot-cli/QuorvexRobotCli"
rc=0
# QRC_TOOL_SLOW: no time bound can hold for a tool that valgrind starts.
QRC_TOOL_COMMAND="${memcheck[*]} --log-file=$work/tool.%p.log $tool" QRC_TOOL_SLOW=1 \
  "$tests/e2e_tests" --gtest_brief=1 >"$work/e2e_tests.out" 2>&1 || rc=$?
runs=$(find "$work" -name 'tool.*.log' | wc -l)
if [ "$runs" -eq 0 ]; then
  failed+=(e2e_tests)
  echo "memcheck: e2e_tests never started the tool under valgrind"
elif [ "$rc" -ne 0 ] || ! report_logs "$work"/tool.*.log; then
  failed+=(e2e_tests)
  echo "memcheck: e2e_tests failed (exit $rc) with the tool under valgrind ($runs runs)"
  grep -E '^\[  FAILED|Failure|Expected|Which is|actual' "$work/e2e_tests.out" | head -40 || true
else
  echo "memcheck: e2e_tests clean, $runs runs of the tool under valgrind"
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "memcheck: failed: ${failed[*]}; logs in $work"
  exit 1
fi
rm -rf "$work"
