#!/usr/bin/env bash
# Builds and starts the demonstration: build/zephyr-demo, whose package moves the demo machine's
# drive from firmware KM01 to KM0M, on the built-in demo machine at real speed. It opens a window
# when a display is available, otherwise it runs in this terminal (answer with a button's caption
# or its underlined letter, Enter for the default button).
#
# ZEPHYR_MACHINE may name a machine file instead of the demo machine. The demo package is never
# run on this computer's real drives: for those, write the drive maker's package into a copy of
# build/zephyr with zephyr-pack and run that copy (see the README).
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

export ZEPHYR_MACHINE="${ZEPHYR_MACHINE:-demo}"
if [ "$ZEPHYR_MACHINE" = host ]; then
  echo "run.sh runs the demo package on a simulated machine only; see the README for real drives." >&2
  exit 2
fi

zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_WINDOW_PACKAGES[@]}"
zephyr_build build
exec build/zephyr-demo "$@"
