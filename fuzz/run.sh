#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its committed seed
# corpus (fuzz/corpus/TARGET/, which every run also replays as regression
# inputs). A crash, a sanitizer report, a leak, a timeout or running out of
# memory fails the run; the input that did it is kept in
# BUILD_DIR/fuzz-runs/TARGET/artifacts/.
#
#   fuzz/run.sh BUILD_DIR [SECONDS]      (SECONDS per target, default 50)
#
# BUILD_DIR is a tree configured with -DIR_XFMR_FUZZ=ON (see README). The
# seeds are only read: what libFuzzer adds goes to a scratch corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: $0 BUILD_DIR [SECONDS]}
seconds=${2:-50}
declare -A max_len=([term_parser]=4096 [pid_reader]=256 [xfmr_lines]=4096 [rules]=8192
    [evaluator]=4096)
# libFuzzer lets inputs grow slowly from the longest seed; xfmr_lines (which
# compiles both rule files for each input, so runs few a second) and
# evaluator (whose inputs gain a replacement with every two lines) let them
# grow faster, towards many lines of input.
declare -A len_control=([term_parser]=100 [pid_reader]=100 [xfmr_lines]=10 [rules]=100
    [evaluator]=20)

failed=0
for target in term_parser pid_reader xfmr_lines rules evaluator; do
    work=$build/fuzz-runs/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    log=$work/log
    if "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="${max_len[$target]}" -len_control="${len_control[$target]}" \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" "fuzz/corpus/$target" > "$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
        longest=$(find "$work/corpus" -type f -printf '%s\n' | sort -n | tail -n 1)
        echo "fuzz: $target: $runs executions in $seconds s, no failure" \
            "(longest input kept: ${longest:-0} bytes)"
    else
        echo "fuzz: $target FAILED (log: $log)"
        grep -v '^INFO:\|^#[0-9]' "$log" | tail -n 60 || true
        ls -l "$work/artifacts"
        failed=1
    fi
done
exit $failed
