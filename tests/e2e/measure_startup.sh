#!/usr/bin/env bash
# Measures the program's start-up with 16 simulated drives: build/zephyr-demo on a machine file
# of 16 drives (one that qualifies for the demo package, the others of another maker), at real
# speed, each drive answering every command after 2 ms as the demo machine's drives do, terminal
# front-end. The program finds and identifies the drives and stops at its notice, which is
# answered No.
#
# For each run it prints the wall time and the processor time the program used: at the notice
# (the threads' time on a processor from /proc/PID/task/*/schedstat, read once the notice has been
# printed and the program waits for its answer; the threads alive then are counted, one that had
# already ended would be missing) and for the whole run (user + system from the shell's
# accounting, which adds the refusal and the program's end). The drives' 2 ms answers are waits,
# not processor time: the processor time is the program's own work, with the simulated drives'
# small share of computing each answer. Prints the medians.
#
# usage: tests/e2e/measure_startup.sh [BUILD_DIR] [RUNS] [DRIVES]
# DRIVES (1 to 16, default 16) gives the cost of each further drive by comparison.
# Use a build without sanitizers (e.g. -DCMAKE_BUILD_TYPE=Release) for figures worth quoting.
set -euo pipefail

build=${1:-build}
runs=${2:-10}
count=${3:-16}
case $count in
  [1-9] | 1[0-6]) ;;
  *) echo "DRIVES must be 1 to 16" >&2; exit 2 ;;
esac
last=$((count - 1))
exe=$build/zephyr-demo
[ -x "$exe" ] || { echo "no $exe: build the zephyr-demo target first" >&2; exit 2; }
[ -r /proc/self/schedstat ] || { echo "needs /proc/PID/schedstat (a kernel with scheduler statistics)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine: drives from D: on, eight targets per host adapter.
{
  echo '{"name": "sixteen drives", "speed": 1, "os": {"family": "NT"},'
  echo ' "logicalDrives": [{"letter": "C", "type": "fixed"}], "drives": ['
  for i in $(seq 0 "$last"); do
    letter=$(printf "\\x$(printf %x $((68 + i)))")
    address="{\"hostAdapter\": $((i / 8)), \"target\": $((i % 8))}"
    if [ "$i" = 0 ]; then
      identity='"vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX", "revision": "KM01", "flashId": "BF D6 00 01"'
    else
      identity='"vendor": "NORVANTA", "product": "DVD-ROM NV-1652 ", "revision": "2.10", "vendorCommands": false'
    fi
    sep=,
    [ "$i" = "$last" ] && sep=
    echo "  {\"letter\": \"$letter\", \"address\": $address, $identity, \"timings\": {\"command\": 0.002}}$sep"
  done
  echo ']}'
} >"$work/machine.json"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Processor milliseconds of every live thread of PID.
thread_ms() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.2f", ns / 1e6 }'
}

printf '%-4s %9s %14s %14s %9s %8s\n' run wall_ms cpu_notice_ms cpu_whole_ms commands threads
for i in $(seq 1 "$runs"); do
  rm -f "$work/answers" "$work/state.json"
  mkfifo "$work/answers"
  TIMEFORMAT='%3R %3U %3S'
  {
    time ZEPHYR_MACHINE="$work/machine.json" ZEPHYR_UI=text ZEPHYR_MACHINE_STATE="$work/state.json" \
      "$exe" <"$work/answers" >"$work/transcript"
  } 2>"$work/time" &
  shell=$!
  exec 3>"$work/answers"
  pid=""
  while [ -z "$pid" ] && kill -0 "$shell" 2>/dev/null; do
    pid=$(pgrep -P "$shell" || true)
    [ -n "$pid" ] || sleep 0.005
  done
  # The notice's buttons are its last line: the program now waits for the answer.
  while ! grep -q 'buttons: \[Yes\]' "$work/transcript" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "run $i: the program ended before its notice" >&2; cat "$work/transcript" >&2; exit 1; }
    sleep 0.01
  done
  notice=$(thread_ms "$pid")
  threads=$(ls /proc/"$pid"/task | wc -l)
  echo No >&3
  exec 3>&-
  wait "$shell"
  read -r wall user sys <"$work/time"
  # Every drive was found and identified: each received its INQUIRY.
  inquired=$(grep -c '"0x12": ' "$work/state.json" || true)
  [ "$inquired" = "$count" ] || { echo "run $i: only $inquired drives received INQUIRY" >&2; exit 1; }
  commands=$(grep -oE '"0x[0-9A-F]{2}": [0-9]+' "$work/state.json" | awk '{ s += $2 } END { print s }')
  whole=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", (u + s) * 1000 }')
  wall_ms=$(awk -v w="$wall" 'BEGIN { printf "%.0f", w * 1000 }')
  printf '%-4s %9s %14s %14s %9s %8s\n' "$i" "$wall_ms" "$notice" "$whole" "$commands" "$threads"
  echo "$wall_ms $notice $whole" >>"$work/all"
done

echo
echo "medians over $runs runs, $count drives, $commands drive commands:"
col() { awk -v c="$1" '{ print $c }' "$work/all" | median; }
printf '  wall %s ms; processor time at the notice %s ms, whole run answered No %s ms\n' \
  "$(col 1)" "$(col 2)" "$(col 3)"
