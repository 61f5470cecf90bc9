"""How often fbcrypt-check's verdicts come out as they should, run after run:
each faulty test module FAILed by the check that owns its fault (and by no
other), each correct design passing in every mode. Races and the random
schedule make single runs differ; this counts them.
    checker_detection.py BUILD [--runs N] [--correct-runs N] [--only NAME,...]
BUILD is a build folder (build/quick, build/dev). Prints a Markdown table."""

import argparse
import json
import subprocess
import time

# fault -> the check that owns it (tests/checker/CMakeLists.txt says the same).
FAULTS = {
    "key_prefix": "keys-apart", "last_key_wins": "keys-apart", "thread_key": "key-threads",
    "leaks_memory": "resources", "leaks_descriptors": "resources", "shared_context": "threads",
    "global_key": "sharing", "random_key": "repeatable", "chained": "repeatable",
    "plaintext_without_key": "no-key", "decrypt_flips": "round-trip", "inplace_decrypt": "round-trip",
    "writes_past_end": "bounds", "reads_before": "bounds", "keeps_holder": "lifetimes",
}
ENCRYPTING = {"plaintext_without_key"}
# correct design -> (file under BUILD, the modes it is run in)
CORRECT = {
    "velkor64": ("src/libvelkor64.so", [["--identity"], []]),
    "stock": ("tests/checker/libstock_crypt.so", [[], ["--encrypting"]]),
    "keyed": ("tests/checker/libfaulty_keyed.so", [[], ["--encrypting"]]),
    "info_kept": ("tests/checker/libfaulty_info_kept.so", [["--identity"]]),
    "locked_context": ("tests/checker/libfaulty_locked_context.so", [[], ["--encrypting"]]),
    "slow_setkey": ("tests/checker/libfaulty_slow_setkey.so", [[], ["--encrypting"]]),
    **{f"corpus {n}": (f"tests/checker/libcorpus_{n}.so", [a, a + ["--encrypting"]]) for n, a in [
        ("count_left", []), ("key32", ["--key-bytes", "32"]), ("key_schedule", []), ("uses_util", []),
        ("throwing", []), ("own_config", ["--config-entry", "Salt=coarse", "--config-entry", "Rounds=3"])]},
}


def verdict(build, module, args):
    start = time.monotonic()
    out = subprocess.run([f"{build}/tools/fbcrypt-check", f"{build}/{module}", "--json", *args],
                         capture_output=True, text=True)
    report = json.loads(out.stdout)
    fails = {c["check"] for p in report["plugins"] for c in p["checks"] if c["result"] == "FAIL"}
    return fails, time.monotonic() - start


def main():
    a = argparse.ArgumentParser()
    a.add_argument("build")
    a.add_argument("--runs", type=int, default=20)
    a.add_argument("--correct-runs", type=int, default=10)
    a.add_argument("--only", default="")
    o = a.parse_args()
    only = set(filter(None, o.only.split(",")))
    print("| module | expected | as expected | slowest run, s | other verdicts seen |\n|---|---|---|---|---|")
    for fault, owner in FAULTS.items():
        if only and fault not in only:
            continue
        seen, good, slowest = {}, 0, 0.0
        for _ in range(o.runs):
            fails, took = verdict(o.build, f"tests/checker/libfaulty_{fault}.so",
                                  ["--encrypting"] if fault in ENCRYPTING else [])
            slowest = max(slowest, took)
            good += fails == {owner}
            if fails != {owner}:
                key = ",".join(sorted(fails)) or "no FAIL"
                seen[key] = seen.get(key, 0) + 1
        print(f"| faulty {fault} | FAIL {owner} alone | {good} of {o.runs} | {slowest:.2f} | "
              f"{'; '.join(f'{k}: {v}' for k, v in seen.items()) or '-'} |", flush=True)
    for name, (module, modes) in CORRECT.items():
        if only and name not in only:
            continue
        for mode in modes:
            seen, good, slowest = {}, 0, 0.0
            for _ in range(o.correct_runs):
                fails, took = verdict(o.build, module, mode)
                slowest = max(slowest, took)
                good += not fails
                if fails:
                    key = ",".join(sorted(fails))
                    seen[key] = seen.get(key, 0) + 1
            print(f"| {name} {' '.join(mode) or '(default)'} | no FAIL | {good} of {o.correct_runs} | {slowest:.2f} | "
                  f"{'; '.join(f'{k}: {v}' for k, v in seen.items()) or '-'} |", flush=True)


if __name__ == "__main__":
    main()
