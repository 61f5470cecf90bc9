"""Online encryption and decryption through a server, under load: remote
isql clients insert and update in their own transactions while the crypt
thread runs. Every committed batch is there, no client saw an error, and
validation is clean. SuperServer, then SuperClassic.

Clients attached before the ALTER keep working in SuperServer, which shares
one engine (and, while the database is open, one plug-in instance) between
its attachments; that case is not run in SuperClassic, which gives each
attachment an engine of its own, as Classic does: there such clients fail
with "Missing crypt plugin, but page appears encrypted", and during
decryption the engine lost committed rows of other clients and damaged an
index (in 3 of 9 runs, with velkor and with a plug-in that really transforms
the pages alike). The README warns of it."""

import time

from enginetest import ServerTest, load, main, wait_until

CLIENTS = 8
HELD = 3  # batches each client commits while the run is held half-way
BESIDE = 300  # microseconds a write takes after the hold: the rest of the run, a second or two, beside the writers


class ServerLoad(ServerTest):
    def setUp(self):
        super().setUp()
        # The server runs with the slow disk's shim from the start, unarmed: one
        # restarted just before writers attach and an ALTER follows could leave
        # 3.0.11's crypt thread at its first page (docs/engine-limitations.md).
        self.slow_disk(self.site.db()).disarm()

    def crypt_under_load(self, db, encrypt, clients, before):
        """ALTER from one client while `clients` write; with `before`, the
        writers are attached and writing before the ALTER. The run is held
        half-way until every writer has committed HELD batches there, then
        goes on beside them, on a slow disk."""
        disk, page = self.held_run(db, slow=BESIDE)  # the rest of the run on a slow disk, beside them
        # Writers attached first write for longer, to be still writing when the crypt thread starts.
        writers = load.Writers(self.site, db, clients, batches=400) if before else None
        holder = None
        try:
            if before:
                wait_until("every writer committing before the ALTER", lambda: writers.all_committed())
            holder = self.site.attach(db, ('alter database encrypt with "velkor"' if encrypt
                                           else "alter database decrypt") + ";\ncommit;\n")
            disk.wait_held()
            writers = writers or load.Writers(self.site, db, clients)
            first = dict(writers.committed)
            wait_until(f"every writer committing {HELD} batches while the run was held",
                       lambda: all(n - first[k] >= HELD for k, n in writers.committed.items())
                       or not writers.running())
            held = sum(writers.committed.values()) - sum(first.values())
            disk.release()
            t = time.monotonic()
            self.site.wait_crypt(db, encrypt, timeout=300)
            crypt_time = time.monotonic() - t
            disk.disarm()
            writers.stop()  # they write on beside the end of the run, then stop
            committed = writers.join()
        finally:
            if writers:
                writers.kill()
            if holder:
                self.site.close(holder)
        return committed, f"held at page {page} while {held} batches committed, then done in {crypt_time:.2f} s"

    def run_both_ways(self, before):
        db, shape = self.populated(100_000, documents=2000)
        self.site.isql(load.TABLE, db)
        pages = self.site.page_count(db)
        committed, encryption = self.crypt_under_load(db, True, range(CLIENTS), before)
        self.assertEncrypted(db)
        load.assert_committed(self, self.site, db, committed)
        self.assertIntact(db, shape)
        committed2, decryption = self.crypt_under_load(db, False, range(CLIENTS, 2 * CLIENTS), before)
        self.assertPlain(db)
        load.assert_committed(self, self.site, db, {**committed, **committed2})
        self.assertIntact(db, shape)
        self.report(f"{self.mode}, {pages} pages, {CLIENTS} remote writers "
                    f"{'attached before' if before else 'started after'} the ALTER: encryption {encryption} "
                    f"({sum(committed.values())} batches in all), decryption {decryption} "
                    f"({sum(committed2.values())} batches in all)")

    def test_writers_started_after_the_alter(self):
        self.run_both_ways(before=False)


class ServerLoadSuperServer(ServerLoad):
    def test_writers_attached_before_the_alter(self):
        self.run_both_ways(before=True)


class ServerLoadSuperClassic(ServerLoad):
    mode = "SuperClassic"


del ServerLoad  # its cases run in the two modes above


if __name__ == "__main__":
    main()
