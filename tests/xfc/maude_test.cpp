// The Maude emitter: the module of peano.xfr as a whole, a diagnostic for
// each construct that Maude cannot hold, terms through maude_term and back
// through from_maude_result, and, where maude is installed, the normal forms
// that Maude computes with the emitted modules against a compiled
// transformer's, on the project's rule files and on rules made to try the
// encodings (priority, classes, sequence variables, each, builders, names,
// conditions and their fall-through, repeated variables, windows).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/emit.h>
#include <xfc/xfc.h>

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR must name the source tree"
#endif

namespace
{

namespace fs = std::filesystem;

// Reads the bytes unchanged (binary mode), since the emitter tests compare text exactly. A file
// that cannot be opened gives the empty string and no error here; for a missing output file of
// Maude that means no results, which the size check in compare_with_maude then reports.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting an empty buffer sets the fail bit of `text`, but str() still gives the empty
    // string, so an empty stderr file of Maude reads as "no warnings".
    text << in.rdbuf();
    return text.str();
}

// Joins the diagnostics in their order, with a newline after each one, the last included. The
// expected strings in the tests therefore end in a newline, and comparing with "" is the way to
// ask that there were no diagnostics at all.
std::string all_diagnostics(const std::vector<xfc::diagnostic>& diagnostics)
{
    std::string text;
    for (const xfc::diagnostic& d : diagnostics)
        text += d.text() + "\n";
    return text;
}

// The root for the rule files that the tests read. Paths compared with each other below must both
// be built from this one value, because fs::path compares element by element and does not look at
// the file system.
const fs::path source_dir = XF_SOURCE_DIR;

// Compared as a whole, so spacing, blank lines and the last newline count; the raw string opens
// right before the first `---` for that reason. INT has a prefix operator `s_`, which would also
// read `s(0)`; as these rules declare an `s` of their own, the import renames INT's. The variable
// `_x` becomes `$-x`, since an underscore in a Maude name marks an argument place.
const char peano_module[] = R"(--- The rules of peano.xfr as equations.
fmod PEANO is
  protecting INT * (op s_ : Nat -> NzNat to s$_) .
  sort Term .
  subsort Int < Term .

  op s : Term -> Term .
  op add : Term Term -> Term .
  op mul : Term Term -> Term .
  op fib : Term -> Term .

  --- add_zero: add(x, 0) => x
  eq add(x:Term, 0) = x:Term .

  --- add_succ: add(x, s(y)) => s(add(x, y))
  eq add(x:Term, s(y:Term)) = s(add(x:Term, y:Term)) .

  --- mul_zero: mul(_x, 0) => 0
  eq mul($-x:Term, 0) = 0 .

  --- mul_succ: mul(x, s(y)) => add(mul(x, y), x)
  eq mul(x:Term, s(y:Term)) = add(mul(x:Term, y:Term), x:Term) .

  --- fib_zero: fib(0) => 0
  eq fib(0) = 0 .

  --- fib_one: fib(s(0)) => s(0)
  eq fib(s(0)) = s(0) .

  --- fib_succ: fib(s(s(x))) => add(fib(s(x)), fib(x))
  eq fib(s(s(x:Term))) = add(fib(s(x:Term)), fib(x:Term)) .
endfm
)";

// Checks the success path in three parts: the call returns true, reports nothing, and fills
// `module` with the exact text. When the layout of emitted modules changes on purpose,
// peano_module and encodings_module both have to change with it.
TEST(xfc_maude, the_module_of_peano)
{
    std::string module;
    std::vector<xfc::diagnostic> diagnostics;
    // The second argument is only a name: it gives the heading line and, in capitals without its
    // extension, the module name PEANO. The text comes from read_file, whose path does not show up
    // in the module. ASSERT stops here on failure, so the diagnostics are printed instead of a
    // long text difference.
    ASSERT_TRUE(xfc::emit_maude(read_file(source_dir / "examples/peano/peano.xfr"), "peano.xfr",
                                module, diagnostics))
        << all_diagnostics(diagnostics);
    EXPECT_EQ(all_diagnostics(diagnostics), "");
    EXPECT_EQ(module, peano_module);
}

// One case of each encoding: a chain of overlaps (conditions), overlaps
// with the same result (none), an [owise] case, an `each` rule, a leftmost
// match, a class, a builder.
const char encodings_rules[] = R"(
constant f, g, h, m
class bit = 0 | 1
rule f1: f(0, y) => 1
rule f2: f(x, 0) => 2
rule f3: f(x, y) => 3
rule g1: g(b : bit) => b
rule g2: g(0) => 0
rule g3: g(n : integer) => @add(n, 1)
rule h1 each: h(xs..., m(y), zs...) => h(xs..., y, zs...)
rule h2: h(xs..., b : bit, zs...) => b
)";

// On f(0, 0) both f1 and f2 match with different results, 1 and 2, so f2 asks that match$f1 be
// false and f3 asks it of both. On g(0), g1 and g2 both give 0, so neither needs to know of the
// other. g3 would give 1 there, so it is marked [owise] and is tried only when no other equation
// for g applies. No rule here has an operator `s`, so INT is imported without the renaming seen in
// peano_module.
const char encodings_module[] = R"(--- The rules of encodings.xfr as equations.
fmod ENCODINGS is
  protecting INT .
  sorts Term TermList .
  subsort Int < Term .
  subsort Term < TermList .
  op nil$ : -> TermList .
  op _,_ : TermList TermList -> TermList [assoc id: nil$] .

  op f : Term Term -> Term .
  op g : Term -> Term .
  op h : TermList -> Term .
  op m : Term -> Term .

  --- 64-bit two's complement
  op wrap$ : Int -> Int .
  eq wrap$(i$:Int) = if -9223372036854775808 <= i$:Int and i$:Int <= 9223372036854775807 then i$:Int else ((i$:Int + 9223372036854775808) & 18446744073709551615) - 9223372036854775808 fi .

  --- class bit
  op is$bit : Term -> Bool .
  eq is$bit(0) = true .
  eq is$bit(1) = true .
  eq is$bit(x$:Term) = false [owise] .

  --- f1: f(0, y) => 1
  eq f(0, y:Term) = 1 .
  op match$f1 : Term Term -> Bool .
  eq match$f1(0, y:Term) = true .
  eq match$f1(x$1:Term, x$2:Term) = false [owise] .

  --- f2: f(x, 0) => 2
  ceq f(x:Term, 0) = 2 if match$f1(x:Term, 0) = false .
  op match$f2 : Term Term -> Bool .
  eq match$f2(x:Term, 0) = true .
  eq match$f2(x$1:Term, x$2:Term) = false [owise] .

  --- f3: f(x, y) => 3
  ceq f(x:Term, y:Term) = 3 if match$f1(x:Term, y:Term) = false /\ match$f2(x:Term, y:Term) = false .

  --- g1: g(b : bit) => b
  ceq g(b:Int) = b:Int if is$bit(b:Int) .

  --- g2: g(0) => 0
  eq g(0) = 0 .

  --- g3: g(n : integer) => @add(n, 1)
  eq g(n:Int) = wrap$(n:Int + 1) [owise] .

  --- h1 each: h(xs..., m(y), zs...) => h(xs..., y, zs...)
  op each$h1 : TermList -> TermList .
  eq each$h1(nil$) = nil$ .
  eq each$h1(m(y:Term), l$:TermList) = y:Term, each$h1(l$:TermList) .
  eq each$h1(x$:Term, l$:TermList) = x$:Term, each$h1(l$:TermList) [owise] .
  eq h(xs:TermList, m(y:Term), zs:TermList) = h(each$h1(xs:TermList, m(y:Term), zs:TermList)) .

  --- h2: h(xs..., b : bit, zs...) => b
  op has$1 : TermList -> Bool .
  eq has$1(nil$) = false .
  ceq has$1(v$1:Int, l$:TermList) = true if is$bit(v$1:Int) .
  eq has$1(x$:Term, l$:TermList) = has$1(l$:TermList) [owise] .
  ceq h(xs:TermList, b:Int, zs:TermList) = b:Int if is$bit(b:Int) /\ has$1(xs:TermList) = false [owise] .
endfm
)";

// How the h equations act on h(m(2), 1, 0): each$h1 walks the whole list once and strips one `m`
// from the arguments that have it, giving h(2, 1, 0). For h2, the bit 1 has 2 before it, has$1(2)
// is false, and the result is 1. Taking the bit 0 instead would put 2, 1 before it, where has$1 is
// true, so that match is refused and the leftmost bit wins.
TEST(xfc_maude, the_module_of_each_encoding)
{
    std::string module;
    std::vector<xfc::diagnostic> diagnostics;
    // The name encodings.xfr becomes the module name ENCODINGS and appears in the heading, so it
    // has to agree with the first two lines of encodings_module.
    ASSERT_TRUE(xfc::emit_maude(encodings_rules, "encodings.xfr", module, diagnostics))
        << all_diagnostics(diagnostics);
    EXPECT_EQ(module, encodings_module);
}

// The equations of conditions, fall-through, repeated variables, @quo and
// @rem, and windows: each row a rule file and a block of its module.
struct equations_case {
    const char* rules;
    // Looked up as a substring. It runs from the blank line before the first rule's comment to
    // `endfm`, so it pins down the equations of the rules, their order and the end of the module,
    // while the header, the operator declarations and the class predicates before it stay
    // unchecked.
    const char* equations;
};

// In the windows row, the guard has to look past the sequence variable. For first(m(1), m(2),
// m(3), m(4)), taking x = 2 and y = 3 leaves only m(1) in `_xs...`, which holds no pair, so a test
// of `_xs...` alone would allow it. has$2($-xs, m(x)) looks at m(1), m(2), finds a pair and
// refuses, which leaves x = 1, y = 2. The last item of the window is left out of the guard,
// because with it the window would find itself and no match could pass.
const equations_case new_forms[] = {
    // `==` as an equational condition, `!=` and the comparisons as Bool
    // conditions, `:=` as a matching condition, in the order written.
    {R"(
constant f, g, h, pair, z
rule eq: f(x, y) => g(x) if g(x) == h(y) and x != y
rule cmp: g(a : integer, b : integer) => z if @lt(a, b) and @le(a, b) and @gt(b, a) and @ge(b, a) and @eq(a, a) and @ne(a, b)
rule match: h(x) => y if pair(y, x) := g(x)
)",
     R"(
  --- eq: f(x, y) => g(x) if g(x) == h(y) and x != y
  ceq f(x:Term, y:Term) = g(x:Term) if g(x:Term) = h(y:Term) /\ x:Term =/= y:Term .

  --- cmp: g(a : integer, b : integer) => z if @lt(a, b) and @le(a, b) and @gt(b, a) and @ge(b, a) and @eq(a, a) and @ne(a, b)
  ceq g(a:Int, b:Int) = z if a:Int < b:Int /\ a:Int <= b:Int /\ b:Int > a:Int /\ b:Int >= a:Int /\ a:Int == a:Int /\ a:Int =/= b:Int .

  --- match: h(x) => y if pair(y, x) := g(x)
  ceq h(x:Term) = y:Term if pair(y:Term, x:Term) := g(x:Term) .
endfm
)"},
    // A failing condition falls through: to an [owise] case...
    {R"(
constant ins, cons, nil
rule ins: ins(x : integer, cons(y : integer, ys)) => cons(x, cons(y, ys)) if @le(x, y)
        | ins(x, cons(y, ys)) => cons(y, ins(x, ys))
        | ins(x, nil) => cons(x, nil)
)",
     R"(
  --- ins (case 1): ins(x : integer, cons(y : integer, ys)) => cons(x, cons(y, ys)) if @le(x, y)
  ceq ins(x:Int, cons(y:Int, ys:Term)) = cons(x:Int, cons(y:Int, ys:Term)) if x:Int <= y:Int .

  --- ins (case 2): ins(x, cons(y, ys)) => cons(y, ins(x, ys))
  eq ins(x:Term, cons(y:Term, ys:Term)) = cons(y:Term, ins(x:Term, ys:Term)) [owise] .

  --- ins (case 3): ins(x, nil) => cons(x, nil)
  eq ins(x:Term, nil) = cons(x:Term, nil) .
endfm
)"},
    // ... or, in a chain, to the cases whose match$ conditions say that
    // the earlier ones do not apply: the conditions are part of it.
    {R"(
constant f, a, b, c
rule r1: f(x, y) => a if x == y
rule r2: f(_x, 0) => b
rule r3: f(_x, _y) => c
)",
     R"(
  --- r1: f(x, y) => a if x == y
  ceq f(x:Term, y:Term) = a if x:Term = y:Term .
  op match$r1 : Term Term -> Bool .
  ceq match$r1(x:Term, y:Term) = true if x:Term = y:Term .
  eq match$r1(x$1:Term, x$2:Term) = false [owise] .

  --- r2: f(_x, 0) => b
  ceq f($-x:Term, 0) = b if match$r1($-x:Term, 0) = false .
  op match$r2 : Term Term -> Bool .
  eq match$r2($-x:Term, 0) = true .
  eq match$r2(x$1:Term, x$2:Term) = false [owise] .

  --- r3: f(_x, _y) => c
  ceq f($-x:Term, $-y:Term) = c if match$r1($-x:Term, $-y:Term) = false /\ match$r2($-x:Term, $-y:Term) = false .
endfm
)"},
    // Repeated variables: one Maude variable twice; restricted again, a
    // variable of its own equal to the first; runs; a repeat where
    // sequence variables leave a choice keeps the leftmost matches. @quo
    // and @rem are INT's, the quotient wrapped.
    {R"(
constant f, g, h, k, m, yes, pair, div
class bit = 0 | 1
rule idem: f(x, x) => x
rule classed: g(x, x : bit) => x
rule runs: h(xs..., 0, xs...) => pair(xs...)
rule region: k(_xs..., m(x), _ys..., m(x), _zs...) => yes
rule div: div(a : integer, b : integer) => pair(@quo(a, b), @rem(a, b)) if @ne(b, 0)
)",
     R"(
  --- idem: f(x, x) => x
  eq f(x:Term, x:Term) = x:Term .

  --- classed: g(x, x : bit) => x
  ceq g(x:Term, v$1:Int) = x:Term if is$bit(v$1:Int) /\ v$1:Int = x:Term .

  --- runs: h(xs..., 0, xs...) => pair(xs...)
  op has$1 : TermList -> Bool .
  eq has$1(nil$) = false .
  eq has$1(0, l$:TermList) = true .
  eq has$1(x$:Term, l$:TermList) = has$1(l$:TermList) [owise] .
  ceq h(xs:TermList, 0, xs:TermList) = pair(xs:TermList) if has$1(xs:TermList) = false .

  --- region: k(_xs..., m(x), _ys..., m(x), _zs...) => yes
  op has$2 : TermList -> Bool .
  eq has$2(nil$) = false .
  eq has$2(m(v$1:Term), l$:TermList) = true .
  eq has$2(x$:Term, l$:TermList) = has$2(l$:TermList) [owise] .
  ceq k($-xs:TermList, m(x:Term), $-ys:TermList, m(x:Term), $-zs:TermList) = yes if has$2($-xs:TermList) = false /\ has$2($-ys:TermList) = false .

  --- div: div(a : integer, b : integer) => pair(@quo(a, b), @rem(a, b)) if @ne(b, 0)
  ceq div(a:Int, b:Int) = pair(wrap$(a:Int quo b:Int), (a:Int rem b:Int)) if b:Int =/= 0 .
endfm
)"},
    // Windows: the leftmost place where the items match in a row; a place
    // that begins in the run before ends before the last item taken. A
    // match's sequence variables are kept leftmost after it, and a run
    // bound before that it binds to no argument must be empty.
    {R"(
constant run, push, add, first, m, yes, g, split, pair
rule add2: run(xs..., push(a : integer), push(b : integer), add, ys...) => run(xs..., push(@add(a, b)), ys...)
rule two: first(_xs..., m(x), m(y), _ys..., m(z), _zs...) => pair(x, y, z)
rule find: g(l, x) => yes if split(_xs..., m(x), _ys...) := l
rule gap: g(xs..., y) => pair(ys...) if split(xs..., _z, ys...) := y
)",
     R"(
  --- add2: run(xs..., push(a : integer), push(b : integer), add, ys...) => run(xs..., push(@add(a, b)), ys...)
  op has$1 : TermList -> Bool .
  eq has$1(nil$) = false .
  eq has$1(push(v$1:Int), push(v$2:Int), add, l$:TermList) = true .
  eq has$1(x$:Term, l$:TermList) = has$1(l$:TermList) [owise] .
  ceq run(xs:TermList, push(a:Int), push(b:Int), add, ys:TermList) = run(xs:TermList, push(wrap$(a:Int + b:Int)), ys:TermList) if has$1(xs:TermList, push(a:Int), push(b:Int)) = false .

  --- two: first(_xs..., m(x), m(y), _ys..., m(z), _zs...) => pair(x, y, z)
  op has$2 : TermList -> Bool .
  eq has$2(nil$) = false .
  eq has$2(m(v$1:Term), m(v$2:Term), l$:TermList) = true .
  eq has$2(x$:Term, l$:TermList) = has$2(l$:TermList) [owise] .
  op has$3 : TermList -> Bool .
  eq has$3(nil$) = false .
  eq has$3(m(v$1:Term), l$:TermList) = true .
  eq has$3(x$:Term, l$:TermList) = has$3(l$:TermList) [owise] .
  ceq first($-xs:TermList, m(x:Term), m(y:Term), $-ys:TermList, m(z:Term), $-zs:TermList) = pair(x:Term, y:Term, z:Term) if has$2($-xs:TermList, m(x:Term)) = false /\ has$3($-ys:TermList) = false .

  --- find: g(l, x) => yes if split(_xs..., m(x), _ys...) := l
  ceq g(l:Term, x:Term) = yes if split($-xs:TermList, m(x:Term), $-ys:TermList) := l:Term /\ has$3($-xs:TermList) = false .

  --- gap: g(xs..., y) => pair(ys...) if split(xs..., _z, ys...) := y
  ceq g(xs:TermList, y:Term) = pair(ys:TermList) if split(xs:TermList, $-z:Term, ys:TermList) := y:Term /\ xs:TermList = nil$ [owise] .
endfm
)"},
};

// Rows are independent and share the file name t.xfr. A row that the emitter refuses ends the
// loop, since ASSERT leaves the test; a row with wrong text is reported and the loop goes on.
TEST(xfc_maude, the_equations_of_conditions_repeats_and_windows)
{
    for (const equations_case& ec : new_forms) {
        std::string module;
        std::vector<xfc::diagnostic> diagnostics;
        ASSERT_TRUE(xfc::emit_maude(ec.rules, "t.xfr", module, diagnostics))
            << ec.rules << all_diagnostics(diagnostics);
        // Success with a diagnostic would also be a failure: these constructs have an exact
        // encoding, so nothing should be reported about them.
        EXPECT_EQ(all_diagnostics(diagnostics), "") << ec.rules;
        // Both texts are printed on failure, because a failed substring search gives no hint of
        // where the block and the module part.
        EXPECT_NE(module.find(ec.equations), std::string::npos) << ec.rules << "\n" << module;
    }
}

// Pairs a rule file with the full text of its diagnostics. Positions are line:column, both counted
// from 1: in `rule r: f(7:nat) => 0` on the second line, ten characters come before the 7, which
// gives 2:11.
struct refusal_case {
    const char* rules;
    // Holds all the lines that all_diagnostics gives, in order. As the comparison is for equality,
    // a second complaint about the same rule file fails the case just as a missing one does.
    const char* diagnostics;
};

// Checks three things for a refused rule file: the return value is false, the diagnostics have the
// exact wording and positions, and the caller's module string is left as it was.
TEST(xfc_maude, what_maude_cannot_hold_is_refused)
{
    // These are ordinary string literals, so `\\` is one character of the rule text and counts as
    // one column, and `\n` ends a line. Messages with "cannot be written as a Maude equation" come
    // from the emitter's own checks; the rows without that phrase show errors of the rule
    // language, found before those checks. The last row has both kinds in one rule and expects
    // only the rule language's error.
    const refusal_case cases[] = {
        {"constant pick, b\nrule r: pick(\\v:int. b) => b",
         "t.xfr:2:14: error: rule `r` cannot be written as a Maude equation: its pattern matches "
         "abstractions\n"},
        {"constant twice\nrule twice: twice(f) => \\x:int. f(f(x))",
         "t.xfr:2:25: error: rule `twice` cannot be written as a Maude equation: its template "
         "builds an abstraction\n"},
        {"constant f, g\nrule r: f(x) => g(x, z:int)",
         "t.xfr:2:22: error: rule `r` cannot be written as a Maude equation: its template makes "
         "the fresh variable `z:int`\n"},
        {"constant max\nrule r: max(a : integer, b : integer) => @larger(a, b)",
         "t.xfr:2:42: error: rule `r` cannot be written as a Maude equation: its template calls "
         "the user builder `@larger`, which Maude does not have\n"},
        {"rule r: h(1) => 2",
         "t.xfr:1:9: error: rule `r` cannot be written as a Maude equation: an application whose "
         "head is the variable `h` has no Maude operator\n"},
        {"constant map, cons\nrule r: map(f, cons(x, _y)) => f(x)",
         "t.xfr:2:32: error: rule `r` cannot be written as a Maude equation: an application whose "
         "head is the variable `f` has no Maude operator\n"},
        {"constant f\nrule r: f(_x)(y) => y",
         "t.xfr:2:9: error: rule `r` cannot be written as a Maude equation: an application whose "
         "head is an application has no Maude operator\n"},
        {"constant f\nrule r: f(7:nat) => 0",
         "t.xfr:2:11: error: rule `r` cannot be written as a Maude equation: the integer `7:nat` "
         "is of type nat, and Maude's integers have no types\n"},
        {"constant f\nclass small = 1:nat | 2\nrule r: f(x : small) => x",
         "t.xfr:2:15: error: class `small` cannot be written as a Maude equation: the integer "
         "`1:nat` is of type nat, and Maude's integers have no types\n"},
        {"constant f\nrule r: f(_x : variable) => 0",
         "t.xfr:2:11: error: rule `r` cannot be written as a Maude equation: the class `variable` "
         "holds variables, which Maude's terms do not have\n"},
        {"constant f\nclass c = 0 | abstraction\nrule r: f(_x : c) => 0",
         "t.xfr:2:15: error: class `c` cannot be written as a Maude equation: the class "
         "`abstraction` holds abstractions, which Maude's terms do not have\n"},
        {"constant f\nrule r: f(_xs..., _ys...) => 0",
         "t.xfr:2:9: error: rule `r` cannot be written as a Maude equation: this argument list "
         "has a form the rule compiler cannot take apart: between two sequence variables there "
         "must be at least one argument\n"},
        // (the front end's error now)
        {"constant f, g\nrule r each: f(xs..., g(_y), zs...) => f(xs..., g(xs...), zs...)",
         "t.xfr:2:51: error: an `each` rule's replacement may use only the variables of the "
         "argument pattern it replaces: `xs...` is not one of them\n"},
        // Every refusal is reported, in the order of the file.
        {"constant f, g\nrule b: g(_x) => \\y:int. y\nrule a: f(x) => @own(x)",
         "t.xfr:2:18: error: rule `b` cannot be written as a Maude equation: its template builds "
         "an abstraction\n"
         "t.xfr:3:17: error: rule `a` cannot be written as a Maude equation: its template calls "
         "the user builder `@own`, which Maude does not have\n"},
        {"constant app\nrule r: app(fn, x) => @apply(fn, x)",
         "t.xfr:2:23: error: rule `r` cannot be written as a Maude equation: its template calls "
         "@apply, which reduces an abstraction applied to arguments, and Maude's terms have no "
         "abstractions\n"},
        // Conditions: their sides are templates, a match's left side a pattern.
        {"constant f, g\nrule r: f(x) => x if @own(x) == g(x)",
         "t.xfr:2:22: error: rule `r` cannot be written as a Maude equation: its condition calls "
         "the user builder `@own`, which Maude does not have\n"},
        {"constant f, g\nrule r: f(x) => x if g(z:int) != x",
         "t.xfr:2:24: error: rule `r` cannot be written as a Maude equation: its condition makes "
         "the fresh variable `z:int`\n"},
        {"constant f, g\nrule r: f(x) => x if g(x, \\y:int. y) == x",
         "t.xfr:2:27: error: rule `r` cannot be written as a Maude equation: its condition builds "
         "an abstraction\n"},
        {"constant f, g, b\nrule r: f(x) => b if g(\\v:int. b) := x",
         "t.xfr:2:24: error: rule `r` cannot be written as a Maude equation: its condition's "
         "pattern matches abstractions\n"},
        // What the rule compiler refuses of `each` rules beside conditions
        // and repeats: not where the heads differ.
        {"constant f, g\nrule r each: f(xs..., g(y, y), zs...) => f(xs..., y, zs...)",
         "t.xfr:2:14: error: rule `r` cannot be written as a Maude equation: an `each` rule "
         "cannot repeat a variable\n"},
        {"constant f, g, h\nrule a: f(x) => x if x == g(x)\nrule b: h(x, x) => x\n"
         "rule r each: f(xs..., g(y), zs...) => f(xs..., y, zs...)",
         "t.xfr:4:14: error: rule `r` cannot be written as a Maude equation: an `each` rule "
         "cannot come after a rule with conditions or repeated variables that may match the "
         "same terms (line 2)\n"},
        // The front end's errors come first and alone.
        {"constant f\nrule r: f(x, x...) => \\y:int. y",
         "t.xfr:2:14: error: variable `x` occurs as a sequence variable here and as a single "
         "term at 2:11\n"},
    };
    for (const refusal_case& rc : cases) {
        // A starting value the emitter would not produce. It makes a cleared or half-written
        // module visible, which an empty string at the start would hide in part.
        std::string module = "untouched";
        std::vector<xfc::diagnostic> diagnostics;
        // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the rule text
        // is printed since the rows have no names.
        EXPECT_FALSE(xfc::emit_maude(rc.rules, "t.xfr", module, diagnostics)) << rc.rules;
        EXPECT_EQ(all_diagnostics(diagnostics), rc.diagnostics) << rc.rules;
        EXPECT_EQ(module, "untouched") << rc.rules;
    }
}

// The project's rule files: those of the first-order subset with terms to
// run, and the others with the rule that keeps them out.
struct run_case {
    // In project_runs a path below the source tree, to be read with read_file. In
    // maude_keeps_the_engines_choices the same field holds the text of a rule file itself and goes
    // to compare_with_maude unread, so a new use of this struct has to decide which of the two it
    // means.
    const char* path;
    // Terms in the library's text form. They are parsed by the host and also sent through
    // maude_term, so they must avoid what that function rejects, such as abstractions, typed
    // variables and typed integers; it throws on those, and the test would end with the exception.
    std::vector<std::string> terms;
};

// Used twice: to check that the files are emitted, which needs no Maude, and to compare normal
// forms where Maude is present. The terms matter only to the second use. They include the ends of
// the 64-bit range, where Maude's unbounded integers and the library's would differ without wrap$.
const run_case project_runs[] = {
    {"examples/peano/peano.xfr",
     {"add(s(s(0)), s(0))", "mul(s(s(0)), s(s(s(0))))", "fib(s(s(s(s(s(s(0)))))))",
      "add(mul(fib(s(s(s(0)))), s(0)), fib(0))", "add(3, s(0))", "s(add(0, -4))"}},
    {"examples/rules/boolean.xfr",
     {"and(or(false, true), not(not(false)))", "implies(true, false)",
      "or(and(true, false), implies(false, true))", "and(and(true, true), or(false, false))",
      "not(implies(not(true), and(false, true)))"}},
    {"examples/rules/expressions.xfr",
     {"eval(mul(add(num(2), num(3)), neg(num(4))))",
      "equal(add(num(1), num(2)), sub(num(5), num(2)))", "eval(add(var(x), num(1)))",
      "eval(sign(sub(num(3), num(10))))", "eval(add(num(9223372036854775807), num(1)))",
      "eval(square(neg(num(-9223372036854775808))))", "equal(num(1), var(y))", "is_zero(num(0))"}},
    {"examples/rules/sequences.xfr",
     {"first(0, m(1), 2, m(3))", "flat(1, flat(2, flat(3)), 4, flat())",
      "between(0, m(1), 2, 3, m(4), 5, m(6))", "trim(1, 0, 0)", "trim(0, 1)",
      "count(m(0), 1, seq())", "reverse(1, m(2), 3)", "last_two(1, 2, 3)", "last_two(1)",
      "rotate(1, 2, 3)", "head()", "tail(1, 2, 3)", "unmark(m(1), 2, m(m(3)))",
      "first(seq(m(1)), 2)"}},
};

// A rule file that is expected to fail, with the one rule that has to be named as the cause.
struct refused_file {
    const char* path;
    // The start of the message, in the emitter's spelling with the word `rule` and the backquotes.
    // The test appends the fixed rest of the phrase to it, so it must have no space at the end.
    const char* rule;
};

// A file may stand here only if one rule causes all its refusals, since the test looks for that
// rule's name in each diagnostic. A second rule that Maude cannot hold would fail the test until
// the table can express it.
const refused_file project_refusals[] = {
    {"examples/arith/arith.xfr", "rule `twice`"},
    {"examples/rules/lists.xfr", "rule `map_cons`"},
    {"examples/rules/classes.xfr", "rule `kind`"},
};

// Keeps the two tables complete: a rule file added to examples/rules fails this test until it is
// listed either with terms to run or with the rule that keeps it out.
TEST(xfc_maude, every_project_rule_file_is_emitted_or_refused_by_rule)
{
    // Collects the paths of both tables in the same form the directory scan below yields,
    // source_dir joined with the rest, so that plain equality finds them.
    std::vector<fs::path> covered;
    for (const run_case& f : project_runs) {
        std::string module;
        std::vector<xfc::diagnostic> diagnostics;
        EXPECT_TRUE(xfc::emit_maude(read_file(source_dir / f.path), f.path, module, diagnostics))
            << all_diagnostics(diagnostics);
        covered.push_back(source_dir / f.path);
    }
    for (const refused_file& f : project_refusals) {
        std::string module;
        std::vector<xfc::diagnostic> diagnostics;
        EXPECT_FALSE(xfc::emit_maude(read_file(source_dir / f.path), f.path, module, diagnostics))
            << f.path;
        // Needed because the loop below checks nothing when there are no diagnostics: a refusal
        // without a reason would pass otherwise.
        EXPECT_FALSE(diagnostics.empty()) << f.path;
        for (const xfc::diagnostic& d : diagnostics)
            EXPECT_NE(d.text().find(std::string(f.rule) + " cannot be written as a Maude equation"),
                      std::string::npos)
                << d.text();
        covered.push_back(source_dir / f.path);
    }
    // Looks at the files directly in examples/rules and does not go into subdirectories. The peano
    // and arith entries lie in other directories, so the tables cover them, but a new file beside
    // them is not noticed here. If the directory is missing, the iterator throws and the test
    // fails.
    for (const fs::directory_entry& entry : fs::directory_iterator(source_dir / "examples/rules")) {
        if (entry.path().extension() != ".xfr")
            continue;
        EXPECT_NE(std::find(covered.begin(), covered.end(), entry.path()), covered.end())
            << entry.path() << " is neither run through Maude nor expected to be refused";
    }
}

// Three groups of conversions: terms that survive the trip in both directions, spellings that are
// accepted on one side only because they are not the form printed back, and texts that must be
// rejected with std::invalid_argument.
TEST(xfc_maude, terms_go_to_maude_and_back)
{
    struct term_case {
        // The input of the conversion under test. In the `printed` table the columns change roles:
        // this one holds text as Maude prints it, and the other holds the library's form that is
        // expected from it.
        const char* ours;
        const char* maude;
    };
    // The rows show the escapes. A character that cannot stand in a name becomes `$` and two hex
    // digits, so the space in `a b` gives a$20b and the colon in #red:colour gives $3a. An
    // underscore becomes `-`. A `$` in front keeps names such as `true`, `if` or `0` apart from
    // Maude's own. An empty argument list is written nil$, as the operator in Maude still takes
    // one argument, a list.
    const term_case cases[] = {
        {"add(s(0), s(s(0)))", "add(s(0), s(s(0)))"},
        {"is_zero(-9223372036854775808)", "is-zero(-9223372036854775808)"},
        {"and(true, not(false))", "$and($true, $not($false))"},
        {"seq(acc(), x')", "seq(acc(nil$), x')"},
        {"f(#red:colour, #a_b:list(int))", "f(#red$3acolour, #a-b$3alist$28int$29)"},
        {"f(`a b`, _x, `0`)", "f($a$20b, $-x, $0)"},
        {"if(`a``b`)", "$if($a$60b)"},
    };
    for (const term_case& tc : cases) {
        EXPECT_EQ(xfc::maude_term(tc.ours), tc.maude) << tc.ours;
        EXPECT_EQ(xfc::from_maude_result(tc.maude), tc.ours) << tc.maude;
        // The same result must come with and without the `result SORT:` prefix, since
        // maude_normal_forms passes on Maude's result lines with the prefix still there.
        EXPECT_EQ(xfc::from_maude_result(std::string("result Term: ") + tc.maude), tc.ours);
    }

    // Other spellings of the same terms.
    const term_case spellings[] = {
        {"f( 0:int ,(g( )) ,#x:sym)", "f(0, g(nil$), x)"},
        {"f(-0, 007)", "f(0, 7)"},
    };
    // One direction only: `-0` and `007` are read as 0 and 7, so the first spelling cannot be
    // recovered from the Maude term.
    for (const term_case& tc : spellings)
        EXPECT_EQ(xfc::maude_term(tc.ours), tc.maude) << tc.ours;
    // What Maude may print for a list: nil$ is the identity of the comma and disappears beside
    // other items, nested parentheses flatten because the comma is associative, and a long term is
    // broken over lines. A name in square brackets in place of the sort is a kind, and is skipped
    // like a sort.
    const term_case printed[] = {
        {"result NzInt: -3", "-3"},
        {"result Term: seq(1,seq(nil$),-3)", "seq(1, seq(), -3)"},
        {"result Term: f(a,\n    g(nil$, b, nil$))\n", "f(a, g(b))"},
        {"result [Term]: f((a, b), c)", "f(a, b, c)"},
    };
    for (const term_case& tc : printed)
        EXPECT_EQ(xfc::from_maude_result(tc.ours), tc.maude) << tc.ours;

    // A mix of well-formed terms that have no Maude counterpart, such as an abstraction or an
    // application of an application, and of broken text, such as a missing parenthesis or
    // something left over after the term.
    for (const char* text : {"\\x:int. x", "f(x:int)", "f(a)(b)", "7:nat", "f(a@A~)", "f(a",
                             "#s:int", "3(a)", "f(a) b"})
        EXPECT_THROW(xfc::maude_term(text), std::invalid_argument) << text;
    // An operator like wrap$ or `+` left in a result means that Maude could not finish a
    // calculation, and that must not be taken for a normal form. `$zz` is no escape, as z is not a
    // hex digit, and `a, b` is a list where a single term is expected.
    for (const char* text :
         {"wrap$(3)", "1 + x", "f(a", "$a$zz", "x$", "3(a)", "result Term: a, b"})
        EXPECT_THROW(xfc::from_maude_result(text), std::invalid_argument) << text;
}

// ---------------------------------------------------------------- Maude beside the engine

bool on_path(const char* program)
{
    // getenv gives a null pointer when PATH is not set; it is replaced by the empty string, so the
    // loop finds no directory and the answer is false.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    // Empty entries in PATH, which a shell takes as the current directory, are passed over here.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// When this is false, the comparisons with Maude are skipped and not failed, so the rest of the
// tests still run on a machine without it.
bool maude_installed()
{
    return on_path("maude");
}

// The normal forms Maude gives `terms` with `module`, in our text form, and
// what Maude said on its standard error stream.
std::vector<std::string> maude_normal_forms(const std::string& module,
                                            const std::vector<std::string>& terms,
                                            std::string& warnings, std::string& log)
{
    // Counts the calls in this process. With the process id it makes a directory name of its own
    // for each run, for example xfc_maude_test_4711_0 and then xfc_maude_test_4711_1, so test
    // programs running side by side do not overwrite each other's files.
    static int runs = 0;
    const fs::path dir =
        fs::temp_directory_path() /
        ("xfc_maude_test_" + std::to_string(::getpid()) + "_" + std::to_string(runs++));
    fs::create_directories(dir);
    {
        // The inner block is there for the destructor: it flushes and closes the file before Maude
        // is started to read it.
        std::ofstream out(dir / "in.maude", std::ios::binary);
        out << module;
        // `red` without a module name reduces in the module entered last, the one just written.
        // There is one command for each term, in order, so the results can be matched to the terms
        // by position.
        for (const std::string& term : terms)
            out << "red " << xfc::maude_term(term) << " .\n";
    }
    // A module that does not terminate is a failure, not a hang.
    const std::string guard = on_path("timeout") ? "timeout 300 " : "";
    // With /dev/null as input, Maude meets the end of input after the file and leaves, where it
    // would otherwise wait at its prompt. Output and errors go to separate files so that the
    // caller can demand that there were no warnings; -no-advise keeps mere advice out of them. The
    // quotes let the temporary path contain spaces.
    const std::string command = guard + "maude -no-banner -no-advise '" +
                                (dir / "in.maude").string() + "' < /dev/null > '" +
                                (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
    // The status is not tested, only put in the log. A run that was cut short, by the 300-second
    // guard for instance, shows up as fewer results than terms.
    const int status = std::system(command.c_str());
    const std::string out = read_file(dir / "out");
    // Both files have to be read before remove_all deletes the directory.
    warnings = read_file(dir / "err");
    log = "status " + std::to_string(status) + "\n" + out + warnings;
    fs::remove_all(dir);

    // Each `result SORT: TERM`, the term perhaps over several lines.
    std::vector<std::string> results;
    std::istringstream lines(out);
    std::string line;
    bool in_result = false;
    while (std::getline(lines, line)) {
        // The lines that can follow a result and are not part of its term: the separator, the echo
        // of the next command, the rewrite count and the farewell. A kind of line missing here
        // would be glued to the term before it and make from_maude_result fail or misread it.
        const bool ends = line.rfind("=====", 0) == 0 || line.rfind("Bye", 0) == 0 ||
                          line.rfind("reduce in", 0) == 0 || line.rfind("rewrites:", 0) == 0;
        // A result line opens a new entry even if the one before it was never closed, so two
        // results in a row stay apart.
        if (line.rfind("result ", 0) == 0) {
            results.push_back(line);
            in_result = true;
        } else if (ends) {
            in_result = false;
        } else if (in_result) {
            // Only lines after a result line get here. The newline stands in for the line break
            // inside the term; from_maude_result treats it as space.
            results.back() += "\n" + line;
        }
    }
    // Conversion waits until the lines have been joined, as a term broken over lines cannot be
    // read from its first line. It throws for a result that still holds one of Maude's own
    // operators.
    for (std::string& result : results)
        result = xfc::from_maude_result(result);
    return results;
}

// The module with its equations in the reverse order. Maude tries equations
// in the order written: what an encoding leaves to that order shows here.
std::string reversed_equations(const std::string& module)
{
    // Works on whole lines, which is enough because the emitter writes an equation on a single
    // line, conditions included.
    std::vector<std::string> lines;
    std::istringstream in(module);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<std::size_t> equations;
    // The two spaces in front are part of the test, so comments, which begin with `---`, and
    // operator declarations keep their places. An equation can thus end up above the declaration
    // of its operator, and the second run in compare_with_maude relies on Maude accepting that.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("  eq ", 0) == 0 || lines[i].rfind("  ceq ", 0) == 0)
            equations.push_back(i);
    for (std::size_t i = 0, j = equations.size(); i + 1 < j--; ++i)
        std::swap(lines[equations[i]], lines[equations[j]]);
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// A file's normal forms in Maude, with its module as emitted and with the
// equations reversed, and in a compiled transformer.
void compare_with_maude(const std::string& rules, const std::string& file,
                        const std::vector<std::string>& terms)
{
    // The tests call this function in a loop, so the file name is added to the failure messages to
    // tell the calls apart.
    SCOPED_TRACE(file);
    std::string module;
    std::vector<xfc::diagnostic> diagnostics;
    // ASSERT in a helper leaves only the helper. The calling test goes on with its next rule file.
    ASSERT_TRUE(xfc::emit_maude(rules, file, module, diagnostics)) << all_diagnostics(diagnostics);

    xfc::host host;
    xfc::options options;
    options.file = file;
    std::vector<xfc::diagnostic> compile_diagnostics;
    // Compiles the very text that was emitted, so a difference in the normal forms comes from the
    // encoding or the engines and not from the rules.
    const auto transformer = xfc::transformer::compile(host, rules, options, compile_diagnostics);
    ASSERT_NE(transformer, nullptr) << all_diagnostics(compile_diagnostics);
    std::vector<std::string> ours;
    // evaluate works through the pointer: afterwards `term` is the normal form, and that is the
    // node to print and to release. The host has to outlive these terms, which holds as both end
    // in this function.
    for (const std::string& text : terms) {
        term_node* term = host.parse(text);
        transformer->evaluate(&term);
        ours.push_back(host.print(term));
        host.release(term);
    }

    // The [owise] marks and the match$ and has$ conditions should settle which rule applies
    // without help from the order of the equations. If one of them were missing, an overlap such
    // as f(0, 0) could still come out right in the first form and wrong in the second.
    for (const std::string& form : {module, reversed_equations(module)}) {
        std::string warnings;
        std::string log;
        const std::vector<std::string> maude = maude_normal_forms(form, terms, warnings, log);
        // Maude reports problems such as a term it cannot parse on its error stream and carries
        // on, so a warning is a failure in its own right, even if the results agree.
        EXPECT_EQ(warnings, "") << form;
        // Guards the loop below, which reads maude[i] for each term; with fewer results it would
        // run past the end. The log is printed here as it holds the status and both outputs.
        ASSERT_EQ(maude.size(), terms.size()) << form << log;
        for (std::size_t i = 0; i < terms.size(); ++i)
            EXPECT_EQ(maude[i], ours[i]) << terms[i] << "\n" << form;
    }
}

TEST(xfc_maude, maude_rewrites_the_project_files_as_the_engine_does)
{
    if (!maude_installed())
        GTEST_SKIP() << "maude is not installed";
    // Only the file name is passed on, so that the module is named after it; the emission test
    // above hands over the relative path instead, and the emitter has to cope with both.
    for (const run_case& f : project_runs)
        compare_with_maude(read_file(source_dir / f.path), fs::path(f.path).filename().string(),
                           f.terms);
}

// tests/rules/windows.xfr on its golden inputs (but the one with a free
// variable, which Maude's terms do not have).
TEST(xfc_maude, maude_takes_the_windows_as_the_library_does)
{
    if (!maude_installed())
        GTEST_SKIP() << "maude is not installed";
    // The terms `prog()` and `f()` try a window on an empty list, which goes to Maude as nil$. The
    // last term nests several operators, so that a window inside an argument of another term is
    // rewritten too.
    compare_with_maude(read_file(source_dir / "tests/rules/windows.xfr"), "windows.xfr",
                       {"prog(push(1), push(2), add)", "prog(push(1), push(2), push(3), add, mul)",
                        "prog(mul, push(1), mul, push(2), push(3), add, push(4), push(5), add)",
                        "prog(push(2), push(3), mul, push(4), add, dup, drop)",
                        "prog(dup, dup, drop, drop)", "prog(prog(push(1), push(2), add))",
                        "prog(push(1), push(2))", "prog(add, push(1), push(2))", "prog()",
                        "f(a, a, a, b)", "f(a, a, b)", "f(b, a, a, a, a, b, a, a, b)",
                        "f(a, b, a, a, b)", "f(a, b, a, a)", "f(a, a)", "f()",
                        "g(m(1), 2, m(3))", "g(0, m(1), m(2), m(3), 4)",
                        "g(m(1), 2, 3, m(4), 5, m(6))", "g(1, m(2), m(m(3)), m(4))",
                        "g(m(1), m(2))", "g(m(1), 2, 3)", "h(9, a, 1, 0, b, 8)",
                        "h(9, 7, a, 2, a, 0, 5, 1, 6, 1, b, 4, 8)", "h(9, a, 0, 1, b)",
                        "h(9, a, 1, b, 8)", "h(9, a, 0, 1, b, 1, b)", "h(a, 1)",
                        "swap(1, 2, 3, 4)", "swap(1)", "wrap(k(1, c, 2, c, c, 3, c, c), 4)",
                        "wrap(k(c), 4)",
                        "seq(f(a, a, b), prog(push(1), push(2), mul), swap(f(a, a, b), 2))"});
}

// Compares results and not module text, so it holds even if an encoding is written differently
// later, as long as the normal forms stay the same. The tables above fix the text; this one shows
// that the text means the same as the rules.
TEST(xfc_maude, maude_keeps_the_engines_choices)
{
    if (!maude_installed())
        GTEST_SKIP() << "maude is not installed";
    // Some results worked out. times(4294967296, 4294967295) multiplies by 4294967295 + 1, which
    // is 2 to the 64th and wraps to 0. In the row where conditions meet a chain, f(1, 0) fails r1,
    // as g(1) is d, and fails r2, as x is 1, so r3 gives c; f(2, 0) stops at r2 with b. div(-7, 2)
    // gives -3 and -1, and div(1, 0) stays as it is because its condition fails.
    const run_case cases[] = {
        {encodings_rules,
         {"f(0, 0)", "f(0, 5)", "f(5, 0)", "f(5, 5)", "g(0)", "g(1)", "g(7)", "g(m(0))",
          "h(m(2), 1, 0)", "h(m(m(1)), 2)", "h(2, 3)", "h(m(2), 3, m(0))"}},
        // The earlier rule wins: [owise] for the later one.
        {R"(
constant f, a, b
rule one: f(0) => a
rule two: f(x) => b
)",
         {"f(0)", "f(1)", "f(a)", "f(f(0))"}},
        // A chain of overlaps: conditions that the earlier ones do not match.
        {R"(
constant f
rule r1: f(0, y) => 1
rule r2: f(x, 0) => 2
rule r3: f(x, y) => 3
)",
         {"f(0, 0)", "f(0, 5)", "f(5, 0)", "f(5, 5)", "f(f(0, 1), f(1, 0))"}},
        // Overlaps with equal results, and a later rule of another arity.
        {R"(
constant g, t, u
rule g1: g(t, x) => x
rule g2: g(x, t) => x
rule g3: g(x, y) => u
rule g4: g(x) => g(x, x)
)",
         {"g(t, t)", "g(t, u)", "g(u, t)", "g(u, u)", "g(t)", "g(u)"}},
        // Classes: user classes of classes, application alternatives,
        // built-in integer classes, constant and application.
        {R"(
constant s, pair, kind, k1, k2, k3, k4, k5, k6, k7, k8, nil
class bit = 0 | 1
class digit = bit | 2 | 3
class bits = pair(a : bit, b : bit) | pair(x, x)
class numeral = 0 | s(n)
rule kind: kind(x : bit) => k1
         | kind(x : numeral) => k2
         | kind(x : bits) => k3
         | kind(x : negative) => k4
         | kind(x : digit) => k5
         | kind(x : natural) => k6
         | kind(x : `constant`) => k7
         | kind(x : application) => k8
)",
         {"kind(0)", "kind(1)", "kind(2)", "kind(7)", "kind(-7)", "kind(s(5))", "kind(pair(1, 0))",
          "kind(pair(1, 5))", "kind(nil)", "kind(kind(nil))", "kind(pair(nil, nil))"}},
        // `constant` and `application` over every kind of op; the integer
        // classes as sorts.
        {R"(
constant k, c1, c2, c3, c4, g, h, a
rule h: h(g(), g(xs...)) => a
rule k1: k(x : application) => c1
       | k(x : `constant`) => c2
rule k2: k(x : zero, y : positive) => c3
       | k(x : natural, y : negative) => c4
       | k(#red:colour, y) => y
)",
         {"k(g())", "k(g(a, a))", "k(a)", "k(-5)", "k(#red:colour)", "k(0, 5)", "k(0, 0)",
          "k(3, -1)", "k(#red:colour, g())", "k(-1, -1)"}},
        // Builders wrap around in 64 bits.
        {R"(
constant plus, minus, times, negate, signum, f
rule plus: plus(a : integer, b : integer) => @add(a, b)
rule minus: minus(a : integer, b : integer) => @sub(a, b)
rule times: times(a : integer, b : positive) => @mul(a, @add(b, 1))
rule negate: negate(a : negative) => @neg(a)
rule signum: signum(a : integer) => f(@sign(a), @sign(@neg(a)))
)",
         {"plus(9223372036854775807, 1)", "minus(-9223372036854775808, 1)",
          "times(4294967296, 4294967295)", "times(3, -1)", "negate(-9223372036854775808)",
          "negate(5)", "signum(-3)", "signum(0)", "plus(times(2, 3), negate(-1))"}},
        // Sequence variables: the leftmost match, final arguments, classes.
        {R"(
constant f, g, h, last, pair, m
class bit = 0 | 1
rule first_bit: f(xs..., b : bit, ys...) => g(b, xs..., ys...)
rule middle: g(xs..., m(y), zs...) => h(zs..., y, xs...)
rule tail: last(xs..., x, y) => pair(y, x, xs...)
rule any: h(xs..., y, zs...) => pair(zs..., xs..., y)
)",
         {"f(2, 0, 1, 3)", "f(1)", "f(2, 3)", "g(m(1), m(2))", "g(5, 6, m(7))", "last(1, 2)",
          "last(1, 2, 3, 4, 5)", "last(1)", "h(1, 2, 3)", "h()"}},
        // `each` before another rule of its operator, with a class.
        {R"(
constant f, done, m
rule abs each: f(xs..., x : negative, zs...) => f(xs..., @neg(x), zs...)
rule unwrap each: f(xs..., m(y), zs...) => f(xs..., y, zs...)
rule done: f(xs...) => done(xs...)
)",
         {"f(1, -2, 3)", "f()", "f(m(-1), -2, m(m(3)))", "f(m(m(m(-4))))"}},
        // Names: reserved in Maude, with underscores, quoted; symbols;
        // a constant of several arities; `f()`.
        {R"(
constant true, false, not, if, s, is_zero, `a b`, f, g, h
constant red : colour
rule not_true: not(true) => false
rule if_then: if(true, x, y) => x
rule if_else: if(false, x, y) => y
rule zero: is_zero(0) => true
         | is_zero(s(n)) => false
rule sym: `a b`(#red:colour) => #blue:colour
rule named: `a b`(red) => #s:sym
rule one: f(x) => g(x, x)
rule two: f(x, y) => g(y)
rule none: g() => h()
)",
         {"if(not(true), 1, is_zero(s(0)))", "if(is_zero(0), s, false)", "`a b`(#red:colour)",
          "`a b`(red)", "f(1)", "f(1, 2)", "g()", "f(true, `a b`(red))"}},
        // Conditions of every kind; a failing one leaves the term to the
        // later cases ([owise]), whatever the integers' size.
        {R"(
constant ins, cons, nil, lookup, pair, none, swap, split, both, cmp, lt, eq, gt, max, s, yes, no, a, b
rule ins: ins(x : integer, cons(y : integer, ys)) => cons(x, cons(y, ys)) if @le(x, y)
        | ins(x, cons(y, ys)) => cons(y, ins(x, ys))
        | ins(x, nil) => cons(x, nil)
rule found: lookup(k, cons(pair(k2, v), r)) => v if k == k2
rule next: lookup(k, cons(p, r)) => lookup(k, r)
rule missing: lookup(k, nil) => none
rule swap: swap(p) => pair(w, u) if pair(u, w) := split(p)
rule split: split(both(u, w)) => pair(u, w)
rule cmp_lt: cmp(x : integer, y : integer) => lt if @lt(x, y) and @ne(x, y)
rule cmp_eq: cmp(x : integer, y : integer) => eq if @ge(x, y) and @le(x, y) and @eq(x, y)
rule cmp_gt: cmp(x : integer, y : integer) => gt if @gt(x, y)
rule max: max(x, y) => x if gt(x, y) == yes
rule max_else: max(x, y) => y
rule gt_s: gt(s(x), s(y)) => gt(x, y)
rule gt_0: gt(s(x), 0) => yes
rule gt_else: gt(x, y) => no
)",
         {"ins(3, cons(1, cons(5, nil)))", "ins(9223372036854775807, cons(-1, nil))",
          "ins(a, cons(1, nil))", "lookup(2, cons(pair(1, a), cons(pair(2, b), nil)))",
          "lookup(3, cons(pair(1, a), nil))", "swap(both(1, 2))", "swap(3)", "cmp(1, 2)",
          "cmp(2, 2)", "cmp(-9223372036854775808, 9223372036854775807)", "cmp(a, 1)",
          "max(s(s(0)), s(0))", "max(s(0), s(s(0)))", "max(0, 0)"}},
        // A chain: the first case conditional, the later ones asking
        // whether it applies; a condition over a term that rules rewrite.
        {R"(
constant f, g, a, b, c, d
rule r1: f(x, y) => a if g(x) == y
rule r2: f(x, 0) => b if x != 1
rule r3: f(x, y) => c
rule g1: g(0) => 0
       | g(x) => d
)",
         {"f(0, 0)", "f(1, 0)", "f(2, 0)", "f(5, d)", "f(0, d)", "f(3, 4)", "f(g(1), d)"}},
        // Repeated variables: terms, runs, restricted again, where sequence
        // variables leave a choice; a match that repeats a bound variable.
        {R"(
constant and, same, yes, no, h, k, m, first_is, cons, cut, pair, g
class bit = 0 | 1
rule idem: and(x, x) => x
rule same: same(x, x) => yes
         | same(x, y) => no if x != y
rule classed: g(x, x : bit) => x
rule runs: h(xs..., 0, xs...) => pair(xs...)
rule region: k(xs..., m(x), ys..., m(x), zs...) => yes
           | k(xs...) => no
rule first_is: first_is(x, l) => yes if cons(x, rest) := l
             | first_is(x, l) => no
rule cut: cut(l, x) => pair(xs..., ys...) if cons(xs..., m(x), ys...) := l
)",
         {"and(m(1), m(1))", "and(m(1), m(2))", "same(cons(1), cons(1))", "same(1, 2)",
          "g(1, 1)", "g(2, 2)", "g(0, 1)", "h(1, 2, 0, 1, 2)", "h(1, 0, 1, 0, 1)", "h(0)",
          "h(1, 0, 2)", "k(m(1), 2, m(1))", "k(m(1), m(2), m(1))", "k(m(2), m(1), m(1))",
          "k(m(1))", "first_is(1, cons(1, 2))", "first_is(1, cons(2, 1))",
          "cut(cons(1, m(2), 3, m(4)), 2)", "cut(cons(1, m(2), 3, m(4)), 4)"}},
        // Windows with repeated variables and conditions: the patterns alone
        // place the windows, then the repeats and conditions are tried.
        {R"(
constant f, g, h, m, pair, yes, no, split, a, b, c
rule twin: f(_xs..., m(x), m(x), ys...) => pair(x, ys...)
         | f(_xs...) => no
rule pairs: g(xs..., x, x, _ys...) => pair(xs...)
rule found: h(l, x) => yes if split(_xs..., m(x), m(_y), _zs...) := l
          | h(_l, _x) => no
)",
         {"f(m(a), m(a), b)", "f(m(a), m(b), m(b))", "f(c, m(c), m(c), m(c))", "f(m(a))",
          "g(a, a, b)", "g(a, b, b)", "g()", "h(split(c, m(a), m(b), m(c)), a)",
          "h(split(c, m(a), m(b), m(c)), b)", "h(split(m(a)), a)"}},
        // @quo and @rem truncate; the one quotient out of range wraps.
        {R"(
constant div, pair
rule div: div(a : integer, b : integer) => pair(@quo(a, b), @rem(a, b)) if @ne(b, 0)
)",
         {"div(7, 2)", "div(-7, 2)", "div(7, -2)", "div(-7, -2)", "div(1, 0)",
          "div(-9223372036854775808, -1)", "div(9223372036854775807, 10)"}},
    };
    // Here `path` is the rule text itself. The cases share the name t.xfr, so a failure is told
    // apart by the term and the module printed with it.
    for (const run_case& rc : cases)
        compare_with_maude(rc.path, "t.xfr", rc.terms);
}

} // namespace
