#!/usr/bin/env bash
# Runs one case of heap_planted in a sanitized build and expects
# AddressSanitizer's report: every PATTERN (extended regular expressions)
# found in the output and an exit status that is not 0 (a signal with
# abort_on_error). With no PATTERN the case must run clean: status 0 and no
# sanitizer report.
#
#   asan_planted.sh HEAP_PLANTED CASE [PATTERN...]
set -uo pipefail
program=${1:?usage: $0 HEAP_PLANTED CASE [PATTERN...]}
name=${2:?usage: $0 HEAP_PLANTED CASE [PATTERN...]}
shift 2

output=$("$program" asan "$name" 2>&1)
status=$?
if (($# == 0)); then
    if [[ $status -eq 0 ]] && ! grep -q 'Sanitizer' <<<"$output"; then
        echo "asan: $name: no report, as expected"
        exit 0
    fi
    echo "asan: $name: reported (exit status $status), expected nothing"
    echo "$output"
    exit 1
fi
for pattern in "$@"; do
    if [[ $status -eq 0 ]] || ! grep -Eq "$pattern" <<<"$output"; then
        echo "asan: $name: NOT reported as /$pattern/ (exit status $status)"
        echo "$output"
        exit 1
    fi
done
echo "asan: $name: reported ($(grep -Em1 "$1" <<<"$output"))"
