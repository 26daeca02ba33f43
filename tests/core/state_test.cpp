// Transformer state: the debug-mode switch, and the clearing of every
// sub-record in its fixed order, observed on real records through the
// blocks that each one releases.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/state.h>

#include "recording_memory.h"
#include "test_memory.h"

namespace
{

// Indexed by state number, so state 1 prints as "S1", the name that the trace text below expects;
// pid_names is indexed by PID in the same way.
const char* const state_names[] = {"DEAD", "S1", "S2", "S3"};
const char* const pid_names[] = {"-", "top", "leaf", "abs"};
const uint32_t no_descendants[] = {0};
// A list of PIDs ended by 0: "top" (1) has "leaf" (2) and "abs" (3) beneath it. The table below
// holds one such list for each PID, so its order must match pid_names.
const uint32_t top_descendants[] = {2, 3, 0};
const uint32_t* const descendants[] = {no_descendants, top_descendants, no_descendants,
                                       no_descendants};

// What clear_user_data saw: the user data, and how many blocks had been
// released before it was called.
struct user_data_log {
    std::vector<void*> cleared;
    // The length of the release log at each call. It lets a test cut the log into what was
    // released before the callback and what came after.
    std::vector<size_t> releases_before;
    xf_test::recording_memory* memory = nullptr;
};
// The callback receives only the user data pointer, so it finds its log here. A test must set this
// before any clear that can reach clear_user_data.
user_data_log* current_log = nullptr;

void clear_user_data(void* user_data)
{
    current_log->cleared.push_back(user_data);
    current_log->releases_before.push_back(current_log->memory->releases().size());
}

// Collapses the events in [from, to) to one entry for each unbroken run of a tag: xfdbg, xfdbg,
// xfe gives {xfdbg, xfe}. A tag that returns after another one is listed again, so interleaved
// releases show up, while the number of blocks in each record does not matter.
std::vector<std::string> tag_runs(const std::vector<xf_test::recording_memory::release_event>& all,
                                  size_t from, size_t to)
{
    std::vector<std::string> runs;
    for (size_t i = from; i < to; ++i)
        if (runs.empty() || runs.back() != all[i].tag)
            runs.push_back(all[i].tag);
    return runs;
}

// A transformer with every sub-record of the state in use, each made while
// the memory context tags its blocks with the sub-record's name.
class full_state : public ::testing::Test
{
  protected:
    // The order follows the dependencies: the evaluator takes its PID functions from xfpid, and
    // the debug record points to the evaluator. Each record lives in a storage member of the
    // state, and setting the matching pointer is what marks it as in use.
    void SetUp() override
    {
        log.memory = &memory;
        current_log = &log;

        memory.set_tag("ir");
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
        ut_namehash_initialize(&names, memory);
        kst_xfst_initialize(&state);

        memory.set_tag("xfpid");
        kst_xfpid_initialize(&state.xfpid_storage, ir, pid_names, 4, descendants, 0, nullptr, 0, 0,
                             1);
        state.xfpid = &state.xfpid_storage;

        memory.set_tag("xfcpid");
        const _xf_type_list_entry types[] = {{"int", (2u << 1) | 1u}};
        kst_xfcpid_initialize(&state.xfcpid_storage, environment, 0, nullptr, 1, types);
        state.xfcpid = &state.xfcpid_storage;

        memory.set_tag("user_data");
        // Taken from the context's memory, so that the release made by the clear, or by a test
        // itself, goes back to the same allocator.
        state.user_data = ut_mem_alloc(ir->memory, 24);
        state.clear_user_data = &clear_user_data;

        memory.set_tag("xfe");
        _xf_evaluator& evaluator = state.xfe_storage;
        // The fields are filled in before kst_xfe_initialize runs on the record. The PID functions
        // and pid_context must come from the same xfpid record.
        evaluator.memory = memory;
        evaluator.start_state = 3;
        evaluator.top_level_final_count = 1;
        evaluator.final_count = 2;
        evaluator.abstraction_pair_count = 1;
        evaluator.abstraction_pairs = &abstraction_pair;
        evaluator.pid_context = state.xfpid;
        evaluator.get_pid = reinterpret_cast<xf_get_pid_fn>(state.xfpid->get_pid);
        evaluator.set_pid = reinterpret_cast<xf_set_pid_fn>(state.xfpid->set_pid);
        evaluator.get_descendants =
            reinterpret_cast<xf_get_descendants_fn>(state.xfpid->get_descendants);
        kst_xfe_initialize(&evaluator);
        state.xfe = &evaluator;

        memory.set_tag("parser");
        kst_initialize_dfa_parser_context(&state.parser_storage, memory, 8);
        state.parser = &state.parser_storage;

        memory.set_tag("xft");
        kst_xft_initialize(&state.xft_storage, &names, ir, environment, 0, nullptr, nullptr, 0,
                           nullptr, 0, nullptr, 2);
        state.xft = &state.xft_storage;

        memory.set_tag("xfdbg");
        state.xfdbg_storage.evaluator = state.xfe;
        kst_xfdbg_initialize(&state.xfdbg_storage, memory, state_names, pid_names);
        state.xfdbg = &state.xfdbg_storage;
        // Mode 1 makes the debug record allocate its counters; without them the clear would have
        // no "xfdbg" blocks to release.
        state.set_debug_mode(&state, 1);

        // Blocks keep the tag they were allocated under, so a block made from here on would stand
        // out in the release log. Forgetting the events leaves the tests with only the releases
        // that they cause.
        memory.set_tag("after set-up");
        memory.forget_events();
    }

    void TearDown() override
    {
        // Does nothing if the test has already cleared the state, and cleans up if an assertion
        // ended it early. It has to come before the environment and the IR context go, because the
        // sub-records were built on them, and before current_log is reset, because the callback
        // may still run.
        kst_xfst_clear(&state);
        ut_namehash_clear(&names);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        EXPECT_EQ(memory.live_blocks(), 0u);
        current_log = nullptr;
    }

    xf_test::recording_memory memory;
    user_data_log log;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    ut_namehash names{};
    // The evaluator keeps the address of this pair, so it is a member and not a local of SetUp.
    const _xf_abstraction_pair abstraction_pair{2, 3};
    _xf_state state{};
};

TEST_F(full_state, clear_runs_in_the_fixed_order_and_forgets_every_sub_record)
{
    // Saved first, because the clear sets the field to null.
    void* const user_data = state.user_data;
    ASSERT_NE(state.xfdbg->arc_counts, nullptr);

    kst_xfst_clear(&state);

    const auto& releases = memory.releases();
    // Fatal on failure, since the next line needs exactly this one entry to find where to split
    // the log.
    ASSERT_EQ(log.cleared, std::vector<void*>{user_data});
    const size_t before_user_data = log.releases_before.at(0);
    EXPECT_EQ(tag_runs(releases, 0, before_user_data),
              (std::vector<std::string>{"xfdbg", "xfe", "xft", "parser"}));
    EXPECT_EQ(tag_runs(releases, before_user_data, releases.size()),
              (std::vector<std::string>{"user_data", "xfcpid", "xfpid"}));
    ASSERT_LT(before_user_data, releases.size());
    // The first release after the callback is the user data block itself, so the callback still
    // sees a live block.
    EXPECT_EQ(releases[before_user_data].block, user_data);

    EXPECT_EQ(state.xfdbg, nullptr);
    EXPECT_EQ(state.xfe, nullptr);
    EXPECT_EQ(state.xft, nullptr);
    EXPECT_EQ(state.parser, nullptr);
    EXPECT_EQ(state.user_data, nullptr);
    EXPECT_EQ(state.xfcpid, nullptr);
    EXPECT_EQ(state.xfpid, nullptr);
    // Only the record pointers are reset; the callback stays installed for user data set later.
    EXPECT_EQ(state.clear_user_data, &clear_user_data);
    EXPECT_EQ(state.xfdbg_storage.arc_counts, nullptr);

    // A second clear without new set-up does nothing.
    const size_t released = releases.size();
    // The count was saved as a number because `releases` refers to the live log and would grow
    // with it.
    kst_xfst_clear(&state);
    EXPECT_EQ(memory.releases().size(), released);
    EXPECT_EQ(log.cleared.size(), 1u);
}

TEST_F(full_state, a_null_pointer_skips_its_step_only)
{
    // The evaluator and the user data are not in use: their steps are skipped
    // (the evaluator's record still holds its table, which the test releases
    // itself), the others run in order.
    _xf_evaluator* evaluator = state.xfe;
    state.xfe = nullptr;
    void* user_data = state.user_data;
    state.user_data = nullptr;

    kst_xfst_clear(&state);

    EXPECT_TRUE(log.cleared.empty());
    // Checked before the two manual releases below, which would add events of their own.
    EXPECT_EQ(memory.release_tag_runs(),
              (std::vector<std::string>{"xfdbg", "xft", "parser", "xfcpid", "xfpid"}));
    kst_xfe_clear(evaluator);
    ir->memory->release(user_data);
}

TEST_F(full_state, user_data_without_a_clear_function_is_still_released)
{
    void* const user_data = state.user_data;
    state.clear_user_data = nullptr;

    kst_xfst_clear(&state);

    EXPECT_TRUE(log.cleared.empty());
    EXPECT_EQ(memory.release_tag_runs(),
              (std::vector<std::string>{"xfdbg", "xfe", "xft", "parser", "user_data", "xfcpid",
                                        "xfpid"}));
    EXPECT_EQ(state.user_data, nullptr);
    bool released = false;
    // Compares addresses only; the released block is not read.
    for (const auto& r : memory.releases())
        released = released || r.block == user_data;
    EXPECT_TRUE(released);
}

TEST(state_clear, a_state_whose_pointers_are_all_null_calls_nothing)
{
    user_data_log log;
    xf_test::recording_memory memory;
    log.memory = &memory;
    current_log = &log;
    _xf_state state{};
    kst_xfst_initialize(&state);
    // With the callback installed but user_data null, the test shows that the data pointer decides
    // whether the callback runs.
    state.clear_user_data = &clear_user_data;

    kst_xfst_clear(&state);
    kst_xfst_clear(&state);

    EXPECT_TRUE(log.cleared.empty());
    EXPECT_TRUE(memory.releases().empty());
    EXPECT_EQ(state.clear_user_data, &clear_user_data);
    current_log = nullptr;
}

// The debug-mode switch on a real evaluator record and real debug states.
struct switch_fixture {
    // Members store the addresses of other members, so a fixture must be used where it was built
    // and not copied. The evaluator is filled in by hand without kst_xfe_initialize, which leaves
    // the debug record as the only one to clear.
    switch_fixture()
    {
        evaluator.start_state = 3;
        evaluator.top_level_final_count = 1;
        evaluator.final_count = 2;
        evaluator.state_rules = state_rules;
        debug.evaluator = &evaluator;
        debug.top_level_final_count = 1;
        debug.rule_count = 1;
        debug.state_rules = state_rules;
        debug.state_rule_index = rule_index;
        debug.rule_names = rule_names;
        kst_xfdbg_initialize(&debug, memory, state_names, pid_names);
        // Installs the set_debug_mode function pointer that the tests call.
        kst_xfst_initialize(&state);
        state.xfe = &evaluator;
        state.xfdbg = &debug;
    }
    ~switch_fixture() { kst_xfdbg_clear(&debug); }
    // The blocks that one switch to mode 1 or 2 allocates: with start_state 3 that is 2 + 3 + 1 =
    // 6, where 3 + 1 counts the states 0 to 3.
    size_t counter_blocks() const { return 2 + evaluator.start_state + 1; }

    xf_test::counting_memory memory;
    const _xf_rule rule{};
    // State 0 has no rule and state 1 has the only one, so a run that ends in S1 reports "r" and
    // counts in rule_counts[0].
    const _xf_rule* const state_rules[2] = {nullptr, &rule};
    const uint32_t rule_index[1] = {0};
    const char* const rule_names[1] = {"r"};
    _xf_evaluator evaluator{};
    _xf_debug_states debug{};
    _xf_state state{};
};

TEST(set_debug_mode, other_modes_change_nothing)
{
    // The values on either side of the two valid modes, 1 and 2, and a negative one. Each gets a
    // new fixture, so no mode can hide the effect of another.
    for (int mode : {0, 3, -1}) {
        SCOPED_TRACE(mode);
        switch_fixture f;
        ASSERT_NE(f.state.set_debug_mode, nullptr);
        f.state.set_debug_mode(&f.state, mode);
        EXPECT_EQ(f.evaluator.debug_step, nullptr);
        EXPECT_EQ(f.evaluator.debug_context, nullptr);
        EXPECT_EQ(f.debug.arc_counts, nullptr);
        EXPECT_EQ(f.debug.rule_counts, nullptr);
        // Also shows that initializing the debug record allocates nothing; the counters come only
        // with a switch.
        EXPECT_EQ(f.memory.allocations(), 0u);
    }
}

TEST(set_debug_mode, trace_then_coverage_leaves_the_coverage_hook)
{
    switch_fixture f;

    f.state.set_debug_mode(&f.state, 2);
    EXPECT_EQ(f.evaluator.debug_context, &f.debug);
    EXPECT_EQ(f.evaluator.debug_step, reinterpret_cast<xf_debug_step_fn>(f.debug.trace_step));
    ASSERT_NE(f.debug.rule_counts, nullptr);
    EXPECT_EQ(f.memory.allocations(), f.counter_blocks());
    // The hook in place traces: the end of a run in S1 with every set enabled.
    f.evaluator.debug_step(f.evaluator.debug_context, 1, 1);
    EXPECT_EQ(f.memory.messages().take(), "---- FINAL in state: S1 (TOP-LEVEL-FINAL)\n"
                                          "TRANSFORMING using r\n");
    // Tracing counts as well as prints. The 1 left here makes the later check for 0 meaningful.
    EXPECT_EQ(f.debug.rule_counts[0], 1u);

    f.state.set_debug_mode(&f.state, 1);
    EXPECT_EQ(f.evaluator.debug_context, &f.debug);
    EXPECT_EQ(f.evaluator.debug_step, reinterpret_cast<xf_debug_step_fn>(f.debug.coverage_step));
    // kst_set_debug_fields ran again: fresh counters, the old ones released.
    EXPECT_EQ(f.memory.allocations(), 2 * f.counter_blocks());
    // 12 blocks allocated in total and 6 still live: the second switch released the first set.
    EXPECT_EQ(f.memory.live_blocks(), f.counter_blocks());
    EXPECT_EQ(f.debug.rule_counts[0], 0u);
    f.evaluator.debug_step(f.evaluator.debug_context, 1, 1);
    // The earlier take() emptied the text, so an empty result means that the coverage step counts
    // without printing.
    EXPECT_EQ(f.memory.messages().take(), "");
    EXPECT_EQ(f.debug.rule_counts[0], 1u);
}

} // namespace
