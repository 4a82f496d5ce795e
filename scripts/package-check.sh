#!/usr/bin/env bash
# Checks the Debian package as a user gets it: builds it (scripts/package.sh), runs lintian on it
# (no errors; every warning must be explained in docs/packaging.md), installs it with apt, runs
# the demonstration and the package tool from the installed paths only, finds the manual pages,
# validates the desktop entry and the AppStream metainfo, has polkitd list the package's polkit
# actions, runs the paths a user takes on this machine's real parts
# (scripts/installed-session-check.sh), then purges it and checks that none of its files is left,
# nor what its programs wrote (a pending check). lintian must say nothing about the copyright
# file, which names the licence.
#
# Installing needs root or password-less sudo; without either the install part is skipped with a
# message. A zephyr package already installed on this computer is left alone (the install part
# is skipped), except in CI (CI=true), where it is purged first.
source "$(dirname "$0")/common.sh"
cd "$ZEPHYR_ROOT"

# Prints how long the step that just ended took.
step_done() { zephyr_step_done "package check" "$1"; }
fail() {
  echo "package check FAILED: $*" >&2
  exit 1
}
# True while dpkg has the zephyr package installed, in part or whole.
package_known() {
  local status
  status=$(dpkg-query -W -f='${Status}' zephyr 2>/dev/null) || return 1
  [[ "$status" != *not-installed ]]
}

zephyr_install "${ZEPHYR_PACKAGE_CHECK_PACKAGES[@]}"
deb=$(scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
step_done "built $(basename "$deb")"

# The package's Release build compiles every other target too (tests, test helpers, benchmarks),
# without running them: a warning that only -O2 brings out fails here.
pkg_dir=${ZEPHYR_PACKAGE_BUILD_DIR:-build-pkg}
cmake --build "$pkg_dir" -j "$(nproc)" --target every-target >"$pkg_dir/every-target.log" 2>&1 || {
  grep -E -B2 -A12 "error|warning" "$pkg_dir/every-target.log" | head -n 120 >&2
  fail "the Release build of every target failed ($pkg_dir/every-target.log)"
}
step_done "every target compiled in the package's Release build"

# lintian: errors fail; warnings must be listed in docs/packaging.md.
lintian_out=$(lintian --display-info "$deb" 2>&1) || true
echo "$lintian_out" | sed 's/^/  lintian: /'
if echo "$lintian_out" | grep -q '^E: '; then fail "lintian reports errors"; fi
for tag in $(echo "$lintian_out" | sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' | sort -u); do
  grep -q "\`$tag\`" docs/packaging.md || fail "lintian warning $tag is not explained in docs/packaging.md"
done
# The licence: the copyright file in Debian's machine-readable format, naming Apache-2.0.
if echo "$lintian_out" | grep -E '^[EWI]: [^:]*: [a-z0-9-]*(copyright|license|licence)'; then
  fail "lintian reports on the copyright file"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zephyr/copyright | grep -qx 'License: Apache-2.0' ||
  fail "the copyright file does not name Apache-2.0"
step_done "lintian: no errors, nothing on the copyright, warnings explained"

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo=(sudo)
  else
    echo "package check: not root and no password-less sudo; install, run and purge skipped."
    exit 0
  fi
fi
if package_known; then
  if [ "${CI:-}" = true ]; then
    "${sudo[@]}" apt-get purge -y -qq zephyr >/dev/null
  else
    echo "package check: a zephyr package is installed on this computer; install, run and purge"
    echo "skipped so as to leave it alone (apt-get purge zephyr, then run this again)."
    exit 0
  fi
fi

work=$(mktemp -d)
installed=0
polkit_pids=()  # the system bus and polkitd this check started, while they serve
cleanup() {
  for pid in "${polkit_pids[@]}"; do "${sudo[@]}" kill "$pid" 2>/dev/null || true; done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq zephyr >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package's paths that exist before it is installed (shared folders such as /usr/bin):
# after the purge, every other path of the package must be gone.
dpkg-deb -c "$deb" | awk '{print $NF}' | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^$' |
  while read -r path; do if [ -e "$path" ]; then echo "$path"; fi; done | sort >"$work/existed"

installed=1
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb" \
  >"$work/apt-install.log" 2>&1 || { cat "$work/apt-install.log"; fail "apt-get install"; }
dpkg-query -W -f='${Status} ${Version}\n' zephyr | grep -q '^install ok installed' ||
  fail "zephyr is not installed after apt-get install"
dpkg -L zephyr | sort >"$work/files"
step_done "installed with apt-get ($(wc -l <"$work/files") paths)"

# From here on only the installed programs run, from an empty folder, with a PATH that holds
# nothing of the build.
cd "$work"
export PATH=/usr/bin:/bin
unset ZEPHYR_MACHINE ZEPHYR_TRACE ZEPHYR_MACHINE_STATE ZEPHYR_MACHINE_REGISTRY DISPLAY

# The demo machine, sped up 200 times (its description is built into the program; this copy
# differs only in its speed).
sed -n '/R"({/,/})";/p' "$ZEPHYR_ROOT/sim/demo_machine.cpp" |
  sed -e '1s/.*R"(//' -e '$s/)";.*//' -e 's/"speed": 1,/"speed": 200,/' >fast-demo.json
grep -q '"speed": 200,' fast-demo.json || fail "cannot make the sped-up demo machine file"

# Runs PROGRAM in the terminal on the sped-up demo machine with ANSWERS; checks the success
# text and that drive D ends with REVISION.
run_update() {
  local program=$1 answers=$2 revision=$3 name status=0
  name=$(basename "$program")
  printf '%b' "$answers" | ZEPHYR_UI=text ZEPHYR_MACHINE="$work/fast-demo.json" \
    ZEPHYR_MACHINE_STATE="$work/$name.state" timeout 120 "$program" >"$name.out" 2>&1 ||
    status=$?
  [ "$status" -eq 0 ] || { cat "$name.out"; fail "$name ended with status $status"; }
  grep -q 'Firmware has been updated successfully !' "$name.out" ||
    { cat "$name.out"; fail "$name did not report the success"; }
  grep -q '== end' "$name.out" || { cat "$name.out"; fail "$name did not end its loop"; }
  tr -d ' \n' <"$work/$name.state" | grep -q "\"letter\":\"D\"[^}]*\"revision\":\"$revision\"" ||
    { cat "$work/$name.state"; fail "$name: drive D does not report $revision"; }
}

run_update /usr/bin/zephyr-demo 'Yes\nUpdate\nOK\nLater\n' KM0M
status=0
ZEPHYR_MACHINE=host /usr/bin/zephyr-demo </dev/null >host.out 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "zephyr-demo on this computer's drives ended with $status, not 3"
grep -q 'simulated machine only' host.out || fail "zephyr-demo's refusal of the host: $(cat host.out)"
# Its usage names the command as typed, not the program it starts.
zephyr-demo --help >help.out || fail "zephyr-demo --help"
grep -q '^usage: zephyr-demo ' help.out || fail "zephyr-demo --help: $(head -n 1 help.out)"
/usr/bin/zephyr-demo --version | grep -qx 'zephyr 0.1.0' || fail "zephyr-demo --version"
step_done "zephyr-demo updated the demo drive to KM0M in the terminal"

# A package written into the installed base (no base named), shown, and run.
/usr/bin/zephyr-pack make-image --revision KM0N --size 1048576 -o km0n.bin ||
  fail "zephyr-pack make-image"
cat >my-drive.json <<'EOF'
{
  "windowTitle": "Package check",
  "modelName": "Package check drive",
  "WARNING": 0,
  "constraints": [[{"fromVersion": "KM01", "toVersion": "KM0N", "vendor": "VELMORA ",
                    "product": "DVDRW ZQX-7410BX"}]],
  "images": [{"file": "km0n.bin", "newVersion": "KM0N"}]
}
EOF
/usr/bin/zephyr-pack write my-drive.json -o zephyr-my-drive --seed 3 2>write.err ||
  { cat write.err; fail "zephyr-pack write"; }
[ ! -s write.err ] || { cat write.err; fail "zephyr-pack write warned about a complete description"; }
/usr/bin/zephyr-pack show zephyr-my-drive >show.out || fail "zephyr-pack show"
for line in 'windowTitle     "Package check"' 'new version "KM0N"' 'Package check: ok' \
  'Sample package content: none'; do
  grep -qF "$line" show.out || { cat show.out; fail "zephyr-pack show: no \"$line\""; }
done
run_update "$work/zephyr-my-drive" 'Yes\nUpdate\nOK\nLater\n' KM0N
step_done "zephyr-pack wrote, showed and ran a package of the installed base"

for page in zephyr zephyr-pack zephyr-demo; do
  found=$(man -w "$page" 2>/dev/null) || fail "man -w $page finds no page"
  grep -qxF "$found" "$work/files" || fail "man -w $page finds $found, not the package's page"
done
step_done "man -w finds zephyr(1), zephyr-pack(1), zephyr-demo(1)"

# The desktop's data: the menu entry, the software-centre metainfo and the maker's template.
desktop-file-validate /usr/share/applications/zephyr-demo.desktop ||
  fail "desktop-file-validate /usr/share/applications/zephyr-demo.desktop"
for metainfo in /usr/share/metainfo/org.zephyr.demo.metainfo.xml \
  /usr/share/doc/zephyr/examples/zephyr-MODEL.metainfo.xml; do
  grep -qxF "$metainfo" "$work/files" || fail "$metainfo is not the package's"
  appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate $metainfo"
done
step_done "desktop-file-validate and appstreamcli validate pass"

# The polkit actions as polkitd reads them from the installed policy files, on the system bus:
# when none answers at its usual place (a container), a system bus and a polkitd of this check's
# own are started there, as the machine's would be, and stopped at the end.
if ! timeout 10 pkaction >/dev/null 2>&1; then
  if ! timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    "${sudo[@]}" mkdir -p /run/dbus
    "${sudo[@]}" rm -f /run/dbus/pid
    bus_pid=$("${sudo[@]}" dbus-daemon --system --fork --print-pid) ||
      fail "cannot start the system bus"
    polkit_pids+=("$bus_pid")
  fi
  "${sudo[@]}" /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  polkit_pids+=("$!")
  for _ in $(seq 50); do
    if timeout 10 pkaction >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
fi
# ID PROGRAM: the action is listed, for active sessions only, with an administrator's
# authentication, runs PROGRAM (a file of the package) and keeps the display.
check_action() {
  local id=$1 program=$2 out line
  out=$(timeout 10 pkaction --action-id "$id" --verbose 2>&1) || { echo "$out"; fail "pkaction lists no $id"; }
  echo "$out" | sed 's/^/  pkaction: /'
  for line in "implicit any: *no" "implicit inactive: *no" "implicit active: *auth_admin" \
    "annotation: *org.freedesktop.policykit.exec.path -> $program" \
    "annotation: *org.freedesktop.policykit.exec.allow_gui -> true"; do
    echo "$out" | grep -q "^ *$line\$" || fail "pkaction $id: no \"$line\""
  done
  grep -qxF "$program" "$work/files" || fail "$id names $program, which is not the package's"
}
check_action org.zephyr.elevate /usr/libexec/zephyr/zephyr-elevate
check_action org.zephyr.runonce /usr/libexec/zephyr/zephyr-runonce
# The programs hand the installed helper to pkexec, and the helper runs the package's own files
# (as root, as pkexec starts it: here the package tool showing the demo's package).
# (The programs' own path to the helper is built from the same install folder; at -O2 the
# compiler may store that string in pieces, so it is not looked for in their bytes.)
grep -qxF /usr/libexec/zephyr/zephyr-elevate "$work/files" || fail "zephyr-elevate is not the package's"
[ "$(stat -c '%U %a' /usr/libexec/zephyr/zephyr-elevate)" = "root 755" ] ||
  fail "zephyr-elevate is not root's alone: $(stat -c '%U %a' /usr/libexec/zephyr/zephyr-elevate)"
"${sudo[@]}" env -i PKEXEC_UID="$(id -u)" \
  /usr/libexec/zephyr/zephyr-elevate /usr/lib/zephyr/zephyr-base --help \
  >elevate.out 2>&1 || { cat elevate.out; fail "zephyr-elevate did not run the base program"; }
grep -q '^usage: /usr/lib/zephyr/zephyr-base' elevate.out || { cat elevate.out; fail "zephyr-elevate: no usage"; }
# The package tool holds a package block as well, but is no updater.
if "${sudo[@]}" env -i PKEXEC_UID="$(id -u)" /usr/libexec/zephyr/zephyr-elevate \
  /usr/bin/zephyr-pack show /usr/lib/zephyr/zephyr-demo >elevate.out 2>&1; then
  cat elevate.out
  fail "zephyr-elevate ran the package tool"
fi
grep -q "not an updater's program" elevate.out || { cat elevate.out; fail "zephyr-elevate: no reason"; }
step_done "pkaction lists org.zephyr.elevate and org.zephyr.runonce; the helper runs updaters only"

# The paths a user takes, on this machine's real parts (scripts/installed-session-check.sh).
if [ "${ZEPHYR_SKIP_SESSION_CHECK:-0}" = 1 ]; then
  echo "package check: the installed-session check skipped (ZEPHYR_SKIP_SESSION_CHECK=1)"
else
  "${sudo[@]}" "$ZEPHYR_ROOT/scripts/installed-session-check.sh" "$work" ||
    fail "the installed-session check"
  step_done "the installed-session check passed"
fi
for pid in "${polkit_pids[@]}"; do "${sudo[@]}" kill "$pid" 2>/dev/null || true; done
polkit_pids=()

cd "$ZEPHYR_ROOT"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq zephyr >"$work/apt-purge.log" 2>&1 ||
  { cat "$work/apt-purge.log"; fail "apt-get purge"; }
installed=0
if package_known; then
  fail "zephyr is still known to dpkg after the purge"
fi
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  grep -qxF "$path" "$work/existed" || left+=("$path")
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
# What the programs wrote outside the package's files: the machine's registry with a pending
# check, and the machine-wide autostart entry.
for path in /var/lib/zephyr /etc/xdg/autostart/zephyr-runonce.desktop \
  /usr/share/polkit-1/actions/org.zephyr.elevate.policy; do
  [ ! -e "$path" ] || fail "left behind after the purge: $path"
done
step_done "purged; none of its $(wc -l <"$work/files") paths is left, nor the pending check"
echo "package check passed in $(zephyr_steps_total) s."
