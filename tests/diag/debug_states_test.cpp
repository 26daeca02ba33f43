// Debug states: the message table "xfdbg" as registered, and the life cycle
// of the coverage counters (sizes, zeros, release order, restarting, and
// clean-up when an allocation fails).
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/debug_states.h>

#include "recording_memory.h"
#include "test_memory.h"

namespace
{

// Indexed by state number, 0 to 4, which matches the fixture's default start state of 4. A fixture
// with a smaller start state uses the same array and leaves the tail alone, while a larger one
// would need more names before anything printed them.
const char* const state_names[] = {"DEAD", "S1", "S2", "S3", "S4"};
const char* const pid_names[] = {"-", "plus", "num"};

// A record as generated code would declare it, with just enough of an
// evaluator to size the counters.
struct debug_fixture {
    // The evaluator and the rule count are in place before kst_xfdbg_initialize runs, as they
    // would be in a statically declared record. The record points at the fixture's own evaluator
    // member, so a copied fixture would still refer to the evaluator of the original.
    explicit debug_fixture(_memory_context* memory, uint32_t start_state = 4,
                           uint32_t rule_count = 3)
    {
        evaluator.start_state = start_state;
        record.evaluator = &evaluator;
        record.rule_count = rule_count;
        kst_xfdbg_initialize(&record, memory, state_names, pid_names);
    }
    // States are numbered from 0 up to and including the start state, so the default start state 4
    // gives 5 states and a 5 by 5 arc table.
    uint32_t states() const { return evaluator.start_state + 1; }

    _xf_evaluator evaluator{};
    _xf_debug_states record{};
};

// Compares the text of the component, not the pointer, and returns the first match. The result is
// null when no table has that component, so a caller has to check it before reading any field.
const ut_message_table* registered_table(_message_context* messages, const char* component)
{
    const ut_message_registry* registry = messages->registry;
    for (uint32_t i = 0; i < registry->count; ++i)
        if (std::string(registry->tables[i]->component) == component)
            return registry->tables[i];
    return nullptr;
}

struct message_row {
    uint32_t identifier;
    const char* name;
    const char* format;
};

// The order matters: row i is compared with entry i of the registered table. The upper 16 bits of
// an identifier hold the facility and the lower 16 bits a number from 1, so 0x1E0001 is (30 << 16)
// | 1.
const message_row expected_messages[] = {
    {0x1E0001, "XFDBG_FINAL_IN_STATE", "---- FINAL in state: %s (%s)"},
    {0x1E0002, "XFDBG_TRANSITING_TO_STATE", "++ In State: %s with predicate %s TRANSIT to: %s"},
    {0x1E0003, "XFDBG_STATE_COVERAGE",
     "************ ARC COVERAGE FOR STATE: %s ********************\n"},
    {0x1E0004, "XFDBG_STATE_TRANSITION", "\t%d Times Predicate: %s -> State %s was covered.\n"},
    {0x1E0005, "XFDBG_FINISHED_STATE",
     "************ Finished ARC COVERAGE FOR STATE: %s ********************\n"},
    {0x1E0006, "XFDBG_UNUSED_ARC",
     "Coverage error: Unused arc from STATE: %s PID: %s -> STATE: %s \n    "},
    {0x1E0007, "XFDBG_ROUTE_TERMINATOR", "%s)\n"},
    {0x1E0008, "XFDBG_ARC_PREDICATE", "%s%s"},
    {0x1E0009, "XFDBG_START_TRANSFORM_REPORT",
     "************ TRANSFORMATION COVERAGE REPORT *****************\n"},
    {0x1E000A, "XFDBG_TRANSFORM_REPORT", "\t%d\t%s"},
    {0x1E000B, "XFDBG_END_TRANSFORM_REPORT",
     "************ Finished TRANSFORMATION COVERAGE REPORT **************\n"},
    {0x1E000C, "XFDBG_TRANSFORMING", "TRANSFORMING using %s\n"},
    {0x1E000D, "XFDBG_NOT_TRANSFORMING", "***SKIPPING DISABLED TRANSFORMATION  %s\n"},
};

TEST(debug_states_messages, the_registered_table_lists_the_thirteen_messages_in_order)
{
    xf_test::counting_memory memory;
    // The fixture is built here for its side effect: initializing the record is what registers the
    // table that the lookup below must find.
    debug_fixture f(memory);

    const ut_message_table* table = registered_table(memory.context()->messages, "xfdbg");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 13u);
    EXPECT_EQ(table->facility, 30u);
    EXPECT_STREQ(table->component, "xfdbg");
    for (uint32_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(expected_messages[i].name);
        EXPECT_EQ(table->identifiers[i], expected_messages[i].identifier);
        // Ties the identifier to its position as well as to the literal: i = 12 must give (30 <<
        // 16) | 13, which is 0x1E000D. An entry inserted in the middle fails from that point on.
        EXPECT_EQ(table->identifiers[i], (30u << 16) | (i + 1));
        EXPECT_STREQ(table->names[i], expected_messages[i].name);
        EXPECT_STREQ(table->formats[i], expected_messages[i].format);
    }
    // Each of the three arrays has one slot beyond the count, holding an end mark: all ones for
    // the identifiers and null for the names and formats. A table with 13 messages therefore needs
    // 14 entries in each array.
    EXPECT_EQ(table->identifiers[13], 0xFFFFFFFFu);
    EXPECT_EQ(table->names[13], nullptr);
    EXPECT_EQ(table->formats[13], nullptr);

    // The header's identifiers are the table's.
    const uint32_t header_ids[] = {
        XFDBG_FINAL_IN_STATE,   XFDBG_TRANSITING_TO_STATE,  XFDBG_STATE_COVERAGE,
        XFDBG_STATE_TRANSITION, XFDBG_FINISHED_STATE,       XFDBG_UNUSED_ARC,
        XFDBG_ROUTE_TERMINATOR, XFDBG_ARC_PREDICATE,        XFDBG_START_TRANSFORM_REPORT,
        XFDBG_TRANSFORM_REPORT, XFDBG_END_TRANSFORM_REPORT, XFDBG_TRANSFORMING,
        XFDBG_NOT_TRANSFORMING};
    for (uint32_t i = 0; i < 13; ++i)
        EXPECT_EQ(header_ids[i], expected_messages[i].identifier) << i;
}

TEST(debug_states_messages, unused_arc_message_prints_exactly_with_its_trailing_indent)
{
    xf_test::counting_memory memory;
    debug_fixture f(memory);
    _message_context* messages = memory.context()->messages;

    ut_printm(messages->registry, messages->writer, messages->writer_context, XFDBG_UNUSED_ARC,
              "S3", "plus", "S1");
    // The second take() below expects just the later two messages, so taking the text also empties
    // the collector.
    EXPECT_EQ(memory.messages().take(),
              "Coverage error: Unused arc from STATE: S3 PID: plus -> STATE: S1 \n    ");

    // A message without a final line feed gets one through ut_error_print.
    ut_error_print(messages, XFDBG_NOT_TRANSFORMING, "r");
    ut_error_print(messages, XFDBG_TRANSFORM_REPORT, 7, "r");
    EXPECT_EQ(memory.messages().take(), "***SKIPPING DISABLED TRANSFORMATION  r\n\t7\tr\n");
}

TEST(debug_states_initialize, sets_names_and_operations_and_allocates_nothing)
{
    xf_test::counting_memory memory;
    _xf_evaluator evaluator{};
    evaluator.start_state = 4;
    const _xf_rule* rules[] = {nullptr, nullptr};
    const uint32_t rule_index[] = {0};
    const char* const rule_names[] = {"r"};
    int pid_record = 0;

    _xf_debug_states record{};
    record.evaluator = &evaluator;
    record.pid_context = &pid_record;
    record.top_level_final_count = 1;
    record.rule_count = 1;
    record.state_rules = rules;
    record.state_rule_index = rule_index;
    record.rule_names = rule_names;
    record.last_state = 3;
    // These stand in for leftover values in a record that was never initialized. They point at
    // stack variables, so initialize has to overwrite them with null and must not try to release
    // them as old counters.
    uint32_t stale = 0;
    uint32_t* stale_row = &stale;
    record.arc_counts = &stale_row;
    record.rule_counts = &stale;

    kst_xfdbg_initialize(&record, memory, state_names, pid_names);

    EXPECT_EQ(record.memory, memory.context());
    EXPECT_EQ(record.state_names, state_names);
    EXPECT_EQ(record.pid_names, pid_names);
    EXPECT_EQ(record.arc_counts, nullptr);
    EXPECT_EQ(record.rule_counts, nullptr);
    EXPECT_EQ(record.last_state, 0u);
    EXPECT_NE(record.trace_step, nullptr);
    EXPECT_NE(record.coverage_step, nullptr);
    EXPECT_NE(record.arc_report, nullptr);
    EXPECT_NE(record.transformation_report, nullptr);
    EXPECT_NE(record.unused_arc_report, nullptr);
    EXPECT_NE(record.cover_arcs_into_last_state, nullptr);
    // The generated code's fields are left alone.
    EXPECT_EQ(record.evaluator, &evaluator);
    EXPECT_EQ(record.pid_context, &pid_record);
    EXPECT_EQ(record.top_level_final_count, 1u);
    EXPECT_EQ(record.rule_count, 1u);
    EXPECT_EQ(record.state_rules, rules);
    EXPECT_EQ(record.state_rule_index, rule_index);
    EXPECT_EQ(record.rule_names, rule_names);
    EXPECT_EQ(memory.allocations(), 0u);

    // Without counters, clearing releases nothing; a second initialize
    // registers nothing new.
    const uint32_t tables = memory.context()->messages->registry->count;
    kst_xfdbg_clear(&record);
    kst_xfdbg_initialize(&record, memory, state_names, pid_names);
    EXPECT_EQ(memory.context()->messages->registry->count, tables);
    EXPECT_EQ(memory.allocations(), 0u);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// The sizes that decide the layout: start_state + 1 rows of as many arc counters, and rule_count +
// 1 rule counters.
struct counter_case {
    uint32_t start_state;
    uint32_t rule_count;
};

// Also serves as the test name suffix, where GoogleTest accepts letters, digits and underscores,
// and requires each case to differ. Two cases with equal sizes would clash.
std::string counter_case_name(const counter_case& c)
{
    return "start_state_" + std::to_string(c.start_state) + "_rule_count_" +
           std::to_string(c.rule_count);
}

// For the test listing: the sizes, not the bytes.
void PrintTo(const counter_case& c, std::ostream* out)
{
    *out << counter_case_name(c);
}

class debug_fields : public ::testing::TestWithParam<counter_case>
{
};

TEST_P(debug_fields, allocates_zeroed_counters_and_clear_releases_them_in_order)
{
    const counter_case c = GetParam();
    xf_test::recording_memory memory;
    debug_fixture f(memory, c.start_state, c.rule_count);
    const size_t states = f.states();

    kst_set_debug_fields(&f.record);

    // The rule counters, the row array, then each row from row 0.
    std::vector<size_t> sizes = {4 * (c.rule_count + size_t{1}), 8 * states};
    for (size_t s = 0; s < states; ++s)
        sizes.push_back(4 * states);
    // For start state 4 and 3 rules this is 16 bytes of rule counters, 40 bytes for five row
    // pointers, then five rows of 20 bytes. With start state 2 and no rules it is 4, 24 and three
    // times 12, so even a rule count of zero gets one counter. The factor 8 assumes 64-bit
    // pointers.
    EXPECT_EQ(memory.allocation_sizes(), sizes);
    ASSERT_NE(f.record.rule_counts, nullptr);
    ASSERT_NE(f.record.arc_counts, nullptr);
    // The bound is inclusive because there are rule_count + 1 counters, index 0 among them.
    for (uint32_t r = 0; r <= c.rule_count; ++r)
        EXPECT_EQ(f.record.rule_counts[r], 0u) << r;
    for (size_t s = 0; s < states; ++s)
        for (size_t t = 0; t < states; ++t)
            EXPECT_EQ(f.record.arc_counts[s][t], 0u) << s << "," << t;

    // The addresses are collected before the clear, which sets both fields to null. The row array
    // comes last in the release order because the row addresses are read from it.
    std::vector<const void*> expected_release = {f.record.rule_counts};
    for (size_t s = 0; s < states; ++s)
        expected_release.push_back(f.record.arc_counts[s]);
    expected_release.push_back(f.record.arc_counts);

    kst_xfdbg_clear(&f.record);
    EXPECT_EQ(memory.released_blocks(), expected_release);
    EXPECT_EQ(f.record.rule_counts, nullptr);
    EXPECT_EQ(f.record.arc_counts, nullptr);
    EXPECT_EQ(memory.live_blocks(), 0u);

    // Clearing again releases nothing.
    kst_xfdbg_clear(&f.record);
    EXPECT_EQ(memory.released_blocks().size(), expected_release.size());
}

INSTANTIATE_TEST_SUITE_P(sizes, debug_fields,
                         ::testing::Values(counter_case{4, 3}, counter_case{2, 0},
                                           counter_case{1, 1}),
                         [](const ::testing::TestParamInfo<counter_case>& info) {
                             return counter_case_name(info.param);
                         });

// A step function that goes from every state to the one below it (0 stays 0).
uint32_t count_down(void*, uint32_t state, term_node*)
{
    // Stopping at 0 keeps the unsigned state from wrapping round to a number far outside the arc
    // table.
    return state == 0 ? 0 : state - 1;
}

TEST(debug_fields_again, restarts_every_count_at_zero_and_releases_the_old_counters)
{
    xf_test::recording_memory memory;
    debug_fixture f(memory);
    f.evaluator.step = &count_down;
    const _xf_rule rule{};
    const _xf_rule* rules[] = {nullptr, &rule};
    // The single entry is 2, and the check after the run finds the count in rule_counts[2].
    const uint32_t rule_index[] = {2};
    f.record.top_level_final_count = 1;
    f.record.state_rules = rules;
    f.record.state_rule_index = rule_index;

    kst_set_debug_fields(&f.record);
    term_node term{};
    // A symbol is a 64-bit word, and here it carries the address of a term. The cast goes through
    // uintptr_t, the integer type meant to hold a pointer, before widening.
    const auto symbol = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&term));
    // Walks the arcs 4 to 3, 3 to 2, 2 to 1 and 1 to 0, one count each. The unsigned loop variable
    // ends the loop on reaching 0, so state 0 is not used as a source.
    for (uint32_t s = 4; s >= 1; --s)
        f.record.coverage_step(&f.record, s, symbol);
    f.record.coverage_step(&f.record, 1, 1);
    // Both tables must hold a non-zero count before the restart. Otherwise the zeros checked
    // afterwards would prove nothing.
    ASSERT_EQ(f.record.arc_counts[4][3], 1u);
    ASSERT_EQ(f.record.rule_counts[2], 1u);

    std::vector<const void*> old_blocks = {f.record.rule_counts};
    for (size_t s = 0; s < f.states(); ++s)
        old_blocks.push_back(f.record.arc_counts[s]);
    old_blocks.push_back(f.record.arc_counts);
    // Drops the events of the first call, so that released_blocks() below lists just what the
    // restart gives back.
    memory.forget_events();

    kst_set_debug_fields(&f.record);

    EXPECT_EQ(memory.released_blocks(), old_blocks);
    // Five states make 7 live blocks: the rule counters, the row array and five rows. A larger
    // number would mean that old blocks survived beside the new ones.
    EXPECT_EQ(memory.live_blocks(), 2 + f.states());
    for (uint32_t r = 0; r <= f.record.rule_count; ++r)
        EXPECT_EQ(f.record.rule_counts[r], 0u) << r;
    for (size_t s = 0; s < f.states(); ++s)
        for (size_t t = 0; t < f.states(); ++t)
            EXPECT_EQ(f.record.arc_counts[s][t], 0u) << s << "," << t;

    kst_xfdbg_clear(&f.record);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(debug_fields_failures, an_allocation_failure_leaves_no_counters_and_no_leak)
{
    // A failure is tried both from an empty record and from one that already holds counters, since
    // the second case also has old blocks to give back.
    for (bool had_counters : {false, true}) {
        SCOPED_TRACE(had_counters ? "second call" : "first call");
        xf_test::counting_memory memory;
        debug_fixture f(memory);
        const size_t blocks = 2 + f.states();
        const size_t points = xf_test::sweep_failures(
            memory,
            [&](size_t k) {
                if (had_counters) {
                    // Every attempt starts from counters of an earlier call.
                    memory.fail_at(0);
                    // The setup call has to succeed, so injection is switched off for it and armed
                    // again just before the call under test.
                    kst_set_debug_fields(&f.record);
                    memory.fail_at(k);
                }
                kst_set_debug_fields(&f.record);
            },
            [&](size_t k, bool threw) {
                if (threw) {
                    // After a failure the record is empty in both rounds. In the second round this
                    // means the earlier counters are gone too: a failed restart does not fall back
                    // to them.
                    EXPECT_EQ(f.record.rule_counts, nullptr) << k;
                    EXPECT_EQ(f.record.arc_counts, nullptr) << k;
                    EXPECT_EQ(memory.live_blocks(), 0u) << k;
                } else {
                    ASSERT_NE(f.record.arc_counts, nullptr) << k;
                    EXPECT_EQ(memory.live_blocks(), blocks) << k;
                }
            });
        // One failure point for each block, 7 here, shows that every allocation of the call was
        // made to fail once.
        EXPECT_EQ(points, blocks);

        // The attempt that succeeded leaves its counters live, so they are cleared before the
        // final leak check.
        kst_xfdbg_clear(&f.record);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
}

} // namespace
