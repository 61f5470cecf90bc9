"""SIGKILL of the server in the middle of encryption and of decryption: after
a restart the crypt thread resumes from the saved position once a client
attaches, completes, and every row is intact."""

from enginetest import ServerTest, main, sample

CHECKPOINT = 1024  # the crypt thread saves its position every 1,024 pages


class ServerKilledDuringCrypt(ServerTest):
    def test_kill_server_during_encryption_and_decryption(self):
        db, shape = self.populated(200_000, documents=10_000)
        total = self.site.page_count(db)
        seen = []
        for encrypt in (True, False):
            # The run held at a data page past a third of the file and two checkpoints.
            disk, page = self.held_run(db, after=max(total // 3, 2 * CHECKPOINT))
            holder = self.site.attach(db, ('alter database encrypt with "velkor"' if encrypt
                                           else "alter database decrypt") + ";\ncommit;\n")
            disk.wait_held()
            self.site.kill()
            disk.remove()
            at_kill = self.site.crypt_page(db)
            self.site.close(holder)
            self.assertIn("crypt process", self.site.attributes(db))
            self.assertTrue(CHECKPOINT <= at_kill <= page, f"saved position {at_kill}, held at page {page}")

            self.site.start()
            first = []
            self.site.crypt_resume(db, encrypt, timeout=300,
                                   on_sample=lambda t, page, attrs: first.append(page) if not first else None)
            self.assertGreaterEqual(first[0], at_kill, "resumed before the saved position")
            if encrypt:
                self.assertEncrypted(db)
            else:
                self.assertPlain(db)
            self.assertEqual(sample.check(self.site, db, shape), [])
            seen.append(f"{'encryption' if encrypt else 'decryption'} held at page {page} and killed: saved page "
                        f"{at_kill} of {total}, "
                        f"resumed at {first[0]}")
        # A killed server may leave orphan or pointer-page warnings, plug-in or
        # not: validation is the test of the rows above, not of the crash.
        self.report("; ".join(seen) + f"; gfix -v -full after: {self.site.validate(db)}")


if __name__ == "__main__":
    main()
