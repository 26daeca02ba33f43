// End to end: a whole transformer, put together as generated code puts one
// together (tests/support/e2e_transformer.h), rewrites terms to their normal
// form while the evaluator labels them. Results are compared as whole texts.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_transformer.h"
#include "test_memory.h"

namespace
{

class end_to_end : public testing::Test
{
  protected:
    ~end_to_end() override = default;
    void TearDown() override
    {
        fx.reset();
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    xf_test::e2e_transformer& t() { return *fx; }

    // Parses the text and labels each argument of the top application, but
    // not the application itself: ready for a direct apply_rule.
    term_node* parse_with_labelled_arguments(const char* text)
    {
        term_node* term = t().parse(text);
        for (uint32_t i = 0; i < kir_argument_count(term); ++i)
            t().evaluate(&kir_argument_slots(term)[i]);
        return term;
    }

    xf_test::counting_memory memory;
    std::unique_ptr<xf_test::e2e_transformer> fx =
        std::make_unique<xf_test::e2e_transformer>(memory);
};

struct normal_form_case {
    const char* input;
    const char* normal_form;
};

TEST_F(end_to_end, terms_are_rewritten_to_their_normal_form)
{
    const normal_form_case cases[] = {
        // plus_zero alone; plus_succ, whose template fires plus again
        {"plus(z, z)", "z"},
        {"plus(s(z), s(z))", "s(s(z))"},
        {"plus(s(s(z)), s(z))", "s(s(s(z)))"},
        // times_zero deletes its second argument; times_succ copies it
        {"times(z, s(s(z)))", "z"},
        {"times(s(z), s(s(z)))", "s(s(z))"},
        {"times(s(s(z)), s(s(s(z))))", "s(s(s(s(s(s(z))))))"},
        // a PID alternative: ZERO picks double_zero, SUCC falls through to NUM
        {"double(z)", "z"},
        {"double(s(s(z)))", "s(s(s(s(z))))"},
        // constant alternatives, nested
        {"not(true)", "false"},
        {"not(not(false))", "false"},
        // a mapped list variable over a row-table parse (arguments first
        // rewritten bottom up)
        {"succ_all(z, s(z), plus(s(z), z))", "tuple(s(z), s(s(z)), s(s(z)))"},
        {"succ_all()", "tuple()"},
        // a builder over a list variable
        {"count(z, true, s(z))", "3"},
        {"count()", "0"},
        // rules deep inside terms that are left alone
        {"tuple(plus(z, s(z)), not(false))", "tuple(s(z), true)"},
        {"succ_all(times(s(s(z)), double(s(z))), not(false), count(z, z))",
         "tuple(s(s(s(s(s(z))))), s(true), s(2))"},
        // nothing applies
        {"plus(true, z)", "plus(true, z)"},
        {"s(s(z))", "s(s(z))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(t().normal_form(c.input), c.normal_form);
    }
}

TEST_F(end_to_end, rewritten_terms_carry_their_pids)
{
    EXPECT_EQ(t().normal_form("double(s(z))", true), "s@S~(s@S~(z@ZERO~)@SUCC~)@SUCC~");
    EXPECT_EQ(t().normal_form("succ_all(true)", true), "tuple@SYMBOL~(s@S~(true@BOOL~)@APP~)@APP~");
}

TEST_F(end_to_end, the_replacement_takes_over_the_annotation_field_of_the_old_term)
{
    term_node* term = parse_with_labelled_arguments("plus(s(z), z)");
    term->annotation = 0x5EED;
    t().xft().apply_rule(&t().xft(), &term, t().plus_succ, 0);
    EXPECT_EQ(t().text(term), "s(z)");
    EXPECT_EQ(term->annotation, 0x5EEDu);
    kst_delete_term_recursively(t().ir, term);
}

// The nested rule that boom's alternative runs throws from its builder. Its
// own table, then boom's bindings (the head and the first argument) are
// deleted; the exception reaches whoever called apply_rule, and the slot
// still holds the application, emptied of everything the pattern moved out.
TEST_F(end_to_end, a_failing_nested_rule_cleans_up_every_run_and_reaches_the_caller)
{
    auto run = [&](bool through_the_evaluator) {
        term_node* term = parse_with_labelled_arguments("boom(s(z), plus(s(z), z))");
        std::string message;
        try {
            if (through_the_evaluator)
                t().evaluate(&term);
            else
                t().xft().apply_rule(&t().xft(), &term, t().boom, 0);
        } catch (const ut_exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "boom");
        EXPECT_EQ(kir_kind(term), static_cast<uint32_t>(KIR_APPLICATION));
        ASSERT_EQ(kir_argument_count(term), 3u);
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(kir_argument_slots(term)[i], nullptr) << "argument " << i;
        kst_delete_term_recursively(t().ir, term);
    };
    for (const bool through_the_evaluator : {false, true}) {
        SCOPED_TRACE(through_the_evaluator ? "evaluate_term" : "apply_rule");
        run(through_the_evaluator);
        const size_t after_first_run = memory.live_blocks();
        run(through_the_evaluator);
        EXPECT_EQ(memory.live_blocks(), after_first_run);
    }
}

// Every allocation of a whole evaluation fails once: the exception reaches
// the caller, and once the caller deletes what its slot holds, nothing is
// left over.
TEST_F(end_to_end, every_failing_allocation_of_an_evaluation_leaves_nothing_behind)
{
    const char* const input =
        "succ_all(times(s(s(z)), double(s(z))), not(false), count(z, z), plus(s(z), z))";
    const char* const expected = "tuple(s(s(s(s(s(z))))), s(true), s(2), s(s(z)))";
    ASSERT_EQ(t().normal_form(input), expected); // warms the tables up
    const size_t baseline = memory.live_blocks();

    term_node* term = t().parse(input);
    memory.reset_counts();
    t().evaluate(&term);
    const size_t allocations = memory.allocations();
    kst_delete_term_recursively(t().ir, term);
    ASSERT_GT(allocations, 0u);

    term = nullptr;
    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            memory.fail_at(0);
            term = t().parse(input);
            memory.fail_at(k);
            t().evaluate(&term);
        },
        [&](size_t k, bool threw) {
            EXPECT_EQ(threw, k <= allocations) << "k = " << k;
            if (!threw) {
                EXPECT_EQ(t().text(term), expected);
            }
            kst_delete_term_recursively(t().ir, term);
            term = nullptr;
            EXPECT_EQ(memory.live_blocks(), baseline) << "k = " << k;
        });
    EXPECT_EQ(covered, allocations);
}

} // namespace
