#!/usr/bin/env bash
# scripts/demo checks its options before it installs or builds anything:
# --help answers at once, a bad value is one line on stderr and exit 2.
set -u
demo="$(dirname "$0")/../../scripts/demo"
fails=0

# expect NAME STATUS PATTERN ARGS...: exit STATUS, output matching PATTERN,
# and no sign of the set-up having started.
expect() {
  local name=$1 want=$2 pattern=$3 out got
  shift 3
  out=$(timeout 10 bash "$demo" "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -Eq -- "$pattern" <<<"$out" || grep -Eq 'setup:|engines:|installing|building' <<<"$out"; then
    echo "FAIL  $name: exit $got (expected $want)"; while IFS= read -r line; do echo "      $line"; done <<<"$out"; fails=$((fails + 1))
  else
    echo "ok    $name"
  fi
}

expect "help" 0 '^usage: scripts/demo ' --help
expect "help lists no internal option" 0 '^  --keep' -h
expect "negative rows" 2 "--rows .*'-5'" --rows -5
expect "rows not a number" 2 "not '1e6'" --rows 1e6
expect "too few rows" 2 "not '999'" --rows 999
expect "rows missing" 2 "--rows" --rows
expect "unknown engine" 2 "--engine: .*'7\.0'" --engine 7.0
expect "engine root that is none" 2 "--engine-root /nonexistent: .*bin/isql" --engine-root /nonexistent
# A release whose tarball is not at hand (the catalogue's first): one line
# that names the tarball and the folder, and says what to do instead.
read -r release tarball _ < <(PYTHONPATH="$(dirname "$0")/../.." python3 -B -m fbrun tarballs | head -1)
none=$(mktemp -d)
VELKOR_ENGINE_TARBALLS=$none VELKOR_ENGINES=$none expect "tarball missing" 2 \
  "${tarball//./\\.} .*$none .*--engine-root" --engine "$release"
rm -rf "$none"
expect "unknown option" 2 "'--module'" --module x
out=$(bash "$demo" --help)
if grep -Eq -- '--module|--chroot|stand-in' <<<"$out"; then echo "FAIL  help shows internals"; fails=$((fails + 1)); fi
exit $((fails > 0))
