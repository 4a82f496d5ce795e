#!/bin/sh
# Guest side of the port-I/O acceptance run: runs the packed program as root with the terminal
# front-end and its scripted answers, then prints to the serial console what the host checks:
# the kernel's claims on the IDE ports, the program's transcript, its command trace, the state
# of the optical devices and its exit status. The host (portio.sh) decides pass or fail.
echo "zq: ioports of the IDE channels and the configuration ports:"
grep -E '(01[67ef][08]-|03[7f][6e]-|0cf8-)' /proc/ioports | sed 's/^/zq: ioports /'
for driver in /sys/bus/pci/devices/*/driver; do
  [ -e "$driver" ] || continue
  echo "zq: bound $(basename "$(dirname "$driver")") $(basename "$(readlink "$driver")")"
done

export HOME=/tmp ZEPHYR_UI=text ZEPHYR_TRACE=/tmp/trace.txt
cd /tmp || exit 1
/zq/extra/zephyr </zq/extra/answers >/tmp/ui.txt 2>&1
status=$?
sed 's/^/zq: ui /' /tmp/ui.txt
sed 's/^/zq: trace /' /tmp/trace.txt
for state in /sys/class/block/sr*/device/state; do
  [ -e "$state" ] || continue
  echo "zq: state $(echo "$state" | cut -d/ -f5) $(cat "$state")"
done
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
