// The PID hierarchy check and dump: the exact text on the standard error
// stream, the count of reported PIDs, complement expansion, and the visited
// set's release.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_xfmr/pid.h"
#include "test_memory.h"

namespace
{

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The zero ends a descendant list, so PID 0 can never be named as a descendant; it is part of a
// walk only when it is TOP. This list is present but empty, unlike a null table entry, and the
// tests expect both to mean that nothing hangs beneath the PID.
const uint32_t empty_list[] = {0};

// 0 NONE, 1 LEAF, 2 LEFT, 3 RIGHT, 4 SHARED (beneath LEFT and RIGHT),
// 5 ORPHAN (not beneath TOP, but LEAF is beneath it), 6 MID (null entry), 7 TOP.
const char* const diamond_names[] = {"NONE",   "LEAF",   "LEFT", "RIGHT",
                                     "SHARED", "ORPHAN", "MID",  "TOP"};
// The order within a list is the order of the dump: LEFT and all beneath it come before RIGHT.
const uint32_t top_list[] = {2, 3, 0};
const uint32_t left_list[] = {4, 0};
const uint32_t right_list[] = {4, 6, 0};
const uint32_t shared_list[] = {1, 0};
// The walk goes only from a PID down to its list. LEAF being reached through SHARED therefore does
// not make ORPHAN reached.
const uint32_t orphan_list[] = {1, 0};
// Indexed by PID, as are the names, so both arrays need TOP + 1 entries, here 8. A PID added above
// must keep the two in step.
const uint32_t* const diamond[] = {nullptr,     empty_list,  left_list, right_list,
                                   shared_list, orphan_list, nullptr,   top_list};

class pid_hierarchy : public testing::Test
{
  protected:
    // Runs after each test, including the one whose calls throw, so a visited set that is not
    // given back fails whichever test leaked it.
    void TearDown() override { EXPECT_EQ(memory.live_blocks(), 0u); }

    // Google Test builds a new fixture for each test, so allocation counts and armed failures do
    // not carry over.
    xf_test::counting_memory memory;
};

TEST_F(pid_hierarchy, dump_prints_a_shared_pid_in_full_once_and_lists_what_is_not_beneath_top)
{
    CaptureStderr();
    // The three zeros are the base origin, the complement origin and the complement limit; with
    // them no PID is expanded as a complement.
    dump_pid_descendants(memory, 7, diamond, 0, 0, 0, diamond_names);
    // Each level indents by three spaces. SHARED is met first through LEFT and printed with LEAF;
    // the second time, through RIGHT, it gets only the mark and its list is not walked again. PIDs
    // that were not reached follow in ascending order, each after a tab.
    EXPECT_EQ(GetCapturedStderr(), "****** PID HIERARCHY ******\n"
                                   "TOP\n"
                                   "   LEFT\n"
                                   "      SHARED\n"
                                   "         LEAF\n"
                                   "   RIGHT\n"
                                   "      SHARED *(Already visited)\n"
                                   "      MID\n"
                                   "PID's that are not beneath TOP\n"
                                   "\tNONE\n"
                                   "\tORPHAN\n"
                                   "***************************\n");
    // One dump makes a single allocation, however many PIDs it visits.
    EXPECT_EQ(memory.allocations(), 1u);
}

TEST_F(pid_hierarchy, check_reports_what_is_not_beneath_top_except_the_exempt_pid)
{
    struct check_case {
        uint32_t exempt;
        const char* expected;
        uint32_t reported;
    };
    // The exemption only removes a PID from the report and does not alter the walk. NONE and
    // ORPHAN are unreached here, so exempting 0 or 5 leaves one PID, while 2 is already reached
    // and 99 matches no PID up to TOP, which leaves both.
    const check_case cases[] = {
        {0, "PID's that are not beneath TOP:\n\tORPHAN\n", 1},
        {5, "PID's that are not beneath TOP:\n\tNONE\n", 1},
        {2, "PID's that are not beneath TOP:\n\tNONE\n\tORPHAN\n", 2}, // LEFT is beneath anyway
        {99, "PID's that are not beneath TOP:\n\tNONE\n\tORPHAN\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exempt);
        CaptureStderr();
        const uint32_t reported =
            kst_xf_validate_pid_descendants(memory, 7, c.exempt, diamond, 0, 0, 0, diamond_names);
        EXPECT_EQ(GetCapturedStderr(), c.expected);
        EXPECT_EQ(reported, c.reported);
    }
}

TEST_F(pid_hierarchy, check_writes_nothing_when_every_pid_is_beneath_top_or_exempt)
{
    // ORPHAN hangs beneath MID here.
    const uint32_t mid_list[] = {5, 0};
    // Only entry 6 differs from the diamond: ORPHAN is now reached by TOP, RIGHT, MID. LEAF was
    // visited earlier through LEFT and SHARED, so beneath ORPHAN it carries the mark.
    const uint32_t* const table[] = {nullptr,     empty_list,  left_list, right_list,
                                     shared_list, orphan_list, mid_list,  top_list};
    CaptureStderr();
    // Exempting 0 is what makes the result empty, since no list can hold NONE. The check's heading
    // depends on there being a PID to report.
    EXPECT_EQ(kst_xf_validate_pid_descendants(memory, 7, 0, table, 0, 0, 0, diamond_names), 0u);
    EXPECT_EQ(GetCapturedStderr(), "");

    // The dump still writes its heading (without a colon) when nothing follows it.
    CaptureStderr();
    // The dump takes no exempt PID, so NONE is still listed.
    dump_pid_descendants(memory, 7, table, 0, 0, 0, diamond_names);
    EXPECT_EQ(GetCapturedStderr(), "****** PID HIERARCHY ******\n"
                                   "TOP\n"
                                   "   LEFT\n"
                                   "      SHARED\n"
                                   "         LEAF\n"
                                   "   RIGHT\n"
                                   "      SHARED *(Already visited)\n"
                                   "      MID\n"
                                   "         ORPHAN\n"
                                   "            LEAF *(Already visited)\n"
                                   "PID's that are not beneath TOP\n"
                                   "\tNONE\n"
                                   "***************************\n");
}

// Complements: base origin 2, complement origin 5. With the limit 8, PIDs 6
// and 7 are complement PIDs with the members 3 and 4 (base + 1, base + 2):
// NOT_A (6) stands for B (4), NOT_B (7) for A (3). TOP (8) equals the limit
// and is not expanded.
const char* const complement_names[] = {"ZERO", "ONE",   "TWO",   "A",  "B",
                                        "FIVE", "NOT_A", "NOT_B", "TOP"};
const uint32_t complement_top[] = {6, 7, 0};
const uint32_t not_a_list[] = {1, 0};
// NOT_B has a null entry yet still gets its member A, so expansion does not depend on a PID having
// a list of its own.
const uint32_t* const complement_table[] = {nullptr, nullptr,    nullptr, nullptr,       nullptr,
                                            nullptr, not_a_list, nullptr, complement_top};

TEST_F(pid_hierarchy, complement_pids_expand_into_their_members_before_their_descendants)
{
    // Both functions run on the same inputs. The check exempts PID 0, so its count is one less
    // than the number of PIDs the dump lists as unreached: 2 against 3 in the first case.
    struct complement_case {
        const char* what;
        uint32_t complement_origin;
        uint32_t complement_limit;
        const char* dump;
        const char* check;
        uint32_t reported;
    };
    // Members run from base + 1 to base + (limit - origin - 1), without the PID's own counterpart.
    // For 5 and 8 that is 3 to 4, and NOT_A, at offset 6 - 5 = 1, leaves out 3 and keeps 4. With
    // limit 7 the range is just 3, which NOT_A leaves out, so only ONE from its list remains.
    const complement_case cases[] = {
        {"two complement PIDs", 5, 8,
         "****** PID HIERARCHY ******\n"
         "TOP\n"
         "   NOT_A\n"
         "      B\n"
         "      ONE\n"
         "   NOT_B\n"
         "      A\n"
         "PID's that are not beneath TOP\n"
         "\tZERO\n"
         "\tTWO\n"
         "\tFIVE\n"
         "***************************\n",
         "PID's that are not beneath TOP:\n\tTWO\n\tFIVE\n", 2},
        {"complement origin 0: nothing is expanded", 0, 8,
         "****** PID HIERARCHY ******\n"
         "TOP\n"
         "   NOT_A\n"
         "      ONE\n"
         "   NOT_B\n"
         "PID's that are not beneath TOP\n"
         "\tZERO\n"
         "\tTWO\n"
         "\tA\n"
         "\tB\n"
         "\tFIVE\n"
         "***************************\n",
         "PID's that are not beneath TOP:\n\tTWO\n\tA\n\tB\n\tFIVE\n", 4},
        {"limit 7: NOT_B is at the limit, NOT_A has one member, itself excluded", 5, 7,
         "****** PID HIERARCHY ******\n"
         "TOP\n"
         "   NOT_A\n"
         "      ONE\n"
         "   NOT_B\n"
         "PID's that are not beneath TOP\n"
         "\tZERO\n"
         "\tTWO\n"
         "\tA\n"
         "\tB\n"
         "\tFIVE\n"
         "***************************\n",
         "PID's that are not beneath TOP:\n\tTWO\n\tA\n\tB\n\tFIVE\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStderr();
        dump_pid_descendants(memory, 8, complement_table, 2, c.complement_origin,
                             c.complement_limit, complement_names);
        EXPECT_EQ(GetCapturedStderr(), c.dump);
        CaptureStderr();
        const uint32_t reported =
            kst_xf_validate_pid_descendants(memory, 8, 0, complement_table, 2, c.complement_origin,
                                            c.complement_limit, complement_names);
        EXPECT_EQ(GetCapturedStderr(), c.check);
        EXPECT_EQ(reported, c.reported);
    }
}

TEST_F(pid_hierarchy, top_alone_and_pid_zero_as_top)
{
    const char* const names[] = {"ONLY"};
    // One entry is enough because no PID above TOP is looked up. The exempt PID 7 below is
    // likewise out of range and has no effect.
    const uint32_t* const table[] = {nullptr};
    CaptureStderr();
    dump_pid_descendants(memory, 0, table, 0, 0, 0, names);
    EXPECT_EQ(kst_xf_validate_pid_descendants(memory, 0, 7, table, 0, 0, 0, names), 0u);
    // One capture spans both calls, so this text also shows that the check wrote nothing.
    EXPECT_EQ(GetCapturedStderr(), "****** PID HIERARCHY ******\n"
                                   "ONLY\n"
                                   "PID's that are not beneath TOP\n"
                                   "***************************\n");
}

// A PID above TOP, in a list or among a complement PID's members, is not part
// of the hierarchy: the walk steps over it without indexing the visited set,
// the descendant table or the names.
TEST_F(pid_hierarchy, pids_above_top_are_stepped_over)
{
    // Base origin 3, complement origin 1, limit 4: NOT_X (2) has the member
    // 5, above TOP; NOT_Y (3) has the member 4, TOP itself.
    const char* const names[] = {"ZERO", "ONE", "NOT_X", "NOT_Y", "TOP"};
    // 1000 lies far outside the five-entry table and names, so using it as an index would read out
    // of bounds.
    const uint32_t top[] = {2, 3, 1000, 0};
    const uint32_t not_y[] = {1, 0};
    const uint32_t* const table[] = {nullptr, nullptr, nullptr, not_y, top};
    CaptureStderr();
    dump_pid_descendants(memory, 4, table, 3, 1, 4, names);
    EXPECT_EQ(kst_xf_validate_pid_descendants(memory, 4, 99, table, 3, 1, 4, names), 1u);
    // NOT_X prints with nothing beneath it, as its only member is stepped over. TOP must be marked
    // visited before its descendants are walked; otherwise the path through NOT_Y back to TOP
    // would recurse without end.
    EXPECT_EQ(GetCapturedStderr(), "****** PID HIERARCHY ******\n"
                                   "TOP\n"
                                   "   NOT_X\n"
                                   "   NOT_Y\n"
                                   "      TOP *(Already visited)\n"
                                   "      ONE\n"
                                   "PID's that are not beneath TOP\n"
                                   "\tZERO\n"
                                   "***************************\n"
                                   "PID's that are not beneath TOP:\n"
                                   "\tZERO\n");
}

TEST_F(pid_hierarchy, a_failing_allocation_passes_through_and_prints_nothing)
{
    // The failure is armed again before the second call, so that each function meets its own
    // failed allocation.
    memory.fail_at(1);
    CaptureStderr();
    EXPECT_THROW(kst_xf_validate_pid_descendants(memory, 7, 0, diamond, 0, 0, 0, diamond_names),
                 std::bad_alloc);
    memory.fail_at(1);
    EXPECT_THROW(dump_pid_descendants(memory, 7, diamond, 0, 0, 0, diamond_names), std::bad_alloc);
    // The dump normally begins with a heading, so empty output means the allocation comes before
    // the first write.
    EXPECT_EQ(GetCapturedStderr(), "");
}

} // namespace
