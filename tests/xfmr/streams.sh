#!/usr/bin/env bash
# xfmr over inputs too long to keep as golden files, made on the fly:
#   - 70,000 lines, each with a type of its own (v:t0, v:t1, ...): more type
#     constructors than the term IR holds at once, every line rewritten;
#   - a line whose one type has 65,537 constructors of its own: reported at
#     its line, and the lines around it rewritten;
#   - a line of 64 MiB without a line feed, then a term: the line is
#     reported and skipped, the term rewritten, and (where GNU time is
#     installed) xfmr's peak resident memory grows by well under the line's size;
#   - a comment line of 512 KiB under --max-memory 256K: the bound on what
#     compiling the rules holds is lifted once they are compiled, so that
#     the line is read and skipped, and the term after it rewritten.
#
#   xfmr_streams.sh XFMR
set -u
xfmr=$1
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

fail() {
    echo "FAILED: $*"
    failed=1
}

# expect NAME STATUS OUT-FILE ERR-FILE: the run's status and outputs.
expect() {
    local name=$1 status=$2 out=$3 err=$4
    [[ $(cat "$scratch/status") == "$status" ]] || fail "$name: exit status $(cat "$scratch/status"), expected $status"
    cmp -s "$out" "$scratch/out" || { fail "$name: standard output differs"; diff "$out" "$scratch/out" | head -n 5; }
    cmp -s "$err" "$scratch/err" || { fail "$name: standard error differs"; diff "$err" "$scratch/err" | head -n 5; }
}

# 1. A stream of new types.
awk 'BEGIN { for (i = 0; i < 70000; ++i) print "v:t" i }' > "$scratch/types.in"
awk 'BEGIN { for (i = 0; i < 70000; ++i) print "v:t" i "  [variable]" }' > "$scratch/types.out"
"$xfmr" "$scratch/types.in" > "$scratch/out" 2> "$scratch/err"
echo $? > "$scratch/status"
expect "70,000 new types" 0 "$scratch/types.out" /dev/null

# 2. One line with more constructors than the registry holds.
{
    echo 'plus(1, 2)'
    awk 'BEGIN { printf "v:big(t0"; for (i = 1; i <= 65536; ++i) printf ",t%d", i; print ")" }'
    echo 'v:t1'
} > "$scratch/many.in"
printf '3  [integer>0]\n2: error\nv:t1  [variable]\n' > "$scratch/many.out"
echo "$scratch/many.in:2:1: error: k_ir: more than 65536 type constructors" > "$scratch/many.err"
"$xfmr" "$scratch/many.in" > "$scratch/out" 2> "$scratch/err"
echo $? > "$scratch/status"
expect "65,537 constructors in a line" 1 "$scratch/many.out" "$scratch/many.err"

# 3. A line of 64 MiB, read in pieces and dropped.
printf '1: error\n3  [integer>0]\n' > "$scratch/long.out"
echo "<stdin>:1:1: error: line longer than 1048576 bytes (--max-line); skipped" > "$scratch/long.err"
long_input() {
    head -c 64M /dev/zero | tr '\0' 'x'
    printf '\nplus(1, 2)\n'
}
measure=()
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M true 2> /dev/null; then
    measure=(/usr/bin/time -o "$scratch/peak" -f %M)
fi
long_input | "${measure[@]}" "$xfmr" - > "$scratch/out" 2> "$scratch/err"
echo $? > "$scratch/status"
expect "a line of 64 MiB" 1 "$scratch/long.out" "$scratch/long.err"
if [[ ${#measure[@]} -ne 0 ]]; then
    # Against xfmr's own peak on the term alone (a sanitized build's shadow
    # memory and a larger binary count there too): the long line may add
    # well under half of its size.
    peak=$(tail -n 1 "$scratch/peak")
    printf 'plus(1, 2)\n' | /usr/bin/time -o "$scratch/base" -f %M "$xfmr" - > /dev/null 2>&1 || true
    base=$(tail -n 1 "$scratch/base")
    ((peak - base < 32 * 1024)) ||
        fail "a line of 64 MiB: peak resident memory ${peak} KiB, ${base} KiB without the line"
fi

# 4. A line longer than --max-memory, after the rules are compiled.
{
    printf '# '
    head -c 512K /dev/zero | tr '\0' 'x'
    printf '\nplus(1, 2)\n'
} > "$scratch/comment.in"
printf '3  [integer>0]\n' > "$scratch/comment.out"
"$xfmr" --max-memory 256K "$scratch/comment.in" > "$scratch/out" 2> "$scratch/err"
echo $? > "$scratch/status"
expect "a comment of 512 KiB under --max-memory 256K" 0 "$scratch/comment.out" /dev/null

exit $failed
