#!/usr/bin/env bash
# The collection against the real engine: ansible-playbook with the shipped rolling playbook over
# a fleet of 21 inventory hosts, each with a simulated machine of its own (its machine file is
# also its state file, so that every run goes on from the last), one of them reached over a real
# SSH connection (an sshd of this test's own on a loopback port, with a key made here).
#
#   fleet_test.sh BASE PACK
#
# BASE is the built base program, PACK the package tool: the updater is written here. Exits 77
# (skipped) without ansible-playbook or sshd.
set -euo pipefail
base=${1:?usage: fleet_test.sh BASE PACK}
pack=${2:?usage: fleet_test.sh BASE PACK}
here=$(cd "$(dirname "$0")" && pwd)
collection=$(cd "$here/../.." && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for tool in ansible-playbook ansible-galaxy ansible-doc /usr/sbin/sshd ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
python=/usr/bin/python3

work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  [ -n "${FLEET_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "fleet test FAILED: $*" >&2
  exit 1
}
export HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_HOST_KEY_CHECKING=False
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
mkdir -p "$HOME"

# ---- the collection, installed as the README says ----
(cd "$work" && ansible-galaxy collection build "$collection" >/dev/null) ||
  fail "ansible-galaxy collection build"
ansible-galaxy collection install "$work"/zephyr-firmware-*.tar.gz -p "$work/collections" \
  >/dev/null 2>&1 || fail "ansible-galaxy collection install"
export ANSIBLE_COLLECTIONS_PATH=$work/collections
for module in drive_info drive_update; do
  ansible-doc "zephyr.firmware.$module" >"$work/$module.doc" 2>&1 ||
    { cat "$work/$module.doc"; fail "ansible-doc zephyr.firmware.$module"; }
  grep -q "RETURN VALUES" "$work/$module.doc" || fail "ansible-doc $module shows no return values"
done

# ---- the updater: the demo drive's rule, KM01 -> KM0M, a package that asks for a restart ----
"$pack" make-image --revision KM0M --size 262144 -o "$work/km0m.bin" >/dev/null
cat >"$work/fleet.json" <<EOF
{
  "windowTitle": "Fleet drive firmware", "modelName": "Fleet drive",
  "WARNING": 0, "REBOOT": 1, "CLOSEAP": 1,
  "constraints": [[{"fromVersion": "KM01", "toVersion": "KM0M", "vendor": "VELMORA ",
                    "product": "DVDRW ZQX-7410BX"}]],
  "images": [{"file": "$work/km0m.bin", "newVersion": "KM0M"}]
}
EOF
"$pack" write "$base" "$work/fleet.json" -o "$work/zephyr-fleet-drive" --seed 9 >/dev/null ||
  fail "zephyr-pack write"

# ---- the fleet's machines ----
# machine KIND: a machine file of the kind named.
machine() {
  "$python" - "$1" <<'EOF'
import json, sys
kind = sys.argv[1]
def model(letter, target, revision, extra=None):
    d = {"letter": letter, "vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX",
         "revision": revision, "flashId": "BF D6 00 01",
         "address": {"hostAdapter": 1, "target": target}}
    d.update(extra or {})
    return d
other = {"letter": "E", "vendor": "NORVANTA", "product": "DVD-ROM NV-1652 ", "revision": "2.10",
         "vendorCommands": False, "address": {"hostAdapter": 1, "target": 1}}
refuse = {"faults": [{"kind": "sense", "opcode": "0x3B", "count": 0, "sense": "03/0C/00"}]}
machine = {"name": kind, "speed": 200}
machine["drives"] = {
    "healthy": [model("D", 0, "KM01")],
    "current": [model("D", 0, "KM0M")],
    "nodrive": [other],
    "refuses": [model("D", 0, "KM01", refuse)],
    "twodrives": [model("D", 0, "KM01"), model("F", 2, "KM01")],
    "lowbattery": [model("D", 0, "KM01")],
}[kind]
if kind == "lowbattery":
    machine["power"] = {"adapterOnline": False, "batteryPercent": 10}
print(json.dumps(machine, indent=2))
EOF
}

# The hosts in inventory order, which is the rollout's: KIND NAME.
fleet_hosts=(
  healthy canary
  healthy h02 healthy h03 twodrives h04 current h05 healthy h06
  healthy h07 healthy h08 healthy h09 healthy h10 twodrives h11 current h12 nodrive h13
  nodrive h14 current h15 healthy h16 healthy h17 healthy h18
  healthy ssh19
  refuses bad20 lowbattery low21
)

# ---- a real SSH host on a loopback port ----
mkdir -p "$work/ssh" /run/sshd
ssh-keygen -q -t ed25519 -N "" -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N "" -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
chmod 600 "$work/ssh/authorized_keys"
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/ssh/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/ssh/host_key
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $work/ssh/sshd.pid
Subsystem sftp internal-sftp
EOF
/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/sshd.log" &
sshd_pid=$!
for _ in $(seq 50); do
  ssh -q -i "$work/ssh/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -p "$port" "$(id -un)@127.0.0.1" true 2>/dev/null && break
  sleep 0.1
done
ssh -q -i "$work/ssh/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -p "$port" "$(id -un)@127.0.0.1" true ||
  { cat "$work/ssh/sshd.log"; fail "sshd on 127.0.0.1:$port does not let the test in"; }

# fleet NAME: a fresh fleet in WORK/NAME (machines, hosts' folders) and its inventory; ORDER
# (the array fleet_order, pairs KIND NAME) sets the rollout's order.
fleet() {
  local dir=$work/$1 kind name i
  rm -rf "$dir"
  mkdir -p "$dir/machines"
  {
    echo "all:"
    echo "  vars:"
    echo "    ansible_python_interpreter: $python"
    echo "    zephyr_become: false"
    echo "    zephyr_reboot: false"
    echo "    zephyr_updater_src: $work/zephyr-fleet-drive"
    echo "  hosts:"
    for ((i = 0; i < ${#fleet_order[@]}; i += 2)); do
      kind=${fleet_order[i]} name=${fleet_order[i + 1]}
      machine "$kind" >"$dir/machines/$name.json"
      echo "    $name:"
      if [[ $name == ssh* ]]; then
        echo "      ansible_host: 127.0.0.1"
        echo "      ansible_port: $port"
        echo "      ansible_user: $(id -un)"
        echo "      ansible_ssh_private_key_file: $work/ssh/client_key"
        echo "      ansible_ssh_common_args: -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
      else
        echo "      ansible_connection: local"
      fi
      echo "      zephyr_updater_dir: $dir/hosts/$name/opt/zephyr"
      echo "      zephyr_environment:"
      echo "        ZEPHYR_MACHINE: $dir/machines/$name.json"
      echo "        ZEPHYR_MACHINE_STATE: $dir/machines/$name.json"
    done
  } >"$dir/inventory.yml"
}

# play NAME RESULT [ARGS...]: the rolling playbook over fleet NAME, its JSON report in RESULT.
play() {
  local dir=$work/$1 result=$2
  shift 2
  ANSIBLE_CALLBACK_PLUGINS=$here/callback_plugins ANSIBLE_STDOUT_CALLBACK=fleet_json ansible-playbook -i "$dir/inventory.yml" \
    zephyr.firmware.rolling_update "$@" >"$result" 2>"$result.err" || echo $? >"$result.status"
}

# check RESULT FLEET ASSERTIONS (Python, with `stats`, `tasks`, `machines`, `failed_msg`).
check() {
  "$python" - "$@" <<'EOF'
import json, os, sys
result, fleet, code = sys.argv[1], sys.argv[2], sys.argv[3]
report = json.load(open(result))
stats = report["stats"]
tasks = {}
for play in report["plays"]:
    for task in play["tasks"]:
        for host, outcome in task["hosts"].items():
            tasks.setdefault(task["task"]["name"], {})[host] = outcome
machines = {}
for name in os.listdir(os.path.join(fleet, "machines")):
    with open(os.path.join(fleet, "machines", name)) as f:
        machines[name[:-5]] = json.load(f)
def failed_msg(host):
    for outcomes in tasks.values():
        if host in outcomes and outcomes[host].get("failed"):
            return outcomes[host].get("msg", "")
    return None
def revisions(host):
    return [d["revision"] for d in machines[host]["drives"]]
def commits(host):
    return [d.get("firmware", {}).get("commits", 0) for d in machines[host]["drives"]]
try:
    exec(code)
except AssertionError as error:
    print("assertion failed:", error, file=sys.stderr)
    print(json.dumps(stats, indent=1), file=sys.stderr)
    sys.exit(1)
EOF
}

names_of() {
  local i
  for ((i = 1; i < ${#fleet_order[@]}; i += 2)); do echo "${fleet_order[i]}"; done
}

# ---- 1. the rollout: every healthy host updated, the failing ones reported, then no change ----
fleet_order=("${fleet_hosts[@]}")
fleet rollout
cp -r "$work/rollout/machines" "$work/rollout-before"
play rollout "$work/rollout-1.json"
[ "$(cat "$work/rollout-1.json.status" 2>/dev/null)" = 2 ] ||
  { cat "$work/rollout-1.json.err"; fail "the rollout's ansible-playbook did not report failed hosts (status 2)"; }
check "$work/rollout-1.json" "$work/rollout" '
healthy = ["canary", "h02", "h03", "h06", "h07", "h08", "h09", "h10", "h16", "h17", "h18", "ssh19"]
for host in healthy:
    assert revisions(host) == ["KM0M"], (host, revisions(host))
    assert stats[host]["failures"] == 0 and stats[host]["changed"] >= 1, (host, stats[host])
    update = tasks["Update the drives that need it"][host]
    assert update["changed"] and update["updated"] == ["D:"], (host, update)
    assert update["reboot_required"] is True, (host, update)
    assert [(d["revision_before"], d["revision_after"]) for d in update["drives"]] == [("KM01", "KM0M")]
for host in ["h04", "h11"]:
    assert revisions(host) == ["KM0M", "KM0M"], (host, revisions(host))
    assert tasks["Update the drives that need it"][host]["updated"] == ["D:", "F:"]
for host in ["h05", "h12", "h15", "h13", "h14"]:
    assert not tasks["Update the drives that need it"][host]["changed"], host
    assert commits(host) == [0], (host, commits(host))
assert "Unable to flash firmware" in failed_msg("bad20"), failed_msg("bad20")
assert "The battery is low" in failed_msg("low21"), failed_msg("low21")
assert revisions("bad20") == ["KM01"] and revisions("low21") == ["KM01"]
assert stats["bad20"]["failures"] == 1 and stats["low21"]["failures"] == 1
# Diff-free facts the module returns: the updater and the drives.
info = tasks["The drives before"]["canary"]
assert info["updater"] == {"engine": "0.1.0", "model": "Fleet drive", "firmware": ["KM0M"]}, info
assert info["needs_update"] == ["D:"], info
' || fail "the rollout"
grep -q "Accepted publickey for $(id -un) from 127.0.0.1" "$work/ssh/sshd.log" ||
  { cat "$work/ssh/sshd.log"; fail "ssh19 was not reached over SSH"; }
echo "fleet: the rollout updated every healthy host (one over SSH) and reported the two failing ones"

play rollout "$work/rollout-2.json"
check "$work/rollout-2.json" "$work/rollout" '
for host, s in stats.items():
    assert s["changed"] == 0, (host, s)
assert failed_msg("bad20") and failed_msg("low21")
' || fail "the second rollout"
echo "fleet: a second run reports changed=0 on every host"

# ---- 2. a failing canary stops the rollout before the next batch ----
fleet_order=(refuses bad-canary "${fleet_hosts[@]:2}")
fleet canary
cp -r "$work/canary/machines" "$work/canary-before"
play canary "$work/canary.json"
[ -f "$work/canary.json.status" ] || fail "the failing canary's rollout ended without failure"
for name in $(names_of); do
  [ "$name" = bad-canary ] && continue
  cmp -s "$work/canary/machines/$name.json" "$work/canary-before/$name.json" ||
    fail "$name's state changed although the canary failed"
done
check "$work/canary.json" "$work/canary" '
assert list(stats) == ["bad-canary"], list(stats)
assert "Unable to flash firmware" in failed_msg("bad-canary")
' || fail "the failing canary"
echo "fleet: a failing canary stopped the rollout; no other host's state changed"

# ---- 3. check mode changes no drive ----
fleet_order=("${fleet_hosts[@]}")
fleet check
cp -r "$work/check/machines" "$work/check-before"
play check "$work/check.json" --check --diff
[ ! -f "$work/check.json.status" ] || { cat "$work/check.json.err"; fail "the check-mode run failed"; }
for name in $(names_of); do
  # The listing's state adds what it counted (commands sent, the machine's time); the drives'
  # revisions and firmware must be as they were.
  "$python" - "$work/check/machines/$name.json" "$work/check-before/$name.json" <<'EOF' ||
import json, sys
def drives(path):
    return [(d["revision"], d.get("firmware", {}).get("commits", 0),
             d.get("firmware", {}).get("sha256")) for d in json.load(open(path))["drives"]]
written = any("0x3B" in d.get("commands", {}) for d in json.load(open(sys.argv[1]))["drives"])
sys.exit(written or drives(sys.argv[1]) != drives(sys.argv[2]))
EOF
    fail "$name's drive changed (or got WRITE BUFFER) in check mode"
done
check "$work/check.json" "$work/check" '
update = tasks["Update the drives that need it"]
assert update["canary"]["changed"] and update["canary"]["updated"] == ["D:"], update["canary"]
assert update["canary"]["diff"] == {"before": "D: KM01\n", "after": "D: KM0M\n"}, update["canary"]
assert not update["h05"]["changed"]
assert all(s["failures"] == 0 for s in stats.values()), stats
' || fail "check mode"
echo "fleet: --check --diff reported what would change and changed no drive"
echo "fleet test passed"
