#!/usr/bin/env bash
# xfmr's standard output fails: to a full device, or closed. Each case must
# end with exit status 2 and the one line
#   xfmr: error: writing standard output: REASON
# on standard error; the same run into /dev/null succeeds silently.
#
#   output_errors.sh XFMR
set -u
xfmr=$1
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Many lines: more output than one buffer holds, so writes fail mid-run.
for ((i = 0; i < 20000; ++i)); do echo 'plus(1, 2)'; done > "$scratch/many.in"

full="No space left on device"
closed="Bad file descriptor"
# ARGUMENTS|REDIRECTION|STATUS|STANDARD ERROR
cases=(
    "--sample|>/dev/full|2|xfmr: error: writing standard output: $full"
    "--sample|>&-|2|xfmr: error: writing standard output: $closed"
    "--help|>/dev/full|2|xfmr: error: writing standard output: $full"
    "--version|>&-|2|xfmr: error: writing standard output: $closed"
    "$scratch/many.in|>/dev/full|2|xfmr: error: writing standard output: $full"
    "-|<$scratch/many.in >&-|2|xfmr: error: writing standard output: $closed"
    "--echo $scratch/many.in|>/dev/full|2|xfmr: error: writing standard output: $full"
    "--sample|>/dev/null|0|"
    "$scratch/many.in|>/dev/null|0|"
)
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r arguments redirection want_status want_err <<< "$c"
    eval "\"\$xfmr\" $arguments $redirection" 2> "$scratch/err" < /dev/null
    status=$?
    err=$(cat "$scratch/err")
    if [[ $status != "$want_status" || $err != "$want_err" ]]; then
        echo "xfmr $arguments $redirection: status $status (expected $want_status)," \
            "standard error:"
        cat "$scratch/err"
        echo "(expected: $want_err)"
        failed=1
    fi
done
exit $failed
