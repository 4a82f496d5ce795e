# Shared by scripts/run.sh and scripts/test.sh: Debian packages and the CMake build.
set -euo pipefail

ZEPHYR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Packages the build and the tests need (Debian 12).
ZEPHYR_BUILD_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libfltk1.3-dev nlohmann-json3-dev libsystemd-dev)
# Packages for the tests of logind's inhibitor lock: a private system bus and a mock logind.
ZEPHYR_BUS_TEST_PACKAGES=(dbus-daemon python3-dbusmock)
# Packages for the Ansible collection's tests: the engine from Debian, and a real SSH host.
ZEPHYR_FLEET_TEST_PACKAGES=(ansible-core openssh-server openssh-client git)
# Packages for the window front-end's fonts and the screenshots taken under Xvfb.
ZEPHYR_WINDOW_PACKAGES=(xvfb xauth imagemagick fonts-noto-cjk fonts-liberation fonts-dejavu-core)
# Packages that build and run the libFuzzer targets (clang with its sanitizer and fuzzer runtime).
ZEPHYR_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# Packages that build the Debian package (dependencies from the binaries: dpkg-shlibdeps and
# file) and those that check it (lintian, man, the desktop entry and AppStream validators, and
# polkit's daemon with pkaction and pkexec, on a D-Bus system bus of the check's own).
ZEPHYR_PACKAGE_PACKAGES=(dpkg-dev file)
# The installed-session check adds the system bus's configuration, Xvfb with xauth, xdotool for
# the windows and strace.
ZEPHYR_PACKAGE_CHECK_PACKAGES=(lintian man-db desktop-file-utils appstream polkitd pkexec
  dbus-daemon dbus-system-bus-common dbus-bin xvfb xauth xdotool imagemagick strace util-linux)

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

# zephyr_fuzz_max_len TARGET: the longest input the fuzzing scripts give TARGET. A run's cost
# grows with its input for the terminal answers (every line is one answer, and many open and
# close a dialog), and libFuzzer lengthens inputs as a campaign goes on; 128 bytes hold dozens
# of answers and reach the same code, at three times the executions a second.
zephyr_fuzz_max_len() {
  case $1 in
    text_answer_fuzzer) echo 128 ;;
    *) echo 65536 ;;
  esac
}

# zephyr_fuzz_build TARGET...: builds the named libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/.
zephyr_fuzz_build() {
  zephyr_install "${ZEPHYR_BUILD_PACKAGES[@]}" "${ZEPHYR_FUZZ_PACKAGES[@]}"
  # -O2, not the sanitizer builds' -O1: a campaign's executions per second count here.
  CC=clang CXX=clang++ cmake -S "$ZEPHYR_ROOT" -B "$ZEPHYR_ROOT/build-fuzz" -DZEPHYR_FUZZ=ON \
    -DZEPHYR_SANITIZE=address -DZEPHYR_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ZEPHYR_ROOT/build-fuzz" -j "$(nproc)" --target "$@" >/dev/null
}

# The sanitizers' settings for fuzz runs: a report ends the run; an allocation too large for the
# sanitizer returns null as the code under test must cope with.
zephyr_fuzz_env() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

# zephyr_fuzz_stat LOG NAME: the last value of libFuzzer's final statistic stat::NAME in LOG.
zephyr_fuzz_stat() {
  sed -n "s/^stat::$2: *//p" "$1" 2>/dev/null | tail -n 1
}

# zephyr_fuzz_cov LINE-PATTERN LOG [last]: "edges features" of the first (or last) libFuzzer
# status line (INITED, NEW, DONE...) matching LINE-PATTERN.
zephyr_fuzz_cov() {
  local lines
  lines=$(grep -E "#[0-9]+[[:space:]]+($1)" "$2" 2>/dev/null |
    sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' || true)
  if [ "${3:-}" = last ]; then tail -n 1 <<<"$lines"; else head -n 1 <<<"$lines"; fi
}

# zephyr_fuzz_each JOBS FUNCTION TARGET...: FUNCTION TARGET for every target, at most JOBS at
# once; the targets whose run failed are left in the array zephyr_fuzz_failed.
zephyr_fuzz_each() {
  local jobs=$1 function=$2 t
  shift 2
  declare -A pids=()
  zephyr_fuzz_failed=()
  for t in "$@"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    "$function" "$t" &
    pids[$t]=$!
  done
  for t in "$@"; do
    wait "${pids[$t]}" || zephyr_fuzz_failed+=("$t")
  done
}

# zephyr_fuzz_failures LOGS [BUILD]: for each target in zephyr_fuzz_failed, where its input is
# (BUILD/artifacts/TARGET/, BUILD build-fuzz by default) and the report from LOGS/TARGET.log;
# then fails the script if there was any.
zephyr_fuzz_failures() {
  [ ${#zephyr_fuzz_failed[@]} -gt 0 ] || return 0
  local t
  for t in "${zephyr_fuzz_failed[@]}"; do
    echo "== $t failed; its input is in ${2:-build-fuzz}/artifacts/$t/"
    grep -E -A30 'ERROR: |runtime error|ALARM|deadly signal' "$1/$t.log" | head -n 60
  done
  exit 1
}

# A script's steps and their times: zephyr_step_done PREFIX TEXT prints "PREFIX: TEXT (N s)",
# N the seconds since the previous step ended (the first: since this file was sourced), and
# zephyr_steps_total the seconds since this file was sourced.
zephyr_steps_started=$(date +%s)
zephyr_step_started=$zephyr_steps_started
zephyr_step_done() {
  local now
  now=$(date +%s)
  echo "$1: $2 ($((now - zephyr_step_started)) s)"
  zephyr_step_started=$now
}
zephyr_steps_total() {
  echo $(($(date +%s) - zephyr_steps_started))
}
