# The modules' reading of the updater: every exit status and every malformed answer is either
# its outcome or a plain failure, never "ok" by mistake.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import stat
import tempfile
import unittest

from ansible_collections.zephyr.firmware.plugins.module_utils import zephyr_updater as z


def drive(name, before, after, outcome, new="KM0M", qualifies=True, device=None):
    return {"name": name, "letter": name[0], "device": device, "vendor": "VELMORA",
            "product": "DVDRW ZQX-7410BX", "qualifies": qualifies, "revisionBefore": before,
            "revisionAfter": after, "newRevision": new, "outcome": outcome}


def outcome(status, drives, reports=(), restart=False):
    return json.dumps({"model": "M", "status": status, "restartRequired": restart,
                       "drives": drives, "reports": list(reports)})


def answering(rc, out, err=""):
    calls = []

    def run(args):
        calls.append(args)
        return rc, out, err
    run.calls = calls
    return run


class UpdateOutcome(unittest.TestCase):
    # (name, rc, stdout, device, expected: "ok" with changed, or the failure's words)
    CASES = [
        ("updated", 0, outcome(0, [drive("D:", "KM01", "KM0M", "updated")],
                               ["Firmware has been updated successfully !"]), None,
         ("ok", True)),
        ("nothing to do", 2, outcome(2, [drive("D:", "KM0M", "KM0M", "up to date")]), None,
         ("ok", False)),
        ("no drive of the model", 2, outcome(2, [drive("E:", "2.10", "2.10",
                                                        "does not qualify", None, False)]),
         None, ("ok", False)),
        ("the failure report", 1, outcome(1, [drive("D:", "KM01", "KM0M", "updated"),
                                              drive("E:", "KM01", "KM01", "failed")],
                                          ["Unable to flash firmware."]), None,
         ("fail", "the update failed on E:: Unable to flash firmware.")),
        ("nothing done while a drive waits (a low battery)", 2,
         outcome(2, [drive("D:", "KM01", "KM01", "failed")], ["The battery is low."]), None,
         ("fail", "the update failed on D:: The battery is low.")),
        ("the named drive left", 2, outcome(2, [drive("D:", "KM01", "KM01", "not taken")]),
         "D:", ("fail", "the update failed on D:")),
        ("a drive that is not there", 1, outcome(1, [drive("D:", "KM01", "KM01", "not taken")],
                                                 []), "sr7",
         ("fail", "sr7 is no drive of this host")),
        ("stopped at start-up", 3, "", None, ("fail", "stopped at start-up")),
        ("a wrong command line", 64, "", None, ("fail", "refused its command line")),
        ("output not written", 74, "", None, ("fail", "could not write its output")),
        ("ended by SIGTERM", 143, "", None, ("fail", "ended by signal 15")),
        ("killed by SIGKILL", -9, "", None, ("fail", "ended by signal 9")),
        ("an unknown status", 5, "", None, ("fail", "unknown status 5")),
        ("not JSON", 0, "Firmware has been updated successfully !", None,
         ("fail", "is not JSON")),
        ("JSON but no object", 0, "[]", None, ("fail", "is not a JSON object")),
        ("missing fields", 0, json.dumps({"status": 0}), None,
         ("fail", "lacks restartRequired, drives, reports")),
        ("a drive without its facts", 0, outcome(0, [{"name": "D:"}]), None,
         ("fail", "lacks its facts")),
        ("a status that contradicts the exit", 0, outcome(1, []), None,
         ("fail", "says status 1, it ended with 0")),
    ]

    def test_every_status_and_answer(self):
        for name, rc, out, device, expected in self.CASES:
            with self.subTest(name):
                run = answering(rc, out, "stderr text")
                if expected[0] == "ok":
                    result = z.run_update(run, "/opt/u", device, False)
                    self.assertEqual(result["changed"], expected[1])
                    self.assertEqual(result["updater_status"], rc)
                    self.assertEqual(result["not_updated"], [])
                else:
                    with self.assertRaises(z.UpdaterError) as raised:
                        z.run_update(run, "/opt/u", device, False)
                    self.assertIn(expected[1], raised.exception.msg)

    def test_command_line(self):
        run = answering(0, outcome(0, [drive("D:", "KM01", "KM0M", "updated", device="sr1")]))
        z.run_update(run, "/opt/u", None, False)
        z.run_update(run, "/opt/u", "sr1", True)
        self.assertEqual(run.calls, [
            ["/opt/u", "--update", "--yes", "--json", "--all"],
            ["/opt/u", "--update", "--yes", "--json", "--device", "sr1", "--restart"]])

    def test_restart_required_is_the_updaters(self):
        run = answering(0, outcome(0, [drive("D:", "KM01", "KM0M", "updated")], restart=True))
        self.assertTrue(z.run_update(run, "/opt/u", None, False)["reboot_required"])


class Listing(unittest.TestCase):
    LISTED = {"letter": "D", "port": 0, "vendor": "VELMORA", "product": "DVDRW ZQX-7410BX",
              "revision": "KM01", "qualifies": True, "newRevision": "KM0M", "image": 1,
              "upToDate": False, "device": "sr0", "hctl": "0:0:0:0", "line": "D: ..."}

    def test_listing_and_what_would_change(self):
        up = dict(self.LISTED, letter="E", revision="KM0M", upToDate=True, device="sr1")
        run = answering(0, json.dumps({"model": "M", "drives": [self.LISTED, up]}))
        model, drives = z.listing(run, "/opt/u")
        self.assertEqual(model, "M")
        self.assertEqual([d["name"] for d in z.would_update(drives, None)], ["D:"])
        self.assertEqual(z.would_update(drives, "sr1"), [])
        self.assertEqual([d["name"] for d in z.would_update(drives, "/dev/sr0")], ["D:"])

    def test_malformed_listings_fail(self):
        cases = [
            ("stopped", 3, "", "stopped at start-up"),
            ("not JSON", 0, "D: qualifies", "is not JSON"),
            ("no drives", 0, json.dumps({"model": "M"}), "lacks drives"),
            ("drives not a list", 0, json.dumps({"model": "M", "drives": {}}), "no list"),
            ("a drive without facts", 0, json.dumps({"model": "M", "drives": [{"letter": "D"}]}),
             "lacks its facts"),
        ]
        for name, rc, out, words in cases:
            with self.subTest(name):
                with self.assertRaises(z.UpdaterError) as raised:
                    z.listing(answering(rc, out), "/opt/u")
                self.assertIn(words, raised.exception.msg)


class TheUpdaterItself(unittest.TestCase):
    def test_missing_or_not_executable(self):
        folder = tempfile.mkdtemp()
        plain = os.path.join(folder, "upd")
        with open(plain, "w") as f:
            f.write("x")
        os.chmod(plain, 0o644)
        cases = [("relative", "upd", "absolute path"),
                 ("missing", os.path.join(folder, "none"), "is not there"),
                 ("a folder", folder, "no plain file"),
                 ("not executable", plain, "is not executable")]
        for name, path, words in cases:
            with self.subTest(name):
                with self.assertRaises(z.UpdaterError) as raised:
                    z.check_updater(path)
                self.assertIn(words, raised.exception.msg)
        os.chmod(plain, stat.S_IRWXU)
        z.check_updater(plain)


if __name__ == "__main__":
    unittest.main()
