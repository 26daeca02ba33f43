// The arith transformer (examples/arith) end to end: every rule, with both
// rule sets, each set alone and none; info fields carried over by the rules
// that have an info slot; the rule sets by name; the hierarchy; start-up,
// rewriting and shut-down under failing allocations.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arith/arith.h"
#include "ir_fixture.h"
#include "test_memory.h"

namespace
{

enum : uint32_t { NONE = 0, FOLD = 1, SIMPLIFY = 2, BOTH = 3 };

struct rewrite_case {
    const char* input;
    uint32_t rule_sets;
    const char* output;
    const char* pid;
    const char* rule;      // the rule expected to fire (once at least), or null for none
    uint64_t applications; // rule applications in all
};

class arith_test : public ::testing::Test
{
  protected:
    void SetUp() override { arith = xf_examples::make_arith(fx.env); }
    void TearDown() override
    {
        arith.reset();
        EXPECT_EQ(fx.close(), 0u) << "blocks left in the memory context";
    }

    uint64_t applications_of(const char* rule) const
    {
        const xf_examples::transformer_tables& tables = arith->tables();
        for (uint32_t i = 0; i < tables.rule_count; ++i) {
            if (std::string(tables.rules[i].name) == rule)
                return arith->rule_applications(i);
        }
        ADD_FAILURE() << "no rule " << rule;
        return 0;
    }

    void run(const std::vector<rewrite_case>& cases)
    {
        for (const rewrite_case& c : cases) {
            SCOPED_TRACE(std::string(c.input) + " with rule sets " + std::to_string(c.rule_sets));
            arith->enable_rule_sets(c.rule_sets);
            arith->reset_counts();
            term_node* term = fx.term(c.input);
            arith->evaluate(&term);
            EXPECT_EQ(fx.text(term), c.output);
            EXPECT_STREQ(arith->pid_name(arith->pid_of(term)), c.pid);
            EXPECT_EQ(arith->rule_applications(), c.applications);
            if (c.rule != nullptr) {
                EXPECT_GE(applications_of(c.rule), 1u);
            }
            fx.drop(term);
        }
    }

    xf_test::ir_fixture fx;
    std::unique_ptr<xf_examples::transformer> arith;
};

TEST_F(arith_test, fold_rules)
{
    run({
        {"plus(2, 3)", FOLD, "5", "positive", "fold_plus", 1},
        {"plus(-2, 2)", FOLD, "0", "zero", "fold_plus", 1},
        {"plus(0, 1)", FOLD, "1", "one", "fold_plus", 1},
        {"plus(3, 0)", FOLD, "3", "positive", "fold_plus", 1},
        {"times(6, -7)", FOLD, "-42", "negative", "fold_times", 1},
        {"times(plus(1, 2), -4)", FOLD, "-12", "negative", "fold_times", 2},
        // 64-bit two's complement: overflow wraps around.
        {"plus(9223372036854775807, 1)", FOLD, "-9223372036854775808", "negative", "fold_plus", 1},
        {"times(4611686018427387904, 4)", FOLD, "0", "zero", "fold_times", 1},
        // Only integer constants fold: another type, or a variable, does not.
        {"plus(2:nat, 3)", FOLD, "plus(2:nat, 3)", "application", nullptr, 0},
        {"plus(x:int, 3)", FOLD, "plus(x:int, 3)", "application", nullptr, 0},
        // sign: the first listed PID the constant lies beneath picks the rule.
        {"sign(0)", FOLD, "0", "zero", "sign", 1},
        {"sign(7)", FOLD, "1", "one", "sign", 1},
        {"sign(1)", FOLD, "1", "one", "sign", 1},
        {"sign(-5)", FOLD, "-1", "negative", "sign", 1},
        {"sign(times(-6, 7))", FOLD, "-1", "negative", "sign", 2},
        {"sign(x:int)", FOLD, "sign(x:int)", "application", nullptr, 0},
        // not: constant alternatives.
        {"not(true)", FOLD, "false", "false", "not", 1},
        {"not(false)", FOLD, "true", "true", "not", 1},
        {"not(not(true))", FOLD, "true", "true", "not", 2},
        {"not(0)", FOLD, "not(0)", "application", nullptr, 0},
    });
}

TEST_F(arith_test, simplify_rules)
{
    run({
        {"plus(x:int, 0)", SIMPLIFY, "x:int", "variable", "plus_zero_right", 1},
        {"plus(0, x:int)", SIMPLIFY, "x:int", "variable", "plus_zero_left", 1},
        {"times(x:int, 0)", SIMPLIFY, "0", "zero", "times_zero", 1},
        // times(x, 0) => 0 deletes x, however large.
        {"times(plus(a:int, times(b:int, c:int)), 0)", SIMPLIFY, "0", "zero", "times_zero", 1},
        {"times(x:int, 1)", SIMPLIFY, "x:int", "variable", "times_one", 1},
        {"plus(0, times(y:int, 1))", SIMPLIFY, "y:int", "variable", "plus_zero_left", 2},
        {"\\n:int. plus(n, times(0, 0))", BOTH, "\\n:int. n", "abstraction", "plus_zero_right", 2},
        // flatten_sum, over any arity and nesting.
        {"sum(1, sum(2, 3), 4)", SIMPLIFY, "sum(1, 2, 3, 4)", "flat_sum", "flatten_sum", 1},
        {"sum(1, sum(2, sum(3, z:int)), sum())", SIMPLIFY, "sum(1, 2, 3, z:int)", "flat_sum",
         "flatten_sum", 2},
        {"sum(sum(), sum(sum()))", SIMPLIFY, "sum()", "flat_sum", "flatten_sum", 2},
        {"sum(sum(a:int, b:int), c:int, sum(d:int))", SIMPLIFY, "sum(a:int, b:int, c:int, d:int)",
         "flat_sum", "flatten_sum", 1},
        {"sum(1, 2)", SIMPLIFY, "sum(1, 2)", "flat_sum", nullptr, 0},
        {"sum()", SIMPLIFY, "sum()", "flat_sum", nullptr, 0},
    });
}

TEST_F(arith_test, each_rule_set_alone_and_none)
{
    run({
        // fold alone: the identities with a symbolic operand stay.
        {"plus(x:int, 0)", FOLD, "plus(x:int, 0)", "application", nullptr, 0},
        {"times(x:int, 0)", FOLD, "times(x:int, 0)", "application", nullptr, 0},
        {"sum(1, sum(2))", FOLD, "sum(1, sum(2))", "application", nullptr, 0},
        // simplify alone: constants are not folded, also where an identity
        // would match (fold has those applications).
        {"plus(2, 3)", SIMPLIFY, "plus(2, 3)", "application", nullptr, 0},
        {"plus(3, 0)", SIMPLIFY, "plus(3, 0)", "application", nullptr, 0},
        {"sign(-3)", SIMPLIFY, "sign(-3)", "application", nullptr, 0},
        {"not(true)", SIMPLIFY, "not(true)", "application", nullptr, 0},
        {"times(plus(x:int, 0), plus(2, 3))", SIMPLIFY, "times(x:int, plus(2, 3))", "application",
         "plus_zero_right", 1},
        // both: everything.
        {"times(plus(x:int, 0), plus(0, 1))", BOTH, "x:int", "variable", "times_one", 3},
        {"sum(plus(1, 1), sum(times(2, 0), x:int))", BOTH, "sum(2, 0, x:int)", "flat_sum",
         "flatten_sum", 3},
        // none: only the rule without a rule set.
        {"plus(2, 3)", NONE, "plus(2, 3)", "application", nullptr, 0},
        {"twice(f:fun(int, int))", NONE, "\\x:int. (f:fun(int, int))(f(x))", "abstraction", "twice",
         1},
    });
}

TEST_F(arith_test, twice_makes_a_fresh_variable_and_an_abstraction)
{
    run({
        {"twice(f:fun(int, int))", BOTH, "\\x:int. (f:fun(int, int))(f(x))", "abstraction", "twice",
         1},
        // The fresh variable is new each time: it does not capture a free x.
        {"twice(plus(x:int))", BOTH, "\\x_1:int. plus(x:int)(plus(x)(x_1))", "abstraction", "twice",
         1},
        {"twice(twice(g:fun(int, int)))", BOTH,
         "\\x:int. (\\x_1:int. (g:fun(int, int))(g(x_1)))((\\x_2:int. g(g(x_2)))(x))",
         "abstraction", "twice", 2},
    });
}

// The rules with an info slot (twice, flatten_sum) carry the info field of
// the term they rewrite (where a host keeps, say, a source position) over to
// its replacement; the others hand on a bound term as it is.
TEST_F(arith_test, info_fields_follow_the_rules_with_an_info_slot)
{
    struct info_case {
        const char* input;
        uint32_t info;
        uint32_t expected;
    };
    const std::vector<info_case> cases = {
        {"twice(f:fun(int, int))", 1234, 1234},
        {"sum(1, sum(2))", 77, 77},
        {"sum(1, 2)", 5, 5},      // not rewritten: the term keeps its own
        {"plus(x:int, 0)", 9, 0}, // x is the bound variable term, which has none
        {"plus(2, 3)", 11, 0},    // a builder's constant gets none
    };
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.input);
        term_node* term = fx.term(c.input);
        term->header = (term->header & ~KIR_INFO_MASK) | c.info;
        arith->evaluate(&term);
        EXPECT_EQ(kir_info(term), c.expected);
        fx.drop(term);
    }
}

TEST_F(arith_test, rule_sets_by_name)
{
    uint32_t mask = 99;
    std::string unknown;
    EXPECT_TRUE(arith->rule_set_mask({"simplify"}, &mask, &unknown));
    EXPECT_EQ(mask, SIMPLIFY);
    EXPECT_TRUE(arith->rule_set_mask({"fold", "simplify"}, &mask, &unknown));
    EXPECT_EQ(mask, BOTH);
    EXPECT_TRUE(arith->rule_set_mask({}, &mask, &unknown));
    EXPECT_EQ(mask, NONE);
    EXPECT_FALSE(arith->rule_set_mask({"fold", "tidy"}, &mask, &unknown));
    EXPECT_EQ(unknown, "tidy");
    EXPECT_EQ(mask, NONE) << "unchanged by a failed lookup";

    EXPECT_EQ(arith->enabled_rule_sets(), BOTH) << "both sets are on from the start";
    arith->enable_rule_sets(FOLD);
    EXPECT_EQ(arith->enabled_rule_sets(), FOLD);
}

TEST_F(arith_test, the_hierarchy_is_valid)
{
    EXPECT_EQ(arith->validate_hierarchy(), 0u);
}

TEST(arith_start_up, failing_allocations_leave_nothing_behind)
{
    xf_test::ir_fixture fx;
    // A first run registers what the IR context keeps until it is deleted
    // (the type constructor of the named constants).
    xf_examples::make_arith(fx.env).reset();
    const size_t baseline = fx.memory.live_blocks();
    const size_t covered = xf_test::sweep_failures(
        fx.memory,
        [&](size_t) {
            auto arith = xf_examples::make_arith(fx.env);
            xf_test::held_term term(fx,
                                    fx.term("sum(plus(1, 2), sum(times(x:int, 1)), twice(sign))"));
            arith->evaluate(&term.term);
            EXPECT_EQ(fx.text(term.term), "sum(3, x:int, \\x_1:int. sign(sign(x_1)))");
        },
        [&](size_t k, bool) {
            EXPECT_EQ(fx.memory.live_blocks(), baseline) << "after failing allocation " << k;
        });
    EXPECT_GT(covered, 10u);
    EXPECT_EQ(fx.close(), 0u);
}

} // namespace
