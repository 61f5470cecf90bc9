"""faults/iofault.c, an LD_PRELOAD shim of ours around the engine's reads,
writes and flushes, put under a site: its settings (VELKOR_FAULT_*) go into
the environment of every process the site starts from then on, and it acts
only on one database file, only while armed (a file the run makes and
removes), so that a run chooses the moment its fault begins and ends.

A run that must meet a fault, or a test that must see the crypt thread at
work, does not race the thread: the fault counts the run's own page writes
(run=), or the run is held at a known page (hold()) until the test has
what it needs there."""

import os
import shutil
import time

from . import pages, servers


class PreconditionNotMet(Exception):
    """What a test or a case needed before it could look did not happen:
    not an engine outcome. Says what was seen instead."""


class Shim:
    """faults/iofault.c preloaded into every process of the site that opens
    the database: armed and disarmed by a file the case makes and removes."""

    def __init__(self, site, library, database_file):
        self.site = site
        self.file = database_file
        self.dir = os.path.join(site.dir, "shim")
        os.makedirs(self.dir, exist_ok=True)
        if not os.path.exists(os.path.join(self.dir, "libiofault.so")):  # a server may have it mapped
            shutil.copy(library, os.path.join(self.dir, "libiofault.so"))
        self.arm_file = os.path.join(self.dir, "armed")
        self.hold_file = os.path.join(self.dir, "hold")
        self.log = os.path.join(self.dir, "faults.log")
        self.shadow = os.path.join(self.dir, "shadow.fdb")
        self.env = {"LD_PRELOAD": site.view(os.path.join(self.dir, "libiofault.so")),
                    "VELKOR_FAULT_FILE": os.path.basename(database_file),
                    "VELKOR_FAULT_ARM": site.view(self.arm_file), "VELKOR_FAULT_LOG": site.view(self.log),
                    "VELKOR_FAULT_HOLD": site.view(self.hold_file)}

    def set(self, **settings):
        """VELKOR_FAULT_<NAME> settings for what is started from now on."""
        self.env.update({f"VELKOR_FAULT_{k.upper()}": str(v) for k, v in settings.items()})
        self.site.env.update(self.env)

    def shadow_from(self, database_file):
        """The power-loss image starts as the file is now."""
        shutil.copyfile(database_file, self.shadow)
        self.set(shadow=self.site.view(self.shadow))

    def arm(self):
        open(self.arm_file, "w").close()

    def disarm(self):
        if os.path.exists(self.arm_file):
            os.remove(self.arm_file)

    def hold_at(self, page):
        """The next read of page `page` from the file, by a process the shim
        is under, waits until release(): the crypt thread, which reads each
        page it converts, held there when nothing else reads that page
        while it runs (and no cache holds it: a server's database is closed
        when its last attachment goes)."""
        self.set()
        if os.path.exists(self.hold_file + ".held"):
            os.remove(self.hold_file + ".held")
        with open(self.hold_file, "w") as f:
            f.write(f"{page} {pages.header(self.file)['page_size']}\n")
        self.page = page
        return page

    def wait_held(self, timeout=120):
        """Waits until the run is held at its page; PreconditionNotMet, with
        the header's state, when it does not get there in `timeout` s."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.hold_file + ".held"):
            if time.monotonic() > deadline:
                head = pages.header(self.file)
                raise PreconditionNotMet(f"the crypt run did not reach page {self.page} "
                                         f"within {timeout} s (the header: flags {head['flags']:#x}, "
                                         f"crypt page {head['crypt_page']})")
            time.sleep(0.01)

    def release(self):
        if os.path.exists(self.hold_file):
            os.remove(self.hold_file)

    def injected(self, *calls):
        """How many faults were injected, by call (pwrite, pread; "hold" only when asked)."""
        if not os.path.exists(self.log):
            return {}
        counts = {}
        with open(self.log) as f:
            for line in f:
                call = line.split()[1]
                if call != "hold" or call in calls:
                    counts[call] = counts.get(call, 0) + 1
        return counts

    def remove(self):
        self.disarm()
        self.release()
        for k in self.env:
            self.site.env.pop(k, None)


def under(site, shim):
    """A server restarted with the shim's settings, unless the process running
    now was started with these very settings. Returns the shim."""
    if isinstance(site, servers.ServerSite) and getattr(site, "shim_started", None) != (site.process, shim.env):
        site.stop()
        site.start()
        site.shim_started = (site.process, dict(shim.env))
    return shim


def slow_disk(site, library, db, microseconds=2000):
    """The shim's delay on every write of the database, armed: crypt runs last
    long enough to meet. A server is restarted with it."""
    shim = Shim(site, library, site.file(db))
    shim.set(write_delay=microseconds)
    shim.arm()
    return under(site, shim)
