"""The random schedule is reproduced by its seed: a FAIL found with a seed the
checker chose names that seed, and the same seed gives the same FAIL, step
for step; a correct plug-in passes the schedules of the seeds asked for.
    schedule_test.py CHECKER FAULTY_MODULE CORRECT_MODULE"""

import json
import re
import subprocess
import sys
import unittest

CHECKER, FAULTY, CORRECT = sys.argv[1], sys.argv[2], sys.argv[3]


def schedule(module, *args):
    out = subprocess.run([CHECKER, module, "--json", "--only", "schedule", *args], capture_output=True, text=True)
    report = json.loads(out.stdout)
    (check,) = report["plugins"][0]["checks"]
    return out.returncode, report["seed"], check


class Schedule(unittest.TestCase):
    def test_a_fail_is_reproduced_by_the_seed_it_names(self):
        code, chosen, first = schedule(FAULTY)
        self.assertEqual((code, first["result"]), (1, "FAIL"), first["message"])
        seed = int(re.match(r"seed (\d+), step \d+: ", first["message"]).group(1))
        self.assertGreaterEqual(seed, chosen)
        self.assertIn(f"--seed {seed} --repeat 1", first["message"])
        code, printed, again = schedule(FAULTY, "--seed", str(seed), "--repeat", "1")
        self.assertEqual((code, printed), (1, seed))
        # The run before the FAIL and the shortest sequence: the same, step for step.
        self.assertEqual(again["message"], first["message"])

    def test_a_correct_plugin_passes_the_seeds_asked_for(self):
        code, seed, check = schedule(CORRECT, "--seed", "41", "--repeat", "3", "--identity")
        self.assertEqual((code, seed, check["result"]), (0, 41, "PASS"), check["message"])
        self.assertIn("3 schedules of 200 steps (seeds 41 to 43)", check["message"])


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
