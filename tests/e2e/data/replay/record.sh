#!/usr/bin/env bash
# Records the runs of this folder again: for each case folder, the built program with the
# folder's package (a 65536-byte image of revision KM0M, written with --seed 7 as the end-to-end
# tests write it) runs with the terminal front-end, the folder's answers and ZEPHYR_TRACE on the
# folder's machine.json, and its trace and transcript replace trace.txt and transcript.txt.
#
#   record.sh BUILD_DIR [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [CASE...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(ready-after-a-while refused-read-back)

work=$(mktemp -d "${TMPDIR:-/tmp}/zephyr-record.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in "${cases[@]}"; do
  data=$here/$name
  rm -rf "${work:?}"/*
  (cd "$work" &&
    "$build/zephyr-pack" make-image --revision KM0M --size 65536 -o image.bin >/dev/null &&
    cp "$data/package.json" package.json &&
    "$build/zephyr-pack" write "$build/zephyr" package.json -o zephyr-test --seed 7 >/dev/null)
  rm -f "$work/trace.txt"
  # A home folder of its own: the trace shows none of the recording user's.
  mkdir -p "$work/home"
  (cd "$work" && env -u DISPLAY -u ZEPHYR_MACHINE_STATE HOME="$work/home" ZEPHYR_UI=text \
    ZEPHYR_MACHINE="$data/machine.json" ZEPHYR_TRACE="$work/trace.txt" \
    ./zephyr-test <"$data/answers" >"$work/transcript.txt" 2>"$work/stderr.txt") || {
    echo "record: $name: the program ended with $?" >&2
    cat "$work/stderr.txt" >&2
    exit 1
  }
  cp "$work/trace.txt" "$data/trace.txt"
  cp "$work/transcript.txt" "$data/transcript.txt"
  echo "record: $name: $(wc -l <"$data/trace.txt") trace lines, ends with: $(tail -n 4 "$data/transcript.txt" | head -n 2 | tr '\n' ' ')"
done
