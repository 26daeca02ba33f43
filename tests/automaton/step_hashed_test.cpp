// The hashed step table: spreading arcs over the PID hierarchy, the row
// compression, the step, the key callbacks, clean-up on failing memory, and
// the equivalence with a dense expansion of the same arcs for random small
// automata. Argument terms are fake: the test's column function reads a
// term's PID from its id.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/step_hashed.h>

#include "test_memory.h"

namespace
{

// ---- the PID hierarchy and the arcs, as the generated code gives them ------

struct pid_hierarchy {
    // Each list starts as the terminator alone, so a PID without children still has a valid, empty
    // list.
    explicit pid_hierarchy(uint32_t columns) : lists(columns, std::vector<uint32_t>{0}) {}

    // Callers pass the children without the terminator. A second call for the same parent replaces
    // its list, and a parent outside the columns makes at() throw.
    void below(uint32_t parent, std::vector<uint32_t> children)
    {
        children.push_back(0);
        lists.at(parent) = std::move(children);
    }
    // The pointers lead into the buffers of the lists, so take the table after the last call of
    // below and keep this object alive while it is used.
    std::vector<const uint32_t*> table() const
    {
        std::vector<const uint32_t*> t;
        for (const auto& list : lists)
            t.push_back(list.data());
        return t;
    }
    uint32_t columns() const { return static_cast<uint32_t>(lists.size()); }

    std::vector<std::vector<uint32_t>> lists; // each ended by 0
    // Each pair is {pid, type_pid}: an arc that reaches the type_pid also gives its next state to
    // the pid, provided complements are on.
    std::vector<_xf_type_pid_pair> pairs;
    // Complement PIDs lie strictly between complement_origin and complement_end. The one at
    // complement_origin + k stands for each base_origin + j in the same span except j = k. A
    // complement_origin of 0 turns off complements and pairs alike.
    uint32_t base_origin = 0;
    uint32_t complement_origin = 0;
    uint32_t complement_end = 0;
};

// The arc lists of states 1, 2, ...; states that arcs lead to beyond the
// last list get a list without arcs.
struct arcs_by_state {
    // State s is the s-th call; returns s.
    uint32_t add(std::vector<_xf_arc> arcs)
    {
        // The {0, 0} arc ends the list; its next state of 0 cannot raise the state count.
        arcs.push_back({0, 0});
        lists.push_back(std::move(arcs));
        return static_cast<uint32_t>(lists.size());
    }
    // States that are only arc targets count too: a single list holding {7, 3} gives three states,
    // of which 2 and 3 have no arcs.
    uint32_t state_count() const
    {
        uint32_t count = static_cast<uint32_t>(lists.size());
        for (const auto& list : lists)
            for (const _xf_arc& arc : list)
                count = std::max(count, arc.next_state);
        return count;
    }
    std::vector<const _xf_arc*> table() const
    {
        // entry 0 is not read: make it something that would fault if it were
        std::vector<const _xf_arc*> t{nullptr};
        for (const auto& list : lists)
            t.push_back(list.data());
        // Runs until the table has state_count() + 1 entries, one per state plus the unread entry
        // 0. The filler points at a member, so the table must not outlive this object.
        while (t.size() <= state_count())
            t.push_back(&no_arcs);
        return t;
    }
    // The arcs of state s, for s from 1.
    const std::vector<_xf_arc>& of(uint32_t s) const
    {
        // A target state beyond the lists yields the list with just the terminator, matching what
        // table() hands to the code under test.
        return s <= lists.size() ? lists[s - 1] : none;
    }

    std::vector<std::vector<_xf_arc>> lists;
    _xf_arc no_arcs{0, 0};
    std::vector<_xf_arc> none{{0, 0}};
};

// ---- observing lookups ------------------------------------------------------

int lookups = 0;
// A hash callback receives nothing but the key, so the wrapped function and the counter have to be
// globals, shared by whichever table was built last.
ut_hash_fn original_hash = nullptr;
// Returns the original value unchanged, so entries stored before the wrapper was installed are
// still found.
uint64_t counting_hash(const void* key)
{
    ++lookups;
    return original_hash(key);
}

uint32_t pid_of(void*, term_node* term)
{
    return term->id;
}

using exception_map = std::map<std::pair<uint32_t, uint32_t>, uint32_t>; // {column, state}

// Owns one record from initialization to clearing. Copying is deleted because rec.table points at
// rec.table_storage inside the same object; a copy would point into the original, and both
// destructors would clear the same blocks.
class hashed_table
{
  public:
    hashed_table(const pid_hierarchy& pids, const arcs_by_state& arcs, _memory_context* memory)
    {
        // The counts and the column function are inputs that the caller fills in before
        // initializing.
        rec.state_count = arcs.state_count();
        rec.column_count = pids.columns();
        rec.column_context = nullptr;
        rec.column = &pid_of;
        // Both pointer tables are locals that vanish when the constructor returns, so later steps
        // and the clearing have to manage without them.
        const auto arc_table = arcs.table();
        const auto descendants = pids.table();
        kst_xfhs_initialize(&rec, memory, arc_table.data(), descendants.data(),
                            static_cast<uint32_t>(pids.pairs.size()), pids.pairs.data(),
                            pids.base_origin, pids.complement_origin, pids.complement_end);
        // from here on every lookup is counted
        original_hash = rec.table_storage.hash;
        // Wrapping after initialization keeps the insertions out of the count. The counter itself
        // is not reset here; tests zero it just before the steps they measure.
        rec.table_storage.hash = &counting_hash;
    }
    hashed_table(const hashed_table&) = delete;
    hashed_table& operator=(const hashed_table&) = delete;
    ~hashed_table()
    {
        // The table goes back to the hash it was built with before it is cleared.
        rec.table_storage.hash = original_hash;
        kst_xfhs_clear(&rec);
    }

    uint32_t step(uint32_t state, uint32_t column)
    {
        term_node term{};
        term.id = column;
        return rec.step(&rec, state, &term);
    }

    // Reads the stored entries directly, bypassing the step, so a test can tell a stored exception
    // from a default. An only_state of 0 means no filter, which leaves no way to ask for the dead
    // state alone.
    exception_map exceptions(uint32_t only_state = 0) const
    {
        exception_map found;
        ut_ghash_cursor cursor;
        ut_ghash_cursor_init(rec.table, &cursor);
        void* key = nullptr;
        void* value = nullptr;
        while (ut_ghash_iterate(rec.table, &cursor, &key, &value)) {
            uint32_t column = 0;
            uint32_t state = 0;
            uint32_t next = 0;
            // An entry is the column in bytes 0 to 3 and the state in bytes 4 to 7 of the key,
            // then a 32-bit next state as the value.
            std::memcpy(&column, key, 4);
            std::memcpy(&state, static_cast<char*>(key) + 4, 4);
            std::memcpy(&next, value, 4);
            if (only_state == 0 || state == only_state)
                found[{column, state}] = next;
        }
        return found;
    }

    // The full row of a state as the step gives it, for columns 0 .. columns - 1.
    std::vector<uint32_t> row(uint32_t state)
    {
        std::vector<uint32_t> r;
        // Column 0 is included although arcs cannot name it, since 0 ends an arc list; its next
        // state is expected to be dead.
        for (uint32_t c = 0; c < rec.column_count; ++c)
            r.push_back(step(state, c));
        return r;
    }

    _xf_hstep rec{};
};

class hashed_step_test : public ::testing::Test
{
  protected:
    // Tables are locals of the test bodies, so they are already destroyed here and each block must
    // have been returned.
    void TearDown() override { EXPECT_EQ(memory.live_blocks(), 0u); }
    xf_test::counting_memory memory;
};

// ---- the record and the key callbacks ----------------------------------------

TEST_F(hashed_step_test, initialize_installs_step_and_a_table_of_twelve_byte_entries)
{
    pid_hierarchy pids(4);
    arcs_by_state arcs;
    arcs.add({{2, 1}});
    hashed_table t(pids, arcs, memory);
    EXPECT_NE(t.rec.step, nullptr);
    // The table header lives inside the record, which therefore must not be moved while it is in
    // use.
    EXPECT_EQ(t.rec.table, &t.rec.table_storage);
    const ut_ghash_table& table = t.rec.table_storage;
    EXPECT_EQ(table.memory, memory.context());
    EXPECT_NE(table.compare, nullptr);
    EXPECT_NE(table.copy, nullptr);
    EXPECT_EQ(table.key_size, 8u);
    EXPECT_EQ(table.value_position, 8u);
    EXPECT_EQ(table.value_size, 4u);
    // Eight key bytes and four value bytes, without padding between or after them.
    EXPECT_EQ(table.entry_size, 12u);
    EXPECT_FLOAT_EQ(table.free_fraction, 0.2f);
    EXPECT_FLOAT_EQ(table.growth, 1.0f);
    EXPECT_EQ(t.rec.state_count, 1u);
    EXPECT_EQ(t.rec.column_count, 4u);
}

TEST_F(hashed_step_test, key_callbacks)
{
    pid_hierarchy pids(2);
    arcs_by_state arcs;
    // Without arcs there are no states besides the dead one; only the installed callbacks matter
    // here.
    hashed_table t(pids, arcs, memory);
    const ut_ghash_table& table = t.rec.table_storage;

    struct key {
        uint32_t column;
        uint32_t state;
    };
    // All eight bytes differ, so a swapped or skipped byte would change the copied key.
    const key k{0x01020304u, 0xA0B0C0D0u};
    // Building the table saved the installed callback in original_hash; table.hash is the counting
    // wrapper by now.
    EXPECT_EQ(original_hash(&k), ut_hash_n_bytes(0, 8, &k));

    // the state decides first, then the column; differences in 32 bits
    const struct {
        key a;
        key b;
        // For {9, 5} against {1, 3} the states give 5 - 3 = 2 and the columns are ignored.
        // Differences wrap: 0x80000001 - 1 is INT32_MIN, and column 1 minus 0xFFFFFFFF is 2, so
        // the sign does not follow unsigned order.
        int32_t expected;
    } comparisons[] = {
        {{9, 5}, {1, 3}, 2},           {{1, 3}, {9, 5}, -2}, {{7, 4}, {9, 4}, -2},
        {{9, 4}, {7, 4}, 2},           {{7, 4}, {7, 4}, 0},  {{0, 0x80000001u}, {0, 1}, INT32_MIN},
        {{1, 0}, {0xFFFFFFFFu, 0}, 2},
    };
    for (const auto& c : comparisons) {
        SCOPED_TRACE(testing::Message()
                     << c.a.column << "/" << c.a.state << " vs " << c.b.column << "/" << c.b.state);
        EXPECT_EQ(table.compare(&c.a, &c.b), c.expected);
    }

    unsigned char target[12];
    // Bytes 8 to 11 are where an entry keeps its value; the fill shows whether copying a key
    // spills into them.
    std::memset(target, 0xEE, sizeof target);
    table.copy(target, &k);
    EXPECT_EQ(std::memcmp(target, &k, 8), 0);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(target[i], 0xEE) << "byte " << i;
}

// ---- spreading and compression --------------------------------------------------

TEST_F(hashed_step_test, a_state_without_arcs_is_dead_without_a_lookup)
{
    pid_hierarchy pids(12);
    arcs_by_state arcs;
    const uint32_t lonely = arcs.add({});
    const uint32_t busy = arcs.add({{3, 2}, {5, 1}});
    hashed_table t(pids, arcs, memory);
    // A width of 0 puts every column at or past the width, so the step can answer 0 before it
    // hashes anything, even for 0xFFFFFFFF.
    EXPECT_EQ(t.rec.widths[lonely], 0u);
    EXPECT_EQ(t.rec.defaults[lonely], 0u);
    EXPECT_TRUE(t.exceptions(lonely).empty());
    lookups = 0;
    for (uint32_t c : {0u, 1u, 3u, 5u, 11u, 0xFFFFFFFFu})
        EXPECT_EQ(t.step(lonely, c), 0u) << "column " << c;
    EXPECT_EQ(lookups, 0);
    // The other state has width 6, so column 3 is inside it and costs exactly one lookup.
    EXPECT_EQ(t.step(busy, 3), 2u);
    EXPECT_EQ(lookups, 1);
}

TEST_F(hashed_step_test, an_arc_reaches_the_descendants_of_its_pid)
{
    pid_hierarchy pids(12);
    pids.below(7, {8, 9});
    arcs_by_state arcs;
    const uint32_t s = arcs.add({{7, 3}});
    hashed_table t(pids, arcs, memory);
    // Column 9 is the last live one, hence width 10. Within it seven zeros outnumber three 3s, so
    // the default is 0 and the three live columns are the exceptions.
    EXPECT_EQ(t.rec.widths[s], 10u);
    EXPECT_EQ(t.rec.defaults[s], 0u);
    const exception_map expected = {{{7, s}, 3}, {{8, s}, 3}, {{9, s}, 3}};
    EXPECT_EQ(t.exceptions(), expected);
    const std::vector<uint32_t> row = {0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 0, 0};
    EXPECT_EQ(t.row(s), row);
}

// One hierarchy of sixteen columns and the arcs of a single state, with the full row they must
// produce. Child and arc lists are written without terminators, which the helpers add.
struct spreading_case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> below;
    std::vector<_xf_type_pid_pair> pairs;
    // Zero in all three means no complements. The cases with 10, 14, 15 have a span of 1 and so
    // switch the pairs on without adding any complement PID.
    uint32_t base_origin, complement_origin, complement_end;
    std::vector<_xf_arc> arcs;
    std::vector<uint32_t> row; // columns 0 .. 15
};

TEST_F(hashed_step_test, spreading_over_descendants_complements_and_type_pid_pairs)
{
    // Traces of the harder cases: with arcs {8, 4} then {7, 3}, column 8 keeps 4 and the second
    // arc fills only 7 and 9. PID 12 with origin 10 has k = 2, so it reaches 4 + 1 and 4 + 3 but
    // not 6, and 8 through 5. In the last pair case, {2, 3} gives 3 to PID 2 and, by the pair, to
    // 5; then {1, 4} walks 1, 4, 5, 6, leaves 5 at 3 and still gives 4 to 6.
    const spreading_case cases[] = {
        {"the first arc owns a PID reached twice",
         {{7, {8, 9}}},
         {},
         0,
         0,
         0,
         {{7, 3}, {8, 4}},
         {0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0, 0, 0}},
        {"an earlier arc keeps what it owns",
         {{7, {8, 9}}},
         {},
         0,
         0,
         0,
         {{8, 4}, {7, 3}},
         {0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 0, 0, 0, 0, 0, 0}},
        {"a PID below two parents, deeper",
         {{1, {2, 3}}, {2, {4}}, {3, {4}}, {4, {5}}},
         {},
         0,
         0,
         0,
         {{3, 2}, {1, 6}},
         {0, 6, 6, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"type PID pairs unused without complements",
         {},
         {{5, 7}},
         0,
         0,
         0,
         {{7, 3}},
         {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        // a complement range of span 1 holds no complement PID, but turns pairs on
        {"type PID pairs used with complements",
         {},
         {{5, 7}},
         10,
         14,
         15,
         {{7, 3}},
         {0, 0, 0, 0, 0, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a pair is not spread further",
         {{5, {6}}},
         {{5, 7}},
         10,
         14,
         15,
         {{7, 3}},
         {0, 0, 0, 0, 0, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a pair does not take what an earlier arc owns",
         {},
         {{5, 7}},
         10,
         14,
         15,
         {{5, 2}, {7, 3}},
         {0, 0, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"every pair of the type PID counts",
         {},
         {{5, 7}, {6, 7}, {4, 8}},
         10,
         14,
         15,
         {{7, 3}},
         {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        // complement 10 + k (0 < k < 4) stands for 4 + j (0 < j < 4), j != k
        {"a complement PID spreads to the base PIDs it does not exclude",
         {{5, {8}}},
         {},
         4,
         10,
         14,
         {{12, 1}},
         {0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0}},
        {"the origin and the end are not complement PIDs",
         {},
         {},
         4,
         10,
         14,
         {{10, 1}, {14, 2}},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0}},
        {"a PID that a pair gave a next state still passes the walk on",
         {{1, {2, 4}}, {4, {5}}, {5, {6}}},
         {{5, 2}},
         10,
         14,
         15,
         {{1, 3}},
         {0, 3, 3, 0, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"... also when the pair's next state came from an earlier arc",
         {{1, {4}}, {4, {5}}, {5, {6}}},
         {{5, 2}},
         10,
         14,
         15,
         {{2, 3}, {1, 4}},
         {0, 4, 3, 0, 4, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"an arc to the dead state writes nothing",
         {{7, {8}}},
         {},
         0,
         0,
         0,
         {{7, 0}, {8, 2}},
         {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_hierarchy pids(16);
        for (const auto& [parent, children] : c.below)
            pids.below(parent, children);
        pids.pairs = c.pairs;
        pids.base_origin = c.base_origin;
        pids.complement_origin = c.complement_origin;
        pids.complement_end = c.complement_end;
        arcs_by_state arcs;
        const uint32_t s = arcs.add(c.arcs);
        arcs.add({{1, 1}}); // a second state keeps the key's state part honest
        hashed_table t(pids, arcs, memory);
        // The row is read through the step, so the result does not depend on which next state the
        // compression picked as default.
        EXPECT_EQ(t.row(s), c.row);
    }
}

// The expected compressed form of one state's row, as opposed to the next states that come out of
// it.
struct compression_case {
    const char* name;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> below;
    std::vector<_xf_arc> arcs;
    // One more than the last column with a live next state.
    uint16_t width;
    uint16_t fallback;
    // Columns below the width whose next state differs from the default; when the default is live,
    // dead columns have to be listed as well.
    std::vector<std::pair<uint32_t, uint32_t>> exceptions; // column -> next state
};

TEST_F(hashed_step_test, compression_keeps_the_width_the_most_frequent_state_and_the_rest)
{
    // The first case gives the row 0, 4, 4, 4, 4, 4, 2: width 7, default 4, exceptions at 0 and 6.
    // The second gives 0, 5, 5, 3, 3, where 5 and 3 tie and 3 wins. In the fourth, 0, 6, 6, 6 has
    // one zero inside the width; counting all ten columns would find seven zeros and make the
    // default 0.
    const compression_case cases[] = {
        {"a live state is the most frequent",
         {{1, {2, 3, 4, 5}}},
         {{1, 4}, {6, 2}},
         7,
         4,
         {{0, 0}, {6, 2}}},
        {"a tie between live states goes to the smaller",
         {{1, {2}}, {3, {4}}},
         {{1, 5}, {3, 3}},
         5,
         3,
         {{0, 0}, {1, 5}, {2, 5}}},
        {"a tie with the dead state goes to it", {{2, {3}}}, {{2, 7}}, 4, 0, {{2, 7}, {3, 7}}},
        {"zeros past the width are not counted", {{1, {2, 3}}}, {{1, 6}}, 4, 6, {{0, 0}}},
        {"the last column makes the width", {}, {{9, 1}}, 10, 0, {{9, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_hierarchy pids(10);
        for (const auto& [parent, children] : c.below)
            pids.below(parent, children);
        arcs_by_state arcs;
        // States without arcs on both sides of the tested one must add no entries, which is why
        // the table's exceptions can be compared unfiltered below.
        arcs.add({});
        const uint32_t s = arcs.add(c.arcs);
        arcs.add({});
        hashed_table t(pids, arcs, memory);
        EXPECT_EQ(t.rec.widths[s], c.width);
        EXPECT_EQ(t.rec.defaults[s], c.fallback);
        exception_map expected;
        for (const auto& [column, next] : c.exceptions)
            expected[{column, s}] = next;
        EXPECT_EQ(t.exceptions(), expected);
    }
}

TEST_F(hashed_step_test, steps_by_default_by_exception_and_past_the_width)
{
    pid_hierarchy pids(12);
    pids.below(1, {2, 3, 4, 5});
    arcs_by_state arcs;
    const uint32_t s = arcs.add({{1, 4}, {6, 2}}); // width 7, default 4
    hashed_table t(pids, arcs, memory);
    const struct {
        uint32_t column;
        uint32_t next;
        // Lookups expected for one step: the width check comes first, so columns at or past the
        // width cost none, while a default costs a lookup that misses.
        int lookups;
    } cases[] = {
        {3, 4, 1},           // the default: the lookup misses
        {6, 2, 1},           // an exception
        {0, 0, 1},           // an exception to the dead state
        {7, 0, 0},           // at the width
        {11, 0, 0},          // past it, inside the columns
        {0xFFFFFFFFu, 0, 0}, // any column is safe
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        lookups = 0;
        EXPECT_EQ(t.step(s, c.column), c.next);
        EXPECT_EQ(lookups, c.lookups);
    }
    // Column 3 got its 4 from the default and not from a stored entry.
    EXPECT_EQ(t.exceptions().count({3, s}), 0u);
    lookups = 0;
    for (uint32_t c = 0; c < 12; ++c)
        EXPECT_EQ(t.step(0, c), 0u); // the dead state has width 0
    EXPECT_EQ(lookups, 0);
}

// ---- equivalence with a dense expansion ----------------------------------------------

// The next state of every (state, PID) by the meaning of the arcs: the first
// arc, in list order, whose PID reaches the PID. A PID reaches itself, what
// lies beneath it in the descendant table and, when complements are on, the
// base PIDs a complement PID stands for, all transitively; and, when
// complements are on, the `pid` of every pair whose `type_pid` it reaches
// (without going on from there).
std::vector<std::vector<uint32_t>> dense_expansion(const pid_hierarchy& pids,
                                                   const arcs_by_state& arcs)
{
    const uint32_t columns = pids.columns();
    // The same switch governs complement PIDs and type PID pairs, so pairs have no effect while it
    // is 0.
    const bool complements = pids.complement_origin != 0;
    std::vector<std::vector<uint32_t>> edges(columns);
    for (uint32_t p = 0; p < columns; ++p) {
        for (const uint32_t* c = pids.lists[p].data(); *c != 0; ++c)
            edges[p].push_back(*c);
        // Both bounds are exclusive. With base 4, origin 10 and end 14, PID 12 has k = 2 and gets
        // edges to 5 and 7.
        if (complements && pids.complement_origin < p && p < pids.complement_end)
            for (uint32_t j = 1; j < pids.complement_end - pids.complement_origin; ++j)
                if (j != p - pids.complement_origin)
                    edges[p].push_back(pids.base_origin + j);
    }
    std::vector<std::set<uint32_t>> reach(columns);
    // PID 0 gets no reach set, as it only ends lists.
    for (uint32_t p = 1; p < columns; ++p) {
        std::vector<uint32_t> todo{p};
        std::set<uint32_t>& seen = reach[p];
        while (!todo.empty()) {
            const uint32_t q = todo.back();
            todo.pop_back();
            // A PID is expanded only when first seen. This ends the walk even where a complement
            // PID leads back to a smaller base PID and closes a cycle.
            if (seen.insert(q).second)
                todo.insert(todo.end(), edges[q].begin(), edges[q].end());
        }
        if (complements) {
            // Pair results are gathered apart so that one pair cannot trigger another: with pairs
            // {5, 7} and {4, 5}, reaching 7 adds 5 but not 4.
            std::set<uint32_t> extra;
            for (const auto& pair : pids.pairs)
                if (seen.count(pair.type_pid) != 0)
                    extra.insert(pair.pid);
            seen.insert(extra.begin(), extra.end());
        }
    }
    // Row 0 stays all zeros and stands for the dead state.
    std::vector<std::vector<uint32_t>> dense(arcs.state_count() + 1,
                                             std::vector<uint32_t>(columns, 0));
    for (uint32_t s = 1; s <= arcs.state_count(); ++s)
        for (uint32_t q = 0; q < columns; ++q)
            for (const _xf_arc& arc : arcs.of(s))
                if (arc.pid != 0 && arc.next_state != 0 && reach[arc.pid].count(q) != 0) {
                    dense[s][q] = arc.next_state;
                    // Stopping at the first match gives the PID to the earliest arc. Arcs to state
                    // 0 fail the condition, so they own nothing and a later arc can still supply
                    // the next state.
                    break;
                }
    return dense;
}

// A random hierarchy over PIDs 1 .. columns - 1 (children are larger PIDs, so
// the descendant table is acyclic), with complement PIDs and type PID pairs
// in some of them, and a random automaton over it.
void random_automaton(std::mt19937& random, pid_hierarchy& pids, arcs_by_state& arcs)
{
    // Draws from 0 to n - 1. An n of 0 would wrap the upper bound, so each caller keeps its
    // argument at 1 or more.
    auto below = [&](uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
    };
    const uint32_t columns = pids.columns();
    // The last PID is left out because it has no larger PID to be its child; below would be asked
    // for a range of 0.
    for (uint32_t p = 1; p + 1 < columns; ++p) {
        std::vector<uint32_t> children;
        const uint32_t n = below(4);
        for (uint32_t i = 0; i < n; ++i)
            children.push_back(p + 1 + below(columns - p - 1));
        pids.below(p, children);
    }
    // Two draws out of three have complements, about 200 of the 300 rounds in the test below.
    if (below(3) != 0) {
        // base PIDs base + 1 .. base + span - 1, complements above origin
        const uint32_t span = 2 + below(4);
        // The ranges stay inside the table: with 8 columns and span 5, the base origin is at most
        // 2, so base PIDs end at 6, and the complement origin is at most 3, so the end is at most
        // 8.
        pids.base_origin = below(columns - span);
        pids.complement_origin = 1 + below(columns - span);
        pids.complement_end = pids.complement_origin + span;
        const uint32_t pair_count = below(6);
        for (uint32_t i = 0; i < pair_count; ++i)
            pids.pairs.push_back({1 + below(columns - 1),
                                  // now and then a type PID no arc can reach
                                  below(8) == 0 ? columns + below(4) : 1 + below(columns - 1)});
    }
    const uint32_t states = 1 + below(8);
    for (uint32_t s = 1; s <= states; ++s) {
        std::vector<_xf_arc> list;
        const uint32_t n = below(5);
        // The next state may be 0, so arcs to the dead state occur as well.
        for (uint32_t i = 0; i < n; ++i)
            list.push_back({1 + below(columns - 1), below(states + 1)});
        arcs.add(list);
    }
}

TEST_F(hashed_step_test, steps_agree_with_a_dense_expansion_of_random_automata)
{
    // A fixed seed repeats the same automata on each run with one standard library; another
    // library may map the generator's output to ranges differently.
    std::mt19937 random(20240611);
    int with_complements = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Gives 8 to 32 columns; spans reach 5, so at least 8 columns keep the ranges for the
        // origins positive.
        pid_hierarchy pids(8 + std::uniform_int_distribution<uint32_t>(0, 24)(random));
        arcs_by_state arcs;
        random_automaton(random, pids, arcs);
        with_complements += pids.complement_origin != 0;
        const auto dense = dense_expansion(pids, arcs);
        hashed_table t(pids, arcs, memory);
        // State 0 is stepped too and must agree with the zero row.
        for (uint32_t s = 0; s <= arcs.state_count(); ++s) {
            for (uint32_t c = 0; c < pids.columns(); ++c)
                ASSERT_EQ(t.step(s, c), dense[s][c]) << "state " << s << " PID " << c;
            // The dense table has no such columns; the step must answer dead instead of reading
            // further.
            for (uint32_t c : {pids.columns(), pids.columns() + 5, 0xFFFFFFFFu})
                ASSERT_EQ(t.step(s, c), 0u) << "state " << s << " column " << c;
        }
    }
    // both kinds of hierarchy were drawn
    EXPECT_GT(with_complements, 50);
    EXPECT_LT(with_complements, 250);
}

// ---- failures and clearing ---------------------------------------------------------

TEST_F(hashed_step_test, every_failing_allocation_of_initialize_leaves_nothing)
{
    // enough exceptions to grow the hash table several times, with
    // complements and pairs so that every scratch block is made
    std::mt19937 random(7);
    pid_hierarchy pids(40);
    arcs_by_state arcs;
    random_automaton(random, pids, arcs);
    // Replaces whatever range was drawn: base PIDs 21 to 23 and complement PIDs 31 to 33. The
    // random arcs and children stay.
    pids.base_origin = 20;
    pids.complement_origin = 30;
    pids.complement_end = 34;
    pids.pairs = {{5, 9}, {6, 9}, {39, 2}};
    // Thirty more states follow the random ones. The arc to PID 9 brings the first two pairs into
    // play, and 30 + s % 4 covers the origin, an ordinary PID, and all three complement PIDs.
    for (uint32_t s = 0; s < 30; ++s)
        arcs.add({{1 + s % 39, 1 + s % 7}, {30 + s % 4, 2}, {9, 3}});
    // Computed after the last change to the hierarchy and the arcs, as are the pointer tables, so
    // all three describe the same automaton.
    const auto dense = dense_expansion(pids, arcs);
    const auto arc_table = arcs.table();
    const auto descendants = pids.table();

    // One record serves all attempts, so each starts from what the previous one left behind.
    _xf_hstep rec{};
    rec.state_count = arcs.state_count();
    rec.column_count = pids.columns();
    rec.column = &pid_of;
    const size_t failures = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            kst_xfhs_initialize(&rec, memory, arc_table.data(), descendants.data(),
                                static_cast<uint32_t>(pids.pairs.size()), pids.pairs.data(),
                                pids.base_origin, pids.complement_origin, pids.complement_end);
        },
        [&](size_t k, bool threw) {
            SCOPED_TRACE(k);
            // Without an exception the table has to be complete, so each state and column is
            // compared before the record is cleared.
            if (!threw) {
                term_node term{};
                for (uint32_t s = 0; s <= rec.state_count; ++s)
                    for (uint32_t c = 0; c < rec.column_count; ++c) {
                        term.id = c;
                        ASSERT_EQ(rec.step(&rec, s, &term), dense[s][c]);
                    }
                kst_xfhs_clear(&rec);
            }
            // Checked after both outcomes: a failed initialization has to undo itself, while a
            // successful one was cleared just above.
            EXPECT_EQ(rec.table, nullptr);
            EXPECT_EQ(rec.defaults, nullptr);
            EXPECT_EQ(rec.widths, nullptr);
            EXPECT_EQ(memory.live_blocks(), 0u);
        });
    // defaults, widths, the row, the walk flags, the counts, the pair index
    // and at least one table allocation
    EXPECT_GE(failures, 8u);
}

TEST_F(hashed_step_test, clearing_twice_is_harmless)
{
    pid_hierarchy pids(10);
    pids.below(7, {8, 9});
    arcs_by_state arcs;
    arcs.add({{7, 1}});
    // A bare record is used because the destructor of hashed_table would add a clearing of its
    // own.
    _xf_hstep rec{};
    rec.state_count = 1;
    rec.column_count = 10;
    rec.column = &pid_of;
    const auto arc_table = arcs.table();
    const auto descendants = pids.table();
    kst_xfhs_initialize(&rec, memory, arc_table.data(), descendants.data(), 0, nullptr, 0, 0, 0);
    // Makes sure there was something to release, or the zero after clearing would prove nothing.
    EXPECT_GT(memory.live_blocks(), 0u);
    kst_xfhs_clear(&rec);
    EXPECT_EQ(rec.table, nullptr);
    EXPECT_EQ(rec.defaults, nullptr);
    EXPECT_EQ(rec.widths, nullptr);
    EXPECT_EQ(memory.live_blocks(), 0u);
    // The second call finds null pointers and has nothing to give back.
    kst_xfhs_clear(&rec);
    EXPECT_EQ(memory.live_blocks(), 0u);

    // and the record can be built again
    kst_xfhs_initialize(&rec, memory, arc_table.data(), descendants.data(), 0, nullptr, 0, 0, 0);
    term_node term{};
    term.id = 8;
    // PID 8 lies below 7, so the arc leads state 1 back to itself. The counts and the column
    // function were not set again, so clearing must have kept them.
    EXPECT_EQ(rec.step(&rec, 1, &term), 1u);
    kst_xfhs_clear(&rec);
}

TEST_F(hashed_step_test, initialize_does_not_release_what_the_record_held_before)
{
    // a record that the generated code declared and never cleared: whatever
    // its pointers hold, a failing initialization must not release them
    pid_hierarchy pids(4);
    arcs_by_state arcs;
    arcs.add({{1, 1}});
    const auto arc_table = arcs.table();
    const auto descendants = pids.table();
    _xf_hstep rec;
    // The fill leaves every pointer non-null and invalid; the inputs are then set over it.
    std::memset(&rec, 0x6B, sizeof rec);
    rec.state_count = 1;
    rec.column_count = 4;
    rec.column = &pid_of;
    for (size_t k = 1; k <= 3; ++k) {
        memory.fail_at(k); // the hash table's, defaults, widths
        EXPECT_THROW(kst_xfhs_initialize(&rec, memory, arc_table.data(), descendants.data(), 0,
                                         nullptr, 0, 0, 0),
                     std::bad_alloc);
        memory.fail_at(0);
        // Null pointers after a failure mean that a later clearing finds nothing to release.
        EXPECT_EQ(rec.table, nullptr);
        EXPECT_EQ(rec.defaults, nullptr);
        EXPECT_EQ(rec.widths, nullptr);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
}

} // namespace
