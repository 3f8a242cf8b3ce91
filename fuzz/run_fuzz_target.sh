#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus (the
# committed corpus is never written) and prints a one-line summary.
# Usage: run_fuzz_target.sh NAME PROGRAM SEED_DIR SECONDS [LIBFUZZER_ARG...]
# Fails on any crash, sanitizer report, leak or timeout; the work directory
# with the log and the crashing input is then kept and named.
set -uo pipefail
name=$1 program=$2 seeds=$3 seconds=$4
shift 4

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$name.XXXXXX")
mkdir "$work/corpus"
cp "$seeds"/* "$work/corpus/"
seed_count=$(find "$work/corpus" -type f | wc -l)

# The module prints to stdout and stderr on every request; libFuzzer keeps
# its own output and sanitizer reports on a duplicate of stderr.
"$program" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=3 -timeout=20 \
    -artifact_prefix="$work/" "$@" "$work/corpus" >"$work/log" 2>&1
status=$?

stat() { sed -n "s/^stat::$1: *//p" "$work/log" | tail -n 1; }
runs=$(stat number_of_executed_units)
corpus=$(find "$work/corpus" -type f | wc -l)
if [ $status -ne 0 ] || [ -z "$runs" ]; then
    tail -n 60 "$work/log"
    echo "fuzz $name: FAILED (exit $status) after ${runs:-?} runs; log and input kept in $work"
    exit 1
fi
echo "fuzz $name: $runs runs in $seconds s ($(stat average_exec_per_sec)/s)," \
     "corpus $seed_count seeds -> $corpus inputs, peak rss $(stat peak_rss_mb) MB, no crash"
rm -rf "$work"
