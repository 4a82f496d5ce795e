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
zephyr_fuzz_env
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
  execs=$(zephyr_fuzz_stat "$logs/$t.log" number_of_executed_units)
  execs=${execs:-0}
  set_state "$t" executions $((done_before + ${execs:-0}))
  start=$(zephyr_fuzz_cov INITED "$logs/$t.log")
  [ -n "$(state "$t" first_cov)" ] || [ -z "$start" ] || set_state "$t" first_cov "${start// /\/}"
  local crashes
  crashes=$(comm -13 "$logs/$t.artifacts-before" <(ls "build-fuzz/artifacts/$t") | wc -l)
  local before_crashes
  before_crashes=$(state "$t" crashes)
  set_state "$t" crashes $((${before_crashes:-0} + crashes))
  return $rc
}

zephyr_fuzz_each "$jobs" run "${targets[@]}"

printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s\n' target "executions" "in all" "exec/s" \
  "cov first" "cov start" "cov end" corpus crashes
for t in "${targets[@]}"; do
  log=$logs/$t.log
  [ -f "$log" ] || : >"$log"
  execs=$(zephyr_fuzz_stat "$log" number_of_executed_units)
  rate=$(zephyr_fuzz_stat "$log" average_exec_per_sec)
  start=$(zephyr_fuzz_cov INITED "$log")
  end=$(zephyr_fuzz_cov 'DONE|NEW|REDUCE|pulse|INITED' "$log" last)
  first=$(state "$t" first_cov)
  printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s\n' "$t" "${execs:-0}" \
    "$(state "$t" executions)" "${rate:--}" "${first:--}" "${start:+${start// /\/}}" \
    "${end:+${end// /\/}}" "$(find "$store/$t" -type f 2>/dev/null | wc -l)" \
    "$(state "$t" crashes)"
done
echo "(cov: edges/features; the corpus is in $store)"

zephyr_fuzz_failures "$logs"
