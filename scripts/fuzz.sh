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

zephyr_fuzz_env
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
    -max_len="$(zephyr_fuzz_max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t/" "$corpus" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 ||
    rc=$?
  [ "$keep" = 1 ] || rm -rf "$corpus"
  return $rc
}

zephyr_fuzz_each "$jobs" run "${targets[@]}"

# The summary from libFuzzer's own lines: INITED and DONE carry the coverage counters, the final
# statistics the executions and the inputs added.
printf '%-26s %12s %10s %16s %16s %8s\n' target executions exec/s "cov start->end" \
  "features" "new"
for t in "${targets[@]}"; do
  log=$logs/$t.log
  execs=$(zephyr_fuzz_stat "$log" number_of_executed_units)
  rate=$(zephyr_fuzz_stat "$log" average_exec_per_sec)
  added=$(zephyr_fuzz_stat "$log" new_units_added)
  start=$(zephyr_fuzz_cov INITED "$log")
  end=$(zephyr_fuzz_cov 'DONE|NEW|REDUCE|pulse|INITED' "$log" last)
  printf '%-26s %12s %10s %16s %16s %8s\n' "$t" "${execs:-?}" "${rate:-?}" \
    "${start%% *}->${end%% *}" "${start##* }->${end##* }" "${added:-?}"
done

zephyr_fuzz_failures "$logs"
echo "Fuzzing passed: ${#targets[@]} targets, ${seconds} s each."
