// Coverage and trace reports: counting steps and rule applications, the
// traced text of a run, the transformation and arc reports, the unused-arc
// report with its example routes, and marking the arcs into the last state.
//
// The automata are small fakes: a term's PID is its id field, and the step
// function follows the first arc of the state whose PID equals the term's
// (no arc: the dead state 0).
#include <cctype>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/debug_states.h>
#include <ir_xfmr/pid.h>

#include "recording_memory.h"
#include "test_memory.h"

namespace
{

// The base record has to stay the first member, because the callback gets a pointer to it and
// casts that back to the whole record to reach the pairs.
struct fake_pid_record {
    _xf_pid base{};
    std::vector<std::pair<uint32_t, uint32_t>> beneath; // (a, b): a lies beneath b
};

bool fake_pid_is_beneath(_xf_pid* rec, uint32_t a, uint32_t b)
{
    // A PID lies beneath itself without being listed. Other relations hold just as listed, one way
    // and without chaining: the pair (5, 2) puts 5 beneath 2, but not 2 beneath 5.
    if (a == b)
        return true;
    for (const auto& [below, above] : reinterpret_cast<fake_pid_record*>(rec)->beneath)
        if (below == a && above == b)
            return true;
    return false;
}

// The context argument is ignored, since a fake term carries its PID itself.
uint32_t fake_get_pid(void*, term_node* term)
{
    return term->id;
}

// An automaton with its debug states. Fill the public description, then
// start() initializes the record and gives it counters.
template <class Memory> class automaton
{
  public:
    // Ties a final state to its rule. The index selects the name and the counter entry, while
    // rule_sets is the mask that the enabled sets in the end-of-run symbol are held against.
    struct rule_of_state {
        uint32_t state;
        uint32_t rule_index;
        uint32_t rule_sets;
    };

    Memory memory;
    std::vector<const char*> state_names; // 0..start_state
    std::vector<const char*> pid_names;   // 0..
    std::vector<const char*> rule_names;  // by rule index
    // May be smaller than the number of rule names: the chain has four names and a count of 3, so
    // that index 3 exercises the extra last counter.
    uint32_t rule_count = 0;
    uint32_t top_level_final_count = 0;
    uint32_t final_count = 0;
    std::vector<std::vector<_xf_arc>> arc_lists; // by state, ending pair included
    std::vector<uint32_t> final_pids;            // by state - 1
    std::vector<rule_of_state> state_rule_list;
    fake_pid_record pids;

    _xf_evaluator evaluator{};
    _xf_debug_states record{};
    // Pointers into arc_lists, filled by start(). Tests set entries to null afterwards to hand a
    // report a state without a list; step() reads the entry unchecked, so no step may be taken
    // from such a state.
    std::vector<const _xf_arc*> arcs;

    // Call it once, after the description is complete. It hands out raw pointers into the vectors
    // and to this object, so afterwards the vectors must not be resized and the automaton must not
    // be moved. A second call would also append the terms again.
    void start()
    {
        // The last state name is the start state: five names, DEAD to S4, give start state 4. The
        // list therefore needs at least one name.
        const auto start_state = static_cast<uint32_t>(state_names.size() - 1);
        arc_lists.resize(start_state + 1);
        arcs.assign(start_state + 1, nullptr);
        for (uint32_t s = 1; s <= start_state; ++s) {
            // The ending pair is added just where a list lacks one, so a test can supply its own,
            // such as {0, S2}, and keep its next state. State 0 gets no list and its pointer stays
            // null.
            if (arc_lists[s].empty() || arc_lists[s].back().pid != 0)
                arc_lists[s].push_back({0, 0});
            arcs[s] = arc_lists[s].data();
        }
        // Final states without a given PID get 0. Entries are found by state - 1, so the PID of S1
        // is at index 0.
        final_pids.resize(final_count, 0);
        rules_.assign(start_state + 1, _xf_rule{});
        state_rules_.assign(start_state + 1, nullptr);
        // The index table is addressed by state - 1, unlike rules_ and state_rules_, which are
        // addressed by state. States without a rule hold the all-ones value, which lies above any
        // rule count used here.
        state_rule_index_.assign(start_state, 0xFFFFFFFFu);
        for (const auto& r : state_rule_list) {
            rules_[r.state].rule_sets = r.rule_sets;
            rules_[r.state].name = rule_names[r.rule_index];
            // This address stays valid because rules_ got its full size before the loop.
            state_rules_[r.state] = &rules_[r.state];
            state_rule_index_[r.state - 1] = r.rule_index;
        }
        // One term per PID, placed so that terms_[p] has id p. Addresses are taken later through
        // term(), after the vector has stopped growing.
        for (uint32_t p = 0; p < pid_names.size(); ++p)
            terms_.push_back(term_node{0, p, 0});

        pids.base.pid_is_beneath = &fake_pid_is_beneath;
        evaluator.start_state = start_state;
        evaluator.top_level_final_count = top_level_final_count;
        evaluator.final_count = final_count;
        evaluator.final_pids = final_pids.data();
        evaluator.state_rules = state_rules_.data();
        evaluator.pid_context = &pids.base;
        // The step callback has no other way to reach the arcs, so it gets this object as its
        // context and casts it back.
        evaluator.step_context = this;
        evaluator.step = &automaton::step;

        record.evaluator = &evaluator;
        record.pid_context = this;
        record.get_pid = &fake_get_pid;
        record.top_level_final_count = top_level_final_count;
        record.rule_count = rule_count;
        // The record and the evaluator share the same rule table, so the mask test and the rule
        // names rest on one set of rules.
        record.state_rules = state_rules_.data();
        record.state_rule_index = state_rule_index_.data();
        record.rule_names = rule_names.data();
        kst_xfdbg_initialize(&record, memory, state_names.data(), pid_names.data());
        kst_set_debug_fields(&record);
    }

    ~automaton()
    {
        // The count pointer is null as long as start() has not set up the record, and then there
        // is nothing to clear. The clearing runs in the destructor body, while the memory member
        // still exists.
        if (record.arc_counts != nullptr)
            kst_xfdbg_clear(&record);
    }

    // The symbol of an argument term of PID `pid`.
    uint64_t term(uint32_t pid)
    {
        // A step symbol is the address of the term. The checked access makes a PID without a name
        // throw instead of yielding a bad address.
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&terms_.at(pid)));
    }
    // Call it after start(), which fills the table. The record points at the same table, so the
    // change takes effect at once; the rule object of the state keeps its name and mask.
    void set_rule_index(uint32_t state, uint32_t index) { state_rule_index_[state - 1] = index; }

    // Taking the text also empties it, so each call returns what was written since the one before.
    std::string text() { return memory.messages().take(); }

    std::vector<std::vector<uint32_t>> arc_matrix() const
    {
        // A copy of the counters, with the state left as the row and the state entered as the
        // column. Being a copy, it can serve as a snapshot to compare with after further calls.
        std::vector<std::vector<uint32_t>> m(evaluator.start_state + 1);
        for (uint32_t s = 0; s <= evaluator.start_state; ++s)
            m[s].assign(record.arc_counts[s], record.arc_counts[s] + evaluator.start_state + 1);
        return m;
    }
    std::vector<std::vector<uint32_t>> zero_matrix() const
    {
        return std::vector<std::vector<uint32_t>>(
            evaluator.start_state + 1, std::vector<uint32_t>(evaluator.start_state + 1, 0));
    }
    std::vector<uint32_t> rule_totals() const
    {
        // One entry more than rule_count, because an index equal to rule_count is counted too.
        return std::vector<uint32_t>(record.rule_counts, record.rule_counts + rule_count + 1);
    }

  private:
    // The first matching arc decides. The walk stops at the pair with PID 0, so a term with PID 0
    // matches nothing, and the next state in an ending pair is not used: a term without an arc
    // goes to state 0.
    static uint32_t step(void* context, uint32_t state, term_node* term)
    {
        auto* self = static_cast<automaton*>(context);
        // Needed before the table access, because the arc pointer of state 0 is null.
        if (state == 0)
            return 0;
        for (const _xf_arc* a = self->arcs[state]; a->pid != 0; ++a)
            if (a->pid == term->id)
                return a->next_state;
        return 0;
    }

    std::vector<_xf_rule> rules_;
    std::vector<const _xf_rule*> state_rules_;
    std::vector<uint32_t> state_rule_index_;
    std::vector<term_node> terms_;
};

enum : uint32_t { S1 = 1, S2, S3, S4, S5 };

// S4 is the start state; S1 and S2 are top-level final (rules r_plus with
// rule sets 4 and r_var with none), S3 final, S4 not final.
//   S4: plus -> S3, var -> S2, num -> S1
//   S3: num -> S1, var -> S1
enum : uint32_t { PLUS = 1, NUM = 2, VAR = 3 };

// The arc lists leave out the ending pairs, which start() adds. No state uses r_spare, so its
// count stays 0, and r_last, at index 3, can be reached just by changing a state's index with
// set_rule_index().
template <class Memory = xf_test::counting_memory> void describe_chain(automaton<Memory>& a)
{
    a.state_names = {"DEAD", "S1", "S2", "S3", "S4"};
    a.pid_names = {"-", "plus", "num", "var"};
    a.rule_names = {"r_plus", "r_var", "r_spare", "r_last"};
    a.rule_count = 3;
    a.top_level_final_count = 2;
    a.final_count = 3;
    a.arc_lists = {{}, {}, {}, {{NUM, S1}, {VAR, S1}}, {{PLUS, S3}, {VAR, S2}, {NUM, S1}}};
    a.state_rule_list = {{S1, 0, 4}, {S2, 1, 0}};
}

// The constructor describes the automaton but does not start it, so a test can still change the
// description before calling start().
struct chain : automaton<xf_test::counting_memory> {
    chain() { describe_chain(*this); }
};

TEST(coverage_step, counts_steps_into_live_and_dead_states)
{
    chain a;
    a.start();
    auto expected = a.zero_matrix();

    // The caller names the state the step leaves, and the hook finds the next one through the step
    // function. Here plus leads from S4 to S3, so row S4, column S3 goes up by one.
    a.record.coverage_step(&a.record, S4, a.term(PLUS));
    expected[S4][S3] = 1;
    EXPECT_EQ(a.arc_matrix(), expected);
    EXPECT_EQ(a.record.last_state, S3);

    a.record.coverage_step(&a.record, S3, a.term(PLUS)); // no arc: dies
    // A step that dies is counted as well, in column 0 of the state it left.
    expected[S3][0] = 1;
    EXPECT_EQ(a.arc_matrix(), expected);
    EXPECT_EQ(a.record.last_state, 0u);

    // Both arcs from S3 into S1 count on the one pair (S3, S1).
    a.record.coverage_step(&a.record, S3, a.term(NUM));
    a.record.coverage_step(&a.record, S3, a.term(VAR));
    expected[S3][S1] = 2;
    EXPECT_EQ(a.arc_matrix(), expected);
    EXPECT_EQ(a.record.last_state, S1);

    // Four zeros are the three rules and the extra last entry. Steps on terms count no rule, and
    // coverage_step writes no text.
    EXPECT_EQ(a.rule_totals(), std::vector<uint32_t>(4, 0));
    EXPECT_EQ(a.text(), "");
}

TEST(trace_step, a_traced_application_prints_its_steps_then_the_outcome)
{
    chain a;
    a.start();

    // plus(num) with the rule sets {0, 2} enabled: symbol 2 * 5 + 1.
    a.record.trace_step(&a.record, S4, a.term(PLUS));
    a.record.trace_step(&a.record, S3, a.term(NUM));
    // An odd symbol ends the run instead of stepping. 11 carries mask 5, and 5 & 4 is not zero, so
    // r_plus, which has rule sets 4, fires.
    a.record.trace_step(&a.record, S1, 11);

    EXPECT_EQ(a.text(), "++ In State: S4 with predicate plus TRANSIT to: S3\n"
                        "++ In State: S3 with predicate num TRANSIT to: S1\n"
                        "---- FINAL in state: S1 (TOP-LEVEL-FINAL)\n"
                        "TRANSFORMING using r_plus\n");
    auto expected = a.zero_matrix();
    expected[S4][S3] = 1;
    expected[S3][S1] = 1;
    EXPECT_EQ(a.arc_matrix(), expected);
    EXPECT_EQ(a.rule_totals(), (std::vector<uint32_t>{1, 0, 0, 0}));
    // The end of the run is not a step: last_state stays at the state entered by the last term,
    // and the matrix holds just the two steps.
    EXPECT_EQ(a.record.last_state, S1);
}

// No end-of-run symbol is sent after the dead step, so no FINAL line is expected.
TEST(trace_step, a_run_that_dies_prints_only_its_steps)
{
    chain a;
    a.start();
    a.record.trace_step(&a.record, S4, a.term(PLUS));
    a.record.trace_step(&a.record, S3, a.term(PLUS));
    EXPECT_EQ(a.text(), "++ In State: S4 with predicate plus TRANSIT to: S3\n"
                        "++ In State: S3 with predicate plus TRANSIT to: DEAD\n");
    EXPECT_EQ(a.record.arc_counts[S3][0], 1u);
    EXPECT_EQ(a.record.last_state, 0u);
}

// One end-of-run call, made without any steps before it, with the counts and the traced text it
// must produce.
struct end_of_run_case {
    const char* what;
    uint32_t state;
    uint64_t symbol;
    // Overrides the index of S2 alone. The cases for other states pass 1, the value start() sets
    // anyway.
    uint32_t rule_index_of_s2; // as generated: 1
    std::vector<uint32_t> rule_totals;
    const char* trace;
};

// For the test listing: the case's name, not its bytes.
void PrintTo(const end_of_run_case& c, std::ostream* out)
{
    *out << c.what;
}

class end_of_run : public ::testing::TestWithParam<end_of_run_case>
{
};

// Each case runs through both hooks. They must count alike and differ just in the text, which
// coverage_step leaves empty.
TEST_P(end_of_run, counts_the_rule_that_fires_and_traces_the_outcome)
{
    const end_of_run_case& c = GetParam();
    for (bool tracing : {false, true}) {
        SCOPED_TRACE(tracing ? "trace_step" : "coverage_step");
        // A new automaton for each hook, so that the counts of the first pass do not leak into the
        // second.
        chain a;
        a.start();
        a.set_rule_index(S2, c.rule_index_of_s2);
        auto hook = tracing ? a.record.trace_step : a.record.coverage_step;

        hook(&a.record, c.state, c.symbol);

        EXPECT_EQ(a.rule_totals(), c.rule_totals);
        EXPECT_EQ(a.text(), tracing ? c.trace : "");
        // Ending a run touches neither the arc counts nor last_state, which is still 0 because no
        // step was taken.
        EXPECT_EQ(a.arc_matrix(), a.zero_matrix());
        EXPECT_EQ(a.record.last_state, 0u);
    }
}

// The masks follow from symbol = 2 * mask + 1: 11 is 5, 3 is 1 and 7 is 3. Rule sets 4 need a mask
// with that bit, so 5 fires and 1 does not, while rule sets 0 need no bit. The labels follow from
// the state number: up to 2 is top-level final, 3 is final, 4 is neither.
INSTANTIATE_TEST_SUITE_P(
    cases, end_of_run,
    ::testing::Values(
        end_of_run_case{"mask 5 enables rule sets 4",
                        S1,
                        11,
                        1,
                        {1, 0, 0, 0},
                        "---- FINAL in state: S1 (TOP-LEVEL-FINAL)\n"
                        "TRANSFORMING using r_plus\n"},
        end_of_run_case{"mask 1 does not",
                        S1,
                        3,
                        1,
                        {0, 0, 0, 0},
                        "---- FINAL in state: S1 (TOP-LEVEL-FINAL)\n"
                        "***SKIPPING DISABLED TRANSFORMATION  r_plus\n"},
        end_of_run_case{"symbol 0 is mask 0",
                        S1,
                        0,
                        1,
                        {0, 0, 0, 0},
                        "---- FINAL in state: S1 (TOP-LEVEL-FINAL)\n"
                        "***SKIPPING DISABLED TRANSFORMATION  r_plus\n"},
        end_of_run_case{"rule sets 0 fire with symbol 0",
                        S2,
                        0,
                        1,
                        {0, 1, 0, 0},
                        "---- FINAL in state: S2 (TOP-LEVEL-FINAL)\n"
                        "TRANSFORMING using r_var\n"},
        end_of_run_case{"rule sets 0 fire with any mask",
                        S2,
                        7,
                        1,
                        {0, 1, 0, 0},
                        "---- FINAL in state: S2 (TOP-LEVEL-FINAL)\n"
                        "TRANSFORMING using r_var\n"},
        end_of_run_case{"index rule_count counts in the last entry",
                        S2,
                        1,
                        3,
                        {0, 0, 0, 1},
                        "---- FINAL in state: S2 (TOP-LEVEL-FINAL)\n"
                        "TRANSFORMING using r_last\n"},
        end_of_run_case{"index above rule_count is neither counted nor traced",
                        S2,
                        1,
                        4,
                        {0, 0, 0, 0},
                        "---- FINAL in state: S2 (TOP-LEVEL-FINAL)\n"},
        end_of_run_case{
            "final, not top-level", S3, 1, 1, {0, 0, 0, 0}, "---- FINAL in state: S3 (FINAL)\n"},
        end_of_run_case{
            "not final", S4, 1, 1, {0, 0, 0, 0}, "---- FINAL in state: S4 (NOT-FINAL)\n"}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so everything else becomes an
        // underscore: "mask 1 does not" turns into mask_1_does_not. The results must stay distinct
        // within the suite.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(transformation_report, lists_the_rules_that_fired_or_all_of_them)
{
    chain a;
    a.start();
    a.record.coverage_step(&a.record, S1, 11);
    // Symbol 9 is 2 * 4 + 1, so its mask is exactly the bit r_plus needs. Together with symbol 11
    // this makes two applications of r_plus.
    a.record.coverage_step(&a.record, S1, 9);
    a.record.coverage_step(&a.record, S2, 0);
    a.set_rule_index(S2, 3); // counted in the last entry, which is not listed
    a.record.coverage_step(&a.record, S2, 0);
    // The report texts below are derived from these totals, so the test stops here if they are
    // off.
    ASSERT_EQ(a.rule_totals(), (std::vector<uint32_t>{2, 1, 0, 1}));

    // With false, rules with a count of 0 are left out, so r_spare is missing.
    a.record.transformation_report(&a.record, false);
    EXPECT_EQ(a.text(), "************ TRANSFORMATION COVERAGE REPORT *****************\n"
                        "\t2\tr_plus\n"
                        "\t1\tr_var\n"
                        "************ Finished TRANSFORMATION COVERAGE REPORT **************\n");

    // With true, r_spare appears with 0. The list still ends before index rule_count, so r_last is
    // missing although its entry holds 1. The other counts show that the first report changed
    // nothing.
    a.record.transformation_report(&a.record, true);
    EXPECT_EQ(a.text(), "************ TRANSFORMATION COVERAGE REPORT *****************\n"
                        "\t2\tr_plus\n"
                        "\t1\tr_var\n"
                        "\t0\tr_spare\n"
                        "************ Finished TRANSFORMATION COVERAGE REPORT **************\n");
}

// Counts are kept per pair of states, not per arc. One step on num from S3 therefore shows 1 for
// both num and var, as both lead to S1. The ending pair shows the count of its own pair, here the
// one step from S3 that died.
TEST(arc_report, prints_every_arc_with_its_pair_count_and_the_ending_pair)
{
    chain a;
    a.start();
    a.record.coverage_step(&a.record, S4, a.term(PLUS));
    a.record.coverage_step(&a.record, S3, a.term(NUM));
    a.record.coverage_step(&a.record, S3, a.term(PLUS)); // dies
    a.record.coverage_step(&a.record, S4, a.term(VAR));
    a.record.coverage_step(&a.record, S4, a.term(VAR));
    a.arcs[S2] = nullptr; // a null list: only the banners
    a.text();

    a.record.arc_report(&a.record, a.arcs.data());
    EXPECT_EQ(a.text(), "************ ARC COVERAGE FOR STATE: S1 ********************\n"
                        "\t0 Times Predicate: - -> State DEAD was covered.\n"
                        "************ Finished ARC COVERAGE FOR STATE: S1 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S2 ********************\n"
                        "************ Finished ARC COVERAGE FOR STATE: S2 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S3 ********************\n"
                        "\t1 Times Predicate: num -> State S1 was covered.\n"
                        "\t1 Times Predicate: var -> State S1 was covered.\n"
                        "\t1 Times Predicate: - -> State DEAD was covered.\n"
                        "************ Finished ARC COVERAGE FOR STATE: S3 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S4 ********************\n"
                        "\t1 Times Predicate: plus -> State S3 was covered.\n"
                        "\t2 Times Predicate: var -> State S2 was covered.\n"
                        "\t0 Times Predicate: num -> State S1 was covered.\n"
                        "\t0 Times Predicate: - -> State DEAD was covered.\n"
                        "************ Finished ARC COVERAGE FOR STATE: S4 ********************\n");
}

TEST(arc_report, the_ending_pair_names_its_own_state)
{
    chain a;
    // Pushed before start(), which then finds a pair with PID 0 at the end and adds no second one.
    a.arc_lists[S3].push_back({0, S2}); // steps from S3 that no arc takes went to S2
    a.start();
    // Set by hand, because the fake step function sends a term without an arc to state 0 and would
    // never count this pair.
    a.record.arc_counts[S3][S2] = 4;
    // Null lists reduce the other states to their banners, so just the arcs of S3 matter here.
    a.arcs[S1] = a.arcs[S2] = a.arcs[S4] = nullptr;

    a.record.arc_report(&a.record, a.arcs.data());
    EXPECT_EQ(a.text(), "************ ARC COVERAGE FOR STATE: S1 ********************\n"
                        "************ Finished ARC COVERAGE FOR STATE: S1 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S2 ********************\n"
                        "************ Finished ARC COVERAGE FOR STATE: S2 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S3 ********************\n"
                        "\t0 Times Predicate: num -> State S1 was covered.\n"
                        "\t0 Times Predicate: var -> State S1 was covered.\n"
                        "\t4 Times Predicate: - -> State S2 was covered.\n"
                        "************ Finished ARC COVERAGE FOR STATE: S3 ********************\n"
                        "************ ARC COVERAGE FOR STATE: S4 ********************\n"
                        "************ Finished ARC COVERAGE FOR STATE: S4 ********************\n");
}

// The example automaton: start S3; S3: f -> S2; S2: x -> S1.
template <class Memory = xf_test::counting_memory> void describe_line(automaton<Memory>& a)
{
    a.state_names = {"DEAD", "S1", "S2", "S3"};
    a.pid_names = {"-", "f", "x"};
    a.final_count = 1;
    a.arc_lists = {{}, {}, {{2, S1}}, {{1, S2}}};
}

// A route nests the predicates met on the way from the start state. The arc x leaves S2, which f
// reaches from S3, giving f( x ); the arc f leaves the start state itself and prints as f().
// States are reported in rising order.
TEST(unused_arc_report, routes_run_from_the_start_state_in_application_form)
{
    automaton<xf_test::counting_memory> a;
    describe_line(a);
    a.start();

    EXPECT_EQ(a.record.unused_arc_report(&a.record, a.arcs.data()), 2u);
    EXPECT_EQ(a.text(), "Coverage error: Unused arc from STATE: S2 PID: x -> STATE: S1 \n"
                        "    f( x )\n"
                        "Coverage error: Unused arc from STATE: S3 PID: f -> STATE: S2 \n"
                        "    f()\n");
    // Reporting an arc as unused must not mark it as used.
    EXPECT_EQ(a.arc_matrix(), a.zero_matrix());
}

TEST(unused_arc_report, nothing_when_every_joined_pair_was_counted)
{
    automaton<xf_test::counting_memory> a;
    describe_line(a);
    a.start();
    a.record.coverage_step(&a.record, S3, a.term(1));
    a.record.coverage_step(&a.record, S2, a.term(2));
    // Taken after start(), because the counters stay allocated; the report must return to this
    // level.
    const size_t live = a.memory.live_blocks();

    EXPECT_EQ(a.record.unused_arc_report(&a.record, a.arcs.data()), 0u);
    EXPECT_EQ(a.text(), "");
    EXPECT_EQ(a.memory.live_blocks(), live);
}

// The nested example: start S5; x (named "1x") is a class whose example is
// the path g, y into the final state S1, whose PID lies beneath it.
//   S5: f -> S4, g -> S3     S4: 1x -> S2     S3: y -> S1
enum : uint32_t { F = 1, X = 2, G = 3, Y = 4, XS = 5 };

// XS is the PID of the final state S1 and lies beneath X. To print an example for the predicate
// 1x, the report can thus take the route from S5 over g to S3 and over y to S1, which is g( y ).
template <class Memory = xf_test::counting_memory> void describe_nested(automaton<Memory>& a)
{
    a.state_names = {"DEAD", "S1", "S2", "S3", "S4", "S5"};
    a.pid_names = {"-", "f", "1x", "g", "y", "xs"};
    a.final_count = 2;
    a.final_pids = {XS, 0};
    a.arc_lists = {{}, {}, {}, {{Y, S1}}, {{X, S2}}, {{F, S4}, {G, S3}}};
    a.pids.beneath = {{XS, X}};
}

// The cases differ in one line of the report, the route for the arc 1x. The change is applied to
// the description before start(), so that the pointers and sizes set there already reflect it.
struct nested_case {
    const char* what;
    void (*change)(automaton<xf_test::recording_memory>&);
    const char* route_of_x;
};

void PrintTo(const nested_case& c, std::ostream* out)
{
    *out << c.what;
}

class nested_routes : public ::testing::TestWithParam<nested_case>
{
};

TEST_P(nested_routes, a_class_predicate_prints_an_example_of_its_class)
{
    // Whether the class can be expanded affects just the printed route; all four arcs are reported
    // as unused in each case.
    const nested_case& c = GetParam();
    automaton<xf_test::recording_memory> a;
    describe_nested(a);
    c.change(a);
    a.start();
    const size_t live = a.memory.live_blocks();
    // Drops the allocations made by start(), so that the sizes and releases checked below belong
    // to the report alone.
    a.memory.forget_events();

    EXPECT_EQ(a.record.unused_arc_report(&a.record, a.arcs.data()), 4u);
    EXPECT_EQ(a.text(), std::string("Coverage error: Unused arc from STATE: S3 PID: y -> STATE: "
                                    "S1 \n"
                                    "    g( y )\n"
                                    "Coverage error: Unused arc from STATE: S4 PID: 1x -> STATE: "
                                    "S2 \n"
                                    "    ") +
                            c.route_of_x +
                            "Coverage error: Unused arc from STATE: S5 PID: f -> STATE: S4 \n"
                            "    f()\n"
                            "Coverage error: Unused arc from STATE: S5 PID: g -> STATE: S3 \n"
                            "    g()\n");
    // Every scratch array is start_state + 1 bytes and is released again.
    for (size_t size : a.memory.allocation_sizes())
        EXPECT_EQ(size, 6u);
    EXPECT_EQ(a.memory.releases().size(), a.memory.allocation_sizes().size());
    EXPECT_EQ(a.memory.live_blocks(), live);
}

// In the first case f is followed by the expanded class: g( y ) stands where 1x would. The two
// spaces before the last bracket are part of the expected text. Without a usable final state the
// route falls back to the name, f( 1x ).
INSTANTIATE_TEST_SUITE_P(
    cases, nested_routes,
    ::testing::Values(nested_case{"example_found", [](automaton<xf_test::recording_memory>&) {},
                                  "f( g( y )  )\n"},
                      nested_case{
                          "no_final_state_beneath_the_class",
                          [](automaton<xf_test::recording_memory>& a) { a.pids.beneath.clear(); },
                          "f( 1x )\n"},
                      // The only final state beneath the class is the start state itself:
                      // there is no arc to print, so the class prints as its name.
                      nested_case{"the_final_state_is_the_start_state",
                                  [](automaton<xf_test::recording_memory>& a) {
                                      // Raising the count to 5 makes the start state S5 final too,
                                      // and index 4 of the PIDs belongs to it.
                                      a.final_count = 5;
                                      a.final_pids = {0, 0, 0, 0, XS};
                                  },
                                  "f( 1x )\n"},
                      // A final state beneath the class with PID 0 is skipped.
                      nested_case{"final_pid_zero_is_skipped",
                                  [](automaton<xf_test::recording_memory>& a) {
                                      a.final_pids = {0, 0};
                                      // The pair (0, X) is needed here. Without it PID 0 would
                                      // fail to lie beneath the class anyway, and the case would
                                      // not show that it is skipped.
                                      a.pids.beneath = {{0, X}};
                                  },
                                  "f( 1x )\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(unused_arc_report, a_null_arc_list_reads_as_a_state_without_arcs)
{
    automaton<xf_test::counting_memory> a;
    describe_nested(a);
    a.start();
    // Done after start(), which would otherwise fill the pointer again. One of the four arcs
    // disappears, so three remain unused.
    a.arcs[S3] = nullptr; // S3's arc y -> S1 is gone, and with it the class's example

    EXPECT_EQ(a.record.unused_arc_report(&a.record, a.arcs.data()), 3u);
    EXPECT_EQ(a.text(), "Coverage error: Unused arc from STATE: S4 PID: 1x -> STATE: S2 \n"
                        "    f( 1x )\n"
                        "Coverage error: Unused arc from STATE: S5 PID: f -> STATE: S4 \n"
                        "    f()\n"
                        "Coverage error: Unused arc from STATE: S5 PID: g -> STATE: S3 \n"
                        "    g()\n");

    a.record.coverage_step(&a.record, S5, a.term(G)); // into S3
    // The only arc into S3 is g from S5, and the step just taken has counted it, so nothing is
    // left to mark. The search still has to pass over the null list of S3.
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 0u);
    a.record.coverage_step(&a.record, S5, a.term(F)); // into S4
    a.record.coverage_step(&a.record, S4, a.term(X)); // into S2
    // The step made S2 the last state but also counted the pair (S4, S2). Clearing the count
    // leaves one uncounted pair into S2 for the next call to mark.
    a.record.arc_counts[S4][S2] = 0;
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 1u);
}

// Message text goes to a writer that throws on its n-th call.
struct failing_writer {
    // The context keeps a pointer to this object, so the writer must stay in place while the
    // context is in use.
    failing_writer()
    {
        ut_message_context_initialize(&context, &registry);
        context.writer = &write;
        context.writer_context = this;
    }
    static void write(void* self, const char* text, size_t length)
    {
        auto* w = static_cast<failing_writer*>(self);
        // A countdown of 0 means no failure. With 2, the first call lowers it to 1 and appends,
        // and the second reaches 0 and throws before appending. The text thus holds exactly what
        // the earlier calls delivered, and later calls succeed again.
        if (w->countdown != 0 && --w->countdown == 0)
            throw std::runtime_error("writer failed");
        w->text.append(text, length);
    }
    ut_message_registry registry{};
    _message_context context{};
    size_t countdown = 0;
    std::string text;
};

TEST(unused_arc_report_failures, route_scratch_is_released_when_an_allocation_fails)
{
    automaton<xf_test::counting_memory> a;
    describe_nested(a);
    a.start();
    const size_t live = a.memory.live_blocks();

    // The first function is run with allocations failing at successive points, and the second
    // checks after each run that no scratch array is left over.
    const size_t points = xf_test::sweep_failures(
        a.memory, [&](size_t) { a.record.unused_arc_report(&a.record, a.arcs.data()); },
        [&](size_t k, bool) { EXPECT_EQ(a.memory.live_blocks(), live) << k; });
    // One array per unused arc and one for the class predicate it expands.
    EXPECT_EQ(points, 5u);
}

TEST(unused_arc_report_failures, route_scratch_is_released_when_printing_fails)
{
    automaton<xf_test::counting_memory> a;
    describe_nested(a);
    failing_writer writer;
    // Output now goes to the writer, so this test reads writer.text instead of text().
    a.memory.context()->messages = &writer.context;
    a.start();
    const size_t live = a.memory.live_blocks();

    // The countdown is still 0, so this run completes and gives the text the failing runs are
    // compared with. The report leaves the counts alone, so each later run would print the same.
    a.record.unused_arc_report(&a.record, a.arcs.data());
    const std::string whole = writer.text;
    ASSERT_FALSE(whole.empty());
    // Fails the first write, then the second, and so on. Once n exceeds the number of writes in a
    // report nothing throws, the full text must appear, and the loop ends.
    for (size_t n = 1;; ++n) {
        writer.text.clear();
        writer.countdown = n;
        bool threw = false;
        try {
            a.record.unused_arc_report(&a.record, a.arcs.data());
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(a.memory.live_blocks(), live) << n;
        if (!threw) {
            EXPECT_EQ(writer.text, whole);
            break;
        }
        // What was printed before the failure is a prefix of the whole text.
        EXPECT_EQ(whole.compare(0, writer.text.size(), writer.text), 0) << n;
    }
}

TEST(cover_arcs_into_last_state, nothing_without_steps_or_after_a_dead_step)
{
    chain a;
    a.start();
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 0u);
    EXPECT_EQ(a.arc_matrix(), a.zero_matrix());

    a.record.coverage_step(&a.record, S4, a.term(PLUS));
    a.record.coverage_step(&a.record, S3, a.term(PLUS)); // dies
    // Already holds the pairs (S4, S3) and (S3, 0). The dead step has put last_state back to 0, so
    // the arc into S3 is no longer a candidate and the counts must stay as they are.
    auto counted = a.arc_matrix();
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 0u);
    EXPECT_EQ(a.arc_matrix(), counted);
}

// From S4, num enters S1 and counts that pair, so S3 is the only other state with arcs into S1.
TEST(cover_arcs_into_last_state, marks_each_uncounted_pair_into_the_last_state_once)
{
    chain a;
    a.start();
    a.record.coverage_step(&a.record, S4, a.term(NUM)); // S4 -> S1
    auto expected = a.arc_matrix();

    // S3 has two arcs into S1; the pair (S3, S1) is set to 1 and counted once.
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 1u);
    expected[S3][S1] = 1;
    EXPECT_EQ(a.arc_matrix(), expected);
    // Marking is not a step, so last_state stays.
    EXPECT_EQ(a.record.last_state, S1);

    // After the first call no pair into S1 is left at 0, so a repeat marks nothing and returns 0.
    EXPECT_EQ(a.record.cover_arcs_into_last_state(&a.record, a.arcs.data()), 0u);
    EXPECT_EQ(a.arc_matrix(), expected);
    EXPECT_EQ(a.text(), "");
}

} // namespace
