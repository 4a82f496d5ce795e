#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for a fixed time, several at once, then prints per target the
# executions, the coverage at start and end and the inputs it added.
#
#   scripts/fuzz.sh [-j JOBS] [--keep] SECONDS [TARGET ...]
#
# Without TARGET every target runs. Each run starts from the seed corpus in fuzz/corpus/TARGET;
# with --keep the inputs found are kept in build-fuzz/corpus/TARGET and used again next time.
# A crash, leak, sanitizer report or hang (10 s per input) leaves its input in
# build-fuzz/artifacts/TARGET/ and makes the script fail; turn it into a test case after the fix.
# For a campaign to a number of executions, kept across runs: scripts/fuzz-campaign.sh.
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

jobs=$(nproc)
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) break ;;
  esac
done
seconds=${1:?usage: scripts/fuzz.sh [-j JOBS] [--keep] SECONDS [TARGET ...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ZEPHYR_FUZZ_TARGETS[@]}")

zephyr_fuzz_build "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=build-fuzz/fuzz-logs
mkdir -p "$logs"

# run TARGET: one campaign; its output goes to $logs/TARGET.log.
run() {
  local t=$1 corpus
  if [ "$keep" = 1 ]; then
    corpus=build-fuzz/corpus/$t
  else
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/zephyr-fuzz-$t.XXXXXX")
  fi
  mkdir -p "$corpus" "build-fuzz/artifacts/$t"
  local rc=0
  # Each target reads its files and temporary folders from the tree's root.
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" \
    "$corpus" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || rc=$?
  [ "$keep" = 1 ] || rm -rf "$corpus"
  return $rc
}

# Runs the targets, at most $jobs at once.
declare -A pids=()
failed=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$t" &
  pids[$t]=$!
done
for t in "${targets[@]}"; do
  wait "${pids[$t]}" || failed+=("$t")
done

# The summary from libFuzzer's own lines: INITED and DONE carry the coverage counters, the final
# statistics the executions and the inputs added.
printf '%-26s %12s %10s %16s %16s %8s\n' target executions exec/s "cov start->end" \
  "features" "new"
for t in "${targets[@]}"; do
  log=$logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  start=$(grep -m1 -E '#[0-9]+[[:space:]]+INITED' "$log" | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p')
  end=$(grep -E '#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -n 1 |
    sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p')
  printf '%-26s %12s %10s %16s %16s %8s\n' "$t" "${execs:-?}" "${rate:-?}" \
    "${start%% *}->${end%% *}" "${start##* }->${end##* }" "${added:-?}"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== $t failed; its input is in build-fuzz/artifacts/$t/"
    grep -E -A30 'ERROR: |runtime error|ALARM|deadly signal' "$logs/$t.log" | head -n 60
  done
  exit 1
fi
echo "Fuzzing passed: ${#targets[@]} targets, ${seconds} s each."
