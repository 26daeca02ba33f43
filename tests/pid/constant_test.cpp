// The constant PID classifier: listed constants, type entries (tagged PIDs
// and choosers), the default, the type PID pairs, holds on the listed
// constants, clearing, and a failing allocation at every point of the
// initializer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_xfmr/constant_pid.h"
#include "test_memory.h"

// Found by argument-dependent lookup, so in the namespace of the pair.
static bool operator==(const _xf_type_pid_pair& a, const _xf_type_pid_pair& b)
{
    return a.pid == b.pid && a.type_pid == b.type_pid;
}

static std::ostream& operator<<(std::ostream& out, const _xf_type_pid_pair& p)
{
    return out << "{" << p.pid << ", " << p.type_pid << "}";
}

namespace
{

constexpr uint64_t tagged(uint32_t pid)
{
    return (uint64_t{pid} << 1) | 1;
}

constexpr uint32_t default_pid = 99;
constexpr uint64_t classifier_context = 0xC0FFEE;

// Picks by the length of a symbol's name: pids[length % 3].
struct chooser_call {
    uint64_t context;
    const void* value;
};
std::vector<chooser_call> chooser_calls;

uint32_t choose_by_length(uint64_t context, const void* value)
{
    chooser_calls.push_back({context, value});
    return static_cast<uint32_t>(std::strlen(*static_cast<const char* const*>(value)) % 3);
}

const uint32_t chosen_pids[] = {30, 31, 32};
const _xf_pid_chooser chooser = {&choose_by_length, 0, chosen_pids};

// Two entries for int: classification uses the first, the pairs both.
const _xf_type_list_entry types[] = {
    {"int", tagged(20)},
    {"color", reinterpret_cast<uint64_t>(&chooser)},
    {"int", tagged(21)},
};
const _xf_constant_list_entry constants[] = {
    {10, "1"},
    {0, "2"}, // listed with PID 0: classified by its type
    {11, "red:color"},
};

class constant_classifier : public testing::Test
{
  protected:
    void SetUp() override
    {
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
        chooser_calls.clear();
        rec.default_pid = default_pid;
        rec.classifier_context = classifier_context;
    }
    void TearDown() override
    {
        for (constant_node* c : held)
            kst_delete_constant(ir, c);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    // The interned constant of a text; the fixture holds it to the end.
    constant_node* constant(const char* text)
    {
        const kir_text span{text, std::strlen(text)};
        held.push_back(kst_parse_constant(environment, &span));
        return held.back();
    }

    std::vector<_xf_type_pid_pair> pairs() const
    {
        return {rec.type_pid_pairs, rec.type_pid_pairs + rec.type_pid_pair_count};
    }

    xf_test::counting_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    std::vector<constant_node*> held;
    _xf_constant_pid rec{};
};

TEST_F(constant_classifier, classifies_by_listing_then_first_type_entry_then_default)
{
    kst_xfcpid_initialize(&rec, environment, 3, constants, 3, types);
    ASSERT_EQ(chooser_calls.size(), 1u); // red's pair
    chooser_calls.clear();

    struct classify_case {
        const char* text;
        uint32_t pid;
        bool chooses;
    };
    const classify_case cases[] = {
        {"1", 10, false},         {"2", 20, false},
        {"5", 20, false},         {"red:color", 11, false},
        {"blue:color", 31, true}, {"green:color", 32, true},
        {"tea:color", 30, true},  {"round:shape", default_pid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        constant_node* k = constant(c.text);
        EXPECT_EQ(rec.classify(&rec, k), c.pid);
        if (c.chooses) {
            ASSERT_EQ(chooser_calls.size(), 1u);
            EXPECT_EQ(chooser_calls[0].context, classifier_context);
            EXPECT_EQ(chooser_calls[0].value, &k->value);
        } else {
            EXPECT_TRUE(chooser_calls.empty());
        }
        chooser_calls.clear();
    }

    EXPECT_EQ(rec.type_entry_count, 3u);
    const std::vector<_xf_type_pid_pair> expected = {
        {10, 20}, {10, 21}, {0, 20}, {0, 21}, {11, 30}};
    EXPECT_EQ(pairs(), expected);
    kst_xfcpid_clear(&rec);
}

TEST_F(constant_classifier, without_type_entries_or_without_constants)
{
    kst_xfcpid_initialize(&rec, environment, 3, constants, 0, nullptr);
    EXPECT_EQ(rec.type_entries, nullptr);
    EXPECT_EQ(rec.type_pid_pair_count, 0u);
    EXPECT_EQ(rec.type_pid_pairs, nullptr);
    EXPECT_EQ(rec.classify(&rec, constant("1")), 10u);
    EXPECT_EQ(rec.classify(&rec, constant("2")), default_pid); // listed with 0, no type entry
    EXPECT_EQ(rec.classify(&rec, constant("5")), default_pid);
    kst_xfcpid_clear(&rec);

    kst_xfcpid_initialize(&rec, environment, 0, nullptr, 3, types);
    EXPECT_EQ(rec.type_pid_pair_count, 0u);
    EXPECT_EQ(rec.type_pid_pairs, nullptr);
    EXPECT_EQ(rec.classify(&rec, constant("1")), 20u);
    EXPECT_EQ(rec.classify(&rec, constant("round:shape")), default_pid);
    EXPECT_TRUE(chooser_calls.empty());
    kst_xfcpid_clear(&rec);
}

TEST_F(constant_classifier, holds_one_hold_per_listed_constant_until_cleared_once)
{
    constant_node* one = constant("1");
    constant_node* red = constant("red:color");
    const uint32_t one_holds = one->holds;
    const uint32_t red_holds = red->holds;
    const size_t live = memory.live_blocks();

    // "1" is listed twice: the later PID counts, and the table still holds it once.
    const _xf_constant_list_entry twice[] = {{10, "1"}, {11, "red:color"}, {12, "1"}};
    kst_xfcpid_initialize(&rec, environment, 3, twice, 3, types);
    EXPECT_EQ(one->holds, one_holds + 1);
    EXPECT_EQ(red->holds, red_holds + 1);
    EXPECT_EQ(rec.classify(&rec, one), 12u);
    EXPECT_EQ(pairs(),
              (std::vector<_xf_type_pid_pair>{{10, 20}, {10, 21}, {11, 30}, {12, 20}, {12, 21}}));

    kst_xfcpid_clear(&rec);
    EXPECT_EQ(one->holds, one_holds);
    EXPECT_EQ(red->holds, red_holds);
    EXPECT_EQ(rec.constant_table, nullptr);
    EXPECT_EQ(rec.type_entries, nullptr);
    EXPECT_EQ(rec.type_pid_pairs, nullptr);
    EXPECT_EQ(memory.live_blocks(), live);

    kst_xfcpid_clear(&rec); // releases two null pointers, nothing else
    EXPECT_EQ(one->holds, one_holds);
    EXPECT_EQ(memory.live_blocks(), live);
}

// A record that was never initialized (zero-filled) has nothing to give back.
TEST_F(constant_classifier, clear_of_a_zero_filled_record_does_nothing)
{
    const size_t live = memory.live_blocks();
    _xf_constant_pid blank{};
    kst_xfcpid_clear(&blank);
    EXPECT_EQ(blank.constant_table, nullptr);
    EXPECT_EQ(blank.type_entries, nullptr);
    EXPECT_EQ(blank.type_pid_pairs, nullptr);
    EXPECT_EQ(memory.live_blocks(), live);
}

TEST_F(constant_classifier, a_failing_allocation_leaves_the_record_cleared)
{
    // Intern everything first, so that each attempt starts from the same memory.
    std::vector<constant_node*> listed;
    for (const auto& c : constants)
        listed.push_back(constant(c.text));
    for (const auto& t : types)
        kst_type_constructor_name_to_index(ir, t.type_constructor_name);
    std::vector<uint32_t> holds;
    for (constant_node* c : listed)
        holds.push_back(c->holds);

    size_t live = 0;
    const size_t points = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            rec = _xf_constant_pid{};
            // A pointer left from an earlier use must not survive a failure.
            rec.constant_table = &rec.constant_table_storage;
            rec.default_pid = default_pid;
            rec.classifier_context = classifier_context;
            live = memory.live_blocks();
            kst_xfcpid_initialize(&rec, environment, 3, constants, 3, types);
        },
        [&](size_t k, bool threw) {
            SCOPED_TRACE(k);
            if (!threw) {
                EXPECT_EQ(rec.classify(&rec, listed[0]), 10u);
                kst_xfcpid_clear(&rec);
            }
            EXPECT_EQ(rec.constant_table, nullptr);
            EXPECT_EQ(rec.type_entries, nullptr);
            EXPECT_EQ(rec.type_pid_pairs, nullptr);
            EXPECT_EQ(memory.live_blocks(), live);
            for (size_t i = 0; i < listed.size(); ++i)
                EXPECT_EQ(listed[i]->holds, holds[i]) << constants[i].text;
        });
    EXPECT_GT(points, 0u);
}

} // namespace
