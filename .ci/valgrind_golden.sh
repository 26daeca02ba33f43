#!/usr/bin/env bash
# Runs every golden test of xfmr (tests/golden) with xfmr under valgrind's
# memcheck. A test fails when its output, error output or exit status differ
# from the expected files, or when memcheck reports an error or a definite or
# indirect leak (memcheck then exits with 99, which no golden status expects).
#
#   .ci/valgrind_golden.sh BUILD_DIR      (BUILD_DIR/examples/xfmr)
#
# Two tests run at a time; memcheck's reports are printed for the tests that
# fail.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: $0 BUILD_DIR}
xfmr=$(realpath "$build/examples/xfmr")
golden=$(realpath tests/golden)
[[ -x $xfmr ]] || { echo "no xfmr at $xfmr" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/logs" "$scratch/results"

# run_golden.sh runs "$xfmr" with the test's arguments; this wrapper puts
# memcheck in front, with its report in a file of its own so that the
# compared output streams stay xfmr's. xfmr's own operator new (the bound of
# --max-memory on compiling the rules, compiler/tool/memory_limit.cpp) is
# left in place, somalloc=nouserintercepts: memcheck then sees the mallocs
# under it, and the goldens whose compile passes the bound still end there.
cat > "$scratch/xfmr-memcheck" <<EOF
#!/usr/bin/env bash
exec valgrind --quiet --error-exitcode=99 --leak-check=full \\
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \\
    --soname-synonyms=somalloc=nouserintercepts \\
    --log-file="$scratch/logs/\$XF_GOLDEN_NAME.%p" "$xfmr" "\$@"
EOF
chmod +x "$scratch/xfmr-memcheck"

run_one() {
    local name=$1
    if XF_GOLDEN_NAME=$name bash "$golden/run_golden.sh" "$scratch/xfmr-memcheck" "$golden" \
        "$name" > "$scratch/results/$name.txt" 2>&1; then
        echo "memcheck: $name passed"
    else
        echo "memcheck: $name FAILED"
        touch "$scratch/results/$name.failed"
    fi
}
export -f run_one
export scratch golden

names=()
for input in "$golden"/*.in; do
    names+=("$(basename "$input" .in)")
done
printf '%s\n' "${names[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {}

failed=0
for name in "${names[@]}"; do
    if [[ -e $scratch/results/$name.failed ]]; then
        failed=$((failed + 1))
        echo "---- $name"
        cat "$scratch/results/$name.txt"
        cat "$scratch/logs/$name".* 2>/dev/null || true
    fi
done
echo "memcheck: ${#names[@]} golden tests, $failed failed"
[[ $failed -eq 0 ]]
