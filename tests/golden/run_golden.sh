#!/usr/bin/env bash
# Runs one golden test of xfmr and compares its whole standard output,
# standard error and exit status with the expected files.
#
#   run_golden.sh XFMR DIR NAME
#
# DIR/NAME.in is the input. If its first line starts with "#!", the rest of
# that line gives xfmr's arguments (split at blanks; @IN@ stands for
# NAME.in); otherwise the arguments are NAME.in alone. xfmr runs in DIR with
# NAME.in as its standard input, so that file names in messages are short and
# "-" reads the file. Expected: NAME.out, NAME.err, NAME.status (missing
# .out or .err files mean empty output). With UPDATE_GOLDEN=1 the expected
# files are written instead of compared.
#
# Two figures of xfmr --stats change from run to run: the rate of rewrites and
# the peak memory of the heap. Their values are replaced by "(varies)" in the
# output before it is compared or written: in the lines of the text form, and
# as the string "(varies)" in the object of --format=json.
set -u
xfmr=$1
dir=$2
name=$3
cd "$dir" || exit 2
input="$name.in"

first_line=$(head -n 1 "$input")
first_line=${first_line%$'\r'}
if [[ $first_line == '#!'* ]]; then
    arguments=${first_line#'#!'}
else
    arguments='@IN@'
fi
read -r -a argv <<< "${arguments//@IN@/$input}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$xfmr" "${argv[@]}" < "$input" > "$scratch/out" 2> "$scratch/err"
echo $? > "$scratch/status"
sed -i -E -e 's/^(  rewrites per second: +).*$/\1(varies)/' \
    -e 's/^(  peak heap memory: +).*$/\1(varies)/' \
    -e 's/^(\{"statistics": .*"rewrites_per_second": )([0-9]+|null)/\1"(varies)"/' \
    -e 's/^(\{"statistics": .*"peak_heap_bytes": )[0-9]+/\1"(varies)"/' "$scratch/out"

if [[ ${UPDATE_GOLDEN:-0} == 1 ]]; then
    for part in out err; do
        if [[ -s $scratch/$part ]]; then cp "$scratch/$part" "$name.$part"; else rm -f "$name.$part"; fi
    done
    cp "$scratch/status" "$name.status"
    echo "updated $name"
    exit 0
fi

failed=0
for part in out err status; do
    expected="$name.$part"
    [[ -e $expected ]] || expected=/dev/null
    if ! cmp -s "$expected" "$scratch/$part"; then
        echo "---- $name.$part differs (expected, then actual):"
        diff -u "$expected" "$scratch/$part" | head -n 60
        failed=1
    fi
done
exit $failed
