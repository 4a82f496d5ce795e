#!/usr/bin/python
# Copyright: Zephyr maintainers
# Apache License 2.0 (see LICENSE at the root of the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: drive_info
short_description: The optical drives of a host and what a Zephyr updater would do with them
version_added: "0.1.0"
description:
  - Runs a drive maker's Zephyr updater on the host with C(--version --json) and
    C(--list --json) and returns the updater's own version and every optical drive it finds
    (identity, current revision, the revision the package would install, whether it
    qualifies, whether it is up to date, its kernel device).
  - Changes nothing; the listing sends no command that changes a drive and needs no right.
options:
  path:
    description:
      - The updater's absolute path on the host.
    type: path
    required: true
author:
  - Zephyr maintainers
notes:
  - Supports check mode; it runs the same commands in either mode.
seealso:
  - module: zephyr.firmware.drive_update
"""

EXAMPLES = r"""
- name: Read the drives and the updater's version
  zephyr.firmware.drive_info:
    path: /opt/zephyr/zephyr-zqx7410bx
  register: drives

- name: Show what needs the update
  ansible.builtin.debug:
    msg: "{{ drives.drives | selectattr('qualifies') | rejectattr('up_to_date') | list }}"
"""

RETURN = r"""
updater:
  description: The updater's own version.
  returned: always
  type: dict
  contains:
    engine:
      description: The Zephyr engine's version.
      type: str
      sample: "0.1.0"
    model:
      description: The drive model of the updater's package.
      type: str
      sample: "VELMORA DVDRW ZQX-7410BX"
    firmware:
      description: The firmware revisions the package carries.
      type: list
      elements: str
      sample: ["KM0M"]
drives:
  description: Every optical drive the updater finds, in its order.
  returned: always
  type: list
  elements: dict
  contains:
    name:
      description: How the updater names the drive (its letter with a colon).
      type: str
      sample: "D:"
    letter:
      description: The drive's letter in the updater's list.
      type: str
    device:
      description: The kernel's device name, or null where there is none (a simulated machine).
      type: str
      sample: "sr0"
    hctl:
      description: The kernel's SCSI address host:channel:target:lun, or null.
      type: str
    vendor:
      description: The drive's vendor identification.
      type: str
    product:
      description: The drive's product identification.
      type: str
    revision:
      description: The firmware revision the drive reports now.
      type: str
      sample: "KM01"
    new_revision:
      description: The revision the package would install, null when the drive does not qualify.
      type: str
      sample: "KM0M"
    qualifies:
      description: Whether the package's rules take the drive.
      type: bool
    up_to_date:
      description: Whether the drive already has the package's revision (or a newer one).
      type: bool
needs_update:
  description: The names of the drives an update would change.
  returned: always
  type: list
  elements: str
  sample: ["D:"]
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zephyr.firmware.plugins.module_utils.zephyr_updater import (
    UpdaterError, check_updater, listing, version, would_update)


def main():
    module = AnsibleModule(
        argument_spec=dict(path=dict(type="path", required=True)),
        supports_check_mode=True,
    )
    path = module.params["path"]

    def run(args):
        return module.run_command(args)

    try:
        check_updater(path)
        updater = version(run, path)
        model, drives = listing(run, path)
    except UpdaterError as error:
        module.fail_json(msg=error.msg, **error.facts)
    module.exit_json(changed=False, updater=updater, model=model, drives=drives,
                     needs_update=[d["name"] for d in would_update(drives, None)])


if __name__ == "__main__":
    main()
