#!/usr/bin/env bash
# Checks of scripts/fuzz itself: bad arguments, a refused setarch, the seeds
# handed over as a sorted list, nothing left in TMPDIR, and a config target
# whose runs do not depend on TMPDIR. Builds build-fuzz/ first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d "${TMPDIR:-/tmp}/corvenal-fuzz-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A count that is not a whole number is refused before anything runs.
for args in "smoke abc" "smoke 0" "run 10s"; do
  rc=0
  # shellcheck disable=SC2086
  scripts/fuzz $args >"$work/out" 2>"$work/err" || rc=$?
  [ "$rc" -eq 2 ] && grep -q '^usage: ' "$work/err" && [ ! -s "$work/out" ] ||
    fail "scripts/fuzz $args: exit $rc, not a usage error"
done

# A refused setarch stops the smoke with its reason, before any target runs.
mkdir "$work/bin"
printf '#!/bin/sh\necho "setarch: failed to set personality to x86_64: Operation not permitted" >&2\nexit 1\n' \
  >"$work/bin/setarch"
chmod +x "$work/bin/setarch"
rc=0
PATH=$work/bin:$PATH scripts/fuzz smoke >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" -eq 1 ] && grep -q 'Operation not permitted' "$work/err" && ! grep -q 'FAILED' "$work/out" ||
  fail "a refused setarch: exit $rc, $(head -c 300 "$work/err" "$work/out")"

# A short smoke: every target's seeds go over as a list sorted by name,
# the seed folder itself is never read, and TMPDIR is left empty.
mkdir "$work/tmp"
rc=0
TMPDIR=$work/tmp scripts/fuzz smoke 1000 >"$work/out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the short smoke failed: $(cat "$work/out")"
[ -z "$(ls -A "$work/tmp")" ] || fail "left in TMPDIR: $(ls -A "$work/tmp")"

# The same answer with 16 more bytes of environment, which move the start
# of the stack by half of ASan's frame alignment.
rc=0
CORVENAL_FUZZ_TEST_PAD=0123456789abcdef TMPDIR=$work/tmp scripts/fuzz smoke 1000 >"$work/out2" 2>&1 ||
  rc=$?
[ "$rc" -eq 0 ] || fail "the second short smoke failed: $(cat "$work/out2")"
diff <(grep ' executions ' "$work/out") <(grep ' executions ' "$work/out2") >"$work/diff" ||
  fail "another answer with a larger environment: $(cat "$work/diff")"
for src in fuzz/*_fuzz.cpp; do
  t=$(basename "$src" .cpp)
  want=$(find "fuzz/corpus/$t" -type f 2>/dev/null | LC_ALL=C sort | paste -sd, - || true)
  got=$(cat "build-fuzz/logs/$t.seeds" 2>/dev/null || echo "(no list)")
  [ "$got" = "$want" ] || fail "$t: seed list $got"
  ! grep -q "files found in .*fuzz/corpus/$t" "build-fuzz/logs/$t.log" ||
    fail "$t: libFuzzer read the seed folder"
done

# The config target explores alike whatever the length of TMPDIR, and
# removes its folder at exit. As in the smoke, both runs start their stack
# at one place (no address randomisation, an environment of one size: the
# shorter TMPDIR is made up for by padding), since where the stack starts
# also steers what a run explores (see scripts/fuzz).
short=$work/t
long=$work/$(printf 'x%.0s' $(seq 150))
mkdir "$short" "$long"
seeds=$(find fuzz/corpus/config_fuzz -type f | LC_ALL=C sort | paste -sd, -)
for dir in "$short" "$long"; do
  pad=$(printf 'p%.0s' $(seq $((${#long} - ${#dir} + 1))))
  env -i PATH=/usr/bin:/bin TMPDIR="$dir" PAD="${pad:1}" setarch "$(uname -m)" -R \
    build-fuzz/fuzz/config_fuzz -runs=1500 -seed=1 -use_cmp=0 -reload=0 -detect_leaks=0 \
    -max_len=65536 -seed_inputs="$seeds" >"$dir.log" 2>&1 ||
    fail "config_fuzz with TMPDIR of ${#dir} characters: $(tail -5 "$dir.log")"
  [ -z "$(ls -A "$dir")" ] || fail "config_fuzz left in TMPDIR: $(ls -A "$dir")"
done
a=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$short.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
b=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$long.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
[ -n "$a" ] && [ "$a" = "$b" ] || fail "config_fuzz: '$a' with a short TMPDIR, '$b' with a long one"

[ "$failures" -eq 0 ] || exit 1
echo "fuzz script checks: all passed"
