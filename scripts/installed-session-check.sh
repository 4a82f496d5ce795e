#!/usr/bin/env bash
# scripts/installed-session-check.sh WORK: the installed package on this machine's real parts, as
# an administrator and a user meet it. Run by the package check (as root) while the package is
# installed; WORK is its folder, holding fast-demo.json (the demo machine, sped up).
#
# The parts: the system bus at its usual place and polkitd on it (started here when none
# answers), the real pkexec, a polkit rule standing in for the administrator's answer (it grants
# the package's two actions to the check's user only, and is removed at the end), Xvfb as the
# session's display, and unprivileged users made for the check (removed at the end). Every
# program started for the user runs as a session starts it: as that user, in a session of its
# own without a terminal, with the session's environment only.
#
# The scenarios:
#  - a maker's updater in /opt, started from its desktop entry's Exec line, asks through pkexec,
#    runs as root and shows its first window (on a machine without drives, the no-match message);
#  - the wizard's check after the restart: registered by a wizard updater's own run (a simulated
#    drive, this computer's registry), then every autostart entry's Exec line run as written, as
#    at login: the check's window shows its result, and the value and the entry are gone; a user
#    the rule does not cover gets no answer, and the value stays for the next login;
#  - the helper refuses what is no updater (a system program, a user's copy of a shell);
#  - an XAUTHORITY naming another user's file is not passed on, and the window says why;
#  - a listing started the desktop's way asks for nothing.
# The purge's part (nothing left) is the package check's.
source "$(dirname "$0")/common.sh"
work=${1:?usage: installed-session-check.sh WORK}
[ "$(id -u)" -eq 0 ] || { echo "installed-session-check.sh runs as root" >&2; exit 1; }
# Root's own tools (useradd, runuser, Xvfb) from the system's folders only.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

step_done() { zephyr_step_done "installed session" "$1"; }
fail() {
  echo "installed session check FAILED: $*" >&2
  exit 1
}

user=zephyr-session   # the user at the display, whom the rule lets answer
other=zephyr-other    # another user, whose display cookie must stay theirs
opt=/opt/zephyr-session-check
rule=/etc/polkit-1/rules.d/10-zephyr-session-check.rules
bus_pid="" polkit_pid="" xvfb_pid="" made_users=()
cleanup() {
  local pid
  for pid in $xvfb_pid $polkit_pid $bus_pid; do kill "$pid" 2>/dev/null || true; done
  # Whatever a scenario left running as one of the check's users.
  pkill -u "$user" 2>/dev/null || true
  pkill -u "$other" 2>/dev/null || true
  rm -f "$rule"
  rm -rf "$opt"
  for u in "${made_users[@]}"; do userdel -r "$u" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# ---- the machine's parts ----

bus_answers() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1
}
if ! bus_answers; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  bus_pid=$(dbus-daemon --system --fork --print-pid) || fail "cannot start the system bus"
  for _ in $(seq 50); do bus_answers && break; sleep 0.1; done
  bus_answers || fail "the system bus does not answer"
fi

# The stand-in for the administrator's answer, in place before polkitd reads its rules.
mkdir -p "$(dirname "$rule")"
cat >"$rule" <<EOF
// Written by Zephyr's installed-session check; removed when it ends.
polkit.addRule(function(action, subject) {
  if ((action.id == "org.zephyr.elevate" || action.id == "org.zephyr.runonce") &&
      subject.user == "$user") {
    return polkit.Result.YES;
  }
});
EOF
polkit_answers() { timeout 10 pkaction --action-id org.zephyr.elevate >/dev/null 2>&1; }
if ! polkit_answers; then
  /usr/lib/polkit-1/polkitd --no-debug >"$work/polkitd.log" 2>&1 &
  polkit_pid=$!
  for _ in $(seq 50); do polkit_answers && break; sleep 0.2; done
  polkit_answers || { cat "$work/polkitd.log"; fail "polkitd does not answer"; }
else
  sleep 2 # a polkitd already running reads the new rule when it sees it
fi

for u in "$user" "$other"; do
  if ! id "$u" >/dev/null 2>&1; then
    useradd -m -s /bin/sh "$u" || fail "useradd $u"
    made_users+=("$u")
  fi
  chmod 700 "/home/$u"
done

# The display, with one cookie in both users' files: whoever's file root read would open it.
display_number=57
while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
  display_number=$((display_number + 1))
done
display=":$display_number"
cookie=$(mcookie)
for u in "$user" "$other"; do
  rm -f "/home/$u/.Xauthority"
  xauth -q -f "/home/$u/.Xauthority" add "$display" . "$cookie" 2>/dev/null
  chown "$u:" "/home/$u/.Xauthority"
  chmod 600 "/home/$u/.Xauthority"
done
Xvfb "$display" -auth "/home/$user/.Xauthority" -nolisten tcp -screen 0 1024x768x24 \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display_number" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display_number" ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
x() { DISPLAY=$display XAUTHORITY=/home/$user/.Xauthority "$@"; }
step_done "system bus, polkitd with the check's rule, users $user and $other, Xvfb on $display"

# ---- helpers ----

# as_session NAME USER COMMAND [NAME=VALUE...]: starts COMMAND (a desktop entry's Exec line, run
# by sh as the desktop runs it) as USER in a session of its own without a terminal, with a
# session's environment (plus the extra entries), standard output and error in WORK/NAME.out.
# Sets session_pid.
as_session() {
  local name=$1 u=$2 command=$3
  shift 3
  runuser -u "$u" -- env -i HOME="/home/$u" USER="$u" LOGNAME="$u" SHELL=/bin/sh \
    PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$display" \
    XAUTHORITY="/home/$u/.Xauthority" "$@" setsid sh -c "exec $command" \
    </dev/null >"$work/$name.out" 2>&1 &
  session_pid=$!
}

# wait_window NAME SECONDS: the id of a visible window called NAME, once one shows.
wait_window() {
  local id
  for _ in $(seq $((10 * $2))); do
    id=$(x xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1) || true
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# root_runs PROGRAM: true while a process of root's runs PROGRAM (its file as the kernel has it).
root_runs() {
  local pid
  for pid in $(pgrep -u 0 -f "^$1( |\$)"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# wait_end PID SECONDS NAME: waits for PID; its exit status in ended_status.
wait_end() {
  for _ in $(seq $((10 * $2))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    cat "$work/$3.out"
    fail "$3 did not end within $2 s"
  fi
  ended_status=0
  wait "$1" || ended_status=$?
}

# The Exec line of a desktop entry, without its field codes.
exec_line() {
  sed -n 's/^Exec=//p' "$1" | head -n 1 | sed -e 's/ %[fFuUdDnNickvm]//g'
}

# ---- a maker's updater from its desktop entry ----

mkdir -p "$opt"
chmod 755 "$opt"
/usr/bin/zephyr-pack make-image --revision KM0N --size 1048576 -o "$work/session-km0n.bin" ||
  fail "zephyr-pack make-image"
/usr/bin/zephyr-pack make-image --revision KM0M --size 1048576 -o "$work/session-km0m.bin" ||
  fail "zephyr-pack make-image"
# package NAME TITLE REVISION SETTINGS: writes the updater $opt/NAME for the demo drive.
package() {
  cat >"$work/$1.json" <<EOF
{
  "windowTitle": "$2",
  "modelName": "Session check drive",
  "WARNING": 0, "REBOOT": 0, "CLOSEAP": 0 $4,
  "constraints": [[{"fromVersion": "KM01", "toVersion": "$3", "vendor": "VELMORA ",
                    "product": "DVDRW ZQX-7410BX"}]],
  "images": [{"file": "$work/session-$(echo "$3" | tr 'A-Z' 'a-z').bin", "newVersion": "$3"}]
}
EOF
  /usr/bin/zephyr-pack write "$work/$1.json" -o "$opt/$1" --seed 5 2>"$work/$1.err" ||
    { cat "$work/$1.err"; fail "zephyr-pack write $1"; }
}
package zephyr-session-drive "Session check" KM0N ""
cat >"$work/zephyr-session-drive.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Session check drive firmware update
Comment=Update the firmware of the session check's drive
Exec=$opt/zephyr-session-drive
Icon=drive-optical
Terminal=false
Categories=System;
EOF
desktop-file-validate "$work/zephyr-session-drive.desktop" || fail "the maker's entry is not valid"

as_session desktop "$user" "$(exec_line "$work/zephyr-session-drive.desktop")"
started=$session_pid
# This computer has no drive of the model: the first window is the no-match message, shown by
# the updater running as root.
window=$(wait_window Error 60) || { cat "$work/desktop.out"; fail "no window appeared"; }
root_runs "$opt/zephyr-session-drive" || fail "the window's updater does not run as root"
x import -window root "$work/desktop-start.png" 2>/dev/null || true
x xdotool key --window "$window" Return 2>/dev/null || true
wait_end "$started" 30 desktop
# The access check found the right; the start-up ended at the no-match message (2, nothing done).
[ "$ended_status" -eq 2 ] || { cat "$work/desktop.out"; fail "the updater ended with $ended_status"; }
if grep -q -e "not asking" -e "not given" -e "no window front-end" "$work/desktop.out"; then
  cat "$work/desktop.out"
  fail "the desktop start did not reach the window with the right"
fi
step_done "the maker's desktop entry asked through pkexec; its updater ran as root and showed its window"

# ---- the wizard's check at the next login ----

package zephyr-session-wizard "Session check wizard" KM0M ', "VISUAL_STYLE": 2'
# register_check: a wizard update of the simulated demo drive whose registry is this computer's:
# the program registers its check as after a real update (root: the machine's registry and the
# system-wide autostart entry).
register_check() {
  printf 'Next>\nNext>\nYes\nShut Down\n' | ZEPHYR_UI=text ZEPHYR_MACHINE="$work/fast-demo.json" \
    ZEPHYR_MACHINE_REGISTRY=host ZEPHYR_MACHINE_STATE="$work/wizard.state" \
    timeout 120 "$opt/zephyr-session-wizard" >"$work/wizard-update.out" 2>&1 ||
    { cat "$work/wizard-update.out"; fail "the wizard's update"; }
  grep -q "Firmware update complete." "$work/wizard-update.out" ||
    { cat "$work/wizard-update.out"; fail "the wizard's update did not complete"; }
  grep -qF "value \"CVFWUpdate\" \"$opt/zephyr-session-wizard /CVCHECK 0 KM0M\"" \
    /var/lib/zephyr/HKEY_LOCAL_MACHINE.reg 2>/dev/null ||
    { cat /var/lib/zephyr/HKEY_LOCAL_MACHINE.reg; fail "the check is not in the machine's registry"; }
  [ -f /etc/xdg/autostart/zephyr-runonce.desktop ] || fail "no machine-wide autostart entry"
}
pending() { grep -q CVFWUpdate /var/lib/zephyr/HKEY_LOCAL_MACHINE.reg 2>/dev/null; }
# login NAME USER: every XDG autostart entry the session would start, its Exec line run as
# written (an entry whose TryExec program is missing, or that is hidden, is skipped as a session
# skips it); the pids of ours in login_pids.
login() {
  local entry try n=0
  login_pids=()
  for entry in /etc/xdg/autostart/*.desktop "/home/$2/.config/autostart"/*.desktop; do
    [ -f "$entry" ] || continue
    grep -q '^Hidden=true' "$entry" && continue
    try=$(sed -n 's/^TryExec=//p' "$entry" | head -n 1)
    if [ -n "$try" ] && [ ! -x "$try" ]; then continue; fi
    n=$((n + 1))
    as_session "$1-$n" "$2" "$(exec_line "$entry")"
    if [ "$(basename "$entry")" = zephyr-runonce.desktop ]; then
      login_pids+=("$session_pid")
      cp "$entry" "$work/$1-entry.desktop"
      login_out="$work/$1-$n.out"
    fi
  done
  [ ${#login_pids[@]} -eq 1 ] || fail "$1: the check's autostart entry was not started"
}

register_check
step_done "the wizard's update registered its check and the machine's autostart entry"

# A user the rule does not cover cannot give the administrator's answer: nothing runs, and the
# check stays for the next login.
login other-login "$other"
wait_end "${login_pids[0]}" 60 "$(basename "$login_out" .out)"
[ "$ended_status" -ne 0 ] || { cat "$login_out"; fail "the runner of a user without the answer succeeded"; }
pending || fail "the check is gone after a login that could not run it"
[ -f /etc/xdg/autostart/zephyr-runonce.desktop ] || fail "the entry is gone after a login that could not run it"
step_done "a login without the administrator's answer leaves the check for the next login"

login login "$user"
window=$(wait_window "Session check wizard" 60) ||
  { cat "$login_out"; fail "the check's window did not appear at login"; }
root_runs "$opt/zephyr-session-wizard" || fail "the check does not run as root"
x import -window root "$work/login-check.png" 2>/dev/null || true
# Removed before the check runs, whatever it shows.
pending && fail "the check's value is still registered while it runs"
[ ! -e /etc/xdg/autostart/zephyr-runonce.desktop ] || fail "the autostart entry is still there"
# The result page's Finished button (this computer has no such drive: "Firmware update failed.").
x xdotool mousemove --window "$window" 305 256 click 1 2>/dev/null || true
wait_end "${login_pids[0]}" 30 "$(basename "$login_out" .out)"
grep -qF "running CVFWUpdate: $opt/zephyr-session-wizard /CVCHECK 0 KM0M" "$login_out" ||
  { cat "$login_out"; fail "the runner did not run the check"; }
grep -q "CVFWUpdate ended with status 2" "$login_out" ||
  { cat "$login_out"; fail "the check did not end with its not-found status"; }
# No autostart entry is left to start the runner at the next login.
for entry in /etc/xdg/autostart/*.desktop; do
  grep -q zephyr-runonce "$entry" && fail "an autostart entry still starts the runner: $entry"
done
step_done "at the next login the check ran through pkexec and its window showed; value and entry are gone"

# ---- the helper runs updaters only ----

cp /bin/sh "/home/$user/sh"
chown "$user:" "/home/$user/sh"
chmod 755 "/home/$user/sh"
for program in /usr/bin/id "/home/$user/sh"; do
  name=refuse-$(basename "$program")
  as_session "$name" "$user" "/usr/bin/pkexec /usr/libexec/zephyr/zephyr-elevate $program -c id"
  wait_end "$session_pid" 30 "$name"
  [ "$ended_status" -eq 127 ] || { cat "$work/$name.out"; fail "the helper ran $program"; }
  grep -q "refusing to run $program: .*it is no Zephyr updater" "$work/$name.out" ||
    { cat "$work/$name.out"; fail "the helper's refusal of $program gives no reason"; }
  grep -q "uid=0" "$work/$name.out" && fail "$program ran as root"
done
step_done "pkexec zephyr-elevate refuses /usr/bin/id and a user's copy of a shell"

# ---- another user's display cookie ----

as_session cookie "$user" "$opt/zephyr-session-drive" XAUTHORITY="/home/$other/.Xauthority"
started=$session_pid
wait_end "$started" 60 cookie
grep -q "XAUTHORITY is not passed on: /home/$other/.Xauthority does not belong to the calling user" \
  "$work/cookie.out" || { cat "$work/cookie.out"; fail "the helper passed on another user's cookie"; }
grep -q "cannot open the display $display (no display cookie: XAUTHORITY unset)" "$work/cookie.out" ||
  { cat "$work/cookie.out"; fail "the updater does not say why it has no window"; }
if x xdotool search --onlyvisible --name . >/dev/null 2>&1; then
  fail "a window opened with another user's cookie"
fi
step_done "another user's XAUTHORITY is not read; the updater says why it has no window"

# ---- a listing asks for nothing ----

runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" LOGNAME="$user" SHELL=/bin/sh \
  PATH=/usr/bin:/bin DISPLAY="$display" XAUTHORITY="/home/$user/.Xauthority" \
  strace -f -qq -e trace=execve -o "/home/$user/list.strace" \
  setsid "$opt/zephyr-session-drive" --list --json </dev/null >"$work/list.json" 2>"$work/list.err" ||
  true
mv "/home/$user/list.strace" "$work/list.strace"
grep -q '"drives": \[\]' "$work/list.json" || { cat "$work/list.json" "$work/list.err"; fail "no listing"; }
[ ! -s "$work/list.err" ] || { cat "$work/list.err"; fail "the listing said something on standard error"; }
if grep -q pkexec "$work/list.strace"; then
  cat "$work/list.strace"
  fail "the listing started pkexec"
fi
step_done "--list --json started the desktop's way asks for nothing"

# Left pending for the purge to remove.
register_check
step_done "a check registered again, for the purge"
