#!/usr/bin/env bash
# Runs the libFuzzer targets to a number of executions each, one target at a time (or JOBS at
# once), over as many stops as it takes: the corpus each target grows and the executions it has
# done are kept outside the tree, in CORPUS/TARGET/ and CORPUS/TARGET.state, and the next run goes
# on from there. The seeds in fuzz/corpus/TARGET are read, never written. Prints per target the
# executions of this run and in all, exec/s, coverage (edges and features) at the start of the
# campaign, at the start of this run and at its end, the corpus size and the crashes.
#
#   scripts/fuzz-campaign.sh [-j JOBS] [--corpus DIR] [--max-seconds S] EXECUTIONS [TARGET ...]
#
# EXECUTIONS is the campaign's goal per target (1e7 for ten million); a target that has reached
# it is skipped. --max-seconds ends each target's run after S seconds (a stop: run the same
# command again to go on). The corpus goes to $ZEPHYR_FUZZ_CORPUS, by default
# ~/.cache/zephyr-fuzz. A crash, leak, sanitizer report or hang (10 s per input) leaves its input
# in build-fuzz/artifacts/TARGET/, ends that target's run and makes the script fail; turn it
# into a test case after the fix. Run it at low priority on a shared machine:
# nice -n 19 scripts/fuzz-campaign.sh ...
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

jobs=1
store=${ZEPHYR_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/zephyr-fuzz}
max_seconds=0
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --corpus) store=$2; shift 2 ;;
    --max-seconds) max_seconds=$2; shift 2 ;;
    *) break ;;
  esac
done
usage="usage: scripts/fuzz-campaign.sh [-j JOBS] [--corpus DIR] [--max-seconds S] EXECUTIONS [TARGET ...]"
goal=${1:?$usage}
shift
goal=$(awk -v g="$goal" 'BEGIN { if (g + 0 < 1) exit 1; printf "%d", g + 0 }') ||
  { echo "$usage" >&2; exit 2; }
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ZEPHYR_FUZZ_TARGETS[@]}")
case $store in "$ZEPHYR_ROOT"/*)
  echo "the grown corpus lives outside the tree; --corpus $store is inside it" >&2; exit 2 ;;
esac

zephyr_fuzz_build "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=build-fuzz/campaign-logs
mkdir -p "$logs" "$store"

# state TARGET KEY: a value of the target's state file, empty when unset.
state() {
  [ -f "$store/$1.state" ] || return 0
  sed -n "s/^$2=//p" "$store/$1.state" | tail -n 1
}
# set_state TARGET KEY VALUE
set_state() {
  local file=$store/$1.state
  touch "$file"
  { grep -v "^$2=" "$file" || true; echo "$2=$3"; } >"$file.new" && mv "$file.new" "$file"
}
# cov LINE-PATTERN LOG [last]: "edges features" of the first (or last) matching status line.
cov() {
  local lines
  lines=$(grep -E "#[0-9]+[[:space:]]+($1)" "$2" 2>/dev/null |
    sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' || true)
  if [ "${3:-}" = last ]; then tail -n 1 <<<"$lines"; else head -n 1 <<<"$lines"; fi
}

# run TARGET: one run towards the goal; its output goes to $logs/TARGET.log.
run() {
  local t=$1 done_before left rc=0
  done_before=$(state "$t" executions)
  done_before=${done_before:-0}
  left=$((goal - done_before))
  if [ "$left" -le 0 ]; then
    : >"$logs/$t.log"
    return 0
  fi
  mkdir -p "$store/$t" "build-fuzz/artifacts/$t"
  ls "build-fuzz/artifacts/$t" >"$logs/$t.artifacts-before"
  local limit=()
  [ "$max_seconds" -gt 0 ] && limit=(-max_total_time="$max_seconds")
  "build-fuzz/fuzz/$t" -runs="$left" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t/" \
    "$store/$t" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || rc=$?
  local execs start
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)
  execs=${execs:-0}
  set_state "$t" executions $((done_before + ${execs:-0}))
  start=$(cov INITED "$logs/$t.log")
  [ -n "$(state "$t" first_cov)" ] || [ -z "$start" ] || set_state "$t" first_cov "${start// /\/}"
  local crashes
  crashes=$(comm -13 "$logs/$t.artifacts-before" <(ls "build-fuzz/artifacts/$t") | wc -l)
  local before_crashes
  before_crashes=$(state "$t" crashes)
  set_state "$t" crashes $((${before_crashes:-0} + crashes))
  return $rc
}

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

printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s\n' target "executions" "in all" "exec/s" \
  "cov first" "cov start" "cov end" corpus crashes
for t in "${targets[@]}"; do
  log=$logs/$t.log
  [ -f "$log" ] || : >"$log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  start=$(cov INITED "$log")
  end=$(cov 'DONE|NEW|REDUCE|pulse|INITED' "$log" last)
  first=$(state "$t" first_cov)
  printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s\n' "$t" "${execs:-0}" \
    "$(state "$t" executions)" "${rate:--}" "${first:--}" "${start:+${start// /\/}}" \
    "${end:+${end// /\/}}" "$(find "$store/$t" -type f 2>/dev/null | wc -l)" \
    "$(state "$t" crashes)"
done
echo "(cov: edges/features; the corpus is in $store)"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== $t failed; its input is in build-fuzz/artifacts/$t/"
    grep -E -A30 'ERROR: |runtime error|ALARM|deadly signal' "$logs/$t.log" | head -n 60
  done
  exit 1
fi
