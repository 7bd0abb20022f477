#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan + UBSan) and runs them side by side
# (as many at once as there are cores), each for a bounded time on a copy of its seed corpus in a
# temporary directory, so that no generated input lands in the repository. Fails when any target
# reports a crash, leak, time-out or memory overrun, and then keeps the run directory and prints
# the input. A slow or timed-out input counts only when it is as slow again run alone: on a shared
# machine a stall of the whole process can make any input look slow.
# Usage: scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json http gzip url exchange)

bash scripts/setup.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "${QRC_BUILD_JOBS:-$(nproc)}"

fuzz_src="$root/tools/quorvex-robot-cli/tests/fuzz"
fuzz_bin="$root/build/fuzz/tools/quorvex-robot-cli/tests/fuzz"
json_suite="$root/tools/quorvex-robot-cli/tests/data/jsontestsuite/test_parsing"
work="$(mktemp -d "${TMPDIR:-/tmp}/qrc-fuzz.XXXXXX")"

# One target's run in $work/<target>: prints what it found, and fails when it found anything.
fuzz_one() {
  local t="$1" run="$work/$1" rc=0 stalls=0 seeds units execs took a
  mkdir -p "$run/corpus" "$run/artifacts"
  cp -R "$fuzz_src/corpus/$t/." "$run/corpus/"
  # The JSON parsing suite seeds the body decoding as well.
  [ "$t" = json ] && cp -R "$json_suite/." "$run/corpus/"
  seeds=$(ls "$run/corpus" | wc -l)
  local dict=()
  [ -f "$fuzz_src/$t.dict" ] && dict=("-dict=$fuzz_src/$t.dict")
  # One job, one worker: libFuzzer then runs the target in a child and writes its log to the
  # current directory, hence the cd.
  (cd "$run" && "$fuzz_bin/${t}_fuzzer" -max_total_time="$seconds" -workers=1 -jobs=1 \
    -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "${dict[@]}" "$run/corpus") >"$run/log" 2>&1 || rc=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$run/log" | grep -o '[0-9]*$' || true)
  took=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$run/log" | grep -o 'in [0-9]*' ||
    true)
  units=$(ls "$run/corpus" | wc -l)
  # A slow unit (libFuzzer reports one past 10 s) or a time-out is run once more, alone, with the
  # same limit: within it, the machine stalled and the input is no finding.
  for a in "$run/artifacts"/slow-unit-* "$run/artifacts"/timeout-*; do
    [ -f "$a" ] || continue
    if "$fuzz_bin/${t}_fuzzer" -timeout=10 -runs=1 "$a" >"$run/rerun.log" 2>&1; then
      echo "fuzz: $t: $(basename "$a") runs within the limit alone: the machine stalled, no finding"
      rm -f "$a"
      stalls=$((stalls + 1))
    fi
  done
  [ "$stalls" -eq 0 ] || [ -n "$(ls -A "$run/artifacts")" ] || rc=0
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$run/artifacts")" ]; then
    echo "fuzz: $t: FINDING (exit $rc) after ${execs:-?} executions; log and inputs in $run"
    grep -E 'ERROR|property broken|detail:|SUMMARY|^ +#[0-9]+ .* in (qrc|LLVMFuzzer)' "$run/log" |
      head -30 || true
    for a in "$run/artifacts"/*; do
      [ -f "$a" ] || continue
      echo "fuzz: input $(basename "$a") (base64):"
      head -c 4096 "$a" | base64
    done
    return 1
  fi
  echo "fuzz: $t: ${execs:-?} executions ${took:-in ?} s, corpus $seeds -> $units inputs," \
    "no findings"
}

# The targets side by side, as many at once as the machine has cores (QRC_FUZZ_JOBS to change
# that), each for its own bounded time; their reports in the order of the targets.
at_once="${QRC_FUZZ_JOBS:-$(nproc)}"
declare -A status
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  fuzz_one "$t" >"$work/$t.report" 2>&1 &
  pids[$i]=$!
  if [ $(((i + 1) % at_once)) -eq 0 ] || [ $((i + 1)) -eq ${#targets[@]} ]; then
    for j in "${!pids[@]}"; do
      status[${targets[$j]}]=0
      wait "${pids[$j]}" || status[${targets[$j]}]=$?
    done
    pids=()
  fi
done
failed=()
for t in "${targets[@]}"; do
  cat "$work/$t.report"
  [ "${status[$t]}" -eq 0 ] || failed+=("$t")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
rm -rf "$work"
