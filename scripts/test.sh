#!/usr/bin/env bash
# Runs the whole test suite: the build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/), then the thread tests again under ThreadSanitizer (build-tsan/), then the Debian
# package's check (build-pkg/, scripts/package-check.sh), then every libFuzzer target for a short
# fixed time (build-fuzz/, scripts/fuzz.sh; ZEPHYR_FUZZ_SECONDS per target, 30 by default).
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_WINDOW_PACKAGES[@]}" \
  "${ZEPHYR_BUS_TEST_PACKAGES[@]}"
if [ "${ZEPHYR_SKIP_QEMU:-0}" != 1 ] && [ -x tests/qemu/prepare.sh ]; then
  tests/qemu/prepare.sh || echo "QEMU acceptance test prerequisites unavailable; its test will skip."
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
zephyr_build build -DZEPHYR_SANITIZE=address
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 900

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -DZEPHYR_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$(nproc)" --target thread-tests
ctest --test-dir build-tsan -L thread --output-on-failure -j "$(nproc)" --timeout 900

scripts/package-check.sh

scripts/fuzz.sh "${ZEPHYR_FUZZ_SECONDS:-30}"
echo "All tests passed."
