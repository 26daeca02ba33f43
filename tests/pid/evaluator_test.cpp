// The term evaluator, driven by a small table-backed step of the test's own:
// automaton runs (dead, final, top-level final, non-final, no arguments, the
// debug hook's symbols), the abstraction table, whole-term labelling,
// replacement with upward re-evaluation, rule-set selection, and a failing
// allocation at every point of the initializer.
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ir_xfmr/evaluator.h"
#include "ir_xfmr/pid.h"
#include "test_memory.h"

namespace
{

// PIDs of the fixture: a constant n gets 100 + n, a variable 50.
constexpr uint32_t variable_pid = 50;
constexpr uint32_t abstraction_default_pid = 60;
constexpr uint32_t application_default_pid = 70;
constexpr uint32_t constant_pid(int64_t value)
{
    return static_cast<uint32_t>(100 + value);
}
// States up to top_level_final_count are final and carry a rule, those from there up to
// final_count are final without one, and larger states are not final. The start state 9 lies above
// 4, so a run that has not moved classifies nothing.
constexpr uint32_t start_state = 9;
constexpr uint32_t top_level_final_count = 2;
constexpr uint32_t final_count = 4;
constexpr uint32_t pid_count = 256;

// Indexed by state minus one: state 1 yields 41 and state 4 yields 44.
const uint32_t final_pids[final_count] = {41, 42, 43, 44};
// Rules are only passed through: distinct addresses suffice.
const int rule_tokens[3] = {};
// Indexed by the state itself, unlike final_pids, so slot 0 is a null filler. State 2, the last
// top-level final state, finds its rule at index 2.
const _xf_rule* const state_rules[3] = {nullptr, reinterpret_cast<const _xf_rule*>(&rule_tokens[1]),
                                        reinterpret_cast<const _xf_rule*>(&rule_tokens[2])};
// A PID list ends with 0, so this one has no entries and marks its PID as a leaf.
const uint32_t empty_list[] = {0};

// The evaluator calls back into this fixture: step looks up arcs, the other callbacks log what
// they receive, and PIDs live in a real PID record. A test fills arcs and the record's fields,
// calls kst_xfe_initialize, evaluates, and compares the logs.
class evaluator : public testing::Test
{
  protected:
    // One lookup in the automaton. The argument is compared by address, so an expected list pins
    // down the exact term visited as well as the order.
    struct step_call {
        uint32_t state;
        term_node* argument;
        bool operator==(const step_call&) const = default;
    };
    // The symbol is the address of the argument about to be read or, once a run has consumed its
    // arguments, the end marker derived from the enabled mask.
    struct debug_call {
        uint32_t state;
        uint64_t symbol;
        bool operator==(const debug_call&) const = default;
    };
    // The slot is logged by address because a rule receives the place that holds the term, which
    // lets it exchange the term itself.
    struct rule_call {
        term_node** slot;
        const _xf_rule* rule;
        uint32_t enabled;
        uint32_t pid_before; // the PID of the term when the rule was applied
        bool operator==(const rule_call&) const = default;
    };

    void SetUp() override
    {
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
        // kst_xfpid_initialize receives the raw array, so after this the vector must keep its
        // size. Tests replace single entries in place, and must do so before kst_xfe_initialize
        // builds the abstraction table from them. PIDs used as indexes must stay below 256.
        descendants.assign(pid_count, empty_list);
        kst_xfpid_initialize(&pids, ir, nullptr, 0, descendants.data(), 0, nullptr, 0, 0, 1);

        // These are the fields the tests have in common. kst_xfe_initialize is left to each test,
        // because abstraction pairs have to be in place before it runs. The enabled mask, the pair
        // and rule set counts and the debug hook stay zero from the member initializer.
        rec.memory = memory;
        rec.start_state = start_state;
        rec.top_level_final_count = top_level_final_count;
        rec.final_count = final_count;
        rec.variable_pid = variable_pid;
        rec.abstraction_default_pid = abstraction_default_pid;
        rec.application_default_pid = application_default_pid;
        rec.state_rules = state_rules;
        rec.final_pids = final_pids;
        rec.pid_context = &pids;
        // The three contexts are handed back as the first argument of the callbacks, where self
        // turns them into the fixture again.
        rec.rule_context = this;
        rec.step_context = this;
        rec.constant_context = this;
        rec.step = &step;
        rec.apply_rule = &apply_rule;
        rec.classify_constant = &classify;
        rec.get_pid = reinterpret_cast<xf_get_pid_fn>(pids.get_pid);
        rec.set_pid = reinterpret_cast<xf_set_pid_fn>(pids.set_pid);
        rec.get_descendants = reinterpret_cast<xf_get_descendants_fn>(pids.get_descendants);
    }
    void TearDown() override
    {
        // The order matters: the evaluator's table and the PID table give back their memory while
        // the context still exists, and the leak check comes last. Tests that already cleared the
        // record depend on a second clear doing nothing.
        kst_xfe_clear(&rec);
        for (term_node* term : terms)
            kst_delete_term_recursively(ir, term);
        kst_xfpid_clear(&pids);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    // A term parsed from text; its slot lives in the fixture.
    term_node** parse(const char* text)
    {
        const kir_text span{text, std::strlen(text)};
        // The fixture owns whatever the slot holds at the end. A replacement exchanges the term in
        // this slot, so it is the new term that TearDown deletes.
        terms.push_back(kst_parse_term(environment, &span, nullptr, 0));
        return &terms.back();
    }
    // Hands a term that was not parsed here, such as a clone, to the fixture for deletion.
    term_node* keep(term_node* term)
    {
        terms.push_back(term);
        return term;
    }
    // Index 0 is the head of the application, so the first written argument has index 1.
    term_node* argument(term_node* application, uint32_t i)
    {
        return kir_argument_slots(application)[i];
    }
    uint32_t pid_of(const term_node* term)
    {
        return pids.get_pid(&pids, const_cast<term_node*>(term));
    }
    void label(term_node* term, uint32_t pid) { pids.set_pid(&pids, term, pid); }
    // Called after kst_xfe_initialize by the tests that check the debug log; without it the hook
    // stays null.
    void debug_on()
    {
        rec.debug_context = this;
        rec.debug_step = &debug_step;
    }

    static evaluator& self(void* context) { return *static_cast<evaluator*>(context); }
    // The next state depends on the PID the argument has at this moment, so arguments must be
    // labelled before the run reaches them. The call is logged before the lookup, so the step on
    // which a run dies appears in the log too. A missing arc gives 0, the dead state.
    static uint32_t step(void* context, uint32_t state, term_node* argument)
    {
        evaluator& t = self(context);
        t.steps.push_back({state, argument});
        const auto arc = t.arcs.find({state, t.pid_of(argument)});
        return arc == t.arcs.end() ? 0 : arc->second;
    }
    static void debug_step(void* context, uint32_t state, uint64_t symbol)
    {
        self(context).debugs.push_back({state, symbol});
    }
    // Leaves the term alone and records its PID at the time of the call. That shows whether the
    // evaluator stored the new PID before it applied the rule.
    static void apply_rule(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled)
    {
        evaluator& t = self(context);
        t.rules.push_back({slot, rule, enabled, t.pid_of(*slot)});
    }
    static uint32_t classify(void*, constant_node* constant)
    {
        return constant_pid(constant->value.integer);
    }

    xf_test::counting_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    std::vector<const uint32_t*> descendants;
    _xf_pid pids{};
    _xf_evaluator rec{};
    // A deque keeps the addresses of its elements when more are pushed at the end. The term_node**
    // values returned by parse therefore stay valid while later terms are added; a vector could
    // move them.
    std::deque<term_node*> terms; // stable slots

    std::map<std::pair<uint32_t, uint32_t>, uint32_t> arcs; // {state, PID} -> next state
    std::vector<step_call> steps;
    std::vector<debug_call> debugs;
    std::vector<rule_call> rules;
};

// The value the debug hook is expected to report for an argument: its address as an integer.
uint64_t symbol_of(const term_node* term)
{
    return reinterpret_cast<uintptr_t>(term);
}

// Each case lists the states a run should pass through; the arcs are built from that list, and the
// expected logs are derived from it as well. For {8, 7, 6, 3} the arcs are (9, 50) to 8, (8, 101)
// to 7, (7, 102) to 6 and (6, 103) to 3, which ends in PID 43.
TEST_F(evaluator, runs_the_automaton_over_head_and_arguments)
{
    struct run_case {
        const char* what;
        std::vector<uint32_t> states; // the state after each step; a run stops at 0
        uint32_t enabled;
        uint64_t end_marker; // 0: the run dies, no end marker
        uint32_t pid;
        const _xf_rule* rule; // null: no rule applied
    };
    // The end marker is twice the enabled mask plus one, in 32 bits: 5 gives 11, 3 gives 7, and
    // 0x80000001 loses its top bit and gives 3. It is reported even when the last state is not
    // final, as in the case that ends in 5.
    const run_case cases[] = {
        {"dies at the head", {0}, 5, 0, application_default_pid, nullptr},
        {"dies at the second argument", {8, 0}, 5, 0, application_default_pid, nullptr},
        {"final above top_level_final_count", {8, 7, 6, 3}, 5, 11, 43, nullptr},
        {"final at final_count", {8, 7, 6, 4}, 5, 11, 44, nullptr},
        {"top-level final", {8, 7, 6, 1}, 5, 11, 41, state_rules[1]},
        {"top-level final at top_level_final_count", {8, 7, 6, 2}, 3, 7, 42, state_rules[2]},
        {"end marker doubled in 32 bits", {8, 7, 6, 1}, 0x80000001u, 3, 41, state_rules[1]},
        {"above final_count", {8, 7, 6, 5}, 0, 1, application_default_pid, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        term_node** slot = parse("(h:int)(1, 2, 3)");
        term_node* term = *slot;
        // PIDs of the head h and of 1, 2 and 3, in the order the run reads them.
        const uint32_t argument_pids[] = {variable_pid, constant_pid(1), constant_pid(2),
                                          constant_pid(3)};
        arcs.clear();
        uint32_t state = start_state;
        for (size_t i = 0; i < c.states.size(); ++i) {
            // No arc is stored for a 0, so the missing entry is what makes the run die.
            if (c.states[i] != 0)
                arcs[{state, argument_pids[i]}] = c.states[i];
            state = c.states[i];
        }
        rec.enabled_rule_sets = c.enabled;
        kst_xfe_initialize(&rec);
        debug_on();
        steps.clear();
        debugs.clear();
        rules.clear();

        rec.evaluate_term(&rec, slot);

        std::vector<step_call> expected_steps;
        std::vector<debug_call> expected_debugs;
        state = start_state;
        for (size_t i = 0; i < c.states.size(); ++i) {
            // The dying step is expected in both logs; what a dead run lacks is the end marker.
            expected_steps.push_back({state, argument(term, static_cast<uint32_t>(i))});
            expected_debugs.push_back({state, symbol_of(argument(term, static_cast<uint32_t>(i)))});
            state = c.states[i];
        }
        if (c.end_marker != 0)
            expected_debugs.push_back({state, c.end_marker});
        EXPECT_EQ(steps, expected_steps);
        EXPECT_EQ(debugs, expected_debugs);
        EXPECT_EQ(pid_of(term), c.pid);
        // The logged PID equals the final one, so the label is stored before the rule is applied.
        // The rule receives the plain mask, not the doubled value of the end marker.
        if (c.rule != nullptr)
            EXPECT_EQ(rules, (std::vector<rule_call>{{slot, c.rule, c.enabled, c.pid}}));
        else
            EXPECT_TRUE(rules.empty());
        // Arguments carry their PIDs even when the run dies early, because labelling the parts
        // precedes the run over them.
        for (uint32_t i = 1; i < 4; ++i)
            EXPECT_EQ(pid_of(argument(term, i)), argument_pids[i]);
        kst_xfe_clear(&rec);
    }
}

TEST_F(evaluator, end_marker_for_the_mask_5_is_11)
{
    // Empty parentheses still leave the head as argument 0, so the run takes one step, from 9 to
    // 3, before the end marker 2 * 5 + 1.
    term_node** slot = parse("(h:int)()");
    arcs[{start_state, variable_pid}] = 3;
    rec.enabled_rule_sets = 5;
    kst_xfe_initialize(&rec);
    debug_on();
    rec.evaluate_term(&rec, slot);
    EXPECT_EQ(debugs,
              (std::vector<debug_call>{{start_state, symbol_of(argument(*slot, 0))}, {3, 11}}));
    EXPECT_EQ(pid_of(*slot), 43u);
}

// An application whose argument count is 0 (no head either) is classified by
// the start state alone.
TEST_F(evaluator, an_application_without_arguments_is_classified_by_the_start_state)
{
    struct start_case {
        uint32_t start;
        uint32_t pid;
        const _xf_rule* rule;
    };
    const start_case cases[] = {
        {start_state, application_default_pid, nullptr},
        {3, 43, nullptr},
        {1, 41, state_rules[1]},
    };
    term_node** slot = parse("(h:int)()");
    auto* application = reinterpret_cast<kir_application*>(*slot);
    const uint32_t count = application->argument_count;
    // The parser's form still counts the head, so the count is set to 0 by hand to get a run
    // without a single step.
    application->argument_count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        rec.start_state = c.start;
        rec.enabled_rule_sets = 6;
        kst_xfe_initialize(&rec);
        debug_on();
        debugs.clear();
        rules.clear();
        rec.evaluate_application(&rec, slot);
        EXPECT_TRUE(steps.empty());
        // The only symbol is the end marker for the mask 6, 2 * 6 + 1 = 13, reported in the start
        // state.
        EXPECT_EQ(debugs, (std::vector<debug_call>{{c.start, 13}}));
        EXPECT_EQ(pid_of(*slot), c.pid);
        if (c.rule != nullptr)
            EXPECT_EQ(rules, (std::vector<rule_call>{{slot, c.rule, 6, c.pid}}));
        else
            EXPECT_TRUE(rules.empty());
        kst_xfe_clear(&rec);
    }
    // The count must be back before TearDown deletes the term recursively, so that the deletion
    // sees the head again.
    application->argument_count = count;
}

TEST_F(evaluator, runs_without_a_debug_hook)
{
    term_node** slot = parse("(h:int)(1)");
    arcs[{start_state, variable_pid}] = 8;
    arcs[{8, constant_pid(1)}] = 2;
    kst_xfe_initialize(&rec);
    rec.evaluate_term(&rec, slot);
    // The run goes from 9 to 8 to 2, a top-level final state: it yields 42 and applies one rule,
    // with the hook left null.
    EXPECT_EQ(pid_of(*slot), 42u);
    EXPECT_EQ(rules.size(), 1u);
    EXPECT_TRUE(debugs.empty());
}

// P (10) -> {D1 (11, a leaf), D2 (12) -> {E (13)}}; F (14) is a leaf.
TEST_F(evaluator, the_abstraction_table_holds_the_leaves_beneath_each_pair)
{
    // The walk has to descend through 12 to find 13. The inner PIDs 10 and 12 get no entry of
    // their own, so a body with one of them falls back to the default.
    const uint32_t p_list[] = {11, 12, 0};
    const uint32_t d2_list[] = {13, 0};
    descendants[10] = p_list;
    descendants[12] = d2_list;
    const _xf_abstraction_pair pairs[] = {{10, 80}, {14, 82}};
    rec.abstraction_pair_count = 2;
    rec.abstraction_pairs = pairs;
    kst_xfe_initialize(&rec);

    struct body_case {
        uint32_t body_pid;
        uint32_t pid;
    };
    const body_case cases[] = {
        {11, 80},
        {13, 80},
        {14, 82}, // leaves beneath a pair, or the pair's own leaf
        {10, abstraction_default_pid},
        {12, abstraction_default_pid}, // not leaves
        {0, abstraction_default_pid},
        {99, abstraction_default_pid},
    };
    term_node** slot = parse("\\x:int. x");
    for (const auto& c : cases) {
        // The body's PID is set by hand, and evaluate_abstraction looks that PID up without
        // labelling the body again. One parsed term can thus serve all cases.
        label(*kir_body_slot(*slot), c.body_pid);
        rec.evaluate_abstraction(&rec, slot);
        EXPECT_EQ(pid_of(*slot), c.pid) << "body " << c.body_pid;
    }
}

TEST_F(evaluator, a_leaf_beneath_two_pairs_takes_the_later_pair)
{
    const uint32_t p_list[] = {11, 12, 0};
    const uint32_t d2_list[] = {13, 0};
    descendants[10] = p_list;
    descendants[12] = d2_list;
    // Leaf 13 lies beneath both pairs, so the entry 80 from the first is overwritten by 81 from
    // the second. Leaf 11 lies beneath 10 alone and keeps 80. The order of the pairs therefore
    // matters.
    const _xf_abstraction_pair pairs[] = {{10, 80}, {12, 81}};
    rec.abstraction_pair_count = 2;
    rec.abstraction_pairs = pairs;
    kst_xfe_initialize(&rec);
    term_node** slot = parse("\\x:int. x");
    label(*kir_body_slot(*slot), 13);
    rec.evaluate_abstraction(&rec, slot);
    EXPECT_EQ(pid_of(*slot), 81u);
    label(*kir_body_slot(*slot), 11);
    rec.evaluate_abstraction(&rec, slot);
    EXPECT_EQ(pid_of(*slot), 80u);
}

TEST_F(evaluator, evaluate_term_labels_bottom_up)
{
    // A leaf body PID for the abstraction: variables (50) map to 85.
    const _xf_abstraction_pair pairs[] = {{variable_pid, 85}};
    rec.abstraction_pair_count = 1;
    rec.abstraction_pairs = pairs;
    // The inner g(1) runs from 9 to 8 to 4 and gets 44. The outer run goes from 9 to 8 on f, to 7
    // on the abstraction's 85 and to 3 on the constant 2, then dies on 44, so the whole term gets
    // the default.
    arcs[{start_state, variable_pid}] = 8;
    arcs[{8, 85}] = 7; // the abstraction argument
    arcs[{7, constant_pid(2)}] = 3;
    arcs[{8, constant_pid(1)}] = 4;
    kst_xfe_initialize(&rec);

    term_node** slot = parse("(f:int)(\\x:int. x, 2, (g:int)(1))");
    rec.evaluate_term(&rec, slot);
    term_node* term = *slot;
    term_node* inner = argument(term, 3);
    EXPECT_EQ(pid_of(argument(term, 0)), variable_pid);
    EXPECT_EQ(pid_of(*kir_body_slot(argument(term, 1))), variable_pid);
    EXPECT_EQ(pid_of(argument(term, 1)), 85u);
    EXPECT_EQ(pid_of(argument(term, 2)), constant_pid(2));
    EXPECT_EQ(pid_of(inner), 44u);
    EXPECT_EQ(pid_of(term), application_default_pid); // no arc on 44 from 3
    // The inner application ran before the outer one reached it.
    EXPECT_EQ(steps, (std::vector<step_call>{{start_state, argument(inner, 0)},
                                             {8, argument(inner, 1)},
                                             {start_state, argument(term, 0)},
                                             {8, argument(term, 1)},
                                             {7, argument(term, 2)},
                                             {3, argument(term, 3)}}));
}

TEST_F(evaluator, evaluate_unlabelled_leaves_labelled_terms_and_their_parts_alone)
{
    arcs[{start_state, variable_pid}] = 8;
    arcs[{8, constant_pid(1)}] = 4;
    kst_xfe_initialize(&rec);

    // The root carries a PID: nothing is visited.
    term_node** labelled = parse("(g:int)(1)");
    // PID 0 means unlabelled, and a nonzero PID stops the descent at that term. The head and the
    // constant beneath it therefore still read 0 afterwards.
    label(*labelled, 33);
    rec.evaluate_unlabelled(&rec, labelled);
    EXPECT_EQ(pid_of(*labelled), 33u);
    EXPECT_EQ(pid_of(argument(*labelled, 0)), 0u);
    EXPECT_EQ(pid_of(argument(*labelled, 1)), 0u);
    EXPECT_TRUE(steps.empty());

    // An unlabelled root with one labelled argument: that argument and its
    // parts keep what they have, the rest is labelled.
    term_node** slot = parse("(f:int)((g:int)(1), 1)");
    term_node* inner = argument(*slot, 1);
    label(inner, constant_pid(1)); // so that f's run goes 9 -> 8 -> ...
    // Replaces the arc to 4 set above. The run of f now stays in 8 over both of its arguments,
    // whose PIDs are both 101, and 8 is above final_count.
    arcs[{8, constant_pid(1)}] = 8;
    rec.evaluate_unlabelled(&rec, slot);
    EXPECT_EQ(pid_of(inner), constant_pid(1));
    EXPECT_EQ(pid_of(argument(inner, 0)), 0u);
    EXPECT_EQ(pid_of(argument(inner, 1)), 0u);
    EXPECT_EQ(pid_of(argument(*slot, 0)), variable_pid);
    EXPECT_EQ(pid_of(argument(*slot, 2)), constant_pid(1));
    EXPECT_EQ(pid_of(*slot), application_default_pid); // state 8 is not final
}

TEST_F(evaluator, select_rule_sets_ors_the_bits_of_the_flagged_sets)
{
    const uint32_t bits[] = {1, 2, 4};
    rec.rule_set_count = 3;
    rec.rule_set_bits = bits;
    kst_xfe_initialize(&rec);
    struct select_case {
        uint32_t flags[3];
        uint32_t enabled;
    };
    // A flag counts as soon as it is nonzero: the 7 in the third case selects the second set and
    // adds its bit 2, not the value 7.
    const select_case cases[] = {
        {{0, 0, 0}, 0},
        {{1, 0, 1}, 5},
        {{0, 7, 0}, 2},
        {{1, 1, 1}, 7},
    };
    for (const auto& c : cases) {
        // Leftover bits here would show up in the result if the new mask were merged into the old
        // one instead of replacing it.
        rec.enabled_rule_sets = 0xFFFFFFF0;
        rec.select_rule_sets(&rec, c.flags);
        EXPECT_EQ(rec.enabled_rule_sets, c.enabled);
    }
    // With a count of 0 the flags are not read, so null is allowed, and the mask left by the last
    // case drops to 0.
    rec.rule_set_count = 0;
    rec.select_rule_sets(&rec, nullptr);
    EXPECT_EQ(rec.enabled_rule_sets, 0u);
}

// Adds a fixed automaton in which f((g)(1), y) starts out with 43 on g and 42 on f. Tests replace
// a constant and observe how far the change of PIDs travels and how many steps it costs.
class replacing : public evaluator
{
  protected:
    void SetUp() override
    {
        evaluator::SetUp();
        // f(g(x), y): g's run ends in 3 on 1 and 3 (the same PID class by
        // the arcs), in 4 on 4; f ends in 2 on g's 43.
        arcs[{start_state, variable_pid}] = 8;
        arcs[{8, constant_pid(1)}] = 3;
        arcs[{8, constant_pid(3)}] = 3;
        arcs[{8, constant_pid(4)}] = 4;
        arcs[{8, 43}] = 7;
        // Both 43 and 44 lead f to state 7, so a change of g between them leaves f's own PID at
        // 42.
        arcs[{8, 44}] = 7;
        arcs[{7, variable_pid}] = 2;
        kst_xfe_initialize(&rec);
    }

    // Evaluates the term and then empties the logs, so that what a test finds there comes from the
    // replacement alone.
    term_node** labelled(const char* text)
    {
        term_node** slot = parse(text);
        rec.evaluate_term(&rec, slot);
        steps.clear();
        rules.clear();
        return slot;
    }
    // The result remains owned by the fixture. A replacement puts copies of it into the searched
    // term, so the same term can serve several matches.
    term_node* replacement(const char* text)
    {
        term_node** slot = labelled(text);
        return *slot;
    }
};

TEST_F(replacing, a_term_isomorphic_to_the_pattern_is_replaced_in_its_slot)
{
    struct info_case {
        uint32_t old_info;
        uint32_t replacement_info;
        uint32_t info;
    };
    const info_case cases[] = {{0x2A, 0, 0x2A}, {0x2A, 0x15, 0x15}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.old_info);
        term_node** slot = labelled("(g:int)(1)");
        term_node* pattern = keep(kst_clone_term(ir, *slot)); // shares the variable g
        // Set after the pattern was cloned, so the term and the pattern differ in these fields and
        // the match must succeed regardless.
        term_node* with = replacement("(h:int)(4)");
        (*slot)->header |= c.old_info;
        (*slot)->annotation = 0xABCDEF;
        with->header |= c.replacement_info;
        const uint32_t kind = kir_kind(with);

        EXPECT_TRUE(rec.replace_and_reevaluate(&rec, ir, slot, pattern, with)); // 43 -> 44
        term_node* copy = *slot;
        EXPECT_NE(copy, with);
        EXPECT_TRUE(kst_isomorphic_terms_ignore_annot(ir, copy, with));
        EXPECT_EQ(kir_kind(copy), kind);
        // A nonzero info of the replacement wins, as 0x15 does over 0x2A; an info of 0 lets the
        // replaced term's value survive. The annotation is taken over from the replaced term in
        // all three cases.
        EXPECT_EQ(kir_info(copy), c.info);
        EXPECT_EQ(copy->annotation, 0xABCDEFu);
        // The copy brings along the PIDs of the replacement, its parts included, so it needs no
        // run of its own.
        EXPECT_EQ(pid_of(copy), pid_of(with));
        EXPECT_EQ(pid_of(argument(copy, 1)), constant_pid(4));
        EXPECT_TRUE(steps.empty()); // nothing above the slot to re-evaluate
    }
}

TEST_F(replacing, the_replacement_is_not_searched)
{
    term_node** slot = labelled("1");
    term_node* pattern = *parse("1");
    // The replacement contains the pattern. Searching the inserted copy again would turn h(1) into
    // h(h(1)), and further.
    term_node* with = replacement("(h:int)(1)");
    EXPECT_TRUE(rec.replace_and_reevaluate(&rec, ir, slot, pattern, with));
    EXPECT_TRUE(kst_isomorphic_terms_ignore_annot(ir, *slot, with));
}

TEST_F(replacing, re_evaluation_goes_up_only_while_pids_change)
{
    struct change_case {
        const char* what;
        const char* pattern;
        const char* replacement;
        bool changed;
        size_t steps;   // steps of the re-evaluation
        uint32_t inner; // g's PID afterwards
    };
    // The result tells whether the PID of the whole term changed. Replacing 1 by 3 re-runs g in
    // two steps and ends in 43 again, so f is left out. Replacing 1 by 4 takes g to 44, which
    // costs f three more steps, but f ends in 2 as before and the result is false.
    const change_case cases[] = {
        {"g keeps its PID: f is not re-run", "1", "3", false, 2, 43},
        {"g changes, f does not: the change stops at f", "1", "4", false, 5, 44},
        {"no match anywhere", "5", "1", false, 0, 43},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        term_node** slot = labelled("(f:int)((g:int)(1), y:int)");
        term_node* pattern = *parse(c.pattern);
        term_node* with = replacement(c.replacement);
        const uint32_t f_pid = pid_of(*slot);
        ASSERT_EQ(f_pid, 42u);
        EXPECT_EQ(rec.replace_and_reevaluate(&rec, ir, slot, pattern, with), c.changed);
        EXPECT_EQ(steps.size(), c.steps);
        EXPECT_EQ(pid_of(argument(*slot, 1)), c.inner);
        EXPECT_EQ(pid_of(*slot), f_pid);
    }
}

TEST_F(replacing, a_change_reaches_the_root_and_fires_its_rule)
{
    // Arcs are looked up at each step, so changing them after kst_xfe_initialize takes effect at
    // once.
    arcs[{8, 44}] = 6; // f now ends elsewhere when g becomes 44
    arcs[{6, variable_pid}] = 1;
    term_node** slot = labelled("(f:int)((g:int)(1), y:int)");
    term_node* pattern = *parse("1");
    term_node* with = replacement("4");
    EXPECT_TRUE(rec.replace_and_reevaluate(&rec, ir, slot, pattern, with));
    EXPECT_EQ(pid_of(argument(*slot, 1)), 44u);
    EXPECT_EQ(pid_of(*slot), 41u);
    // One rule fires, for the root. g ends in state 4, which is final but above
    // top_level_final_count, so it contributes none. The mask is 0 because this fixture does not
    // set one.
    EXPECT_EQ(rules, (std::vector<rule_call>{{slot, state_rules[1], 0, 41}}));
}

TEST_F(replacing, an_application_without_arguments_or_a_leaf_reports_no_change)
{
    term_node** slot = labelled("(g:int)(1)");
    term_node* pattern = *parse("7");
    term_node* with = replacement("4");
    auto* application = reinterpret_cast<kir_application*>(*slot);
    const uint32_t count = application->argument_count;
    application->argument_count = 0;
    EXPECT_FALSE(rec.replace_and_reevaluate(&rec, ir, slot, pattern, with));
    application->argument_count = count;
    // Starts at the slot of the constant 1 inside g. It does not match 7 and has no parts to
    // search, so there is nothing to re-evaluate.
    EXPECT_FALSE(
        rec.replace_and_reevaluate(&rec, ir, &kir_argument_slots(*slot)[1], pattern, with));
    EXPECT_TRUE(steps.empty());
}

// Every allocation of a replacement (the copies of the replacement, one per
// match, left to right) failing in turn: the exception reaches the caller,
// the slot holds a whole term (the matches before the failing copy
// replaced, the others as they were) that prints and deletes to nothing, and
// the records go on working: the next attempt, on a fresh term, completes
// with the result of a run without failures.
TEST_F(replacing, a_failing_copy_leaves_a_whole_term_and_nothing_else)
{
    struct sweep_case {
        const char* term;
        const char* pattern;
        const char* replacement;
        const char* result;
        size_t matches;
    };
    const sweep_case cases[] = {
        {"(f:int)((g:int)(1), y:int)", "1", "4", "(f:int)((g:int)(4), y:int)", 1},
        {"(k:int)((g:int)(1), (g:int)(1), 1)", "1", "(h:int)(3)",
         "(k:int)((g:int)((h:int)(3)), g(h(3)), h(3))", 3},
        {"(f:int)(\\x:int. (g:int)(1), 1)", "1", "4", "(f:int)(\\x:int. (g:int)(4), 4)", 2},
    };
    // These terms stay outside the fixture's list; whoever calls this deletes them. That lets the
    // sweep compare the live blocks after each attempt.
    const auto fresh = [&](const char* text) {
        const kir_text span{text, std::strlen(text)};
        term_node* term = kst_parse_term(environment, &span, nullptr, 0);
        rec.evaluate_term(&rec, &term);
        return term;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        term_node* pattern = *parse(c.pattern);
        term_node* with = replacement(c.replacement);

        // What a run without failures gives: the PIDs and the result.
        term_node* reference = fresh(c.term);
        const bool reference_changed =
            rec.replace_and_reevaluate(&rec, ir, &reference, pattern, with);
        // The printed text gives a variable's type at its first occurrence only, which is why the
        // later g and h in the expected results are bare.
        const std::string reference_text = kst_term_to_string(environment, reference);
        EXPECT_EQ(reference_text, c.result);
        const uint32_t reference_pid = pid_of(reference);
        kst_delete_term_recursively(ir, reference);

        const size_t live = memory.live_blocks();
        term_node* term = nullptr;
        bool changed = false;
        const size_t points = xf_test::sweep_failures(
            memory,
            [&](size_t k) {
                // Failures are switched off while the term is built and armed again afterwards, so
                // k counts allocations of the replacement alone.
                memory.fail_at(0);
                term = fresh(c.term);
                memory.fail_at(k);
                changed = rec.replace_and_reevaluate(&rec, ir, &term, pattern, with);
            },
            [&](size_t k, bool threw) {
                SCOPED_TRACE(k);
                ASSERT_NE(term, nullptr);
                const std::string text = kst_term_to_string(environment, term);
                if (threw) {
                    // Copies are made one per match, so a failing one leaves at least one match in
                    // place and the text must differ from the full result.
                    EXPECT_NE(text, c.result) << "a copy failed, yet every match was replaced";
                } else {
                    EXPECT_EQ(text, c.result);
                    EXPECT_EQ(changed, reference_changed);
                    EXPECT_EQ(pid_of(term), reference_pid);
                }
                kst_delete_term_recursively(ir, term);
                term = nullptr;
                EXPECT_EQ(memory.live_blocks(), live);
            });
        EXPECT_GE(points, c.matches) << "one copy per match at least";
        std::cout << "[ failure points ] replace_and_reevaluate (" << c.term << "): " << points
                  << std::endl;
    }
}

TEST_F(evaluator, clear_twice_and_a_failing_allocation_leaves_the_record_cleared)
{
    // Enough leaves for the table to grow more than once while it is built.
    const uint32_t p_list[] = {11, 12, 0};
    std::vector<uint32_t> d2_list;
    for (uint32_t leaf = 13; leaf < 200; ++leaf)
        d2_list.push_back(leaf);
    // The leaves beneath 10 are 11 and 13 to 199, and 230 in the second pair is a leaf itself, so
    // the table receives 189 entries.
    d2_list.push_back(0);
    descendants[10] = p_list;
    descendants[12] = d2_list.data();
    const _xf_abstraction_pair pairs[] = {{10, 80}, {230, 81}};
    rec.abstraction_pair_count = 2;
    rec.abstraction_pairs = pairs;

    kst_xfe_initialize(&rec);
    kst_xfe_clear(&rec);
    EXPECT_EQ(rec.abstraction_table, nullptr);
    kst_xfe_clear(&rec);
    EXPECT_EQ(rec.abstraction_table, nullptr);

    size_t live = 0;
    const size_t points = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            live = memory.live_blocks();
            // The record is not reset between attempts. A failed initialization must therefore
            // leave a null table behind and give back the blocks taken so far, or the next attempt
            // would start from a different state.
            kst_xfe_initialize(&rec);
        },
        [&](size_t k, bool threw) {
            SCOPED_TRACE(k);
            if (!threw) {
                ASSERT_NE(rec.abstraction_table, nullptr);
                uint32_t pid = 0;
                // The last leaf of the longest list: finding it shows that the entries survived
                // the growth of the table to the end.
                const uint32_t leaf = 199;
                EXPECT_TRUE(ut_ghash_query(rec.abstraction_table, &leaf, &pid));
                EXPECT_EQ(pid, 80u);
                kst_xfe_clear(&rec);
            }
            EXPECT_EQ(rec.abstraction_table, nullptr);
            EXPECT_EQ(memory.live_blocks(), live);
        });
    EXPECT_GT(points, 1u);
}

} // namespace
