# Shared by scripts/run.sh and scripts/test.sh: Debian packages and the CMake build.
set -euo pipefail

ZEPHYR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build and the tests need (Debian 12).
ZEPHYR_BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev nlohmann-json3-dev libsystemd-dev)
# Packages for the tests of logind's inhibitor lock: a private system bus and a mock logind.
ZEPHYR_BUS_TEST_PACKAGES=(dbus-daemon python3-dbusmock)
# Packages for the window front-end's fonts and the screenshots taken under Xvfb.
ZEPHYR_WINDOW_PACKAGES=(xvfb xauth imagemagick fonts-noto-cjk fonts-liberation fonts-dejavu-core)
# Packages that build and run the libFuzzer targets (clang with its sanitizer and fuzzer runtime).
ZEPHYR_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# Packages that build the Debian package (dependencies from the binaries: dpkg-shlibdeps and
# file) and those that check it (lintian, man, the desktop entry and AppStream validators, and
# polkit's daemon with pkaction and pkexec, on a D-Bus system bus of the check's own).
ZEPHYR_PACKAGE_PACKAGES=(dpkg-dev file)
ZEPHYR_PACKAGE_CHECK_PACKAGES=(lintian man-db desktop-file-utils appstream polkitd pkexec
  dbus-daemon)

# Installs the named Debian packages that are missing, non-interactively.
zephyr_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing Debian packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  if [ ! -e /var/lib/apt/lists/lock ] || [ -z "$(ls /var/lib/apt/lists/ 2>/dev/null | grep -v lock | head -n 1)" ]; then
    "${sudo[@]}" apt-get update -qq
  fi
  if ! DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# zephyr_build DIR [cmake options...]: configures DIR and builds everything in it.
zephyr_build() {
  local dir=$1
  shift
  cmake -S "$ZEPHYR_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# The libFuzzer targets (fuzz/), in the order the fuzzing scripts run them.
ZEPHYR_FUZZ_TARGETS=(package_fuzzer drive_reply_fuzzer mtk_reply_fuzzer machine_file_fuzzer
  pack_description_fuzzer pack_show_fuzzer text_answer_fuzzer command_line_fuzzer
  trace_reader_fuzzer)

# zephyr_fuzz_build TARGET...: builds the named libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/.
zephyr_fuzz_build() {
  zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_FUZZ_PACKAGES[@]}"
  # -O2, not the sanitizer builds' -O1: a campaign's executions per second count here.
  CC=clang CXX=clang++ cmake -S "$ZEPHYR_ROOT" -B "$ZEPHYR_ROOT/build-fuzz" -DZEPHYR_FUZZ=ON \
    -DZEPHYR_SANITIZE=address -DZEPHYR_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ZEPHYR_ROOT/build-fuzz" -j "$(nproc)" --target "$@" >/dev/null
}
