#!/usr/bin/env bash
# Runs the whole test suite: the build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/), then the thread tests again under ThreadSanitizer (build-tsan/), then the Debian
# package's check (build-pkg/, scripts/package-check.sh), then every libFuzzer target for a short
# fixed time (build-fuzz/, scripts/fuzz.sh; ZEPHYR_FUZZ_SECONDS per target, 30 by default).
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

# Each stage's time, for the figures in the README's test section.
stage_done() { zephyr_step_done "test stage" "$1"; }

zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_WINDOW_PACKAGES[@]}" \
  "${ZEPHYR_BUS_TEST_PACKAGES[@]}" "${ZEPHYR_FLEET_TEST_PACKAGES[@]}"
if [ "${ZEPHYR_SKIP_QEMU:-0}" != 1 ] && [ -x tests/qemu/prepare.sh ]; then
  tests/qemu/prepare.sh || echo "QEMU acceptance test prerequisites unavailable; its test will skip."
fi
stage_done "Debian packages and the QEMU guest kernel"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
zephyr_build build -DZEPHYR_SANITIZE=address
stage_done "AddressSanitizer build"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 900
stage_done "the suite under AddressSanitizer (QEMU included)"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -DZEPHYR_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$(nproc)" --target thread-tests
ctest --test-dir build-tsan -L thread --output-on-failure -j "$(nproc)" --timeout 900
stage_done "thread tests under ThreadSanitizer (build and run)"

scripts/package-check.sh
stage_done "the Debian package's check (Release builds included)"

scripts/fuzz.sh "${ZEPHYR_FUZZ_SECONDS:-30}"
stage_done "fuzz targets (clang build and runs)"
echo "All tests passed in $(zephyr_steps_total) s."
