#!/usr/bin/env bash
# Runs one case of store_planted under valgrind's memcheck and expects its
# report (PATTERN, an extended regular expression, and memcheck's error
# status); with no PATTERN the case must run clean. Exits with 77 (a skipped
# test to CTest) when valgrind is not installed.
#
#   valgrind_store_planted.sh STORE_PLANTED CASE [PATTERN]
set -uo pipefail
program=${1:?usage: $0 STORE_PLANTED CASE [PATTERN]}
name=${2:?usage: $0 STORE_PLANTED CASE [PATTERN]}
pattern=${3-}
command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 77; }
output=$(valgrind --error-exitcode=99 "$program" valgrind "$name" 2>&1)
status=$?
if [[ -z $pattern ]]; then
    [[ $status -eq 0 ]] && { echo "valgrind: $name: no report, as expected"; exit 0; }
    echo "valgrind: $name: reported (exit status $status), expected nothing"
    echo "$output"
    exit 1
fi
if [[ $status -eq 99 ]] && grep -Eq "$pattern" <<<"$output"; then
    echo "valgrind: $name: reported ($(grep -Em1 "$pattern" <<<"$output"))"
    exit 0
fi
echo "valgrind: $name: NOT reported as /$pattern/ (exit status $status)"
echo "$output"
exit 1
