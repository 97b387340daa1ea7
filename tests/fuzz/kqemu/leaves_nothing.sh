#!/bin/sh
# Runs each kqemu fuzzer given on inputs that make its device write its output files, with
# TMPDIR a folder of this test's own, and fails when a fuzzer leaves anything there.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/inputs"
# A display renders when the first byte is 0; a printer writes after every input.
printf '\000\010Coffee 2.50\r\nTotal\r\n' >"$work/inputs/text"
printf '\000\001\033@Receipt\n\n\035V\000\033i' >"$work/inputs/cut"
for fuzzer in "$@"; do
  if ! TMPDIR="$work/tmp" "$fuzzer" -runs=20 -artifact_prefix="$work/" "$work/inputs" >"$work/log" 2>&1; then
    cat "$work/log"
    exit 1
  fi
  left=$(ls -A "$work/tmp")
  if [ -n "$left" ]; then
    echo "$(basename "$fuzzer") left in TMPDIR: $left"
    exit 1
  fi
done
