#!/usr/bin/env bash
# Counts in messages agree in number with their nouns: the summary line of
# xfc check --dump for a file of one rule and for one of several (the other
# counts of xfmr's messages are in the golden tests and the prompt's suite).
#
#   counts.sh XFC SOURCE-DIR
set -u
xfc=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

printf 'constant f : fun(int, int)\nrule f_zero: f(0) => 1\n' > "$scratch/one.xfr"

# summary FILE PATTERN: the last line of the dump (standard output; notes go
# to standard error) matches PATTERN.
summary() {
    local line
    line=$("$xfc" check "$1" --dump 2>/dev/null | tail -n 1)
    [[ $line =~ $2 ]] || { echo "FAILED: $1: '$line' does not match '$2'"; failed=1; }
}

summary "$scratch/one.xfr" '^[0-9]+ PIDs, [0-9]+ states, 1 rule in 1 rule record, dense step table$'
summary "$source_dir/examples/peano/peano.xfr" '^15 PIDs, 18 states, 7 rules in 7 rule records, dense step table$'
summary "$source_dir/examples/arith/arith.xfr" '^21 PIDs, 24 states, 10 rules in 14 rule records, dense step table$'
exit $failed
