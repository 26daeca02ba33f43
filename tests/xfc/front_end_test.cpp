// The rule compiler's front end: one rule file per kind of error with the
// diagnostic it must give first, several errors collected from one file,
// the warnings of files that compile, good files and the syntax trees they
// resolve to, and malformed or deeply nested text that must give
// diagnostics (never a crash).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "front/front_end.h"

namespace
{

using xfc::ast::expr;
using xfc::ast::expr_kind;

// The file name that diagnostics carry in front; without_file cuts it off again and
// expect_sane_diagnostics compares it.
const std::string file_name = "t.xfr";

// What one call of the front end leaves behind: its return value, the syntax tree and the
// diagnostics. `ok` has to agree with the absence of errors, which several tests check; warnings
// do not make it false.
struct parse_result {
    bool ok = false;
    xfc::ast::program program;
    std::vector<xfc::diagnostic> diagnostics;
};

// `builders` names the builders known in addition to the built-in ones: @add needs no entry, while
// @make_pair is an unknown builder unless it is listed.
parse_result parse(std::string_view text, const std::vector<std::string>& builders = {})
{
    parse_result result;
    result.ok = xfc::parse_rules(text, file_name, builders, result.program, result.diagnostics);
    return result;
}

// A diagnostic's text without the file name in front.
std::string without_file(const xfc::diagnostic& d)
{
    // Checks the prefix before cutting it, and the extra 1 takes the colon as well: `t.xfr:1:14:
    // error: ...` becomes `1:14: error: ...`, the form the tables below are written in.
    const std::string text = d.text();
    EXPECT_EQ(text.rfind(file_name + ":", 0), 0u) << text;
    return text.substr(file_name.size() + 1);
}

// With n = 0 the result is empty.
std::string repeat(std::string_view text, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

std::string many_rule_sets(std::size_t n)
{
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += "rule r" + std::to_string(i) + " [s" + std::to_string(i) + "]: f(x) => x\n";
    return text;
}

// `depth` applications inside one another in the template. The text before them is 16 characters
// long and each level adds the two characters `f(`, so the parenthesis of level k stands in column
// 16 + 2k: for level 10001 that is 20018, the place the error table expects.
std::string nested_arguments(std::size_t depth)
{
    return "rule r: f(x) => " + repeat("f(", depth) + "x" + repeat(")", depth);
}

// A rule file and the first error it must give, written without the file name. Later errors and
// earlier warnings are not part of the case.
struct error_case {
    std::string text;
    std::string first_diagnostic;
};

TEST(xfc_front_end, each_kind_of_error_gives_its_diagnostic_at_its_place)
{
    // Places are line:column, both counted from 1. In `rule r: f(x) g(x)` the stray `g` is column
    // 14; `rule r: f(x) =>` has 15 characters, so the missing term is reported at column 16, just
    // after the end. The byte-order mark before `constant` is a string literal of its own because
    // a hex escape takes in the hex digits that follow it, and `c` is one; the `r` of `rule` is
    // not, so there the two can stand together.
    const error_case cases[] = {
        // syntax
        {"rule r: f(x) g(x)", "1:14: error: expected `=>`, found `g`"},
        {"rule r: f(x) =>", "1:16: error: expected a term, found end of file"},
        {"rule r: f(x => x", "1:13: error: expected `,` or `)`, found `=>`"},
        {"rules r: f(x) => x", "1:1: error: expected `constant`, `class` or `rule`, found `rules`"},
        {"constant rule", "1:10: error: expected a constant name, found `rule`"},
        {"rule r: f(x) => 9223372036854775808",
         "1:17: error: integer `9223372036854775808` does not fit in 64 bits"},
        {"rule r: f(`x) => x", "1:11: error: unterminated quoted name"},
        {"constant f\nrule r: f(#red:int) => 0",
         "2:16: error: a symbol constant cannot have the integer type int"},
        {"constant f\nrule r: f(x) => 7:colour",
         "2:19: error: an integer constant needs an integer type (int or nat), not colour"},
        // names in templates
        {"rule r: f(x) => g(x)",
         "1:17: error: `g` is neither a declared constant nor a variable bound by the pattern"},
        {"constant nil, cons\nrule r: f(x) => cons(x, nill)",
         "2:25: error: `nill` is neither a declared constant nor a variable bound by the pattern "
         "(did you mean `nil`?)"},
        {"rule r: f(xs...) => f(xs)", "1:23: error: `xs` is a sequence variable: write `xs...`"},
        {"rule r: f(x) => f(x...)", "1:19: error: `x` is not a sequence variable"},
        {"rule r: f(xs...) => (xs...)",
         "1:22: error: sequence variable `xs...` outside an argument list"},
        {"rule r: f(x) => f(y : int, y : bool)",
         "1:32: error: fresh variable `y` was given type int at 1:19"},
        // arities and types
        {"constant s : fun(int, int)\nrule r: f(x) => s(x, x)",
         "2:17: error: `s` takes 1 argument, given 2"},
        {"constant s : fun(int, int)\nrule r: s(xs..., x, y) => x",
         "2:9: error: `s` takes 1 argument, given at least 2"},
        {"constant k : fun(int, fun(int, int))\nrule r: f(x) => k(1)(2, 3)",
         "2:17: error: `k(...)` takes 1 argument, given 2"},
        {"constant add : fun(int, int, int)\nconstant t : bool\nrule r: add(x, 0) => add(x, t)",
         "3:29: error: argument 2 of `add` has type bool, expected int"},
        {"constant s : fun(int, int)\nconstant p : fun(bool, int)\nrule r: p(x) => s(x)",
         "3:19: error: argument 1 of `s` has type bool, expected int"},
        // the template's type and the pattern's; the two sides of a condition
        {"constant len : fun(list, int)\nconstant nil : list\nrule r: len(nil) => nil",
         "3:21: error: the template has type list where the pattern has type int"},
        {"constant len : fun(list, int)\nconstant nil : list\nrule r: len(x) => len(nil) | "
         "len(nil) => \\y:int. y | len(y) => #none:list",
         "3:64: error: the template has type list where the pattern has type int"},
        {"constant nil : list\nconstant tail : fun(list, list)\nrule r: tail(x) => @add(1, 2)",
         "3:20: error: the template has an integer type where the pattern has type list"},
        {"constant tail : fun(list, list)\nconstant c : fun(bool, int, list)\n"
         "rule r: c(b, 0) => b",
         "3:20: error: the template has type bool where the pattern has type list"},
        {"constant tail : fun(list, list)\nrule r: tail(x) => y : bool",
         "2:20: error: the template has type bool where the pattern has type list"},
        {"constant len : fun(list, int)\nconstant nil : list\nrule r: len(x) => 0 if x == 0",
         "3:29: error: the right side of `==` has type int where the left side has type list"},
        {"constant nil : list\nrule r: f(x) => x if @add(1, 2) != nil",
         "2:36: error: the right side of `!=` has type list where the left side has an integer "
         "type"},
        {"constant len : fun(list, int)\nrule r: len(x) => y if 0 := x and y := 1",
         "2:29: error: the term of `:=` has type list where its pattern has type int"},
        // patterns
        {"rule r: f(xs..., xs) => xs",
         "1:18: error: variable `xs` occurs as a single term here and as a sequence variable at "
         "1:11"},
        {"rule r: x => x", "1:9: error: a rule's pattern must be an application"},
        {"rule r: f(x : foo) => x", "1:15: error: unknown class `foo`"},
        {"rule r: f(@add(1, 2)) => 0", "1:11: error: a builder cannot occur in a pattern"},
        {"rule r: f(\\y:int. g(y)) => 0",
         "1:21: error: a pattern cannot use the variables that its abstraction binds"},
        // builders
        {"rule r: f(x) => @foo(x)", "1:17: error: unknown builder `@foo`"},
        {"rule r: f(x : integer) => @neg(x, x)", "1:27: error: @neg takes 1 argument, given 2"},
        {"rule r: f(x) => @add(x, 1)",
         "1:22: error: @add needs integer constants: restrict `x` to an integer class (x : "
         "integer)"},
        {"class c = 1 | f(y)\nrule r: f(x : c) => @sub(1, x)",
         "2:29: error: @sub needs integer constants: restrict `x` to an integer class (x : "
         "integer)"},
        {"constant c\nrule r: f(x : integer) => @add(x, c)",
         "2:35: error: @add needs integer constants"},
        // declarations
        {many_rule_sets(33), "33:11: error: more than 32 rule sets"},
        {"rule r: f(x) => x\nrule r: g(x) => x",
         "2:6: error: duplicate rule name `r` (first at 1:6)"},
        {"constant s, t\nconstant s : int",
         "2:10: error: constant `s` is declared twice (first at 1:10)"},
        {"class a = b | 0\nclass b = a", "1:7: error: class `a` refers to itself"},
        {"class a = 1 | f(x : a)", "1:7: error: class `a` refers to itself"},
        {"class a = 0\nclass a = 1", "2:7: error: class `a` is declared twice (first at 1:7)"},
        {"class integer = 0", "1:7: error: class `integer` is a built-in class"},
        {"constant f, g\nrule r each: f(xs..., x, zs...) => g(xs..., x, zs...)",
         "2:6: error: an `each` rule must read f(xs..., P, zs...) => f(xs..., T, zs...)"},
        {"constant f\nrule r each: f(xs..., x, zs...) => f(zs..., x, xs...)",
         "2:6: error: an `each` rule must read f(xs..., P, zs...) => f(xs..., T, zs...)"},
        {"constant f, g, h\nrule e each: f(xs..., g(y), zs...) => f(xs..., h(y, xs...), zs...)",
         "2:53: error: an `each` rule's replacement may use only the variables of the argument "
         "pattern it replaces: `xs...` is not one of them"},
        {"constant f, g, h\nrule e each: f(xs..., g(y), zs...) => f(xs..., h(\\v:int. "
         "g(zs...)), zs...)",
         "2:60: error: an `each` rule's replacement may use only the variables of the argument "
         "pattern it replaces: `zs...` is not one of them"},
        {nested_arguments(10001), "1:20018: error: nesting deeper than 10000 levels"},
        // A byte-order mark first is skipped: columns count from after it.
        {"\xEF\xBB\xBFrule r: x => x", "1:9: error: a rule's pattern must be an application"},
        {"\xEF\xBB\xBF" "constant f\r\nrule r: x => x", "2:9: error: a rule's pattern must be an application"},
        {"constant f\n\xEF\xBB\xBFrule r: f(x) => x", "2:1: error: expected `,`, `:` or a new statement, found `\xEF\xBB\xBF`"},
    };
    for (const error_case& c : cases) {
        // Cut to 80 characters, since the deeply nested case is some 30,000 characters long and
        // would flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 80));
        const parse_result result = parse(c.text);
        EXPECT_FALSE(result.ok);
        // This has to be an ASSERT: the search below has no bound of its own and would run past
        // the end of the vector if no error were in it.
        ASSERT_TRUE(xfc::has_errors(result.diagnostics));
        // The first error: warnings of the same file (a variable that the
        // broken rule leaves unused) may come before it.
        const xfc::diagnostic* first = &result.diagnostics[0];
        while (first->level != xfc::diagnostic::severity::error)
            ++first;
        EXPECT_EQ(without_file(*first), c.first_diagnostic);
    }
}

// At the start of a statement `constant` is a keyword, but after a variable's colon it must be
// read as a class name, in a pattern and in a class alternative alike. The name `_x` avoids the
// warning for an unused variable, so the list of diagnostics has to stay empty.
TEST(xfc_front_end, the_keyword_constant_names_the_built_in_class_after_a_colon)
{
    xfc::ast::program program;
    std::vector<xfc::diagnostic> diagnostics;
    ASSERT_TRUE(
        xfc::parse_rules("constant k, c\nrule r: k(_x : constant) => c\nclass any = y : constant\n",
                         "t.xfr", {}, program, diagnostics));
    EXPECT_TRUE(diagnostics.empty());
    // children[0] of an application is its head, here `k`, so the first argument `_x` is
    // children[1].
    EXPECT_EQ(program.rules.at(0).cases.at(0).pattern.children.at(1).class_name, "constant");
}

TEST(xfc_front_end, errors_are_collected_in_file_order_and_parsing_goes_on_after_a_syntax_error)
{
    const parse_result result = parse("rule a: f(x, x...) => x\n"
                                      "rule b: g(y) => h(y)\n"
                                      "rule c: k(z => z\n"
                                      "rule d: m(w) => w\n"
                                      "rule e: m(w, w) => w w\n");
    EXPECT_FALSE(result.ok);
    std::vector<std::string> texts;
    for (const xfc::diagnostic& d : result.diagnostics)
        texts.push_back(without_file(d));
    // The whole list is compared, so a follow-up error caused by the recovery, or a complaint
    // about the good rule `d`, would fail the test too.
    const std::vector<std::string> expected = {
        "1:14: error: variable `x` occurs as a sequence variable here and as a single term at "
        "1:11",
        "2:17: error: `h` is neither a declared constant nor a variable bound by the pattern",
        "3:13: error: expected `,` or `)`, found `=>`",
        "5:22: error: expected `|`, `if` or a new statement, found `w`",
    };
    EXPECT_EQ(texts, expected);
}

// Unlike an error_case, this lists the complete output for a file, in order, and may contain
// errors next to the warnings.
struct warning_case {
    std::string text;
    std::vector<std::string> diagnostics; // all of them, without the file name
};

// Files that compile, each with every warning it gets.
TEST(xfc_front_end, slips_that_still_compile_give_warnings_at_their_place)
{
    // Variables belong to one case of a rule: after the `|`, `f(a, b) => b` is judged by itself,
    // so `a` gets its warning at 2:40, following those for `xs...` and `zs...` of the first case.
    // The misspelt `lenght` occurs twice in its pattern but is reported once, at the first place.
    const warning_case cases[] = {
        // variables that nothing uses
        {"constant mul : fun(int, int, int)\nrule r: mul(x, 0) => 0",
         {"2:13: warning: variable `x` is never used (name it `_x` if that is meant)"}},
        {"constant f, g\nrule r: f(xs..., g(y), zs...) => y | f(a, b) => b",
         {"2:11: warning: variable `xs...` is never used (name it `_xs...` if that is meant)",
          "2:24: warning: variable `zs...` is never used (name it `_zs...` if that is meant)",
          "2:40: warning: variable `a` is never used (name it `_a` if that is meant)"}},
        // a template binder of the same name hides the pattern's variable
        {"constant f\nrule r: f(x) => \\x:int. x",
         {"2:11: warning: variable `x` is never used (name it `_x` if that is meant)"}},
        // a variable that a match binds and nothing uses after it
        {"constant f, g\nrule r: f(x) => y if g(y, z) := x",
         {"2:27: warning: variable `z` is never used (name it `_z` if that is meant)"}},
        // a head variable
        {"constant f\nrule r: h(1) => 0",
         {"2:9: warning: variable `h` is never used (name it `_h` if that is meant)"}},
        // names spelt nearly like a declared constant: as a head, and as an
        // unused variable (said once, in place of the unused warning)
        {"constant nil, cons, len\nrule r: len(nill(x)) => x | len(Cons(x, xs)) => x",
         {"2:13: warning: `nill` is not a declared constant (did you mean `nil`?)",
          "2:33: warning: `Cons` is not a declared constant (did you mean `cons`?)",
          "2:41: warning: variable `xs` is never used (name it `_xs` if that is meant)"}},
        {"constant nil, append\nrule r: append(nill, ys) => ys",
         {"2:16: warning: `nill` is not a declared constant (did you mean `nil`?)"}},
        {"constant f, reverse_all\nrule r: f(revrse_al(x)) => x",
         {"2:11: warning: `revrse_al` is not a declared constant (did you mean `reverse_all`?)"}},
        {"constant f, g, length\nrule r: f(lenght(x), lenght(y)) => g(x, y)",
         {"2:11: warning: `lenght` is not a declared constant (did you mean `length`?)"}},
        {"constant sum\nclass sums = smu(x) | sum(y)",
         {"2:14: warning: `smu` is not a declared constant (did you mean `sum`?)"}},
        // a warning does not hide the errors of the file, nor they it
        {"constant f, g\nrule r: f(x, y) => g(x) | f(x) => h(x)",
         {"2:14: warning: variable `y` is never used (name it `_y` if that is meant)",
          "2:35: error: `h` is neither a declared constant nor a variable bound by the pattern"}},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.text);
        const parse_result result = parse(c.text);
        std::vector<std::string> texts;
        for (const xfc::diagnostic& d : result.diagnostics)
            texts.push_back(without_file(d));
        EXPECT_EQ(texts, c.diagnostics);
        // Warnings alone leave `ok` true; the last case has an error as well and must give false.
        EXPECT_EQ(result.ok, !xfc::has_errors(result.diagnostics));
    }
}

// What is used, meant to be unused, or too far from any constant's name.
TEST(xfc_front_end, used_variables_and_names_of_their_own_give_no_warning)
{
    // How far a name may stray before it counts as a name of its own depends on its length.
    // `nilly` has two letters more than `nil` and passes here, whereas `nill`, with one more, gets
    // a warning above; the longer `revrse_al` gets one even with two letters missing from
    // `reverse_all`. `nill` itself passes in the file that declares no constant, as there is
    // nothing to compare it with.
    const char* const files[] = {
        // in the template, in conditions, or compared with a second occurrence
        "constant f\nrule r: f(x, y) => y if x == 1",
        "constant f\nrule r: f(x, x) => 0",
        "constant f, g\nrule r: f(x : integer, y) => z if g(z) := y and @lt(x, 1)",
        "constant f, g\nrule r each: f(xs..., g(y), zs...) => f(xs..., y, zs...)",
        // meant to be unused
        "constant f\nrule r: f(_x, _ys..., 0) => 0",
        // heads that are variables, short or far from every constant's name
        "constant f, apply\nrule r: g(x) => g(x, 1) | apply(h, x) => h(x)",
        "constant nil\nrule r: n(x) => n(x, 0) | nilly(x) => nilly(x, 0)",
        // a file that declares no constant: every name is a variable
        "rule r: nill(x, y) => 0",
        // classes
        "constant s\nclass succ = s(x)",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        const parse_result result = parse(text);
        EXPECT_TRUE(result.ok);
        // Checking `ok` is not enough here, because a file with warnings still compiles; any
        // diagnostic is a failure.
        for (const xfc::diagnostic& d : result.diagnostics)
            ADD_FAILURE() << d.text();
    }
}

// The template's type and the pattern's, and the two sides of a condition,
// are compared only where both are known.
TEST(xfc_front_end, types_that_agree_or_are_not_known_pass)
{
    // Several files differ from an entry of the error table by a single type. `len(nil) => nil` is
    // refused there, where `nil` is declared as a list, and passes here, where it has no type. In
    // `tail(x) != x`, both sides are lists: the left by the result type of `tail`, the right
    // because `len` takes a list.
    const char* const files[] = {
        // an untyped constant, a variable of unknown type, an abstraction
        "constant len : fun(list, int)\nconstant nil\nrule r: len(nil) => nil",
        "constant len : fun(list, int)\nrule r: len(x) => y if y := len(x)",
        "constant len : fun(list, int)\nrule r: len(_x) => \\y:int. y",
        "constant f\nconstant nil : list\nrule r: f(_x) => nil",
        // a builder's integer fits int and nat
        "constant len : fun(list, int)\nrule r: len(_x) => @add(1, 2)",
        "constant k : fun(list, nat)\nrule r: k(_x) => @add(1:nat, 2:nat) | k(_y) => 7:nat",
        // the same type on both sides
        "constant len : fun(list, int)\nconstant tail : fun(list, list)\n"
        "rule r: len(x) => len(tail(x)) if tail(x) != x and len(x) == @add(1, 2)",
        "constant p : fun(bool, bool)\nrule r: p(b) => b",
        "constant c : fun(colour, colour)\nrule r: c(_x) => #red:colour",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        const parse_result result = parse(text);
        EXPECT_TRUE(result.ok);
        for (const xfc::diagnostic& d : result.diagnostics)
            ADD_FAILURE() << d.text();
    }
}

const char* const peano_file = R"(# Peano arithmetic
constant s   : fun(int, int)
constant add : fun(int, int, int)
constant mul : fun(int, int, int)

rule add_zero:  add(x, 0)    => x
rule add_succ:  add(x, s(y)) => s(add(x, y))
rule mul_zero:  mul(_x, 0)   => 0
rule mul_succ:  mul(x, s(y)) => add(mul(x, y), x)
)";

// The tests reach into this file by position: the classes by index, `my list` as the last
// constant, and `style` as the first rule set mentioned. A new declaration must keep those places
// or the expectations have to change with it. Variables that a template leaves out start with `_`,
// since even a warning fails the test that reads the file.
const char* const features_file = R"(# Colours, lists and functions
constant true, false : bool
constant not : fun(bool, bool)
constant paint : fun(colour, colour)
constant add : fun(int, int, int)
constant inc : fun(int, int)
constant list, first, last, drop, twice, wrap, pair, `my list`

class small   = 0 | 1 | digit      # digit is declared below
class digit   = 2 | 3 | positive   #! still a comment
class primary = #red:colour | #green:colour | #blue:colour
class any_list = list(xs...) | list(x, x)

rule not: not(true) => false | `not`(false) => true
rule repaint [style]: paint(_c : primary) => #grey:colour   #1 comment
rule first: first(list(x, _xs...)) => x
rule last [lists, style]: last(list(_xs..., x)) => x
rule drop_small [lists]:
    drop(list(xs..., _x : small, ys...))  # the middle one
        => list(xs..., ys...)
rule fold: add(x : integer, y : integer) => @add(x, y)
rule small_sum: pair(x : small, y : digit) => @mul(@add(x, y), -2)
rule twice: twice(f) => \x:int. f(f(x))
rule wrap: wrap(_x) => \y:int. pair(y, z : int, z)
rule quoted: `my list`(`x y`, `rule`) => `my list`(`rule`, `x y`)
rule lowest: inc(-9223372036854775808) => @neg(@sign(-1))
rule bump each: list(xs..., x : integer, ys...) => list(xs..., @add(x, 1), ys...)
rule unwrap: wrap(\v:int. u) => @make_pair(u, u)
)";

// Without this entry, `@make_pair` in the rule `unwrap` would be an unknown builder and the file
// would not compile.
const std::vector<std::string> features_builders = {"make_pair"};

// Gives the first rule of that name, which is the single one in a file that parsed, as duplicates
// are errors; null if there is none. The pointer leads into `program` and is valid as long as its
// rules are not changed.
const xfc::ast::rule* find_rule(const xfc::ast::program& program, const std::string& name)
{
    for (const xfc::ast::rule& rule : program.rules)
        if (rule.name == name)
            return &rule;
    return nullptr;
}

// The kinds of the direct children alone, not of what lies below them. Comparing the result checks
// number and order in one expectation; for an application the first entry is the head.
std::vector<expr_kind> kinds(const std::vector<expr>& exprs)
{
    std::vector<expr_kind> out;
    for (const expr& e : exprs)
        out.push_back(e.kind);
    return out;
}

// Follows one small file through to its tree: the declared types and arities, the text kept for a
// case, the place of a pattern, and add_succ on both sides of its arrow.
TEST(xfc_front_end, peano_rules_resolve_to_constants_variables_and_applications)
{
    const parse_result result = parse(peano_file);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.diagnostics.empty());
    const xfc::ast::program& program = result.program;
    EXPECT_EQ(program.file, file_name);
    ASSERT_EQ(program.constants.size(), 3u);
    EXPECT_EQ(program.constants[0].name, "s");
    // The last type inside `fun` is the result and does not count: fun(int, int) has arity 1 and
    // fun(int, int, int) has arity 2.
    EXPECT_EQ(program.constants[0].arity, 1);
    EXPECT_EQ(program.constants[1].arity, 2);
    EXPECT_EQ(program.constants[1].declared.text(), "fun(int, int, int)");
    ASSERT_EQ(program.rules.size(), 4u);
    // The file has four spaces before this arrow; the text kept for a case has runs of blanks
    // reduced to one.
    EXPECT_EQ(program.rules[0].cases[0].source_text, "add(x, 0) => x");

    const xfc::ast::rule* rule = find_rule(program, "add_succ");
    ASSERT_NE(rule, nullptr);
    ASSERT_EQ(rule->cases.size(), 1u);
    const expr& pattern = rule->cases[0].pattern;
    ASSERT_EQ(pattern.kind, expr_kind::application);
    EXPECT_EQ(
        kinds(pattern.children),
        (std::vector<expr_kind>{expr_kind::constant, expr_kind::variable, expr_kind::application}));
    EXPECT_EQ(pattern.children[1].name, "x");
    EXPECT_EQ(pattern.where.line, 7u);
    EXPECT_EQ(pattern.where.column, 17u);
    const expr& replacement = rule->cases[0].replacement;
    ASSERT_EQ(replacement.kind, expr_kind::application);
    EXPECT_EQ(replacement.children[0].kind, expr_kind::constant);
    EXPECT_EQ(replacement.children[0].name, "s");
    // The template is s(add(x, y)): children[0] is `s`, and children[1] is the inner application,
    // whose own children are `add`, `x` and `y`.
    EXPECT_EQ(
        kinds(replacement.children[1].children),
        (std::vector<expr_kind>{expr_kind::constant, expr_kind::variable, expr_kind::variable}));
    EXPECT_TRUE(program.rule_sets.empty());
}

// Takes the rules of features_file one after another, each for the construct it was written for.
// The pointer `rule` is reused, so each block has to look up its rule and assert it before reading
// on.
TEST(xfc_front_end, classes_sequences_builders_binders_and_fresh_variables_resolve)
{
    const parse_result result = parse(features_file, features_builders);
    // Reported before the ASSERT on `ok`, so that a file that no longer parses shows the reasons
    // and not just a false value.
    for (const xfc::diagnostic& d : result.diagnostics)
        ADD_FAILURE() << d.text();
    ASSERT_TRUE(result.ok);
    const xfc::ast::program& program = result.program;

    EXPECT_EQ(program.constants.back().name, "my list");
    // A constant declared without a type has the arity -1, which keeps it apart from one whose
    // arity is known; such a constant may be applied to any number of arguments.
    EXPECT_EQ(program.constants.back().arity, -1);
    // The order is that of first mention: `repaint [style]` comes before `last [lists, style]`,
    // and the repeated `style` is not entered again.
    EXPECT_EQ(program.rule_sets, (std::vector<std::string>{"style", "lists"}));
    ASSERT_EQ(program.classes.size(), 4u);
    // `small` is 0 | 1 | digit, and `digit` is declared on the line after it: a bare name must
    // resolve to a class even when its declaration is still to come.
    EXPECT_EQ(
        kinds(program.classes[0].alternatives),
        (std::vector<expr_kind>{expr_kind::integer, expr_kind::integer, expr_kind::class_ref}));
    // `positive` is declared nowhere in the file, so this reference is to a built-in class.
    EXPECT_EQ(program.classes[1].alternatives[2].kind, expr_kind::class_ref);
    const expr& red = program.classes[2].alternatives[0];
    EXPECT_EQ(red.kind, expr_kind::symbol);
    // The `#` is not part of the name, and the type after the colon is kept apart in type_text.
    EXPECT_EQ(red.name, "red");
    EXPECT_EQ(red.type_text, "colour");
    const expr& any_list = program.classes[3].alternatives[0];
    ASSERT_EQ(any_list.kind, expr_kind::application);
    // A sequence variable is one child, however many arguments it may stand for later.
    EXPECT_EQ(kinds(any_list.children),
              (std::vector<expr_kind>{expr_kind::constant, expr_kind::sequence}));

    const xfc::ast::rule* rule = find_rule(program, "not");
    ASSERT_NE(rule, nullptr);
    ASSERT_EQ(rule->cases.size(), 2u);
    // Each case keeps its own stretch of the rule's text, without the `|` that divides them.
    EXPECT_EQ(rule->cases[0].source_text, "not(true) => false");
    EXPECT_EQ(rule->cases[1].pattern.children[0].kind, expr_kind::constant);
    // The second case writes the head in backquotes. Quoting affects how a name is read, not what
    // it refers to, so this is still the declared constant.
    EXPECT_EQ(rule->cases[1].pattern.children[0].name, "not");

    rule = find_rule(program, "repaint");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->sets, (std::vector<std::string>{"style"}));
    EXPECT_EQ(rule->cases[0].pattern.children[1].kind, expr_kind::variable);
    // A class restriction does not change the kind: `_c : primary` is a variable that carries the
    // name of its class.
    EXPECT_EQ(rule->cases[0].pattern.children[1].class_name, "primary");
    EXPECT_EQ(rule->cases[0].replacement.kind, expr_kind::symbol);
    EXPECT_EQ(rule->cases[0].replacement.name, "grey");

    // Sequence variables at the end, the start and in the middle.
    rule = find_rule(program, "first");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(
        kinds(rule->cases[0].pattern.children[1].children),
        (std::vector<expr_kind>{expr_kind::constant, expr_kind::variable, expr_kind::sequence}));
    // The name is kept with its underscore but without the three dots; being a sequence is told by
    // the kind.
    EXPECT_EQ(rule->cases[0].pattern.children[1].children[2].name, "_xs");
    rule = find_rule(program, "last");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->cases[0].pattern.children[1].children[1].kind, expr_kind::sequence);
    rule = find_rule(program, "drop_small");
    ASSERT_NE(rule, nullptr);
    const expr& middle = rule->cases[0].pattern.children[1];
    // With a sequence variable on either side, the restricted `_x : small` can match at any
    // position in the list.
    EXPECT_EQ(kinds(middle.children),
              (std::vector<expr_kind>{expr_kind::constant, expr_kind::sequence, expr_kind::variable,
                                      expr_kind::sequence}));
    EXPECT_EQ(middle.children[2].class_name, "small");
    // The case is spread over two lines with a comment between them; the comment, the line break
    // and the indentation have become a single space.
    EXPECT_EQ(rule->cases[0].source_text,
              "drop(list(xs..., _x : small, ys...)) => list(xs..., ys...)");

    rule = find_rule(program, "small_sum");
    ASSERT_NE(rule, nullptr);
    const expr& product = rule->cases[0].replacement;
    EXPECT_EQ(product.kind, expr_kind::builder);
    EXPECT_EQ(product.name, "mul");
    EXPECT_EQ(kinds(product.children),
              (std::vector<expr_kind>{expr_kind::builder, expr_kind::integer}));
    // A minus sign in front of digits belongs to the literal: -2 is one integer node, not a
    // negation applied to 2.
    EXPECT_EQ(product.children[1].integer, -2);

    // twice(f) => \x:int. f(f(x)): f from the pattern, x from the binder.
    rule = find_rule(program, "twice");
    ASSERT_NE(rule, nullptr);
    // The binders are held apart from the children, so children[0] of an abstraction is its body.
    const expr& lambda = rule->cases[0].replacement;
    ASSERT_EQ(lambda.kind, expr_kind::abstraction);
    ASSERT_EQ(lambda.binders.size(), 1u);
    EXPECT_EQ(lambda.binders[0].name, "x");
    EXPECT_EQ(lambda.binders[0].type_text, "int");
    const expr& outer = lambda.children[0];
    ASSERT_EQ(outer.kind, expr_kind::application);
    EXPECT_EQ(outer.children[0].kind, expr_kind::variable);
    EXPECT_EQ(kinds(outer.children[1].children),
              (std::vector<expr_kind>{expr_kind::variable, expr_kind::bound}));

    rule = find_rule(program, "wrap");
    ASSERT_NE(rule, nullptr);
    // The template is \y:int. pair(y, z : int, z). `y` is bound by the abstraction, while `z`
    // comes from neither the pattern nor a binder and is fresh; the type is written once, and the
    // second `z` must take over int from the first.
    const expr& body = rule->cases[0].replacement.children[0];
    EXPECT_EQ(kinds(body.children), (std::vector<expr_kind>{expr_kind::constant, expr_kind::bound,
                                                            expr_kind::fresh, expr_kind::fresh}));
    EXPECT_EQ(body.children[2].type_text, "int");
    EXPECT_EQ(body.children[3].type_text, "int");

    rule = find_rule(program, "quoted");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(
        kinds(rule->cases[0].pattern.children),
        (std::vector<expr_kind>{expr_kind::constant, expr_kind::variable, expr_kind::variable}));
    EXPECT_EQ(rule->cases[0].pattern.children[0].name, "my list");
    // `rule` is a keyword, so it can name a variable only in backquotes; the quotes are not part
    // of the stored name.
    EXPECT_EQ(rule->cases[0].pattern.children[2].name, "rule");

    rule = find_rule(program, "lowest");
    ASSERT_NE(rule, nullptr);
    // The sign has to be taken into account when the range is checked: 9223372036854775808 by
    // itself does not fit in 64 bits and is an error in the table above, but with the minus sign
    // it is the smallest value that does.
    EXPECT_EQ(rule->cases[0].pattern.children[1].integer, INT64_MIN);
    // No type is written in the rule, and an integer literal without one is an int.
    EXPECT_EQ(rule->cases[0].pattern.children[1].type_text, "int");

    rule = find_rule(program, "bump");
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(rule->each);
    // The flag belongs to the rule that carries the word `each`; a plain rule of the same file
    // must not have it.
    EXPECT_FALSE(find_rule(program, "fold")->each);

    rule = find_rule(program, "unwrap");
    ASSERT_NE(rule, nullptr);
    const expr& abstraction = rule->cases[0].pattern.children[1];
    ASSERT_EQ(abstraction.kind, expr_kind::abstraction);
    // In \v:int. u the body is a variable of the pattern, not a bound one. A body that used `v`
    // would be refused, as the error table shows.
    EXPECT_EQ(abstraction.children[0].kind, expr_kind::variable);
    EXPECT_EQ(rule->cases[0].replacement.kind, expr_kind::builder);
}

// The term IR holds one object for the named constant `f` and the symbol
// #f:sym: the symbol is that constant (typed as it is declared); a symbol
// of another name or type stays a symbol.
TEST(xfc_front_end, a_symbol_of_type_sym_with_a_declared_name_is_that_constant)
{
    const parse_result result =
        parse("constant f\nconstant t : bool\nconstant p : fun(bool, bool)\n"
              "rule r: f(#f:sym, #g:sym, #f:colour) => p(#t:sym)\n");
    for (const xfc::diagnostic& d : result.diagnostics)
        ADD_FAILURE() << d.text();
    ASSERT_TRUE(result.ok);
    const expr& pattern = result.program.rules.at(0).cases.at(0).pattern;
    // children[0] is the head `f`. Of the arguments, #f:sym becomes the constant, #g:sym stays a
    // symbol because no `g` is declared, and #f:colour stays one because its type is not sym.
    EXPECT_EQ(kinds(pattern.children),
              (std::vector<expr_kind>{expr_kind::constant, expr_kind::constant, expr_kind::symbol,
                                      expr_kind::symbol}));
    EXPECT_EQ(pattern.children[1].name, "f");
    // Having become the constant, the node must not keep the `sym` it was written with; `f` is
    // declared without a type.
    EXPECT_EQ(pattern.children[1].type_text, "");
    EXPECT_EQ(pattern.children[2].type_text, "sym");
    EXPECT_EQ(result.program.rules[0].cases[0].replacement.children.at(1).kind,
              expr_kind::constant);
    // typed as declared: t is a bool, not a sym
    EXPECT_FALSE(
        parse("constant t : bool\nconstant s : fun(int, int)\nrule r: s(x) => s(#t:sym)").ok);
}

// The place of every diagnostic lies within the text (or just after its end).
void expect_sane_diagnostics(std::string_view text, const parse_result& result)
{
    // Checked for good and bad input alike: a refusal must come with at least one error, and an
    // accepted file must have none.
    EXPECT_EQ(result.ok, !xfc::has_errors(result.diagnostics));
    std::vector<std::size_t> line_lengths{0};
    for (const char c : text) {
        if (c == '\n')
            line_lengths.push_back(0);
        else
            ++line_lengths.back();
    }
    for (const xfc::diagnostic& d : result.diagnostics) {
        EXPECT_EQ(d.file, file_name);
        ASSERT_GE(d.line, 1u) << d.message;
        ASSERT_LE(d.line, line_lengths.size()) << d.message;
        EXPECT_GE(d.column, 1u) << d.message;
        // The extra 1 admits the place just after the last character, where something missing at
        // the end is reported, such as 1:16 in a line of 15 characters.
        EXPECT_LE(d.column, line_lengths[d.line - 1] + 1) << d.message;
        EXPECT_FALSE(d.message.empty());
    }
}

// Cuts both files after each byte, which ends the text inside names, quoted names, numbers,
// comments and brackets. Either outcome is allowed, as a cut between two rules leaves a good file;
// what must hold is that the result and its diagnostics fit together.
TEST(xfc_front_end, every_prefix_of_a_good_file_parses_or_gives_diagnostics)
{
    for (const std::string_view file :
         {std::string_view(peano_file), std::string_view(features_file)}) {
        // Runs from the empty text to the whole file, both included. Each prefix is parsed from
        // its start, so the time grows with the square of the file's length: keep the two files
        // short.
        for (std::size_t length = 0; length <= file.size(); ++length) {
            const std::string_view prefix = file.substr(0, length);
            SCOPED_TRACE(length);
            expect_sane_diagnostics(prefix, parse(prefix, features_builders));
        }
    }
}

// None of these texts may be accepted. Many stop in the middle of a construct; others have bytes
// that begin no token, classes that refer to each other in a circle, or a number far too long for
// 64 bits.
TEST(xfc_front_end, garbage_gives_diagnostics)
{
    // The text with a zero byte gives its length, 17, because a string made from the plain literal
    // would end at that byte, after `rule r: f(`.
    const std::string texts[] = {
        "\\",
        "@",
        "`",
        "``",
        "```",
        "rule",
        "rule r [",
        "rule r [a,",
        "rule r each",
        "class c =",
        "constant a :",
        "constant a : fun(",
        "-",
        "rule r: f(-) => x",
        "\x01\xff\xfe\xc3",
        std::string("rule r: f(\0) => x", 17),
        "rule r: f(x)(",
        "((((",
        "))))",
        "rule r: f(x) => \\x:",
        "rule r: f(x) => #",
        "#a",
        "#a:",
        "#`",
        "rule r: f(x) => #`abc",
        "rule r: f(`" + std::string(300, 'n') + "`) => x",
        "rule r: f(x...)(y) => x",
        "rule r: f(x) => x...",
        "class a = a | b\nclass b = c\nclass c = a",
        "rule r: f(x) => f(x)(x)(x)(\\y:fun(int,int). y(1, 2))",
        "rule r: f(x) => 99999999999999999999999999999999999999999999999999999999999999999",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const parse_result result = parse(text);
        EXPECT_FALSE(result.ok);
        // Since `ok` is false here, the check inside also demands that at least one error was
        // given: refusing a text without saying why fails the test.
        expect_sane_diagnostics(text, result);
    }
}

// Tries the limit for each construct that can nest, exactly at 10,000 levels and one beyond. The
// accepted trees are also built and destroyed at that depth, so code that walks them has to cope
// with it.
TEST(xfc_front_end, nesting_is_accepted_to_its_limit_and_reported_beyond)
{
    // `make` is a plain function pointer, so it takes nested_arguments directly and the lambdas
    // below as long as they capture nothing.
    struct deep_case {
        const char* what;
        std::string (*make)(std::size_t depth);
    };
    // Each entry builds n levels of its construct with little else around them. In f(x)(x)(x) no
    // bracket encloses another, yet every further `(x)` takes all that stands before it as its
    // head, so the tree gets deeper to the left; a limit that counted open brackets would miss it.
    const deep_case cases[] = {
        {"arguments", nested_arguments},
        {"parentheses",
         [](std::size_t n) { return "rule r: f(x) => " + repeat("(", n) + "x" + repeat(")", n); }},
        {"applications of applications",
         [](std::size_t n) { return "rule r: f(x) => f" + repeat("(x)", n); }},
        {"abstractions",
         [](std::size_t n) { return "rule r: f(x) => " + repeat("\\y:int. ", n) + "x"; }},
        {"builders",
         [](std::size_t n) {
             // `@b` is not built in; the calls of parse below pass its name, as otherwise the
             // unknown builder would be reported.
             return "rule r: f(x) => " + repeat("@b(", n) + "x" + repeat(")", n);
         }},
        {"types",
         [](std::size_t n) {
             // Nests inside the type written for the fresh variable `g`, not in the term.
             return "rule r: f(x) => g : " + repeat("fun(", n) + "int" + repeat(")", n);
         }},
        {"patterns",
         [](std::size_t n) {
             // The innermost `f()` has no argument, so the pattern contains no variable that could
             // give a warning.
             return "constant f\nrule r: " + repeat("f(", n) + repeat(")", n) + " => 0";
         }},
    };
    for (const deep_case& c : cases) {
        SCOPED_TRACE(c.what);
        // At exactly the limit there must be no diagnostic of any kind, so the levels counted are
        // those of the construct, with nothing added for the rule around it.
        const std::string at_limit = c.make(10000);
        const parse_result accepted = parse(at_limit, {"b"});
        for (const xfc::diagnostic& d : accepted.diagnostics)
            ADD_FAILURE() << d.text();
        EXPECT_TRUE(accepted.ok);

        const std::string beyond = c.make(10001);
        const parse_result rejected = parse(beyond, {"b"});
        EXPECT_FALSE(rejected.ok);
        // Exactly one diagnostic: the closing brackets left unread after the limit must not set
        // off errors of their own. It is an ASSERT because the first element is read next.
        ASSERT_EQ(rejected.diagnostics.size(), 1u);
        EXPECT_EQ(rejected.diagnostics[0].message, "nesting deeper than 10000 levels");
        expect_sane_diagnostics(beyond, rejected);
    }
}

} // namespace
