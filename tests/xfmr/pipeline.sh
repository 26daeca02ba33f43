#!/usr/bin/env bash
# Two xfmr in a pipe, as the README shows them: the first rewrites with one
# rule file and prints its normal forms alone (--format=plain), the second
# reads them as its terms and rewrites them with another. Every result stays
# on the line of its term: a line that fails in the first stage is a line
# that fails in the second.
#
#   pipeline.sh XFMR SOURCE-DIR
set -u
xfmr=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

cat > "$scratch/in.txt" <<'TERMS'
double(s(s(0)))
square(s(s(s(0))))
double(square(s(s(0))))
add(s(0),
s(0)
TERMS

"$xfmr" --format=plain --rules "$source_dir/tests/golden/pipeline_sugar.xfr" "$scratch/in.txt" \
    2> "$scratch/first.err" |
    "$xfmr" --rules "$source_dir/examples/peano/peano.xfr" > "$scratch/out" 2> "$scratch/second.err"
statuses=("${PIPESTATUS[@]}")

cat > "$scratch/expected" <<'RESULTS'
s(s(s(s(0))))  [s(s(_))]
s(s(s(s(s(s(s(s(s(0)))))))))  [s(s(_))]
s(s(s(s(s(s(s(s(0))))))))  [s(s(_))]
4: error
s(0)  [s(0)]
RESULTS

[[ ${statuses[0]} == 1 ]] || fail "the first stage's exit status is ${statuses[0]}, expected 1 (one line failed)"
[[ ${statuses[1]} == 1 ]] || fail "the second stage's exit status is ${statuses[1]}, expected 1 (one line failed)"
cmp -s "$scratch/expected" "$scratch/out" || { fail "the results differ"; diff "$scratch/expected" "$scratch/out"; }
grep -q "in.txt:4:10: error: unexpected end of text" "$scratch/first.err" ||
    fail "the first stage does not report line 4: $(cat "$scratch/first.err")"
grep -q "^<stdin>:4:" "$scratch/second.err" ||
    fail "the second stage does not report line 4: $(cat "$scratch/second.err")"
[[ $(wc -l < "$scratch/second.err") == 1 ]] || fail "the second stage reports more than line 4: $(cat "$scratch/second.err")"

# Without --format=plain the PIDs go down the pipe, and no line is a term.
"$xfmr" --rules "$source_dir/tests/golden/pipeline_sugar.xfr" "$scratch/in.txt" 2> /dev/null |
    "$xfmr" --rules "$source_dir/examples/peano/peano.xfr" > "$scratch/text_out" 2> /dev/null
[[ $(grep -c ': error$' "$scratch/text_out") == 5 ]] ||
    fail "the text form's PIDs were read as terms: $(cat "$scratch/text_out")"

exit $failed
