#!/usr/bin/env bash
# Builds and starts the updater. Without ZEPHYR_MACHINE it runs on the built-in demo machine
# with the demo package; pass ZEPHYR_MACHINE=host to work on this computer's real drives.
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_WINDOW_PACKAGES[@]}"
zephyr_build build
exec build/zephyr "$@"
