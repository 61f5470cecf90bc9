"""Client processes writing while the crypt thread runs: nothing is lost."""

import time

from enginetest import EngineTest, load, main, wait_until

CLIENTS = 4
HELD = 3  # batches each client commits while the run is held half-way
BESIDE = 300  # microseconds a write takes after the hold: the rest of the run, a second or two, beside the writers


class ConcurrentLoad(EngineTest):
    def run_clients_during(self, db, encrypt, first_client):
        """Starts the crypt thread and holds it half-way; then CLIENTS
        writers, which each commit HELD batches while the run is held there,
        and write on beside the rest of the run, on a slow disk. The writers attach once
        the ALTER has committed: in Classic mode a process attached before
        it can read a page the crypt thread has just written before its own
        engine has loaded the plug-in. The engine then fails that
        transaction ("Missing crypt plugin, but page appears encrypted"), and
        now and then worse: every process stalls for good, or a committed
        update is lost. The README warns of it; no test can expect an outcome."""
        disk, page = self.held_run(db, slow=BESIDE)  # the rest of the run on a slow disk, beside them
        holder = self.site.attach(db, ('alter database encrypt with "velkor"' if encrypt
                                       else "alter database decrypt") + ";\ncommit;\n")
        writers = None
        try:
            disk.wait_held()
            writers = load.Writers(self.site, db, range(first_client, first_client + CLIENTS))
            wait_until(f"every client committing {HELD} batches while the run was held",
                       lambda: writers.all_committed(HELD) or not writers.running())
            held = sum(writers.committed.values())
            disk.release()
            t = time.monotonic()
            self.site.wait_crypt(db, encrypt, timeout=120)
            crypt_time = time.monotonic() - t
            disk.disarm()
            writers.stop()  # they write on beside the end of the run, then stop
            committed = writers.join()
        finally:
            if writers:
                writers.kill()
            self.site.close(holder)
        return committed, f"held at page {page} while {held} batches committed, then done in {crypt_time:.2f} s"

    def test_writers_during_encryption_and_decryption(self):
        db, shape = self.populated(200_000, documents=4000)
        self.site.isql(load.TABLE, db)
        pages = self.site.page_count(db)

        committed, encryption = self.run_clients_during(db, True, 0)
        self.assertEncrypted(db)
        load.assert_committed(self, self.site, db, committed)
        self.assertIntact(db, shape)

        committed2, decryption = self.run_clients_during(db, False, CLIENTS)
        self.assertPlain(db)
        load.assert_committed(self, self.site, db, {**committed, **committed2})
        self.assertIntact(db, shape)
        self.report(f"{pages} pages, {CLIENTS} clients; encryption {encryption}, {sum(committed.values())} batches "
                    f"in all; decryption {decryption}, {sum(committed2.values())} batches in all")


if __name__ == "__main__":
    main()
