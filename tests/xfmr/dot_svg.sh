#!/usr/bin/env bash
# Graphviz's dot draws every graph of xfmr --dot: the PID hierarchy and the
# automaton of both built-in transformers, and the automaton with the counts
# of a run (--coverage over a golden input).
#
#   xfmr_dot_svg.sh XFMR GOLDEN_DIR
#
# Exits 77 (skipped) when dot is not installed (Debian: graphviz).
set -u
xfmr=$1
golden=$2
command -v dot > /dev/null || { echo "dot (graphviz) is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
draw() { # draw LABEL XFMR-ARGUMENTS...
    local label=$1
    shift
    if ! "$xfmr" "$@" > "$scratch/graph.dot" 2> "$scratch/xfmr.err"; then
        echo "$label: xfmr failed: $(cat "$scratch/xfmr.err")"
        failed=1
        return
    fi
    if ! dot -Tsvg "$scratch/graph.dot" > "$scratch/graph.svg" 2> "$scratch/dot.err" ||
        [[ -s $scratch/dot.err ]] || ! grep -q '<svg' "$scratch/graph.svg"; then
        echo "$label: dot did not draw it: $(cat "$scratch/dot.err")"
        failed=1
        return
    fi
    echo "$label: $(grep -c '<g id="node' "$scratch/graph.svg") nodes, $(grep -c '<g id="edge' "$scratch/graph.svg") edges"
}
for transformer in arith peano; do
    draw "$transformer hierarchy" --transformer "$transformer" --dot=hierarchy
    draw "$transformer automaton" --transformer "$transformer" --dot=automaton
    draw "$transformer automaton with counts" --transformer "$transformer" --dot=automaton \
        --coverage "$golden/${transformer}_coverage.in"
done
exit $failed
