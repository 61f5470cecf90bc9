"""The machine failing during ENCRYPT, as scripts/engine-faults runs it, on
one release, under SuperServer: the disk full while the run is held
half-way, and writes failing with EIO from the run's 51st page on (the
shim counts the run's own writes). What is asserted is what the matrix in
docs/engine-limitations.md found: the engine's words name the fault, the
run completes once the fault is gone (space freed; the storage healed and
the engine restarted), no acknowledged row is missing by any of the three
counts, and gfix -v -full finds no error (after a full disk it may count
page warnings, as it does without a crypt run). Under Classic a run that
met a full disk stops at the end of the file instead, until the file grows
(scripts/engine-faults shows it; the document says how often). ctest runs it in a mount
namespace of its own, so that the small file system goes with the test
however it ends."""

import os
import re
import unittest

from enginetest import CONFIG, ENGINE, main

from fbrun import faults
from fbrun.iofault import PreconditionNotMet


def validation_errors(validation):
    """What gfix -v -full counted, but for warnings: after a full disk it may
    count pointer-page or index-page warnings (pages allocated whose write
    failed), with and without a crypt run; errors are something else."""
    counts = re.findall(r"Number of (.+?) : (\d+)", validation)
    if validation and not counts:
        return [validation]
    return [f"{what}: {n}" for what, n in counts if "warning" not in what and int(n)]


class MachineFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = CONFIG.engine(ENGINE)
        cls.shim = os.environ["VELKOR_SHIM"]

    def report(self, run):
        """The run's line; a run whose fault did not meet the crypt run, or
        whose rows could not be counted, is an error of the test, not a
        finding about the engine."""
        print(f"[{self.engine.release}] {self.id().split('.')[-1]}: {run.outcome}; {run.other}", flush=True)
        if run.precondition:
            raise PreconditionNotMet(run.precondition)
        if run.uncounted:
            raise faults.CountFailed(faults.uncounted(run))

    def assertRecovered(self, run):
        self.assertTrue(run.completed, run.other)
        self.assertEqual(run.lost, dict.fromkeys(faults.WAYS, 0),
                         f"of {run.acknowledged} acknowledged rows; short: {run.missing}")
        self.assertIsNotNone(run.validation, "gfix -v -full did not run")
        self.assertEqual(validation_errors(run.validation), [], "gfix -v -full")
        self.assertNotIn("data:", run.other)

    def test_disk_full_during_encrypt(self):
        run = faults.CASES["disk-full"].run(self.engine, CONFIG, "super", True, faults.Tools(shim=self.shim))
        self.report(run)
        # The engine met the full disk: a write failed, or extending the file did.
        self.assertRegex(run.engine_said, r"No space left on device|Error extending file")
        self.assertGreater(run.acknowledged, 0)
        self.assertRecovered(run)
        self.assertEqual(faults.leftover_mounts(), [])

    def test_write_errors_during_encrypt(self):
        run = faults.CASES["write-eio-encrypt"].run(self.engine, CONFIG, "super", True, faults.Tools(shim=self.shim))
        self.report(run)
        self.assertRegex(run.outcome, r"^[1-9]\d* write\(s\) failed")
        self.assertIn("Input/output error", run.engine_said)
        self.assertRecovered(run)


if __name__ == "__main__":
    main()
