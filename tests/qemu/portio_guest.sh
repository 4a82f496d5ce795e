#!/bin/sh
# Guest side of the port-I/O and trace-replay acceptance runs: runs the packed program as root
# with the terminal front-end and its scripted answers, then prints to the serial console what
# the host checks: the kernel's claims on the IDE ports, the program's transcript, its command
# trace, the state of the optical devices and its exit status. The host (portio.sh,
# trace_replay.sh) decides pass or fail.
echo "zq: ioports of the IDE channels and the configuration ports:"
grep -E '(01[67ef][08]-|03[7f][6e]-|0cf8-)' /proc/ioports | sed 's/^/zq: ioports /'
for driver in /sys/bus/pci/devices/*/driver; do
  [ -e "$driver" ] || continue
  echo "zq: bound $(basename "$(dirname "$driver")") $(basename "$(readlink "$driver")")"
done

export HOME=/tmp ZEPHYR_UI=text
cd /tmp || exit 1

# With a disc in the first drive (trace_replay.sh): the media polling set as a desktop sets it,
# then a run while the disc's file system is mounted, which must be refused with the file
# system still mounted and readable; then the disc is unmounted for the run below.
if [ -f /zq/extra/mount-answers ]; then
  echo 2000 >/sys/block/sr0/events_poll_msecs
  mkdir -p /mnt/cd
  mount -t iso9660 -o ro /dev/sr0 /mnt/cd && echo "zq: mounted sr0 at /mnt/cd"
  ZEPHYR_TRACE=/tmp/mount-trace.txt /zq/extra/zephyr </zq/extra/mount-answers \
    >/tmp/mount-ui.txt 2>&1
  echo "zq: mount run status $?"
  sed 's/^/zq: mount-ui /' /tmp/mount-ui.txt
  sed 's/^/zq: mount-trace /' /tmp/mount-trace.txt
  grep ' /mnt/cd ' /proc/mounts | sed 's/^/zq: still mounted /'
  echo "zq: read back $(cat /mnt/cd/zephyr.txt)"
  umount /mnt/cd && echo "zq: unmounted"
  echo "zq: polling before the run $(cat /sys/block/sr0/events_poll_msecs)"
fi

ZEPHYR_TRACE=/tmp/trace.txt /zq/extra/zephyr </zq/extra/answers >/tmp/ui.txt 2>&1
status=$?
sed 's/^/zq: ui /' /tmp/ui.txt
sed 's/^/zq: trace /' /tmp/trace.txt
for state in /sys/class/block/sr*/device/state; do
  [ -e "$state" ] || continue
  echo "zq: state $(echo "$state" | cut -d/ -f5) $(cat "$state")"
done
if [ -f /zq/extra/mount-answers ]; then
  echo "zq: polling after the run $(cat /sys/block/sr0/events_poll_msecs)"
  ls /var/lib/zephyr/media-polling 2>/dev/null | sed 's/^/zq: polling record left /'
fi
echo "zq: program status $status"
# Scripted use, when the host asks for it: the listing as JSON and the unattended update, without
# the trace (which holds the run above alone).
if [ -e /zq/extra/scripted ]; then
  env -u ZEPHYR_TRACE /zq/extra/zephyr --list --json >/tmp/list.json 2>/tmp/list.err
  echo "zq: list status $?"
  sed 's/^/zq: list /' /tmp/list.json
  env -u ZEPHYR_TRACE /zq/extra/zephyr --update --yes >/tmp/update.out 2>/tmp/update.err
  echo "zq: update status $?"
  sed 's/^/zq: update /' /tmp/update.out
  sed 's/^/zq: update-err /' /tmp/list.err /tmp/update.err
fi
exit 0
