#!/bin/sh
# Guest side of a recording on the kernel's scsi_debug drive (tests/e2e/data/replay/record.sh):
# makes a scsi_debug device of peripheral type 5 with the identity and the time to become ready
# that /zq/extra/drive.env gives, so that the kernel's sr driver takes it as an optical drive,
# sets its media polling as a desktop does, runs the packed program as root with the terminal
# front-end, its answers and ZEPHYR_TRACE, and prints the transcript, the standard error, the
# trace and the exit status to the serial console. scsi_debug takes WRITE BUFFER (and reports
# the new microcode as a unit attention) and refuses READ BUFFER as an unknown command.
. /zq/extra/drive.env
rmmod scsi_debug 2>/dev/null
# The device exists, and its time to become ready runs, from here on.
insmod /zq/modules/scsi_debug.ko ptype=5 dev_size_mb=1 "inq_vendor=\"$ZQ_VENDOR\"" \
  "inq_product=\"$ZQ_PRODUCT\"" "inq_rev=\"$ZQ_REVISION\"" "tur_ms_to_ready=$ZQ_READY_MS" ||
  echo "zq: insmod scsi_debug failed"
tries=0
while [ ! -e /dev/sr0 ] && [ "$tries" -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
echo "zq: drive $(cat /sys/class/block/sr0/device/type) '$(cat /sys/class/block/sr0/device/vendor)'" \
  "'$(cat /sys/class/block/sr0/device/model)' '$(cat /sys/class/block/sr0/device/rev)'"
echo 2000 >/sys/block/sr0/events_poll_msecs

export HOME=/tmp ZEPHYR_UI=text
cd /tmp || exit 1
ZEPHYR_TRACE=/tmp/trace.txt /zq/extra/zephyr </zq/extra/answers >/tmp/ui.txt 2>/tmp/err.txt
status=$?
sed 's/^/zq: ui /' /tmp/ui.txt
sed 's/^/zq: err /' /tmp/err.txt
sed 's/^/zq: trace /' /tmp/trace.txt
echo "zq: program status $status"
exit 0
