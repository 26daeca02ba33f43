#!/usr/bin/env bash
# Runs the memory errors that heap_planted plants on small blocks under
# valgrind's memcheck and expects memcheck to report each (its error exit
# status and its message); the clean case must run without any report.
#
#   valgrind_planted.sh [--skip-missing] HEAP_PLANTED [CASE...]
#
# Without CASE every case runs. When valgrind is not installed, or the
# utility library was built without valgrind's headers (and without the
# checked heap), the script says so and fails, or with --skip-missing exits
# with 77 (a skipped test to CTest).
set -uo pipefail

skip_missing=0
if [[ ${1-} == --skip-missing ]]; then
    skip_missing=1
    shift
fi
program=${1:?usage: $0 [--skip-missing] HEAP_PLANTED [CASE...]}
shift

missing() {
    if ((skip_missing)); then
        echo "skipped: $*"
        exit 77
    fi
    echo "valgrind_planted: $*" >&2
    exit 1
}
command -v valgrind >/dev/null || missing "valgrind is not installed"
"$program" valgrind describe ||
    missing "the utility library does not describe its blocks to valgrind" \
        "(install valgrind's headers, then configure the build again)"

declare -A expected=(
    [overflow]='Invalid write of size 1'
    [use_after_release]='Invalid read of size 1'
    [double_release]='Invalid free\(\)'
    [leak]='definitely lost: [0-9,]+ bytes in 1 blocks'
    [clean]=''
)
cases=("$@")
((${#cases[@]})) || cases=(overflow use_after_release double_release leak clean)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
for name in "${cases[@]}"; do
    [[ -v expected[$name] ]] || { echo "valgrind_planted: unknown case $name" >&2; exit 2; }
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --show-leak-kinds=definite,indirect --log-file="$log" "$program" valgrind "$name" \
        >/dev/null
    status=$?
    pattern=${expected[$name]}
    if [[ -z $pattern ]]; then
        if [[ $status -eq 0 ]] && grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
            echo "memcheck: $name: no report, as expected"
            continue
        fi
        echo "memcheck: $name: reported (exit status $status), expected nothing"
    else
        if [[ $status -eq 99 ]] && grep -Eq "$pattern" "$log"; then
            echo "memcheck: $name: reported ($(grep -Em1 "$pattern" "$log" | sed 's/^==[0-9]*== //'))"
            continue
        fi
        echo "memcheck: $name: NOT reported as /$pattern/ (exit status $status)"
    fi
    cat "$log"
    failed=1
done
exit $failed
