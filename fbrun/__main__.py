"""The engine catalogue for the programs that are no Python: the scripts and
CMake ask it here. Answers come as shell assignments, or a line a release.

    python3 -m fbrun parts [--all]              the parts scripts/engines makes by default (--all: other CPUs' too)
    python3 -m fbrun part NAME                  one part: its releases, suite, CPU, packages
    python3 -m fbrun release NAME|ALIAS [ENGINES_DIR]   one release; `missing` says what to do when its tarball is not at hand
    python3 -m fbrun tarballs                   NAME FILE SHA256 of each tarball release
    python3 -m fbrun tarball-folder             where the tarballs are looked for
    python3 -m fbrun available ENGINES_DIR [ARCH]   the releases for ARCH (this machine's) whose engine is there
    python3 -m fbrun untested [ENGINES_DIR]     this machine's releases whose engine is not there, and why
    python3 -m fbrun bench KIND                 NAME SERIES PART of each release scripts/bench runs KIND in
    python3 -m fbrun cmake ARCH ENGINES_DIR [SERIES]   what CMake needs, as set() lines: the releases for ARCH whose
                                                engine is there (SERIES: a Firebird of that series installed in its
                                                own layout instead), the engine tests of each, the upgrade pairs,
                                                the rule for a root and where an installed one is, the header layouts

VELKOR_CATALOGUE names another catalogue, VELKOR_ENGINE_TARBALLS another folder of tarballs.
"""

import os
import shlex
import sys

from fbrun import catalogue, firebird


def shell(**values):
    return "".join(f"{k}={shlex.quote(v if isinstance(v, str) else ' '.join(v))}\n" for k, v in values.items())


def cmake_list(values):
    """A CMake list as a quoted argument (a semicolon in a value would split it)."""
    values = [str(v) for v in values]
    for v in values:
        if ";" in v:
            raise ValueError(f"catalogue: {v!r} cannot be a CMake list item")
    text = ";".join(values).replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$")
    return f'"{text}"'


def cmake(arch, engines_dir, series=None):
    """set(FBRUN_...) lines: every rule of the catalogue applied here, so that
    CMake reads the catalogue through fbrun and never re-implements it."""
    out = []

    def put(name, values):
        out.append(f"set(FBRUN_{name} {cmake_list(values if isinstance(values, (list, tuple)) else [values])})")
    if series:
        tested, why_not = [catalogue.installed(series)], []
    else:
        present = firebird.availability(engines_dir, arch)
        tested = [r for r, why in present if not why]
        why_not = [f"{r.name}: {why}".replace(";", ",") for r, why in present if why]
    put("ENGINES", [r.name for r in tested])
    put("UNTESTED", why_not)
    for r in tested:
        put(f"{r.name}_SERIES", r.series)
        put(f"{r.name}_VERSION", r.version)
        put(f"{r.name}_LAYOUT", r.layout)
        put(f"{r.name}_ROOT", r.tarball_root(engines_dir) if r.tarball else "")
        put(f"{r.name}_AREAS", [a for a in catalogue.areas() if r.applies(a)])
        # The release of this machine's CPU with the same version: where a database moves between CPUs.
        same = [o.name for o in catalogue.releases(arch=catalogue.host_arch()) if o.version == r.version]
        put(f"{r.name}_NATIVE", same[:1])
    names = [r.name for r in tested]
    put("UPGRADES", [f"{a}>{b}" for a, b in catalogue.data()["upgrades"] if a in names and b in names])
    root = catalogue.data()["root"]
    multiarch_roots = catalogue.installed_roots(arch)
    put("INSTALLED_ROOTS", multiarch_roots)
    put("INSTALLED_ROOT", next((r for r in multiarch_roots if catalogue.is_root(r)), ""))
    put("ROOT_PLUGINS", root["plugins"])
    put("ROOT_ENGINE_LIBRARY", root["engine_library"])
    put("ROOT_NEVER_COPY", root["never_copy"])
    for part in ("config", "links", "linked_folders", "real_files", "trees"):
        put(f"ROOT_PRIVATE_{part.upper()}", root["private"][part])
    put("HEADER_LAYOUTS", [f"{ods} {h['header']['flags']} {h['header']['crypt_page']} {h['header']['plugin']}"
                           for ods, h in catalogue.data()["ods"].items() if ods != "about"])
    return "\n".join(out) + "\n"


def main(argv):
    catalogue.use(os.environ.get("VELKOR_CATALOGUE"))
    catalogue.use_tarballs(os.environ.get("VELKOR_ENGINE_TARBALLS"))
    command, args = (argv[0], argv[1:]) if argv else ("", [])
    if command == "parts" and args in ([], ["--all"]):
        print(" ".join(catalogue.default_parts(args == ["--all"])))
    elif command == "part" and len(args) == 1:
        rs = catalogue.part_releases(args[0])
        if not rs:
            sys.exit(f"catalogue: no part {args[0]!r} (parts: {', '.join(sorted({r.part for r in catalogue.releases()}))})")
        r0 = rs[0]
        print(shell(kind="tarball" if r0.tarball else "host" if r0.on_host else "chroot", suite=r0.suite or "",
                    arch=r0.arch, multiarch=catalogue.multiarch(r0.arch),
                    foreign="1" if r0.arch != catalogue.host_arch() else "",
                    series=[r.series for r in rs], names=[r.name for r in rs],
                    packages=sorted({p for r in rs for p in r.debian.get("packages", ())}),
                    servers=[r.debian["server"] for r in rs if r.debian.get("server")]), end="")
    elif command == "release" and len(args) in (1, 2):
        try:
            r = catalogue.release(args[0])
        except KeyError as e:
            sys.exit(f"catalogue: {e.args[0]}")
        engines_dir = args[1] if len(args) == 2 else firebird.DEFAULT_ENGINES_DIR
        unpacked = r.tarball and os.path.isdir(r.tarball_root(engines_dir))
        print(shell(name=r.name, version=r.version, series=r.series, part=r.part,
                    missing="" if not r.tarball or unpacked else firebird.missing_tarball(r) or "",
                    tarball=r.tarball.get("file", ""), sha256=r.tarball.get("sha256", ""),
                    needs=r.tarball.get("needs", []),
                    stem=r.tarball.get("file", "").removesuffix(".tar.xz").removesuffix("-linux-x64")), end="")
    elif command == "tarball-folder" and not args:
        print(catalogue.tarball_folder())
    elif command == "tarballs" and not args:
        for r in catalogue.releases():
            if r.tarball:
                print(r.name, r.tarball["file"], r.tarball["sha256"])
    elif command == "available" and len(args) in (1, 2):
        print(";".join(r.name for r, why in firebird.availability(*args) if not why))
    elif command == "bench" and len(args) == 1:
        for r in catalogue.releases():
            if args[0] in r.bench:
                print(r.name, r.series, r.part)
    elif command == "cmake" and len(args) in (2, 3):
        print(cmake(*args), end="")
    elif command == "untested" and len(args) in (0, 1):
        for r, why in firebird.availability(args[0] if args else firebird.DEFAULT_ENGINES_DIR):
            if why:
                print(f"{r.version} ({r.name}): {why}")
    else:
        sys.exit(__doc__)


main(sys.argv[1:])
