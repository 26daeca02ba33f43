// The Peano transformer (examples/peano) end to end: add, mul and fib on
// numerals against integer arithmetic, the number of rule applications
// against a model of the seven rules, terms that no rule applies to, the
// dense step table against the arcs it was written from, and start-up and
// shut-down under failing allocations.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "peano/peano.h"
#include "test_memory.h"

namespace
{

using xf_examples::peano_application;
using xf_examples::peano_numeral;
using xf_examples::peano_value;

// A model of the rules over integers, counting applications the way the
// rules fire: add(x, s(y)) => s(add(x, y)) once per unit of y, then
// add(x, 0) => x; mul and fib likewise through add.
uint64_t fib_value(uint64_t k)
{
    uint64_t a = 0, b = 1;
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}
uint64_t add_applications(uint64_t /*x*/, uint64_t y)
{
    return y + 1;
}
uint64_t mul_applications(uint64_t x, uint64_t y)
{
    // mul(x, s(y')) => add(mul(x, y'), x): one application, then mul(x, y'),
    // then add(x * y', x).
    uint64_t total = 1; // mul(x, 0) => 0
    for (uint64_t k = 0; k < y; ++k)
        total += 1 + add_applications(x * k, x);
    return total;
}
uint64_t fib_applications(uint64_t k)
{
    // fib(s(s(x))) => add(fib(s(x)), fib(x)): one application, both calls,
    // then add(fib(k - 1), fib(k - 2)).
    if (k < 2)
        return 1;
    return 1 + fib_applications(k - 1) + fib_applications(k - 2) +
           add_applications(fib_value(k - 1), fib_value(k - 2));
}

const char* numeral_pid(uint64_t n)
{
    return n == 0 ? "zero" : n == 1 ? "succ_zero" : "succ_succ";
}

class peano_test : public ::testing::Test
{
  protected:
    void SetUp() override { peano = xf_examples::make_peano(fx.env); }
    void TearDown() override
    {
        peano.reset();
        EXPECT_EQ(fx.close(), 0u) << "blocks left in the memory context";
    }

    // Rewrites the term, checks that it became the numeral `expected` with
    // the numeral's PID, and deletes it.
    void expect_numeral(term_node* term, uint64_t expected)
    {
        peano->evaluate(&term);
        EXPECT_EQ(peano_value(term), static_cast<int64_t>(expected)) << fx.text(term);
        EXPECT_STREQ(peano->pid_name(peano->pid_of(term)), numeral_pid(expected));
        fx.drop(term);
    }

    xf_test::ir_fixture fx;
    std::unique_ptr<xf_examples::transformer> peano;
};

struct pair_case {
    uint64_t x;
    uint64_t y;
};

TEST_F(peano_test, add_and_mul_agree_with_integer_arithmetic)
{
    const std::vector<pair_case> cases = {{0, 0}, {0, 3}, {4, 0},   {1, 1},  {2, 3},
                                          {3, 2}, {7, 5}, {10, 10}, {25, 13}};
    for (const pair_case& c : cases) {
        SCOPED_TRACE("x = " + std::to_string(c.x) + ", y = " + std::to_string(c.y));
        peano->reset_counts();
        expect_numeral(peano_application(fx.env, "add",
                                         {peano_numeral(fx.env, c.x), peano_numeral(fx.env, c.y)}),
                       c.x + c.y);
        EXPECT_EQ(peano->rule_applications(), add_applications(c.x, c.y));

        peano->reset_counts();
        expect_numeral(peano_application(fx.env, "mul",
                                         {peano_numeral(fx.env, c.x), peano_numeral(fx.env, c.y)}),
                       c.x * c.y);
        EXPECT_EQ(peano->rule_applications(), mul_applications(c.x, c.y));
    }
}

TEST_F(peano_test, fib_agrees_with_integer_arithmetic_up_to_fib_15)
{
    for (uint64_t k = 0; k <= 15; ++k) {
        SCOPED_TRACE("k = " + std::to_string(k));
        peano->reset_counts();
        expect_numeral(peano_application(fx.env, "fib", {peano_numeral(fx.env, k)}), fib_value(k));
        EXPECT_EQ(peano->rule_applications(), fib_applications(k));
    }
}

TEST_F(peano_test, each_rule_is_counted_on_its_own)
{
    // fib(3) = add(fib(2), fib(1)); fib(2) = add(fib(1), fib(0)).
    expect_numeral(peano_application(fx.env, "fib", {peano_numeral(fx.env, 3)}), 2);
    const std::vector<uint64_t> expected = {
        2, // add_zero: add(1, 0) and add(1, 0) again inside add(1, 1)
        1, // add_succ: add(1, s(0))
        0, // mul_zero
        0, // mul_succ
        1, // fib_zero
        2, // fib_one: fib(1) twice
        2, // fib_succ: fib(3), fib(2)
    };
    for (uint32_t rule = 0; rule < expected.size(); ++rule) {
        EXPECT_EQ(peano->rule_applications(rule), expected[rule])
            << peano->tables().rules[rule].name;
    }
}

TEST_F(peano_test, nested_operations_rewrite_inside_out)
{
    // mul(add(2, 3), fib(5)) = 5 * 5
    expect_numeral(
        peano_application(
            fx.env, "mul",
            {peano_application(fx.env, "add", {peano_numeral(fx.env, 2), peano_numeral(fx.env, 3)}),
             peano_application(fx.env, "fib", {peano_numeral(fx.env, 5)})}),
        25);
}

struct text_case {
    const char* input;
    const char* output;
    const char* pid;
    uint64_t applications;
};

TEST_F(peano_test, terms_that_no_rule_applies_to_stay_as_they_are)
{
    const std::vector<text_case> cases = {
        {"0", "0", "zero", 0},
        {"s", "s", "s", 0},
        {"5", "5", "constant", 0},
        {"x:int", "x:int", "variable", 0},
        {"\\x:int. x", "\\x:int. x", "abstraction", 0},
        {"s(x:int)", "s(x:int)", "succ_other", 0},
        {"s(s(x:int))", "s(s(x:int))", "succ_succ", 0},
        {"fib(y:int)", "fib(y:int)", "application", 0},
        {"add(0)", "add(0)", "application", 0},
        {"add(0, 0, 0)", "add(0, 0, 0)", "application", 0},
        {"fib(0, 0)", "fib(0, 0)", "application", 0},
        {"s(0, 0)", "s(0, 0)", "application", 0},
        {"add(s(0), y:int)", "add(s(0), y:int)", "application", 0},
        {"mul(s(s(0)), add(y:int, 1))", "mul(s(s(0)), add(y:int, 1))", "application", 0},
        // Rewritten as far as the rules reach: fib(s(y)) and fib(y) stay.
        {"fib(s(s(y:int)))", "add(fib(s(y:int)), fib(y))", "application", 1},
        // add(x, s(0)) => s(add(x, 0)) => s(x)
        {"add(x:int, s(0))", "s(x:int)", "succ_other", 2},
        // Inside an abstraction too.
        {"\\n:int. add(n, s(s(0)))", "\\n:int. s(s(n))", "abstraction", 3},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.input);
        peano->reset_counts();
        term_node* term = fx.term(c.input);
        peano->evaluate(&term);
        EXPECT_EQ(fx.text(term), c.output);
        EXPECT_STREQ(peano->pid_name(peano->pid_of(term)), c.pid);
        EXPECT_EQ(peano->rule_applications(), c.applications);
        fx.drop(term);
    }
}

TEST_F(peano_test, the_hierarchy_is_valid)
{
    EXPECT_EQ(peano->validate_hierarchy(), 0u);
}

// The dense matrix was written from the arc lists: spreading the same arcs
// over the hierarchy with the hashed table must give the same next state for
// every state and every PID that a term can carry. (An argument without a PID
// differs: the hashed expansion never reaches PID 0, while the dense table
// reads it like any other term; evaluated terms always carry one.)
TEST_F(peano_test, the_dense_table_agrees_with_the_arcs)
{
    const xf_examples::transformer_tables& tables = peano->tables();
    _xf_state& state = peano->state();
    _xf_evaluator* evaluator = state.xfe;
    _xf_pid* pid = state.xfpid;

    _xf_hstep hashed{};
    hashed.state_count = evaluator->start_state;
    hashed.column_count = tables.pid_count;
    hashed.column_context = pid;
    hashed.column = reinterpret_cast<uint32_t (*)(void*, term_node*)>(pid->get_pid);
    kst_xfhs_initialize(&hashed, fx.ir->transformer_memory, tables.arcs, tables.descendants, 0,
                        nullptr, 0, 0, 0);

    term_node* probe = fx.term("0");
    const std::vector<std::string> carried = {
        "zero",      "s",          "add",      "mul",      "fib",         "succ_zero",
        "succ_succ", "succ_other", "constant", "variable", "abstraction", "application"};
    for (const std::string& name : carried) {
        uint32_t p = 0;
        while (p < tables.pid_count && name != tables.pid_names[p])
            ++p;
        ASSERT_LT(p, tables.pid_count) << name;
        pid->set_pid(pid, probe, p);
        for (uint32_t s = 0; s <= evaluator->start_state; ++s) {
            EXPECT_EQ(evaluator->step(evaluator->step_context, s, probe),
                      s == 0 ? 0u : hashed.step(&hashed, s, probe))
                << "state " << s << ", PID " << name;
        }
    }
    fx.drop(probe);
    kst_xfhs_clear(&hashed);
}

TEST(peano_start_up, failing_allocations_leave_nothing_behind)
{
    xf_test::ir_fixture fx;
    // A first run registers what the IR context keeps until it is deleted
    // (the type constructor of the named constants).
    xf_examples::make_peano(fx.env).reset();
    const size_t baseline = fx.memory.live_blocks();
    const size_t covered = xf_test::sweep_failures(
        fx.memory,
        [&](size_t) {
            auto peano = xf_examples::make_peano(fx.env);
            xf_test::held_term term(fx, xf_examples::peano_operation(fx.env, "mul", {2, 2}));
            peano->evaluate(&term.term);
            EXPECT_EQ(peano_value(term.term), 4);
        },
        [&](size_t k, bool) {
            EXPECT_EQ(fx.memory.live_blocks(), baseline) << "after failing allocation " << k;
        });
    EXPECT_GT(covered, 10u);
    EXPECT_EQ(fx.close(), 0u);
}

} // namespace
