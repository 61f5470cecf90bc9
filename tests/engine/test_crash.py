"""SIGKILL of the engine process in the middle of encryption and of
decryption: the next attachment resumes, and nothing is lost."""

import signal

from enginetest import EngineTest, main

CHECKPOINT = 1024  # the crypt thread saves its position every 1,024 pages


class CrashDuringCrypt(EngineTest):
    def kill_midway(self, db, encrypt):
        """Starts the crypt thread, holds it at a data page past a third of
        the file and two checkpoints, and kills its process there. Returns
        the saved position at the kill."""
        total = self.site.page_count(db)
        statement = 'alter database encrypt with "velkor"' if encrypt else "alter database decrypt"
        disk, page = self.held_run(db, after=max(total // 3, 2 * CHECKPOINT))
        holder = self.site.attach(db, f"{statement};\ncommit;\n")
        disk.wait_held()
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        disk.remove()
        at_kill = self.site.crypt_page(db)
        self.assertIn("crypt process", self.site.attributes(db))
        self.assertTrue(CHECKPOINT <= at_kill <= page, f"saved position {at_kill}, held at page {page}")
        return total, page, at_kill

    def resume(self, db, encrypt):
        first = []
        self.site.crypt_resume(db, encrypt, timeout=300,
                               on_sample=lambda t, page, attrs: first.append(page) if len(first) < 1 else None)
        return first[0]

    def test_kill_during_encryption_and_decryption(self):
        db, shape = self.populated(100_000, documents=10_000)
        seen = []
        for encrypt in (True, False):
            total, page, at_kill = self.kill_midway(db, encrypt)
            resumed_at = self.resume(db, encrypt)
            self.assertGreaterEqual(resumed_at, at_kill, "resumed before the saved position")
            if encrypt:
                self.assertEncrypted(db)
            else:
                self.assertPlain(db)
            self.assertIntact(db, shape)
            seen.append(f"{'encryption' if encrypt else 'decryption'} held at page {page} and killed: saved page "
                        f"{at_kill} of {total}, "
                        f"first seen after re-attach at {resumed_at}")
        self.report("; ".join(seen))


if __name__ == "__main__":
    main()
