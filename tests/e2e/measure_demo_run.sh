#!/usr/bin/env bash
# Measures whole updates of the demonstration: build/zephyr-demo on the built-in demo machine at
# real speed, terminal front-end, the user's answers scripted (notice Yes, Update, OK, restart
# Later). For each run: wall time, CPU time of the process (user + system), its voluntary and
# involuntary context switches, and the states of its threads sampled every 50 ms from /proc
# (R running or ready to run, S/D blocked) with the kernel function each blocked thread waits in.
# Prints every run, the medians (with the share of one core the process used: CPU time over wall
# time) and the waits seen. The share of samples with a runnable thread
# also counts threads that are woken but wait for a CPU, so it grows with the machine's load.
#
# usage: tests/e2e/measure_demo_run.sh [BUILD_DIR] [RUNS]
# Use a build without sanitizers (e.g. -DCMAKE_BUILD_TYPE=Release) for figures worth quoting.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
exe=$build/zephyr-demo
[ -x "$exe" ] || { echo "no $exe: build the zephyr-demo target first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian package: time)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'Yes\nUpdate\nOK\nLater\n' >"$work/answers"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-4s %9s %9s %9s %7s %7s %9s %9s\n' run wall_s user_s sys_s vol_cs invol_cs samples runnable%
for i in $(seq 1 "$runs"); do
  # GNU time counts the context switches; the shell between it and the program reports the
  # program's processor time in milliseconds (GNU time prints hundredths of a second).
  ZEPHYR_MACHINE=demo ZEPHYR_UI=text ZEPHYR_MACHINE_STATE="$work/state.json" \
    /usr/bin/time -f '%e %w %c' -o "$work/time" \
    bash -c 'TIMEFORMAT="%3U %3S"; { time "$1" <"$2" >"$3"; } 2>"$4"' _ \
    "$exe" "$work/answers" "$work/transcript" "$work/cpu" &
  timer=$!
  # The program is the child of that shell, itself the child of GNU time.
  pid=""
  while [ -z "$pid" ] && kill -0 "$timer" 2>/dev/null; do
    shell=$(pgrep -P "$timer" || true)
    [ -z "$shell" ] || pid=$(pgrep -P "$shell" || true)
    [ -n "$pid" ] || sleep 0.005
  done
  samples=0
  busy=0
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do
    # A sample is busy when any thread of the program is running or ready to run.
    states=$(cat /proc/"$pid"/task/*/stat 2>/dev/null | sed 's/.*) //' | cut -d' ' -f1 | tr -d '\n' || true)
    if [ -n "$states" ]; then
      samples=$((samples + 1))
      case $states in *R*) busy=$((busy + 1)) ;; esac
      # Where each blocked thread waits in the kernel.
      for w in /proc/"$pid"/task/*/wchan; do
        cat "$w" 2>/dev/null || true
        echo
      done >>"$work/wchan"
    fi
    sleep 0.05
  done
  wait "$timer"
  grep -q '"revision": "KM0M"' "$work/state.json" || { echo "run $i: the drive was not updated" >&2; cat "$work/transcript" >&2; exit 1; }
  read -r wall vol invol <"$work/time"
  read -r user sys <"$work/cpu"
  pct=$(awk -v b="$busy" -v s="$samples" 'BEGIN { printf "%.1f", s ? 100 * b / s : 0 }')
  printf '%-4s %9s %9s %9s %7s %7s %9s %9s\n' "$i" "$wall" "$user" "$sys" "$vol" "$invol" "$samples" "$pct"
  echo "$wall $user $sys $vol $invol $pct" >>"$work/all"
done

echo
echo "medians over $runs runs:"
col() { awk -v c="$1" '{ print $c }' "$work/all" | median; }
cpu=$(awk '{ print $2 + $3 }' "$work/all" | median)
printf '  wall %s s, CPU (user + system) %s s (user %s s, system %s s)\n' "$(col 1)" "$cpu" "$(col 2)" "$(col 3)"
share=$(awk '{ printf "%.2f\n", 100 * ($2 + $3) / $1 }' "$work/all" | median)
printf '  share of one core over the run %s %%\n' "$share"
printf '  voluntary context switches %s, involuntary %s, samples with a thread runnable %s %%\n' \
  "$(col 4)" "$(col 5)" "$(col 6)"
echo "where blocked threads waited (thread samples, all runs):"
grep -v '^0\?$' "$work/wchan" | sort | uniq -c | sort -rn | head -6
