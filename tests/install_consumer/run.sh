#!/usr/bin/env bash
# Installs a build tree into a scratch prefix, then builds the consumer
# against it twice (CMake package, pkg-config) and runs both, without
# LD_LIBRARY_PATH: the programs find the installed libraries by their
# RUNPATH.
#
#   run.sh BUILD_DIR WORK_DIR SOURCE_DIR CMAKE [FLAGS] [BUILD_TYPE]
#
# FLAGS are compile and link flags for the consumer (the sanitizer flags when
# the installed libraries are built with sanitizers).
set -euo pipefail
build=$1
work=$2
source=$3
cmake=$4
flags=${5:-}
build_type=${6:-}
[[ -n $build_type ]] || build_type=Release

rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
expected="$work/expected.txt"
printf '%s\n' 'id(id(7)) => 7  [other]' 'id_x:: T1/0:id( T2/1 ) => T2/1 /* D: 0 N: 2*/  ' > "$expected"

check() { # check LABEL OUTPUT
    if ! diff -u "$expected" "$2"; then
        echo "install_consumer: the $1 build printed something else" >&2
        exit 1
    fi
}

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"
docs=share/doc/ir_xfmr
for file in include/ir_xfmr/ir_xfmr.h include/ut/ut.h include/k_ir/k_ir.h \
    $docs/README.md $docs/writing_a_transformer.md $docs/text_form.md \
    $docs/examples/peano/peano_generated.cpp $docs/examples/peano/peano_generated.h \
    $docs/examples/arith/arith_generated.cpp $docs/examples/arith/arith.xfr \
    $docs/examples/peano/peano.xfr $docs/examples/common/guard.h \
    $docs/examples/common/transformer.h $docs/examples/xfmr/driver.cpp; do
    [[ -f $prefix/$file ]] || { echo "install_consumer: $file not installed" >&2; exit 1; }
done
# Every document of docs/ is installed.
for doc in "$source"/../../docs/*.md; do
    [[ -f $prefix/$docs/$(basename "$doc") ]] ||
        { echo "install_consumer: docs/$(basename "$doc") not installed" >&2; exit 1; }
done

# 1. find_package(ir_xfmr)
"$cmake" -S "$source" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log"
"$cmake" --build "$work/cmake-build" > "$work/build.log"
"$work/cmake-build/consumer" > "$work/cmake.out"
check "CMake package" "$work/cmake.out"

# The transformer that ir_xfmr_add_transformer compiled from rules.xfr.
rules_expected="$work/rules-expected.txt"
printf '%s\n' 'add(s(0), s(s(0))) => s(s(s(0)))' 'tiny: 2 rules, 10 PIDs' > "$rules_expected"
check_rules() { # check_rules LABEL OUTPUT
    if ! diff -u "$rules_expected" "$2"; then
        echo "install_consumer: the $1 build of the rule file printed something else" >&2
        exit 1
    fi
}
"$work/cmake-build/consumer_rules" > "$work/cmake-rules.out"
check_rules "CMake package" "$work/cmake-rules.out"
"$work/cmake-build/consumer_compiled" > "$work/cmake-compiled.out"
check_rules "CMake package (compiled rules)" "$work/cmake-compiled.out"
adopt_expected="$work/adopt-expected.txt"
printf '%s\n' 'add(s(0), s(s(0))) => s(s(s(0)))' 'tiny: 3 rule applications' > "$adopt_expected"
"$work/cmake-build/consumer_adopt" > "$work/cmake-adopt.out"
diff -u "$adopt_expected" "$work/cmake-adopt.out" ||
    { echo "install_consumer: the adopting host printed something else" >&2; exit 1; }

# 2. pkg-config
pc=$(find "$prefix" -name ir_xfmr.pc -print -quit)
[[ -n $pc ]] || { echo "install_consumer: ir_xfmr.pc not installed" >&2; exit 1; }
[[ -f $(dirname "$pc")/ir_xfmr-xfc.pc ]] || { echo "install_consumer: ir_xfmr-xfc.pc not installed" >&2; exit 1; }
command -v pkg-config > /dev/null || { echo "install_consumer: pkg-config is missing" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
read -r -a cflags <<< "$(pkg-config --cflags ir_xfmr)"
read -r -a libs <<< "$(pkg-config --libs ir_xfmr)"
read -r -a extra <<< "$flags"
c++ -std=c++17 "${extra[@]}" "${cflags[@]}" "$source/main.cpp" -o "$work/pkg-config-consumer" \
    "${libs[@]}"
"$work/pkg-config-consumer" \
    > "$work/pkg-config.out"
check "pkg-config" "$work/pkg-config.out"

# pkg-config users compile rule files with the installed xfc.
"$prefix/bin/xfc" emit "$source/rules.xfr" --name tiny -o "$work"
c++ -std=c++17 "${extra[@]}" "${cflags[@]}" -I"$work" "$source/rules_main.cpp" "$work/tiny_generated.cpp" \
    -o "$work/pkg-config-rules" "${libs[@]}"
"$work/pkg-config-rules" \
    > "$work/pkg-config-rules.out"
check_rules "pkg-config" "$work/pkg-config-rules.out"
# And with compiled rules, which use xfc/compiled.h and the installed k_ir;
# xfc makes the output directory.
"$prefix/bin/xfc" emit "$source/rules.xfr" --name tiny -o "$work/compiled" --compiled
c++ -std=c++17 "${extra[@]}" "${cflags[@]}" -I"$work/compiled" "$source/rules_main.cpp" \
    "$work/compiled/tiny_generated.cpp" -o "$work/pkg-config-compiled" "${libs[@]}"
"$work/pkg-config-compiled" \
    > "$work/pkg-config-compiled.out"
check_rules "pkg-config (compiled rules)" "$work/pkg-config-compiled.out"
# The adopting host with pkg-config: ir_xfmr-xfc adds libxfc.
read -r -a xfc_libs <<< "$(pkg-config --libs ir_xfmr-xfc)"
c++ -std=c++17 "${extra[@]}" "${cflags[@]}" -I"$work" "$source/adopt_main.cpp" "$work/tiny_generated.cpp" \
    -o "$work/pkg-config-adopt" "${xfc_libs[@]}"
"$work/pkg-config-adopt" > "$work/pkg-config-adopt.out"
diff -u "$adopt_expected" "$work/pkg-config-adopt.out" ||
    { echo "install_consumer: the adopting host (pkg-config) printed something else" >&2; exit 1; }
# The host of docs/writing_a_transformer.md over the installed Peano example.
c++ -std=c++20 "${extra[@]}" "${cflags[@]}" -I"$prefix/$docs/examples" "$source/guide_main.cpp" \
    "$prefix/$docs/examples/peano/peano_generated.cpp" -o "$work/guide" "${libs[@]}"
"$work/guide" > "$work/guide.out"
printf '%s\n' 'fib(s(s(s(s(s(s(0))))))) => s(s(s(s(s(s(s(s(0))))))))  [succ_succ]' > "$work/guide-expected.txt"
if ! diff -u "$work/guide-expected.txt" "$work/guide.out"; then
    echo "install_consumer: the guide's host printed something else" >&2
    exit 1
fi
echo "install_consumer: both builds and the guide's host ran"
