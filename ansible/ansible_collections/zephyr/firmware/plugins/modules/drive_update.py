#!/usr/bin/python
# Copyright: Zephyr maintainers
# Apache License 2.0 (see LICENSE at the root of the source tree)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: drive_update
short_description: Update optical drive firmware with a Zephyr updater, only where needed
version_added: "0.1.0"
description:
  - Runs a drive maker's Zephyr updater on the host with C(--update --yes --json); every
    qualifying drive (or the one named by I(device)) that does not have the package's revision
    yet is flashed; drives that have it are left alone, so a second run changes nothing.
  - The updater's exit status tells the outcome; its JSON outcome tells each drive's revision
    before and after. Nothing of its human text is parsed.
  - A run that left a drive it should have updated is a failure, with the updater's reason.
  - The module never restarts the host unless I(restart) is set; it returns I(reboot_required)
    so that the playbook restarts with M(ansible.builtin.reboot).
options:
  path:
    description:
      - The updater's absolute path on the host. Copy it there owned by root, in a folder only
        root may change.
    type: path
    required: true
  device:
    description:
      - The one drive to update, by its kernel name (C(sr1), C(/dev/sr1)) or its letter
        (C(D:)). By default every qualifying drive is taken.
    type: str
  restart:
    description:
      - Let the updater restart the host itself when its package asks for a restart.
      - Leave it C(false) under Ansible and restart with M(ansible.builtin.reboot) when
        I(reboot_required) is returned.
    type: bool
    default: false
author:
  - Zephyr maintainers
notes:
  - Supports check mode, which reads the drives only (C(--list --json)) and sends no command
    that changes a drive.
  - Supports diff mode, which shows each drive's revision before and after.
  - The updater needs the right to send firmware commands (root, or C(CAP_SYS_RAWIO)); use
    C(become).
seealso:
  - module: zephyr.firmware.drive_info
  - module: ansible.builtin.reboot
"""

EXAMPLES = r"""
- name: Update every drive of the model that needs it
  zephyr.firmware.drive_update:
    path: /opt/zephyr/zephyr-zqx7410bx
  become: true
  register: update

- name: Restart where the package asks for it
  ansible.builtin.reboot:
  when: update.reboot_required

- name: Update one drive only
  zephyr.firmware.drive_update:
    path: /opt/zephyr/zephyr-zqx7410bx
    device: sr1
  become: true
"""

RETURN = r"""
drives:
  description: Every drive the updater found, with what the run did with it.
  returned: always
  type: list
  elements: dict
  contains:
    name:
      description: How the updater names the drive (its letter with a colon).
      type: str
      sample: "D:"
    device:
      description: The kernel's device name, or null.
      type: str
    revision_before:
      description: The revision before the run.
      type: str
      sample: "KM01"
    revision_after:
      description: The revision the drive reports after the run (in check mode, what it would).
      type: str
      sample: "KM0M"
    new_revision:
      description: The package's revision for the drive, null when it does not qualify.
      type: str
    outcome:
      description:
        - C(updated), C(failed), C(up to date), C(not taken), C(does not qualify); in check
          mode C(would update) for a drive the run would change.
      type: str
updated:
  description: The names of the drives the run updated (in check mode, would update).
  returned: always
  type: list
  elements: str
not_updated:
  description: The names of the drives the run should have updated and did not.
  returned: always
  type: list
  elements: str
reboot_required:
  description: The package asks for a restart after an update; restart the host.
  returned: always
  type: bool
reports:
  description: The updater's own reports (its success or failure text).
  returned: when the updater ran
  type: list
  elements: str
updater_status:
  description: The updater's exit status (0 updated, 1 failed, 2 nothing done; zephyr(1)).
  returned: when the updater ran
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zephyr.firmware.plugins.module_utils.zephyr_updater import (
    UpdaterError, check_updater, listing, named, run_update, would_update)


def revisions(drives, key):
    return "".join("%s %s\n" % (d["name"], d[key]) for d in drives)


def check_mode(module, run, path, device):
    model, drives = listing(run, path)
    if device is not None and not any(named(d, device) for d in drives):
        module.fail_json(msg="%s is no drive of this host" % device, drives=drives)
    taken = would_update(drives, device)
    result = []
    for d in drives:
        changes = d in taken
        result.append({
            "name": d["name"], "device": d["device"], "vendor": d["vendor"],
            "product": d["product"], "qualifies": d["qualifies"],
            "revision_before": d["revision"],
            "revision_after": d["new_revision"] if changes else d["revision"],
            "new_revision": d["new_revision"],
            "outcome": "would update" if changes else (
                "up to date" if d["up_to_date"] else
                "not taken" if d["qualifies"] else "does not qualify"),
        })
    return {"changed": bool(taken), "model": model, "drives": result,
            "updated": [d["name"] for d in taken], "not_updated": [],
            "reboot_required": False}


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            device=dict(type="str"),
            restart=dict(type="bool", default=False),
        ),
        supports_check_mode=True,
    )
    path = module.params["path"]
    device = module.params["device"]

    def run(args):
        return module.run_command(args)

    try:
        check_updater(path)
        if module.check_mode:
            result = check_mode(module, run, path, device)
        else:
            result = run_update(run, path, device, module.params["restart"])
    except UpdaterError as error:
        module.fail_json(msg=error.msg, **error.facts)
    if module._diff:
        result["diff"] = {"before": revisions(result["drives"], "revision_before"),
                          "after": revisions(result["drives"], "revision_after")}
    module.exit_json(**result)


if __name__ == "__main__":
    main()
