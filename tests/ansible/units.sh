#!/usr/bin/env bash
# The collection's unit tables, with Debian's Python and ansible-core.
set -euo pipefail
root=${1:?usage: units.sh ANSIBLE_ROOT}
/usr/bin/python3 -c 'import ansible' 2>/dev/null || { echo "skipped: no ansible-core"; exit 77; }
cd "$root"
PYTHONPATH=$root exec /usr/bin/python3 -m unittest -v \
  ansible_collections/zephyr/firmware/tests/unit/plugins/module_utils/test_zephyr_updater.py
