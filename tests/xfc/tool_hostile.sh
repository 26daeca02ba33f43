#!/usr/bin/env bash
# xfc (and xfmr --rules) on rule files that are not files, and xfc's output
# written where it cannot go: each case's exit status and the one line of
# standard error it must give.
#
#   tool_hostile.sh XFC XFMR
set -u
xfc=$1
xfmr=$2
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'constant f : fun(int, int)\nrule r: f(x) => x\n' > "$scratch/ok.xfr"
mkdir "$scratch/folder.xfr"
mkfifo "$scratch/fifo.xfr"
# A --dump larger than one buffer, so that a write fails before the flush.
for ((i = 0; i < 400; ++i)); do echo "rule r$i: f(f$i(x)) => x"; echo "constant f$i : fun(int, int)"; done \
    >> "$scratch/big.xfr"
printf 'constant f : fun(int, int)\n' >> "$scratch/big.xfr"
# Thirteen rules that make 2^13 PIDs and 2^14 states: some 20 MB to emit, over
# 500 MB to check (the engine's next-state table is dense).
{
    printf 'constant h : fun(int, int)\nconstant a : int\nconstant g : fun(int'
    for ((i = 0; i < 13; ++i)); do printf ', int'; done
    printf ')\n'
    for ((i = 0; i < 13; ++i)); do
        printf 'rule r%d: h(g(' "$i"
        for ((j = 0; j < 13; ++j)); do
            ((j > 0)) && printf ', '
            if ((j == i)); then printf 'a'; else printf '_x%d' "$j"; fi
        done
        printf ')) => %d\n' "$i"
    done
} > "$scratch/places.xfr"
# A template nested 2,049 levels: on a main thread of 512 KiB of stack the
# writers' recursion overflowed it; xfc works on a stack of its own.
{
    printf 'constant s : fun(int, int)\nconstant f : fun(int, int)\nrule deep: f(x) => '
    for ((i = 0; i < 2049; ++i)); do printf 's('; done
    printf 'x'
    for ((i = 0; i < 2049; ++i)); do printf ')'; done
    printf '\n'
} > "$scratch/deep.xfr"

full="No space left on device"
folder="$scratch/folder.xfr:0:0: error: cannot read the rule file: is a directory"
# COMMAND@STATUS@STANDARD ERROR (the whole of it)
cases=(
    "\$xfc check $scratch/folder.xfr@1@$folder"
    "\$xfc check --dump $scratch/folder.xfr@1@$folder"
    "\$xfc emit $scratch/folder.xfr --name n -o $scratch/out@1@$folder"
    "\$xfc emit-maude $scratch/folder.xfr@1@$folder"
    "\$xfc check /dev/null@1@/dev/null:0:0: error: cannot read the rule file: is not a regular file"
    "\$xfc check $scratch/fifo.xfr@1@$scratch/fifo.xfr:0:0: error: cannot read the rule file: is not a regular file"
    "\$xfc check $scratch/none.xfr@1@$scratch/none.xfr:0:0: error: cannot read the rule file: No such file or directory"
    "echo 'f(0)' | \$xfmr --rules $scratch/folder.xfr -@1@$folder"
    "\$xfc check --dump $scratch/ok.xfr >/dev/full@2@xfc: error: writing standard output: $full"
    "\$xfc check --dump $scratch/big.xfr >/dev/full@2@xfc: error: writing standard output: $full"
    "\$xfc emit-maude $scratch/ok.xfr >/dev/full@2@xfc: error: writing standard output: $full"
    "\$xfc emit-maude $scratch/ok.xfr -o /dev/full@2@xfc: error: writing '/dev/full': $full"
    "\$xfc emit $scratch/ok.xfr --name n -o /proc@2@xfc: error: writing '/proc/n_generated.h': No such file or directory"
    "\$xfc --help >/dev/full@2@xfc: error: writing standard output: $full"
    "(ulimit -s 512; \$xfc check $scratch/deep.xfr)@0@"
    "(ulimit -s 512; \$xfc emit $scratch/deep.xfr --name deep -o $scratch/deep)@0@"
    "(ulimit -s 512; \$xfc emit $scratch/deep.xfr --compiled --name deep -o $scratch/deep)@0@"
    "\$xfc check $scratch/places.xfr --max-memory 10M@1@xfc: error: the compiler needs more than --max-memory 10485760 bytes; raise it (0: no bound)"
    "\$xfc emit --max-memory 10M $scratch/places.xfr --name p -o $scratch/p@1@xfc: error: the compiler needs more than --max-memory 10485760 bytes; raise it (0: no bound)"
    "\$xfc emit-maude $scratch/places.xfr --max-memory 100K@1@xfc: error: the compiler needs more than --max-memory 102400 bytes; raise it (0: no bound)"
    "\$xfc check $scratch/ok.xfr --max-memory 1X@2@xfc: --max-memory takes BYTES, with an optional K, M or G (0: no bound)"
    "\$xfc check $scratch/ok.xfr --max-memory 2M@0@"
    "\$xfc check --dump $scratch/ok.xfr >/dev/null@0@"
    "\$xfc emit-maude $scratch/ok.xfr >/dev/null@0@"
    "echo 'f(0)' | \$xfmr --rules $scratch/ok.xfr - >/dev/null@0@"
)
failed=0
for c in "${cases[@]}"; do
    IFS='@' read -r command want_status want_err <<< "$c"
    eval "$command" 2> "$scratch/err" > "$scratch/out.txt"
    status=$?
    err=$(cat "$scratch/err")
    if [[ $status != "$want_status" || $err != "$want_err" ]]; then
        echo "$command: status $status (expected $want_status), standard error:"
        cat "$scratch/err"
        echo "expected: $want_err"
        failed=1
    fi
done
exit $failed
