// Diagnostics on a whole transformer: coverage and tracing of real runs
// through the state's debug-mode switch, and every rule of the transformer
// printed by the unparser.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/debug_states.h>
#include <ir_xfmr/unparse.h>

#include "e2e_transformer.h"
#include "test_memory.h"

namespace
{

using xf_test::e2e_transformer;

// Counts the rules that the evaluator has applied, by passing every call on
// to the transformer's own apply_rule. Every rule of this transformer is in
// all rule sets, so every call fires its rule.
struct applied_rules {
    // The evaluator hands back the context that hook stored, so the cast to applied_rules holds
    // only while hook sets both fields together. The count goes up before the call is passed on,
    // so a rule that throws is counted too.
    static void apply(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled)
    {
        auto* self = static_cast<applied_rules*>(context);
        ++self->counts[rule];
        // The original function gets its own saved context; given this object instead, it would
        // read the wrong record.
        self->apply_rule(self->rule_context, slot, rule, enabled);
    }
    // Call it once per object, and keep the object alive as long as the evaluator runs, because
    // the evaluator holds a plain pointer to it. A second call would save apply itself as the
    // function to pass on to, and the next rule would recurse without end.
    void hook(_xf_evaluator& evaluator)
    {
        apply_rule = evaluator.apply_rule;
        rule_context = evaluator.rule_context;
        evaluator.apply_rule = &applied_rules::apply;
        evaluator.rule_context = this;
    }
    xf_apply_rule_fn apply_rule = nullptr;
    void* rule_context = nullptr;
    // Looking up a rule that never fired yields 0, which the comparison for boom relies on.
    std::map<const _xf_rule*, uint32_t> counts;
};

TEST(e2e_coverage, the_transformation_report_names_the_rules_that_fired)
{
    // Declared outside the block so that it outlives the transformer and can be asked for leftover
    // blocks afterwards.
    xf_test::counting_memory memory;
    {
        e2e_transformer fx(memory);
        fx.use_debug_states();
        fx.state.set_debug_mode(&fx.state, 1);
        applied_rules applied;
        applied.hook(fx.evaluator());

        // Fires times_succ twice and times_zero once. The two plus terms that remain, plus(s(z),
        // z) and plus(s(z), s(z)), each fire plus_succ and then plus_zero. The double below adds
        // plus(s(z), s(z)), which brings both plus rules to 3.
        EXPECT_EQ(fx.normal_form("times(s(s(z)), s(z))"), "s(s(z))");
        EXPECT_EQ(fx.normal_form("double(s(z))"), "s(s(z))");
        EXPECT_EQ(fx.normal_form("not(true)"), "false");
        EXPECT_EQ(fx.normal_form("succ_all(z, s(z))"), "tuple(s(z), s(s(z)))");
        EXPECT_EQ(fx.normal_form("count(z, z, z)"), "3");
        EXPECT_EQ(memory.messages().take(), ""); // coverage prints nothing

        // The reference is used again after the second switch below, so that switch must leave the
        // record itself in place.
        _xf_debug_states& debug = *fx.state.xfdbg;
        // States count from 1 and the bound is inclusive. state_rules is indexed by the state
        // itself, but state_rule_index starts at state 1, hence s - 1.
        for (uint32_t s = 1; s <= debug.top_level_final_count; ++s) {
            const _xf_rule* rule = fx.state_rules[s];
            EXPECT_EQ(debug.rule_counts[debug.state_rule_index[s - 1]], applied.counts[rule])
                << rule->name;
        }

        // With false, rules that never fired are left out; with true, boom appears with 0. The
        // second report repeats the same counts, so reporting does not reset them.
        debug.transformation_report(&debug, false);
        EXPECT_EQ(memory.messages().take(),
                  "************ TRANSFORMATION COVERAGE REPORT *****************\n"
                  "\t3\tplus_zero\n"
                  "\t3\tplus_succ\n"
                  "\t1\ttimes_zero\n"
                  "\t2\ttimes_succ\n"
                  "\t1\tdouble\n"
                  "\t1\tnot\n"
                  "\t1\tsucc_all\n"
                  "\t1\tcount\n"
                  "************ Finished TRANSFORMATION COVERAGE REPORT **************\n");
        debug.transformation_report(&debug, true);
        EXPECT_EQ(memory.messages().take(),
                  "************ TRANSFORMATION COVERAGE REPORT *****************\n"
                  "\t3\tplus_zero\n"
                  "\t3\tplus_succ\n"
                  "\t1\ttimes_zero\n"
                  "\t2\ttimes_succ\n"
                  "\t1\tdouble\n"
                  "\t1\tnot\n"
                  "\t1\tsucc_all\n"
                  "\t1\tcount\n"
                  "\t0\tboom\n"
                  "************ Finished TRANSFORMATION COVERAGE REPORT **************\n");

        // Switching again starts the counts afresh.
        fx.state.set_debug_mode(&fx.state, 1);
        EXPECT_EQ(fx.normal_form("plus(z, z)"), "z");
        debug.transformation_report(&debug, false);
        EXPECT_EQ(memory.messages().take(),
                  "************ TRANSFORMATION COVERAGE REPORT *****************\n"
                  "\t1\tplus_zero\n"
                  "************ Finished TRANSFORMATION COVERAGE REPORT **************\n");
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(e2e_coverage, a_traced_run_prints_each_step_and_the_rule_it_fires)
{
    xf_test::counting_memory memory;
    {
        e2e_transformer fx(memory);
        fx.use_debug_states();
        fx.state.set_debug_mode(&fx.state, 2);

        EXPECT_EQ(fx.normal_form("plus(z, z)"), "z");
        // The run takes one step for the head and one for each argument, and the final state then
        // names its rule. The resulting z is no application and adds no lines.
        EXPECT_EQ(memory.messages().take(),
                  "++ In State: start with predicate PLUS TRANSIT to: after_plus\n"
                  "++ In State: after_plus with predicate ZERO TRANSIT to: plus_z\n"
                  "++ In State: plus_z with predicate ZERO TRANSIT to: plus_zero\n"
                  "---- FINAL in state: plus_zero (TOP-LEVEL-FINAL)\n"
                  "TRANSFORMING using plus_zero\n");

        // An application that no rule takes: the run ends in a final state
        // without a rule, or dies.
        EXPECT_EQ(fx.normal_form("s(z)"), "s(z)");
        EXPECT_EQ(memory.messages().take(),
                  "++ In State: start with predicate S TRANSIT to: after_s\n"
                  "++ In State: after_s with predicate ZERO TRANSIT to: succ_term\n"
                  "---- FINAL in state: succ_term (FINAL)\n");
        EXPECT_EQ(fx.normal_form("tuple(z)"), "tuple(z)");
        // The run dies on the head already, so no step for the argument z and no FINAL line is
        // printed.
        EXPECT_EQ(memory.messages().take(),
                  "++ In State: start with predicate SYMBOL TRANSIT to: dead\n");
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

struct sink {
    // Here the context comes second, unlike in applied_rules::apply. Pieces are appended, so the
    // test does not depend on how the unparser splits its output.
    static int put(const char* text, void* self)
    {
        static_cast<sink*>(self)->text += text;
        return 0;
    }
    std::string text;
};

// Position is the only link between a constant in a rule and its name here, so the order must
// match the transformer's constants. The length 6 is written out at both calls below and must
// change with the array.
const char* const constant_names[] = {"z", "s", "plus", "tuple", "true", "false"};

TEST(e2e_unparse, every_rule_of_the_transformer_prints_as_one_line)
{
    xf_test::counting_memory memory;
    e2e_transformer fx(memory);

    // The builder functions, named from the records that use them.
    auto builder_of = [](const _xf_rule* rule) {
        // Works only for a rule whose replacement is a builder call, since it reads the
        // replacement as a word term and follows its builder record.
        return xf_word_term(rule->replacement)->builder->build_term;
    };
    const _xf_builder_name builder_names[] = {
        {reinterpret_cast<xf_function_address>(builder_of(fx.count_rule)), "count_builder"},
        {reinterpret_cast<xf_function_address>(builder_of(fx.boom_inner)), "boom_builder"},
    };

    // The number after the slash is a binding slot, while the one before it just counts on through
    // the line. In times_succ, slot 3 holds the second argument; Cr creates plus in slot 4 and Co
    // copies slot 3 to 5, because the replacement uses that argument twice. N is 6 for slots 0 to
    // 5. In times_zero, slot 1 is the result, so D deletes slots 2 and 0.
    const std::map<std::string, std::string> expected = {
        {"plus_zero", "plus_zero:: T1/0( T2/1, T3/2 ) => T4/2 /* N: 3*/  "},
        {"plus_succ", "plus_succ:: T1/0( T2/1( T3/2 ), T4/3 ) => "
                      "T5/1( T6/0( T7/2, T8/3 ) ) /* N: 4*/  "},
        {"times_zero", "times_zero:: T1/0( T2/1, T3/2 ) => T4/1 /* D: 2, 0 N: 3*/  "},
        {"times_succ",
         "times_succ:: T1/0( T2/1( T3/2 ), T4/3 ) => "
         "T5/4( T6/3, T7/0( T8/2, T9/5 ) ) /* Cr: T10/4:plus Co: 3->5 N: 6*/  "},
        {"double", "double:: T1/0( U2/1[ T3/0 => T4/0 /* N: 1*/  ; "
                   "T5/0 => T6/2( T7/0, T8/1 ) /* Cr: T9/2:plus Co: 0->1 N: 3*/   ]   ) => "
                   "U2/1  /* D: 0 N: 2*/  "},
        {"not", "not:: T1/0( U2/1[ true => false; false => true ]   ) => U2/1  /* N: 2*/  "},
        {"succ_all", "succ_all:: T1/0( CL2/1{ T3/0 => T4/1( T5/0 ) /* Cr: T6/1:s N: 2*/   }  "
                     "):general => T7/2( L8/1 ) /* Cr: T9/2:tuple D: 0 N: 3*/  "},
        {"count", "count:: T1/0( L2/1 ):1 => count_builder( L3/1 )  /* D: 0 N: 2*/  "},
        {"boom", "boom:: T1/0( T2/1, U3/2[ T4/0 => boom_builder( T5/0 )  /* N: 1*/   ]   ) => "
                 "T6/0( T7/1, U3/2  ) /* N: 3*/  "},
    };

    std::map<std::string, std::string> printed;
    // Only top-level rules are visited; nested ones, such as boom_inner, show up inside the line
    // of the rule that holds them.
    for (uint32_t s = 1; s <= xf_test::e2e_state::top_level_final_count; ++s) {
        const _xf_rule* rule = fx.state_rules[s];
        sink out;
        kst_xf_unparse_top_level_transformation(memory, &sink::put, &out, builder_names, 2,
                                                constant_names, 6, rule, 0, nullptr);
        printed[rule->name] = out.text;
    }
    EXPECT_EQ(printed, expected);

    // Through the standard-error shortcut the builders have no names.
    testing::internal::CaptureStderr();
    kst_dbg_unparse_transformation(memory, constant_names, 6, fx.count_rule);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "count:: T1/0( L2/1 ):1 => <builder>( L3/1 )  /* D: 0 N: 2*/  ");
}

} // namespace
