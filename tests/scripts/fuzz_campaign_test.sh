#!/usr/bin/env bash
# The fuzz campaign's handling of a run's end, with a stand-in for a libFuzzer target: a
# time-out whose input finishes alone is set apart and the run goes on; one that times out
# again, and a crash, count and fail the script; the executions add up across runs; a finished
# campaign's corpus is merged back into the kept one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zephyr-campaign-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The stand-in. Given -runs it is a campaign run: its Nth run does what the Nth word of
# PLAN_FILE says (ok: the runs asked for; slowunit: the same, leaving the slowest input as
# libFuzzer does on the way; slow and hang: 100 executions, then a time-out whose input holds
# that word; crash: 100 executions, then a crash; stop: 100 executions, then interrupted by
# hand). Given one input file alone it times out when the input says "hang" and passes
# otherwise.
fake=$work/fake_fuzzer
cat >"$fake" <<'EOF'
#!/usr/bin/env bash
runs='' prefix='' input=''
merge='' dirs=()
for a; do
  case $a in
    -merge=1) merge=1 ;;
    -runs=*) runs=${a#-runs=} ;;
    -artifact_prefix=*) prefix=${a#*=} ;;
    -*) ;;
    *) input=$a; dirs+=("$a") ;;
  esac
done
# -merge=1 INTO IN...: every input of the IN folders whose text INTO lacks is added to INTO
# (libFuzzer adds those that add a feature; here, those that differ).
if [ -n "$merge" ]; then
  for d in "${dirs[@]:1}"; do
    for f in "$d"/*; do
      [ -f "$f" ] || continue
      grep -rqxF -- "$(cat "$f")" "${dirs[0]}" 2>/dev/null || cp "$f" "${dirs[0]}/"
    done
  done
  exit 0
fi
if [ -z "$runs" ]; then
  if grep -q hang "$input"; then echo "ALARM: working on the last Unit for 10 seconds"; exit 70; fi
  echo "Executed $input in 1 ms"
  exit 0
fi
n=$(($(cat "$COUNT_FILE" 2>/dev/null || echo 0) + 1))
echo "$n" >"$COUNT_FILE"
what=$(awk -v n="$n" '{ print $n }' "$PLAN_FILE")
echo "#2	INITED cov: 10 ft: 20 corp: 1/1b exec/s: 0 rss: 30Mb"
executed=100 status=0
case $what in
  ok) executed=$runs ;;
  slow | hang)
    echo "$what" >"${prefix}timeout-run$n"
    echo "ALARM: working on the last Unit for 10 seconds"
    status=70 ;;
  slowunit)
    echo "$what" >"${prefix}slow-unit-run$n"
    executed=$runs ;;
  crash)
    echo x >"${prefix}crash-run$n"
    echo "ERROR: AddressSanitizer: heap-buffer-overflow"
    status=1 ;;
  stop)
    echo "==$$== libFuzzer: run interrupted; exiting"
    status=72 ;;
  *) echo "the plan has no run $n" >&2; exit 99 ;;
esac
echo "#$executed	DONE cov: 12 ft: $((20 + n)) corp: 2/2b exec/s: 1000 rss: 30Mb"
echo "stat::number_of_executed_units: $executed"
echo "stat::average_exec_per_sec: 1000"
exit $status
EOF
chmod +x "$fake"

failures=0
fail() {
  echo "FAIL [$plan]: $*"
  failures=$((failures + 1))
}
# value FILE KEY: a key's value in a state file.
value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# plan | the script's status | fuzzer runs | executions in the state | crashes | unconfirmed
# | inputs left as failures | inputs set apart
cases=(
  "ok|0|1|1000|0|0|0|0"
  "slow ok|0|2|1000|0|1|0|1"
  "slow slow ok|0|3|1000|0|2|0|2"
  "hang|1|1|100|1|0|1|0"
  "slow hang|1|2|200|1|1|1|1"
  "crash|1|1|100|1|0|1|0"
  "slow slow slow|1|3|300|0|3|0|3"
  "slow slowunit|0|2|1000|0|1|0|1"
  "stop|0|1|100|0|0|0|0"
  "slow stop|0|2|200|0|1|0|1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r plan want_status want_runs want_execs want_crashes want_unconfirmed \
    want_failed want_apart <<<"$row"
  dir=$work/case
  rm -rf "$dir"
  mkdir -p "$dir/build/fuzz"
  ln -s "$fake" "$dir/build/fuzz/fake_fuzzer"
  echo "$plan" >"$dir/plan"
  status=0
  PLAN_FILE=$dir/plan COUNT_FILE=$dir/count "$root/scripts/fuzz-campaign.sh" \
    --prebuilt "$dir/build" --corpus "$dir/corpus" 1000 fake_fuzzer >"$dir/out" 2>&1 ||
    status=$?
  state=$dir/corpus/fake_fuzzer.state
  artifacts=$dir/build/artifacts/fake_fuzzer
  [ "$status" = "$want_status" ] || fail "status $status, want $want_status"
  [ "$(cat "$dir/count")" = "$want_runs" ] || fail "$(cat "$dir/count") runs, want $want_runs"
  [ "$(value "$state" executions)" = "$want_execs" ] ||
    fail "executions $(value "$state" executions), want $want_execs"
  [ "$(value "$state" crashes)" = "$want_crashes" ] ||
    fail "crashes $(value "$state" crashes), want $want_crashes"
  [ "$(value "$state" unconfirmed)" = "$want_unconfirmed" ] ||
    fail "unconfirmed $(value "$state" unconfirmed), want $want_unconfirmed"
  failed=$(find "$artifacts" -maxdepth 1 -type f ! -name 'slow-unit-*' | wc -l)
  apart=$(find "$artifacts/unconfirmed" -type f | wc -l)
  [ "$failed" = "$want_failed" ] || fail "$failed inputs left as failures, want $want_failed"
  [ "$apart" = "$want_apart" ] || fail "$apart inputs set apart, want $want_apart"
  # The table's row: the executions of this run, then in all, and the two counts at its end.
  row=$(grep '^fake_fuzzer ' "$dir/out" || true)
  read -r -a cols <<<"$row"
  [ "${cols[1]:-}" = "$want_execs" ] && [ "${cols[2]:-}" = "$want_execs" ] &&
    [ "${cols[8]:-}" = "$want_crashes" ] && [ "${cols[9]:-}" = "$want_unconfirmed" ] ||
    fail "table row: $row"
  if [[ $plan == *stop ]]; then
    grep -q "stopped by hand after 100 executions" "$dir/build/campaign-logs/fake_fuzzer.log" ||
      fail "the stop by hand is not logged"
  elif [ "$want_status" = 0 ]; then
    # A run of the same command goes on where the last stopped: at the goal, no fuzzer run.
    "$root/scripts/fuzz-campaign.sh" --prebuilt "$dir/build" --corpus "$dir/corpus" 1000 \
      fake_fuzzer >"$dir/out2" 2>&1 || fail "the second run failed"
    [ "$(cat "$dir/count")" = "$want_runs" ] || fail "the second run ran the fuzzer again"
  else
    grep -q "fake_fuzzer failed; its input is in $dir/build/artifacts/fake_fuzzer/" "$dir/out" ||
      fail "no failure report: $(cat "$dir/out")"
  fi
  [ "$failures" -eq 0 ] || cat "$dir/out"
done

# --merge-back: a target at the goal has what its grown corpus adds merged into the kept folder,
# whose own inputs stay; one below the goal is left as it was.
plan=merge-back
dir=$work/merge
mkdir -p "$dir/build/fuzz" "$dir/kept/fake_fuzzer" "$dir/corpus/fake_fuzzer"
ln -s "$fake" "$dir/build/fuzz/fake_fuzzer"
echo seed >"$dir/kept/fake_fuzzer/seed"
echo seed >"$dir/corpus/fake_fuzzer/copy-of-seed"
echo grown >"$dir/corpus/fake_fuzzer/grown"
echo ok >"$dir/plan"
PLAN_FILE=$dir/plan COUNT_FILE=$dir/count "$root/scripts/fuzz-campaign.sh" --prebuilt "$dir/build" \
  --corpus "$dir/corpus" --kept "$dir/kept" --merge-back 1000 fake_fuzzer >"$dir/out" 2>&1 ||
  fail "the campaign with --merge-back failed: $(cat "$dir/out")"
[ "$(cat "$dir/kept/fake_fuzzer"/* | LC_ALL=C sort | tr '\n' ' ')" = "grown seed " ] ||
  fail "the kept corpus after the merge: $(ls "$dir/kept/fake_fuzzer")"
grep -q "merged back: fake_fuzzer, 1 -> 2 inputs" "$dir/out" || fail "no merge line: $(cat "$dir/out")"
# Stopped by hand at 100 of 1000 executions: not merged back, the kept corpus as it was.
echo stop >"$dir/plan"
rm -f "$dir/count" "$dir/corpus/fake_fuzzer.state"
echo again >"$dir/corpus/fake_fuzzer/again"
PLAN_FILE=$dir/plan COUNT_FILE=$dir/count "$root/scripts/fuzz-campaign.sh" --prebuilt "$dir/build" \
  --corpus "$dir/corpus" --kept "$dir/kept" --merge-back 1000 fake_fuzzer >"$dir/out2" 2>&1 ||
  fail "the stopped campaign failed: $(cat "$dir/out2")"
grep -q "not merged back: fake_fuzzer has 100 of 1000 executions" "$dir/out2" ||
  fail "no word of the target left out: $(cat "$dir/out2")"
[ "$(find "$dir/kept/fake_fuzzer" -type f | wc -l)" = 2 ] || fail "a target below the goal was merged"

[ "$failures" -eq 0 ] && echo "fuzz campaign: all cases passed"
exit $((failures > 0))
