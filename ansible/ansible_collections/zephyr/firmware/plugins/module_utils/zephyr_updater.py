# Copyright: Zephyr maintainers
# Apache License 2.0 (see LICENSE at the root of the source tree)
"""Running a Zephyr updater on the managed host and reading what it says.

The updater is the drive maker's executable (a Zephyr engine with its package). What the
modules read from it is machine-readable only: ``--version --json``, ``--list --json`` and
``--update --yes --json``; the exit status tells the outcome (zephyr(1), EXIT STATUS).
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

# The updater's exit statuses.
UPDATED = 0
FAILED = 1
NOTHING_DONE = 2
STOPPED = 3
USAGE = 64
OUTPUT_FAILED = 74

STATUS_TEXT = {
    FAILED: "the update failed: at least one drive of the run was not updated",
    STOPPED: "the updater stopped at start-up (rights, package or drive access)",
    USAGE: "the updater refused its command line",
    OUTPUT_FAILED: "the updater could not write its output",
}


class UpdaterError(Exception):
    """What went wrong, said plainly, with what the updater gave."""

    def __init__(self, msg, **facts):
        super(UpdaterError, self).__init__(msg)
        self.msg = msg
        self.facts = facts


def check_updater(path):
    """The updater must be an absolute path to an executable plain file."""
    if not path or not os.path.isabs(path):
        raise UpdaterError("path must be the updater's absolute path on the host, not %r" % (path,))
    if not os.path.exists(path):
        raise UpdaterError("the updater %s is not there" % path)
    if not os.path.isfile(path):
        raise UpdaterError("the updater %s is no plain file" % path)
    if not os.access(path, os.X_OK):
        raise UpdaterError("the updater %s is not executable" % path)


def status_reason(rc):
    """Why an exit status other than 0 and 2 is a failure."""
    if rc in STATUS_TEXT:
        return STATUS_TEXT[rc]
    if rc >= 128:
        return "the updater was ended by signal %d" % (rc - 128)
    if rc < 0:
        return "the updater was ended by signal %d" % (-rc)
    return "the updater ended with an unknown status %d" % rc


def parse_json(text, what, required):
    """A JSON object of the updater's with every key of `required`."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise UpdaterError("%s is not JSON: %s" % (what, error), stdout=text)
    if not isinstance(document, dict):
        raise UpdaterError("%s is not a JSON object" % what, stdout=text)
    missing = [key for key in required if key not in document]
    if missing:
        raise UpdaterError("%s lacks %s" % (what, ", ".join(missing)), stdout=text)
    return document


LISTED_KEYS = ("letter", "vendor", "product", "revision", "qualifies", "newRevision",
               "upToDate", "device", "hctl")
OUTCOME_KEYS = ("name", "letter", "device", "vendor", "product", "qualifies",
                "revisionBefore", "revisionAfter", "newRevision", "outcome")


def version(run, path):
    """The updater's own version: engine, model, firmware."""
    rc, out, err = run([path, "--version", "--json"])
    if rc != 0:
        raise UpdaterError("%s --version: %s" % (path, status_reason(rc)), rc=rc, stderr=err)
    document = parse_json(out, "the updater's version", ("program", "version", "model",
                                                         "firmware"))
    return {"engine": document["version"], "model": document["model"],
            "firmware": document["firmware"]}


def drive_name(listed):
    """How a listed drive is named: its letter with a colon, as the updater names it."""
    return "%s:" % listed["letter"] if listed.get("letter") else listed.get("line", "")


def listing(run, path):
    """The drives as the updater lists them, each with its facts."""
    rc, out, err = run([path, "--list", "--json"])
    if rc not in (UPDATED, NOTHING_DONE):
        raise UpdaterError("%s --list: %s" % (path, status_reason(rc)), rc=rc, stderr=err)
    document = parse_json(out, "the updater's listing", ("model", "drives"))
    if not isinstance(document["drives"], list):
        raise UpdaterError("the updater's listing has no list of drives", stdout=out)
    drives = []
    for listed in document["drives"]:
        if not isinstance(listed, dict) or any(key not in listed for key in LISTED_KEYS):
            raise UpdaterError("a drive of the updater's listing lacks its facts", stdout=out)
        drives.append({
            "name": drive_name(listed),
            "letter": listed["letter"],
            "device": listed["device"],
            "hctl": listed["hctl"],
            "vendor": listed["vendor"],
            "product": listed["product"],
            "revision": listed["revision"],
            "new_revision": listed["newRevision"],
            "qualifies": bool(listed["qualifies"]),
            "up_to_date": bool(listed["upToDate"]),
        })
    return document["model"], drives


def named(drive, device):
    """Whether `device` (a kernel name, /dev/NAME, or a letter) names `drive`."""
    if device is None:
        return True
    names = [drive["name"]]
    if drive.get("device"):
        names += [drive["device"], "/dev/" + drive["device"]]
    return device in names


def would_update(drives, device):
    """The drives a run would take and change: qualifying, not up to date, named."""
    return [d for d in drives if d["qualifies"] and not d["up_to_date"] and named(d, device)]


def update(run, path, device, restart):
    """Runs the update; the updater's JSON outcome and its exit status."""
    args = [path, "--update", "--yes", "--json"]
    args += ["--device", device] if device else ["--all"]
    if restart:
        args.append("--restart")
    rc, out, err = run(args)
    if rc not in (UPDATED, FAILED, NOTHING_DONE):
        raise UpdaterError("%s: %s" % (" ".join(args), status_reason(rc)), rc=rc, stdout=out,
                           stderr=err)
    document = parse_json(out, "the updater's outcome", ("status", "restartRequired", "drives",
                                                         "reports"))
    if document["status"] != rc:
        raise UpdaterError("the updater's outcome says status %r, it ended with %d"
                           % (document["status"], rc), stdout=out, stderr=err)
    drives = []
    for drive in document["drives"]:
        if not isinstance(drive, dict) or any(key not in drive for key in OUTCOME_KEYS):
            raise UpdaterError("a drive of the updater's outcome lacks its facts", stdout=out)
        drives.append({
            "name": drive["name"],
            "letter": drive["letter"],
            "device": drive["device"],
            "vendor": drive["vendor"],
            "product": drive["product"],
            "qualifies": bool(drive["qualifies"]),
            "revision_before": drive["revisionBefore"],
            "revision_after": drive["revisionAfter"],
            "new_revision": drive["newRevision"],
            "outcome": drive["outcome"],
        })
    return rc, bool(document["restartRequired"]), drives, list(document["reports"]), err


def run_update(run, path, device, restart):
    """The update and its judgement: the module's result, or UpdaterError with the result's
    facts when the run failed. A run fails when the updater says so, and also when it left a
    drive it should have updated (a drive that failed; or, with every drive taken, one still
    waiting for its update, as when a low battery stopped the run before it began)."""
    rc, reboot, drives, reports, err = update(run, path, device, restart)
    updated = [d["name"] for d in drives if d["outcome"] == "updated"]
    left = [d["name"] for d in drives
            if d["outcome"] == "failed" or (d["outcome"] == "not taken" and named(d, device))]
    result = {"changed": bool(updated), "drives": drives, "updated": updated,
              "not_updated": left, "reboot_required": reboot, "reports": reports,
              # Not "rc": Ansible takes a result whose rc is not 0 for a failure.
              "updater_status": rc}
    if device is not None and not any(named(d, device) for d in drives):
        raise UpdaterError("%s is no drive of this host: %s"
                           % (device, " ".join(reports) or err.strip()), stderr=err, **result)
    if rc == FAILED or left:
        reason = " ".join(reports) or err.strip() or "the updater gave no report"
        raise UpdaterError("the update failed on %s: %s" % (", ".join(left) or "this host",
                                                            reason), stderr=err, **result)
    return result
