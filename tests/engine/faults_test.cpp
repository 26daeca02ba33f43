// The engine when memory runs out: with allocation k = 1, 2, ... of its
// host's memory context failing during evaluate, until one evaluate gets
// through, every failure leaves the term in the slot as it was (the same
// term, its text, info and annotation fields), the engine's store as it was
// (no node live), and the next evaluate gives the library's result; once
// the engine, the term and the host are gone nothing is left in the
// context. An engine made for each attempt fails in its store's chunks too;
// one kept across the attempts fails in the terms it hands back. The
// retried evaluate gives what an undisturbed engine gives.
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "engine_harness.h"
#include "test_memory.h"

namespace
{

using namespace xf_engine_test;

struct fault_case {
    const char* file;
    const char* term;
};

// Nested rule runs (mul, fib, hanoi), built-in builders making constants
// (size, the arithmetic of expressions) or choosing by a condition, a
// subterm built once for two places (square, dup), large parts of the input
// moved into the result.
const fault_case fault_cases[] = {
    {"examples/peano/peano.xfr", "mul(s(s(s(0))), s(s(s(0))))"},
    {"examples/peano/peano.xfr", "fib(s(s(s(s(s(0))))))"},
    {"examples/rules/lists.xfr", "size(reverse(cons(1, cons(x:int, cons(3, nil)))))"},
    {"examples/rules/expressions.xfr",
     "equal(square(num(3)), mul(num(9223372036854775807), num(3)))"},
    {"bench/rules/hanoi.xfr", "hanoi(s(s(s(0))))"},
    {"tests/golden/rules_shared.xfr", "dup(s(s(dup(0))))"},
    // Terms that come in large and unrewritten and are moved into the
    // result (add's x, twice in mul's template; a list's untouched tail).
    {"examples/peano/peano.xfr", "mul(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(s(0)))))))))))))))))))))))))))))))))))))))), s(s(0)))"},
    // @quo and @rem, and the tests of conditions: comparisons holding and
    // failing, equal terms and others, rule sets, terms restored unrewritten.
    {"tests/rules/builtins.xfr", "pair(divmod(-17, 5), pair(order(3, 2), pair(same(pair(1, v:int), pair(1, v)), "
                                 "pair(sign(-3), pair(sign(0), pair(empty(), pair(total(4, 1, 2), min(a:int, 3))))))))"},
    {"bench/rules/nrev.xfr", "app(cons(0, nil), cons(0, cons(1, cons(2, cons(3, cons(4, cons(5, cons(6, cons(7, cons(8, cons(9, cons(10, cons(11, cons(12, cons(13, cons(14, cons(15, cons(16, cons(17, cons(18, cons(19, nil)))))))))))))))))))))"},
};

// Info and annotation fields on every third node, to be carried over.
void decorate(term_node* root)
{
    std::vector<term_node*> work{root};
    uint32_t index = 0;
    while (!work.empty()) {
        term_node* t = work.back();
        work.pop_back();
        if (index % 3 == 0) {
            t->header |= index + 1;
            t->annotation = index + 100;
        }
        ++index;
        if (kir_kind(t) == KIR_APPLICATION)
            for (uint32_t i = 0; i < kir_argument_count(t); ++i)
                work.push_back(kir_argument_slots(t)[i]);
    }
}

class engine_faults : public ::testing::TestWithParam<fault_case>
{
};

void PrintTo(const fault_case& c, std::ostream* out)
{
    *out << c.file << ": " << c.term;
}

TEST_P(engine_faults, a_failed_allocation_leaves_the_term_and_the_store_as_they_were)
{
    const fault_case& c = GetParam();
    xf_test::counting_memory memory;
    {
        xfc::host host(memory.context());
        const fs::path path = source_dir() / c.file;
        auto t = compile_text(host, read_text(path), options_for(path));
        ASSERT_TRUE(t);
        _ir_context* ir = host.ir();
        term_node* input = host.parse(c.term);
        decorate(input);
        // What an engine gives without a failure, which is the library's
        // normal form (the differential suite compares the rest).
        term_node* expected = copy_of(ir, input);
        {
            xfc::engine undisturbed(*t);
            undisturbed.evaluate(&expected);
        }
        term_node* library = copy_of(ir, input);
        t->evaluate(&library);
        const std::string expected_text = host.print(expected, t->pid_table());
        ASSERT_EQ(expected_text, host.print(library, t->pid_table()));
        host.release(library);
        const std::string input_text = host.print(input);

        for (const bool fresh : {true, false}) {
            SCOPED_TRACE(fresh ? "an engine for each attempt" : "one engine for all attempts");
            std::unique_ptr<xfc::engine> kept;
            if (!fresh) {
                // Warmed up: its store has the chunks the term needs.
                kept = std::make_unique<xfc::engine>(*t);
                term_node* warm = copy_of(ir, input);
                kept->evaluate(&warm);
                host.release(warm);
            }
            std::size_t failures = 0;
            bool completed = false;
            for (std::size_t k = 1; k <= 100000 && !completed; ++k) {
                const std::size_t blocks = memory.live_blocks();
                std::unique_ptr<xfc::engine> made =
                    fresh ? std::make_unique<xfc::engine>(*t) : nullptr;
                xfc::engine& engine = fresh ? *made : *kept;
                ASSERT_TRUE(engine.runs_rules()) << engine.unsupported();
                const std::size_t live = engine.live_nodes();
                term_node* slot = copy_of(ir, input);
                term_node* const before = slot;
                memory.fail_at(k);
                bool threw = false;
                try {
                    engine.evaluate(&slot);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                const bool fired = threw || !memory.failure_pending();
                memory.fail_at(0);
                if (threw) {
                    ++failures;
                    EXPECT_EQ(slot, before) << "allocation " << k;
                    EXPECT_EQ(host.print(slot), input_text) << "allocation " << k;
                    EXPECT_EQ(first_difference(input, slot, true, true), "") << "allocation " << k;
                    EXPECT_EQ(engine.live_nodes(), live) << "allocation " << k;
                    engine.evaluate(&slot);
                } else {
                    EXPECT_FALSE(fired) << "allocation " << k << " failed and evaluate went on";
                    completed = true;
                }
                EXPECT_EQ(host.print(slot, t->pid_table()), expected_text) << "allocation " << k;
                EXPECT_EQ(first_difference(expected, slot, true, true), "") << "allocation " << k;
                EXPECT_EQ(engine.live_nodes(), live) << "allocation " << k;
                host.release(slot);
                made.reset();
                if (fresh) {
                    EXPECT_EQ(memory.live_blocks(), blocks) << "allocation " << k;
                }
                if (::testing::Test::HasFailure())
                    break;
            }
            EXPECT_TRUE(completed);
            EXPECT_GT(failures, 0u);
        }
        host.release(input);
        host.release(expected);
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(engine, engine_faults, ::testing::ValuesIn(fault_cases));

} // namespace

// A rule whose result it matches again ends the call at the rewrite limit:
// the slot keeps its term, nothing stays live, and with the limit raised or
// lifted a terminating term runs as before. The limit counts the rewrites
// of each call afresh.
TEST(engine_limits, the_rewrite_limit_ends_a_call_that_would_run_for_ever)
{
    xfc::host host;
    std::vector<xfc::diagnostic> diagnostics;
    xfc::options options;
    options.file = "limit.xfr";
    auto rules = xfc::transformer::compile(host,
                                           "constant loop, s : fun(int, int)\n"
                                           "constant count : fun(int, int, int)\n"
                                           "rule spin: loop(x) => loop(x)\n"
                                           "rule down: count(s(n), m) => count(n, s(m))\n",
                                           options, diagnostics);
    ASSERT_NE(rules, nullptr);
    xfc::engine engine(*rules);
    ASSERT_TRUE(engine.runs_rules());
    EXPECT_EQ(engine.rewrite_limit(), 0u);
    engine.set_rewrite_limit(1000);

    term_node* term = host.parse("loop(s(0))");
    term_node* const before = term;
    try {
        engine.evaluate(&term);
        ADD_FAILURE() << "no limit reached";
    } catch (const xfc::rewrite_limit_reached& limit) {
        EXPECT_STREQ(limit.what(), "rewrite limit of 1000 reached; `spin` fired most (1000 times)");
    }
    EXPECT_EQ(term, before);
    EXPECT_EQ(host.print(term), "loop(s(0))");
    EXPECT_EQ(engine.live_nodes(), 0u);
    EXPECT_EQ(engine.rule_applications(0), 1000u);
    host.release(term);

    // 999 rewrites fit under the limit, in every call.
    const std::string numeral = [] {
        std::string text = "0";
        for (int i = 0; i < 999; ++i)
            text = "s(" + text + ")";
        return text;
    }();
    for (int round = 0; round < 2; ++round) {
        term = host.parse("count(" + numeral + ", 0)");
        engine.evaluate(&term);
        EXPECT_EQ(host.print(term), "count(0, " + numeral + ")");
        host.release(term);
    }
    EXPECT_EQ(engine.rule_applications(1), 2 * 999u);

    engine.set_rewrite_limit(998);
    term = host.parse("count(" + numeral + ", 0)");
    EXPECT_THROW(engine.evaluate(&term), xfc::rewrite_limit_reached);
    engine.set_rewrite_limit(0);
    engine.evaluate(&term);
    EXPECT_EQ(host.print(term), "count(0, " + numeral + ")");
    host.release(term);
    EXPECT_EQ(engine.live_nodes(), 0u);
}
