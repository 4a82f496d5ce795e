#!/usr/bin/env bash
# Runs the libFuzzer targets to a number of executions each, one target at a time (or JOBS at
# once), over as many stops as it takes: the corpus each target grows and the executions it has
# done are kept outside the tree, in CORPUS/TARGET/ and CORPUS/TARGET.state, and the next run goes
# on from there. The kept corpus in fuzz/corpus/TARGET is read, and written only by
# --merge-back: once a target has reached the goal, the inputs of its grown corpus that add a
# feature the kept one lacks are added to it (libFuzzer's -merge=1), for the repository to carry
# to the next machine and to CI's short runs, which start from it. Prints per target the
# executions of this run and in all, exec/s, coverage (edges and features) at the start of the
# campaign, at the start of this run and at its end, the corpus size and the crashes.
#
#   scripts/fuzz-campaign.sh [-j JOBS] [--corpus DIR] [--max-seconds S] [--prebuilt DIR]
#                            [--merge-back] EXECUTIONS [TARGET ...]
#
# EXECUTIONS is the campaign's goal per target (1e7 for ten million); a target that has reached
# it is skipped. --max-seconds ends each target's run after S seconds (a stop: run the same
# command again to go on). The corpus goes to $ZEPHYR_FUZZ_CORPUS, by default
# ~/.cache/zephyr-fuzz. A crash, leak, sanitizer report or hang (10 s per input) leaves its input
# in build-fuzz/artifacts/TARGET/, ends that target's run and makes the script fail; turn it
# into a test case after the fix. A time-out counts only once its input, run again alone, times
# out again: one that then finishes was the machine's load, not a hang, so its input moves to
# build-fuzz/artifacts/TARGET/unconfirmed/, the table counts it apart and the target's run goes
# on (the script fails after 3 such in a row: the machine is too busy for the time-out). A
# target's fuzzer interrupted by hand (kill -INT) ends that target's run as --max-seconds does.
# Run it at low priority on a shared machine: nice -n 19 scripts/fuzz-campaign.sh ...
#
# --prebuilt DIR takes the targets already built in DIR/fuzz/ and writes the artifacts and logs
# under DIR instead of building build-fuzz/ (the script's own test uses it).
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

jobs=1
store=${ZEPHYR_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/zephyr-fuzz}
max_seconds=0
out=build-fuzz
prebuilt=0
merge_back=0
kept=fuzz/corpus  # the corpus the repository carries; another folder only for the script's test
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --corpus) store=$2; shift 2 ;;
    --max-seconds) max_seconds=$2; shift 2 ;;
    --prebuilt) out=$2; prebuilt=1; shift 2 ;;
    --merge-back) merge_back=1; shift ;;
    --kept) kept=$2; shift 2 ;;
    *) break ;;
  esac
done
usage="usage: scripts/fuzz-campaign.sh [-j JOBS] [--corpus DIR] [--max-seconds S] [--prebuilt DIR] [--merge-back] EXECUTIONS [TARGET ...]"
goal=${1:?$usage}
shift
goal=$(awk -v g="$goal" 'BEGIN { if (g + 0 < 1) exit 1; printf "%d", g + 0 }') ||
  { echo "$usage" >&2; exit 2; }
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${ZEPHYR_FUZZ_TARGETS[@]}")
case $store in "$ZEPHYR_ROOT"/*)
  echo "the grown corpus lives outside the tree; --corpus $store is inside it" >&2; exit 2 ;;
esac

[ "$prebuilt" = 1 ] || zephyr_fuzz_build "${targets[@]}"
zephyr_fuzz_env
logs=$out/campaign-logs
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
# add_state TARGET KEY N: adds N to a count in the target's state file.
add_state() {
  local before
  before=$(state "$1" "$2")
  set_state "$1" "$2" $((${before:-0} + $3))
}
# artifacts TARGET: the names of the failing inputs libFuzzer has left for TARGET, sorted; its
# slow-unit-* files (the slowest input so far, written on the way) are not failures.
artifacts() {
  find "$out/artifacts/$1" -maxdepth 1 -type f ! -name 'slow-unit-*' -printf '%f\n' | LC_ALL=C sort
}

max_false_timeouts=3

# run_once TARGET ELAPSED: one libFuzzer run towards the goal, ELAPSED seconds into the target's
# time; its output is added to $logs/TARGET.log. Returns 0 at the goal or the time limit, 3 when
# the run ended only at time-outs whose inputs finish alone, else the fuzzer's status.
run_once() {
  local t=$1 done_before left rc=0
  done_before=$(state "$t" executions)
  done_before=${done_before:-0}
  left=$((goal - done_before))
  [ "$left" -gt 0 ] || return 0
  local limit=()
  if [ "$max_seconds" -gt 0 ]; then
    [ "$2" -lt "$max_seconds" ] || return 0
    limit=(-max_total_time=$((max_seconds - $2)))
  fi
  local before=$logs/$t.artifacts-before run_log=$logs/$t.run.log
  # What every libFuzzer run of the target is given, a run of one input alone included.
  local flags=(-timeout=10 -rss_limit_mb=2048 -max_len="$(zephyr_fuzz_max_len "$t")")
  artifacts "$t" >"$before"
  "$out/fuzz/$t" -runs="$left" "${limit[@]}" "${flags[@]}" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t/" "$store/$t" "$kept/$t" >"$run_log" 2>&1 || rc=$?
  cat "$run_log" >>"$logs/$t.log"
  local execs start
  execs=$(zephyr_fuzz_stat "$run_log" number_of_executed_units)
  execs=${execs:-0}
  set_state "$t" executions $((done_before + execs))
  echo $(($(cat "$logs/$t.executions") + execs)) >"$logs/$t.executions"
  start=$(zephyr_fuzz_cov INITED "$run_log")
  [ -n "$(state "$t" first_cov)" ] || [ -z "$start" ] || set_state "$t" first_cov "${start// /\/}"
  # A time-out's input runs again alone, with nothing else of the campaign in the process.
  local input crashes=0 unconfirmed=0
  while IFS= read -r input; do
    if [[ $input == timeout-* ]] &&
      "$out/fuzz/$t" "${flags[@]}" "$out/artifacts/$t/$input" >>"$logs/$t.log" 2>&1; then
      mv "$out/artifacts/$t/$input" "$out/artifacts/$t/unconfirmed/"
      unconfirmed=$((unconfirmed + 1))
    else
      crashes=$((crashes + 1))
    fi
  done < <(LC_ALL=C comm -13 "$before" <(artifacts "$t"))
  add_state "$t" crashes "$crashes"
  add_state "$t" unconfirmed "$unconfirmed"
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ] && [ "$unconfirmed" -gt 0 ]; then return 3; fi
  # A fuzzer stopped by hand (SIGINT or SIGTERM) ends its run as the time limit does: its
  # executions are counted and the next call goes on from there.
  if [ "$rc" -ne 0 ] && [ "$crashes" -eq 0 ] &&
    grep -q 'libFuzzer: run interrupted' "$run_log"; then
    echo "stopped by hand after $execs executions" >>"$logs/$t.log"
    return 0
  fi
  return "$rc"
}

# run TARGET: runs TARGET towards the goal, and again after a run that ended only at time-outs
# its inputs did not repeat alone, up to $max_false_timeouts such runs in a row.
run() {
  local t=$1 rc started=$SECONDS false_timeouts=0
  : >"$logs/$t.log"
  echo 0 >"$logs/$t.executions"
  mkdir -p "$store/$t" "$out/artifacts/$t/unconfirmed"
  while :; do
    rc=0
    run_once "$t" $((SECONDS - started)) || rc=$?
    [ "$rc" -eq 3 ] || return "$rc"
    false_timeouts=$((false_timeouts + 1))
    if [ "$false_timeouts" -ge "$max_false_timeouts" ]; then
      echo "ERROR: $false_timeouts runs in a row ended at time-outs whose inputs finish alone;" \
        "the machine is too busy for the campaign's 10 s time-out" >>"$logs/$t.log"
      return 1
    fi
  done
}

zephyr_fuzz_each "$jobs" run "${targets[@]}"

printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s %11s\n' target "executions" "in all" \
  "exec/s" "cov first" "cov start" "cov end" corpus crashes unconfirmed
for t in "${targets[@]}"; do
  log=$logs/$t.log
  [ -f "$log" ] || : >"$log"
  execs=$(cat "$logs/$t.executions" 2>/dev/null || echo 0)
  rate=$(zephyr_fuzz_stat "$log" average_exec_per_sec)
  start=$(zephyr_fuzz_cov INITED "$log")
  end=$(zephyr_fuzz_cov 'DONE|NEW|REDUCE|pulse|INITED' "$log" last)
  first=$(state "$t" first_cov)
  printf '%-24s %11s %11s %7s %13s %13s %13s %7s %7s %11s\n' "$t" "$execs" \
    "$(state "$t" executions)" "${rate:--}" "${first:--}" "${start:+${start// /\/}}" \
    "${end:+${end// /\/}}" "$(find "$store/$t" -type f 2>/dev/null | wc -l)" \
    "$(state "$t" crashes)" "$(state "$t" unconfirmed)"
done
echo "(cov: edges/features; the corpus is in $store; unconfirmed: time-outs whose input finished alone)"

zephyr_fuzz_failures "$logs" "$out"

# merge_into_tree TARGET: the inputs of the grown corpus that add a feature the kept one lacks
# are added to it (libFuzzer's -merge=1 into the kept folder: what is there stays, the seeds
# with their names among it).
merge_into_tree() {
  local t=$1 before
  before=$(find "$kept/$t" -type f | wc -l)
  "$out/fuzz/$t" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len="$(zephyr_fuzz_max_len "$t")" \
    "$kept/$t" "$store/$t" >>"$logs/$t.merge.log" 2>&1 ||
    { echo "merge of $t failed ($logs/$t.merge.log)" >&2; return 1; }
  echo "merged back: $t, $before -> $(find "$kept/$t" -type f | wc -l) inputs," \
    "$(du -sb "$kept/$t" | cut -f1) bytes"
}
if [ "$merge_back" = 1 ]; then
  for t in "${targets[@]}"; do
    done_so_far=$(state "$t" executions)
    if [ "${done_so_far:-0}" -lt "$goal" ]; then
      echo "not merged back: $t has ${done_so_far:-0} of $goal executions"
      continue
    fi
    merge_into_tree "$t"
  done
fi
