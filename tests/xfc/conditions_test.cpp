// Conditions and repeated variables beyond what the goldens show: what the
// language refuses, and rewrites through every kind of step under failing
// allocations, in the library and in the engine, leaving nothing behind.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "test_memory.h"

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR must name the source tree"
#endif

namespace
{

// A file that cannot be opened gives an empty string rather than an error, so a caller has to test
// for empty, as the sweep does with its rules.
std::string read_file(const std::string& path)
{
    // Binary mode keeps line ends as they are in the file, and the prefix makes the path
    // independent of the working directory.
    std::ifstream in(std::string(XF_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string diagnostics_text(const std::vector<xfc::diagnostic>& diagnostics)
{
    std::string text;
    for (const xfc::diagnostic& d : diagnostics)
        text += d.text() + "\n";
    return text;
}

struct refused_case {
    const char* rules;
    const char* message; // the first error, without the file name
};

TEST(xfc_conditions, what_cannot_be_lowered_is_an_error_at_its_place)
{
    const refused_case cases[] = {
        {"constant f, g\nrule e each: f(xs..., g(y), zs...) => f(xs..., y, zs...) if y == g\n",
         "2:61: error: an `each` rule takes no conditions"},
        {"constant f, g\nrule e each: f(xs..., g(y, y), zs...) => f(xs..., y, zs...)\n",
         "2:14: error: an `each` rule cannot repeat a variable"},
        {"constant f, g, a\nrule c: f(x) => a if x == a\nrule e each: f(xs..., g(y), zs...) => f(xs..., y, zs...)\n",
         "3:14: error: an `each` rule cannot come after a rule with conditions or repeated variables "
         "that may match the same terms (line 2)"},
        {"constant f\nrule r: f(xs..., x, xs) => x\n",
         "2:21: error: variable `xs` occurs as a single term here and as a sequence variable at 2:11"},
        {"constant f, a\nrule r: f(x) => a if @lt(x, 1)\n",
         "2:26: error: @lt compares integer constants: restrict `x` to an integer class (x : integer)"},
        {"constant f, a\nrule r: f(x) => a if x\n", "3:1: error: expected `==`, `!=` or `:=`, found end of file"},
        {"constant f, g, h\nrule r: f(\\v:int. b) => g if b == h\n",
         "2:11: error: a case with conditions, a repeated variable or a rule set that a conditional case "
         "before it leaves to it cannot take an abstraction apart"},
        {"constant f, a\nrule r: f(x) => a if x == a and\n", "3:1: error: expected a term, found end of file"},
    };
    for (const refused_case& c : cases) {
        xfc::host host;
        std::vector<xfc::diagnostic> diagnostics;
        xfc::options options;
        // This name becomes the prefix of each message searched for below, as in `t.xfr:2:61:
        // error: ...`.
        options.file = "t.xfr";
        EXPECT_EQ(xfc::transformer::compile(host, c.rules, options, diagnostics), nullptr) << c.rules;
        const std::string text = diagnostics_text(diagnostics);
        // A substring search, so further diagnostics around the expected one do not fail the case.
        EXPECT_NE(text.find(std::string("t.xfr:") + c.message), std::string::npos)
            << c.rules << "gave:\n" << text;
    }
}

// The counterpart of the refused case with `rule c` before `rule e`: there both rules match terms
// headed by f, here the `each` rule is headed by h, so no term can match both and the rules
// compile.
TEST(xfc_conditions, a_later_each_rule_of_another_head_is_left_alone)
{
    xfc::host host;
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile(
        host,
        "constant f, g, h, a, b\n"
        "rule c: f(x) => a if x == b\n"
        "rule e each: h(xs..., g(y), zs...) => h(xs..., y, zs...)\n",
        {}, diagnostics);
    ASSERT_NE(t, nullptr) << diagnostics_text(diagnostics);
    // f(b) meets the condition x == b, f(a) fails it and stays, and the `each` rule unwraps g(a)
    // and g(b) but keeps the plain b between them. Spelling out the first std::pair lets the
    // list's element type be deduced.
    for (const auto& [input, output] : {std::pair{"f(b)", "a"}, {"f(a)", "f(a)"}, {"h(g(a), b, g(b))", "h(a, b, b)"}}) {
        term_node* term = host.parse(input);
        // The root itself may be replaced, as when f(b) becomes a, so print and release must use
        // the pointer as evaluate leaves it.
        t->evaluate(&term);
        EXPECT_EQ(host.print(term), output) << input;
        host.release(term);
    }
}

// Every kind of step in one term: comparisons that hold and fail, equality
// of terms, a match that binds, a case that falls through to copies, a rule
// set's test, and terms left as they stand.
const char* const swept_term =
    "pair(sort(cons(3, cons(1, cons(2, nil)))), "
    "pair(lookup(kb, cons(pair(ka, 1), cons(pair(kb, 2), nil))), "
    "pair(swap(both(1, 2)), pair(same(\\x:int. x, \\y:int. y), "
    "pair(apply2(keep, 0), pair(pick(kb), first_is(2, cons(1, nil))))))))";

class xfc_conditions_sweep : public ::testing::TestWithParam<bool>
{
};

TEST_P(xfc_conditions_sweep, every_failing_allocation_leaves_nothing_behind)
{
    const bool in_engine = GetParam();
    const std::string rules = read_file("tests/golden/rules_conditions.xfr");
    ASSERT_FALSE(rules.empty());
    const char* const input = swept_term;
    xf_test::counting_memory memory;
    std::string first;
    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            // Compiling, building the engine and parsing have to succeed on every run, so no
            // failure is armed until the rewrite.
            memory.fail_at(0);
            auto host = std::make_unique<xfc::host>(memory.context());
            std::vector<xfc::diagnostic> diagnostics;
            auto t = xfc::transformer::compile(*host, rules, {}, diagnostics);
            ASSERT_NE(t, nullptr) << diagnostics_text(diagnostics);
            std::unique_ptr<xfc::engine> e;
            if (in_engine) {
                e = std::make_unique<xfc::engine>(*t);
                ASSERT_TRUE(e->runs_rules()) << e->unsupported();
            }
            term_node* term = host->parse(input);
            // Frees the term also when a failed allocation throws out of the rewrite. It holds the
            // pointer by reference because evaluate may change it, and it is declared last so that
            // it is destroyed first, while the host still exists.
            struct cleanup {
                xfc::host& host;
                term_node*& term;
                ~cleanup() { host.release(term); }
            } on_exit{*host, term};
            memory.fail_at(k);
            if (e)
                e->evaluate(&term);
            else
                t->evaluate(&term);
            // Printing runs with the failure still armed. Each run that gets this far overwrites
            // the text, so the last one is compared below.
            first = host->print(term);

        },
        [&](size_t k, bool) { EXPECT_EQ(memory.live_blocks(), 0u) << "after failing allocation " << k; });
    // Guards against a sweep that ends almost at once and so proves nothing.
    EXPECT_GT(covered, 10u);
    // The sorted list, the 2 found under kb, the swapped pair, and yes for two abstractions that
    // differ only in their variable's name; apply2(keep, 0) stays as it was.
    EXPECT_EQ(first, "pair(cons(1, cons(2, cons(3, nil))), pair(2, pair(pair(2, 1), pair(yes, "
                     "pair(apply2(keep, 0), pair(fallback, no))))))");
    std::printf("%s: %zu failure points\n", in_engine ? "engine" : "library", covered);
}

INSTANTIATE_TEST_SUITE_P(paths, xfc_conditions_sweep, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "engine" : "library"); });

} // namespace
