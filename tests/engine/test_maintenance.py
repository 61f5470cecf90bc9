"""A DBA's maintenance while encryption is half done: validation, sweep,
a full shutdown and back online. The run then resumes and completes, and
every row is intact."""

from enginetest import SLOW_WRITE, EngineTest, PreconditionNotMet, main


class MaintenanceDuringCrypt(EngineTest):
    def gfix(self, *args):
        return self.site.run("gfix", *args, "-user", "SYSDBA")

    def stop_half_way(self, db):
        """Starts encryption, holds it at a data page past a third of the
        file, and detaches there: the crypt thread stops, the header says
        "crypt process". The detach waits for the held thread, so the hold
        is let go once the attachment's input is closed; the rest of the
        run, on the slow disk, takes seconds more than the detach."""
        total = self.site.page_count(db)
        disk, page = self.held_run(db, after=total // 3, slow=SLOW_WRITE)
        holder = self.site.attach(db, 'alter database encrypt with "velkor";\ncommit;\n')
        disk.wait_held()
        holder.stdin.close()
        disk.release()
        holder.wait(120)
        disk.disarm()
        return total, page

    def test_validate_sweep_shutdown_online_during_encryption(self):
        db, shape = self.populated(200_000, documents=10_000)
        total, held = self.stop_half_way(db)
        seen = []
        for args in (["-v", "-full", db], ["-sweep", db], ["-shut", "full", "-force", "0", db], ["-online", db]):
            attrs, page = self.site.attributes(db), self.site.crypt_page(db)
            if args[0] == "-v" and "crypt process" not in attrs:
                raise PreconditionNotMet(f"the run held at page {held} of {total} ended before its attachment "
                                         f"detached: {', '.join(attrs)}")
            self.assertIn("crypt process", attrs, f"{seen[-1] if seen else 'gfix'}: the run ended")
            p = self.gfix(*args)
            self.assertEqual((p.stdout + p.stderr).strip(), "", f"gfix {' '.join(args[:-1])}")
            seen.append(f"gfix {' '.join(args[:-1])} at page {page}")
        self.assertNotIn("shutdown", " ".join(self.site.attributes(db)))

        self.site.crypt_resume(db, encrypt=True)
        self.assertEncrypted(db)
        self.assertIntact(db, shape)
        self.report(f"{total} pages, held at page {held} and detached; " + ", ".join(seen) + "; then the run completed")


if __name__ == "__main__":
    main()
