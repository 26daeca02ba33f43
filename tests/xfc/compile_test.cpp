// The rule compiler end to end, through its public header: what a rule file
// means when it runs (leftmost sequence matches, the earliest rule winning,
// rule sets, classes, builders, abstractions), both step tables giving the
// same results, warnings for rules that can never fire, a failed compile
// leaving nothing behind, every rule file of the project passing the record
// checker, and the automaton's states all told apart.
#include <cstdint>
#include <filesystem>
#include <map>
#include <tuple>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "test_memory.h"

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR must name the source tree"
#endif

namespace
{

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string all_diagnostics(const std::vector<xfc::diagnostic>& diagnostics)
{
    std::string text;
    for (const xfc::diagnostic& d : diagnostics)
        text += d.text() + "\n";
    return text;
}

// A compiled rule file and its host.
struct compiled {
    explicit compiled(const std::string& rules, xfc::options options = {})
    {
        options.file = "t.xfr";
        t = xfc::transformer::compile(host, rules, options, diagnostics);
    }
    // The normal form of `text`.
    std::string rewrite(const std::string& text)
    {
        term_node* term = host.parse(text);
        t->evaluate(&term);
        std::string result = host.print(term);
        host.release(term);
        return result;
    }
    xfc::host host;
    std::vector<xfc::diagnostic> diagnostics;
    std::unique_ptr<xfc::transformer> t;
};

struct rewrite_case {
    const char* input;
    const char* output;
};

const char sequence_rules[] = R"(
constant f, g, h, last, pair, m, n, k, a
class bit = 0 | 1
# the first argument that is a bit, whatever follows
rule first_bit: f(xs..., b : bit, ys...) => g(b, xs..., ys...)
# sequence variables at the start, the middle and the end of a list
rule middle: g(xs..., m(y), zs...) => h(zs..., y, xs...)
rule tail: last(xs..., x, y) => pair(y, x, xs...)
# an argument whose own arguments need a row table, inside one that does too
rule nested: n(xs..., k(ys..., a), zs...) => pair(ys..., xs..., zs...)
)";

TEST(xfc_compile, sequence_variables_take_the_leftmost_match)
{
    compiled c(sequence_rules);
    ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
    const rewrite_case cases[] = {
        {"f(2, 0, 1, 3)", "g(0, 2, 1, 3)"},       // 0 and 1 are bits: the first is taken
        {"f(1)", "g(1)"},                         // both runs empty
        {"f(2, 3)", "f(2, 3)"},                   // no bit: no match
        {"g(m(1), m(2))", "h(m(2), 1)"},          // the first m(_)
        {"g(5, 6, m(7))", "h(7, 5, 6)"},
        {"last(1, 2)", "pair(2, 1)"},             // the tail is the last two arguments
        {"last(1, 2, 3, 4, 5)", "pair(5, 4, 1, 2, 3)"},
        {"last(1)", "last(1)"},
        {"n(1, k(2, 3, a), 4)", "pair(2, 3, 1, 4)"},
        {"n(k(a, 1), k(2, a))", "pair(2, k(a, 1))"},
    };
    for (const rewrite_case& rc : cases)
        EXPECT_EQ(c.rewrite(rc.input), rc.output) << rc.input;
}

TEST(xfc_compile, the_earliest_rule_wins_and_a_shadowed_rule_is_named)
{
    compiled c(R"(
constant f, a, b, c
rule general: f(_x, _y) => a
rule special: f(0, 0) => b
rule other: f(_x) => c
)");
    ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
    EXPECT_EQ(c.rewrite("f(0, 0)"), "a");
    EXPECT_EQ(c.rewrite("f(0)"), "c");
    EXPECT_EQ(all_diagnostics(c.diagnostics),
              "t.xfr:4:15: warning: rule `special` can never fire: rule `general` (line 3) comes "
              "first wherever it applies\n");
}

TEST(xfc_compile, rule_sets_select_rules_and_an_unknown_set_is_refused)
{
    compiled c(R"(
constant f, g
rule one [a]: f(x) => g(x)
rule two [b]: g(0) => 1
rule both [a, b]: g(1) => 2
)");
    ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
    EXPECT_EQ(c.rewrite("f(0)"), "1");
    std::string unknown;
    ASSERT_TRUE(c.t->select_rule_sets({"a"}, &unknown));
    EXPECT_EQ(c.rewrite("f(0)"), "g(0)");
    EXPECT_EQ(c.rewrite("g(1)"), "g(1)"); // needs both sets
    ASSERT_TRUE(c.t->select_rule_sets({"a", "b"}, &unknown));
    c.t->reset_counts();
    EXPECT_EQ(c.rewrite("f(1)"), "2");
    EXPECT_EQ(c.t->rule_applications(0), 1u);
    EXPECT_EQ(c.t->rule_applications(2), 1u);
    EXPECT_FALSE(c.t->select_rule_sets({"c"}, &unknown));
    EXPECT_EQ(unknown, "c");
}

TEST(xfc_compile, builders_classes_and_template_abstractions)
{
    xfc::options options;
    // A user builder: the pair of its arguments, as an application of g.
    options.builders.push_back({"swap", [](const xfc::builder_call& call) {
                                    const std::string text = "g(" + call.h.print(call.arguments.at(1)) +
                                                             ", " + call.h.print(call.arguments.at(0)) + ")";
                                    return call.h.parse(text);
                                }});
    compiled c(R"(
constant f, g, h, twice, neg
rule fold: f(a : integer, b : positive) => @add(@mul(a, b), @neg(a))
rule swap: h(x, y) => @swap(x, y)
rule again: g(0, y) => y
rule negative: neg(x : negative) => @sign(x)
rule twice: twice(k) => \x:int. k(k(x))
)",
               options);
    ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
    const rewrite_case cases[] = {
        {"f(3, 4)", "9"},
        {"f(3, -4)", "f(3, -4)"},
        {"f(9223372036854775807, 2)", "9223372036854775807"}, // 2^64 - 2 - (2^63 - 1), wrapped
        {"h(5, 0)", "5"},                                      // the builder's result is rewritten
        {"h(1, 5)", "g(5, 1)"},
        {"neg(-7)", "-1"},
        {"neg(7)", "neg(7)"},
        {"twice(p:fun(int, int))", "\\x:int. (p:fun(int, int))(p(x))"},
    };
    for (const rewrite_case& rc : cases)
        EXPECT_EQ(c.rewrite(rc.input), rc.output) << rc.input;
}

TEST(xfc_compile, dense_and_hashed_tables_give_the_same_normal_forms_and_pids)
{
    const std::string rules = read_file(std::filesystem::path(XF_SOURCE_DIR) / "examples/arith/arith.xfr");
    xfc::options dense_options;
    dense_options.step = xfc::step_table::dense;
    xfc::options hashed_options;
    hashed_options.step = xfc::step_table::hashed;
    compiled dense(rules, dense_options);
    compiled hashed(rules, hashed_options);
    ASSERT_NE(dense.t, nullptr);
    ASSERT_NE(hashed.t, nullptr);
    EXPECT_TRUE(dense.t->sizes().dense);
    EXPECT_FALSE(hashed.t->sizes().dense);
    const char* const inputs[] = {"plus(2, 3)", "sum(1, sum(2, sum(3, z:int)), sum())", "not(not(true))",
                                  "times(plus(a:int, b:int), 0)", "sign(times(-6, 7))", "plus(0, x:int)"};
    for (const char* input : inputs) {
        term_node* a = dense.host.parse(input);
        term_node* b = hashed.host.parse(input);
        dense.t->evaluate(&a);
        hashed.t->evaluate(&b);
        EXPECT_EQ(dense.host.print(a), hashed.host.print(b)) << input;
        EXPECT_STREQ(dense.t->pid_name(dense.t->pid_of(a)), hashed.t->pid_name(hashed.t->pid_of(b)));
        dense.host.release(a);
        hashed.host.release(b);
    }
}

// PID names say what a term's PID stands for: the most specific pattern or
// class it matches, the others that say more, and for the rest of a group
// what it does not match ("other constant" and classes: golden
// rules_classes).
TEST(xfc_compile, pid_names_say_which_patterns_a_term_matches)
{
    // The patterns sit under w, so that the terms below are labelled
    // without being rewritten.
    compiled c(R"(
constant f, s, h : fun(int, int, int)
constant w : fun(int, int)
constant a, b, c, k : int
class ab = a | b
rule both: w(f(a, x)) => x
rule right: w(f(x, b)) => x
rule one: w(s(_x, _y)) => 0
rule two: w(s(a, _y)) => 1
rule three: w(s(_x, s(_y, _w))) => 2
rule classed: w(h(x : ab, _y)) => x
)");
    ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
    const rewrite_case cases[] = {
        // two patterns that neither implies
        {"f(a, b)", "f(a, _) & f(_, b)"},
        // f(a, _) is also the group above both: the rest of it says so
        {"f(a, c)", "f(a, _) & not f(_, b)"},
        {"f(c, b)", "f(_, b) & not f(a, _)"},
        {"f(k, c)", "application"},
        // the rest of a group: what its fellows match and it does not
        {"s(k, k)", "s(_, _) & not s(a, _) & not s(_, s(_, _))"},
        {"s(a, k)", "s(a, _) & not s(_, s(_, _))"},
        // of two patterns that as many leaves match, the larger comes first
        {"s(a, s(k, k))", "s(_, s(_, _)) & s(a, _)"},
        {"h(a, k)", "h(_:ab, _)"},
        // constants the rules name, and the others
        {"a", "a"},
        {"c", "constant"},
    };
    for (const rewrite_case& rc : cases) {
        term_node* term = c.host.parse(rc.input);
        ASSERT_NE(term, nullptr) << rc.input;
        c.t->evaluate(&term);
        EXPECT_STREQ(c.t->pid_name(c.t->pid_of(term)), rc.output) << rc.input;
        c.host.release(term);
    }
}

TEST(xfc_compile, a_failed_compile_leaves_nothing_in_the_memory_context)
{
    xf_test::counting_memory memory;
    {
        xfc::host host(memory.context());
        const size_t before = memory.live_blocks();
        const char* const broken[] = {
            "constant f\nrule r: f(x) => y\n",
            "constant f\nrule r: f(#red:int) => 0\n",
        };
        for (const char* rules : broken) {
            std::vector<xfc::diagnostic> diagnostics;
            EXPECT_EQ(xfc::transformer::compile(host, rules, {}, diagnostics), nullptr) << rules;
            EXPECT_TRUE(xfc::has_errors(diagnostics)) << rules;
            EXPECT_EQ(memory.live_blocks(), before) << rules;
        }
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(xfc_compile, every_rule_file_of_the_project_compiles_and_passes_the_checker)
{
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(XF_SOURCE_DIR) /
                                                                            "examples")) {
        if (entry.path().extension() != ".xfr")
            continue;
        SCOPED_TRACE(entry.path().string());
        for (xfc::step_table step : {xfc::step_table::dense, xfc::step_table::hashed}) {
            xfc::options options;
            options.step = step;
            compiled c(read_file(entry.path()), options);
            ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
            for (const xfc::finding& f : xfc::check(c.t->state(), c.t->tables()))
                ADD_FAILURE() << f.text();
        }
        ++files;
    }
    EXPECT_GE(files, 2u);
}

// The number of classes of equivalent states of the automaton that `p`
// reads (its rows of next states by leaf PID), refined from the states
// that fire the same rule case, give the same PID and are both or neither
// the start state.
size_t equivalence_classes(const xfc::engine_code::program& p)
{
    const uint32_t states = p.start_state + 1;
    std::vector<uint32_t> cls(states);
    std::map<std::tuple<int32_t, uint32_t, bool>, uint32_t> initial;
    for (uint32_t s = 0; s < states; ++s) {
        const uint32_t pid = s >= 1 && s <= p.final_count ? p.final_pids[s - 1] : p.application_default_pid;
        const auto key = std::make_tuple(p.state_case[s], pid, s == p.start_state);
        cls[s] = initial.emplace(key, static_cast<uint32_t>(initial.size())).first->second;
    }
    for (size_t classes = initial.size();;) {
        std::map<std::vector<uint32_t>, uint32_t> refined;
        std::vector<uint32_t> next(states);
        for (uint32_t s = 0; s < states; ++s) {
            std::vector<uint32_t> row{cls[s]};
            for (uint32_t l = 0; l < p.leaf_count; ++l)
                row.push_back(cls[p.next[size_t{s} * p.leaf_count + l]]);
            next[s] = refined.emplace(row, static_cast<uint32_t>(refined.size())).first->second;
        }
        cls = std::move(next);
        if (refined.size() == classes)
            return classes;
        classes = refined.size();
    }
}

TEST(xfc_compile, the_automaton_holds_no_two_equivalent_states_and_its_arcs_give_its_rows)
{
    // States that ask about different predicates yet step alike (the later
    // rules shadowed), a state whose every leaf satisfies what it asks (a
    // class with a lone variable), a state whose leaves mostly go elsewhere
    // than those that satisfy nothing it asks (a large class), with a group
    // whose leaves satisfy nothing there, and sequence variables.
    std::vector<std::string> files = {
        "constant f : fun(int, int, int)\nconstant a, b, c : int\n"
        "rule g: f(x, y) => 0\nrule s: f(a, b) => 1\nrule t: f(c, y) => 2\nrule u: f(b, c) => 3\n",
        "constant f, g : fun(int, int)\nconstant a, b : int\nclass every = a | x\n"
        "rule r: f(y : every) => 0\nrule q: f(a) => 1\nrule p: g(f(b)) => 2\n",
        "constant f : fun(int, int, int)\nconstant g : fun(int, int)\nconstant a, b, c, d : int\n"
        "class num = 0 | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11\nclass pair = b | d\n"
        "rule r1: f(x : num, y) => 0\nrule r2: f(a, b) => 1\nrule r3: f(x, c) => 2\nrule r4: g(x : pair) => 3\n",
        "constant h : fun(int, int, int, int)\nconstant a, b : int\n"
        "rule s1: h(xs..., a) => 0\nrule s2: h(b, ys...) => 1\nrule s3: h(x, a, y) => 2\n",
    };
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(XF_SOURCE_DIR) /
                                                                            "examples"))
        if (entry.path().extension() == ".xfr")
            files.push_back(read_file(entry.path()));
    for (const std::string& rules : files) {
        SCOPED_TRACE(rules.substr(0, 200));
        xfc::options options;
        options.step = xfc::step_table::dense; // the checker compares the arcs with the table's rows
        compiled c(rules, options);
        ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
        for (const xfc::finding& f : xfc::check(c.t->state(), c.t->tables()))
            ADD_FAILURE() << f.text();
        const xfc::engine_code::program p = c.t->engine_program();
        ASSERT_EQ(p.next.size(), size_t{p.start_state + 1} * p.leaf_count);
        EXPECT_EQ(equivalence_classes(p), size_t{p.start_state + 1});
    }
}

} // namespace
