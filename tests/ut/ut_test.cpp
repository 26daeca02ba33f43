// ut_test.cpp - the utility library: hash tables, heap context, interned
// names, byte hash, messages, text cursors and sinks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ut/ut.h>

#include "test_memory.h"

namespace
{

// ---------------------------------------------------------------------------
// Hash tables

// A key as the hashed step table lays it out: {column; state}.
struct step_key {
    uint32_t column;
    uint32_t state;
};

// Seeds with 0 and hashes all eight bytes of the key, both fields together. The two 32-bit fields
// leave no padding, so keys that step_compare calls equal have equal bytes and hash alike, which
// the table depends on to find them.
uint64_t step_hash(const void* key)
{
    return ut_hash_n_bytes(0, 8, key);
}

int32_t step_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const step_key*>(a);
    const auto* y = static_cast<const step_key*>(b);
    // The state decides first and the column only breaks ties. The subtraction is unsigned, so the
    // result is zero exactly when the compared fields are equal: states 3 and 5 give -2, while {1;
    // 3} and {1; 3} give 0.
    if (x->state != y->state)
        return static_cast<int32_t>(x->state - y->state);
    return static_cast<int32_t>(x->column - y->column);
}

// Copies the eight key bytes and no more. In the layout that uses it the value begins at byte 8 of
// a 12-byte entry, so a longer copy would run into the value.
void step_copy(void* target, const void* source)
{
    std::memcpy(target, source, 8);
}

// One shape of table entry: the key sits at offset 0, the value at value_position, and entry_size
// covers both. The key must end at or before value_position, and value_position plus value_size
// must not pass entry_size, or initialization rejects the layout. The value size may be 0, which
// makes the table a set.
struct table_layout {
    const char* name;
    uint64_t key_size;
    uint32_t value_position;
    uint64_t value_size;
    uint32_t entry_size;
    bool step_callbacks; // the step table's hash, compare and copy
};

// Failures name the layout rather than dumping its bytes.
void PrintTo(const table_layout& layout, std::ostream* out)
{
    *out << layout.name;
}

void initialize(ut_ghash_table* table, _memory_context* memory, const table_layout& layout)
{
    ut_initialize_ghash_table(table, memory, layout.step_callbacks ? &step_hash : nullptr,
                              layout.step_callbacks ? &step_compare : nullptr,
                              layout.step_callbacks ? &step_copy : nullptr, nullptr, nullptr,
                              nullptr, layout.key_size, layout.value_position, layout.value_size,
                              layout.entry_size, memory, 13, 0.2f, 1.0f);
}

// The bytes of a random key or value of `size` bytes.
std::string random_bytes(std::mt19937_64& random, uint64_t size)
{
    std::string bytes(size, '\0');
    // Each turn draws eight random bytes and copies only what still fits. A size of 12 takes a
    // whole word and then four bytes of a second one, a size of 3 takes three bytes of one word,
    // and a size of 0 draws nothing and gives an empty string.
    for (uint64_t i = 0; i < size; i += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, size - i < 8 ? size - i : 8);
    }
    return bytes;
}

// Every entry of `table`, visited once each, as key bytes -> value bytes.
std::unordered_map<std::string, std::string> visit_all(const ut_ghash_table& table,
                                                       const table_layout& layout)
{
    // Keys and values are held as strings built with explicit lengths, because random bytes may
    // contain NULs that would otherwise cut them short.
    std::unordered_map<std::string, std::string> seen;
    ut_ghash_cursor cursor;
    ut_ghash_cursor_init(&table, &cursor);
    void* key = nullptr;
    void* value = nullptr;
    while (ut_ghash_iterate(&table, &cursor, &key, &value) != 0) {
        // The value pointer must lie at the layout's fixed distance from the key pointer. This
        // holds for the layout without a value too, where the distance is 3 and the value string
        // comes out empty.
        EXPECT_EQ(static_cast<char*>(value) - static_cast<char*>(key), layout.value_position);
        const bool fresh = seen.emplace(std::string(static_cast<char*>(key), layout.key_size),
                                        std::string(static_cast<char*>(value), layout.value_size))
                               .second;
        EXPECT_TRUE(fresh) << "an entry was visited twice";
    }
    // The cursor is already at its end here, and one more call must report the end again instead
    // of starting over.
    EXPECT_EQ(ut_ghash_iterate(&table, &cursor, &key, &value), 0) << "iteration restarted";
    return seen;
}

// The fixture holds no state of its own; it only carries the layout, so each test builds and
// destroys its own heap and table.
class hash_table_layouts : public ::testing::TestWithParam<table_layout>
{
};

// A long random run of inserts (new and present keys), queries (hits and
// misses) and query-inserts, checked step by step against unordered_map,
// growing from the initial 13 entries to tens of thousands.
TEST_P(hash_table_layouts, agrees_with_unordered_map)
{
    const table_layout& layout = GetParam();
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    ut_ghash_table table;
    initialize(&table, &heap.base, layout);

    // A fixed seed repeats the same run of operations each time, so the step number in a failure
    // message leads back to the same operation.
    std::mt19937_64 random(20240611);
    // Keys are drawn from a pool so that many operations meet present keys;
    // the pool grows through the run, so the table grows far past its start.
    std::vector<std::string> pool;
    std::unordered_map<std::string, std::string> reference;
    // Output buffers start out filled with this pattern, so a lookup that misses but still writes
    // its result is caught. With a value size of 0 the pattern is empty and only the return values
    // tell.
    const std::string sentinel(layout.value_size, '\x5A');
    for (int step = 0; step < 120000; ++step) {
        // About one step in three adds a key, so the pool reaches roughly 40000 keys. The addition
        // comes before the reference to a pool element is taken below, because growing the vector
        // may move its elements.
        if (pool.empty() || random() % 3 == 0)
            pool.push_back(random_bytes(random, layout.key_size));
        const std::string& key = pool[random() % pool.size()];
        const std::string value = random_bytes(random, layout.value_size);
        // The lookup in the reference map comes before the operation and tells what the table
        // should answer. An insertion into the map may rehash it and invalidate this iterator, so
        // the cases below read it only before they change the map.
        const auto known = reference.find(key);
        switch (random() % 4) {
        case 0: // insert: new key, or replace the value of a present one
            ut_ghash_insert(&table, key.data(), value.data());
            reference[key] = value;
            break;
        case 1: { // query
            std::string out = sentinel;
            const int found = ut_ghash_query(&table, key.data(), out.data());
            ASSERT_EQ(found != 0, known != reference.end()) << "step " << step;
            // A hit must deliver the stored value and a miss must leave the buffer as it was, so
            // one comparison covers both outcomes.
            ASSERT_EQ(out, found ? known->second : sentinel) << "step " << step;
            ASSERT_EQ(ut_ghash_query(&table, key.data(), nullptr), found) << "presence only";
            break;
        }
        case 2: { // query-insert
            std::string out = sentinel;
            const int found = ut_ghash_query_insert(&table, key.data(), value.data(), out.data());
            ASSERT_EQ(found != 0, known != reference.end()) << "step " << step;
            // For a present key the old value is returned and stays in place, so the reference map
            // is left alone. Were the table to store the new value here, a later query or the
            // final visit would disagree with the map.
            if (found) {
                ASSERT_EQ(out, known->second) << "step " << step;
            } else {
                ASSERT_EQ(out, sentinel) << "the result was written on insertion";
                reference[key] = value;
            }
            break;
        }
        case 3: { // the entry itself
            const auto* entry =
                static_cast<const char*>(ut_ghash_query_element(&table, key.data()));
            ASSERT_EQ(entry != nullptr, known != reference.end()) << "step " << step;
            if (entry != nullptr) {
                ASSERT_EQ(std::string(entry, layout.key_size), key);
                // The returned pointer addresses the start of the entry, where the key is, so the
                // value is reached by adding value_position.
                ASSERT_EQ(std::string(entry + layout.value_position, layout.value_size),
                          known->second);
            }
            break;
        }
        }
        // The count is compared after every operation, which ties a lost or doubled entry to the
        // step that caused it and not to the end of the run.
        ASSERT_EQ(table.count, reference.size()) << "step " << step;
    }
    // Half of the operations can insert, so well over 20000 distinct keys are expected. The bound
    // makes sure the run really took the table through many growths from its first 32 slots.
    EXPECT_GT(reference.size(), 20000u);
    EXPECT_EQ(visit_all(table, layout), reference);

    // The table drew its storage from this heap and must give it back before the heap is
    // destroyed; otherwise the zero count of live blocks would show nothing about the clear.
    ut_clear_ghash_table(&table);
    EXPECT_EQ(heap.live_blocks, 0u);
    ut_heap_context_destroy(&heap);
}

// The layouts vary the sizes and the gap between key and value: key8_value_at12 leaves bytes 8 to
// 11 unused, and key3_no_value has entries of three bytes. The last one repeats the shape of
// key8_value_at8_entry12 with callbacks, so both ways of handling keys meet the same geometry. The
// layout names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ut, hash_table_layouts,
    ::testing::Values(table_layout{"key4_value_at4", 4, 4, 4, 8, false},
                      table_layout{"key8_value_at8_entry12", 8, 8, 4, 12, false},
                      table_layout{"key8_value_at12", 8, 12, 4, 16, false},
                      table_layout{"key8_value8_at8", 8, 8, 8, 16, false},
                      table_layout{"key12_value_at12", 12, 12, 8, 20, false},
                      table_layout{"key16_value_at16", 16, 16, 8, 24, false},
                      table_layout{"key3_no_value", 3, 3, 0, 3, false},
                      table_layout{"step_callbacks", 8, 8, 4, 12, true}),
    [](const ::testing::TestParamInfo<table_layout>& info) { return info.param.name; });

// Callbacks that see only the column of a step key: keys that differ only in
// their state are one key to the table, so the table must use both callbacks.
uint64_t column_hash(const void* key)
{
    // The column serves as the hash without any mixing, so consecutive columns give consecutive
    // hashes and the table has to cope with so regular an input.
    return static_cast<const step_key*>(key)->column;
}
// Must ignore the state just as column_hash does. If it looked at the state, {5; 16} and {5;
// 99999} would hash alike and still count as two keys.
int32_t column_compare(const void* a, const void* b)
{
    return static_cast<int32_t>(static_cast<const step_key*>(a)->column -
                                static_cast<const step_key*>(b)->column);
}
// Stores the key with its state replaced by 7.
void column_copy(void* target, const void* source)
{
    // The fixed state is a mark that only this callback leaves. The test inserts the state column
    // * 3 + 1, which differs from 7 for every column except 2, so a plain byte copy of the key
    // would show.
    const step_key key{static_cast<const step_key*>(source)->column, 7};
    std::memcpy(target, &key, sizeof key);
}

TEST(ut_hash_table, uses_the_given_hash_compare_and_copy)
{
    xf_test::counting_memory memory;
    ut_ghash_table table;
    ut_initialize_ghash_table(&table, memory, &column_hash, &column_compare, &column_copy, nullptr,
                              nullptr, nullptr, 8, 8, 4, 12, nullptr, 13, 0.2f, 1.0f);
    for (uint32_t column = 0; column < 1000; ++column) {
        const step_key key{column, column * 3 + 1};
        const uint32_t value = column + 100;
        ut_ghash_insert(&table, &key, &value);
    }
    for (uint32_t column = 0; column < 1000; ++column) {
        // No inserted key has this state, since the largest is 999 * 3 + 1 = 2998. The lookup can
        // therefore succeed only if the state is left out of both the hash and the comparison.
        const step_key other_state{column, 99999};
        uint32_t value = 0;
        ASSERT_TRUE(ut_ghash_query(&table, &other_state, &value)) << column;
        EXPECT_EQ(value, column + 100);
        const auto* entry =
            static_cast<const step_key*>(ut_ghash_query_element(&table, &other_state));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->column, column);
        EXPECT_EQ(entry->state, 7u) << "the key was not stored through the copy";
    }
    // A second insert of an equal key replaces the value, not the key.
    const step_key again{5, 12345};
    const uint32_t replacement = 1;
    ut_ghash_insert(&table, &again, &replacement);
    // Column 5 is already present, so the count stays at 1000 while its value goes from 105 to 1.
    EXPECT_EQ(table.count, 1000u);
    uint32_t value = 0;
    ASSERT_TRUE(ut_ghash_query(&table, &again, &value));
    EXPECT_EQ(value, 1u);
    ut_clear_ghash_table(&table);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// A hash that sends every key to one group: every probe runs the whole
// sequence of groups and every tag matches, and the table still answers.
uint64_t constant_hash(const void*)
{
    return 42;
}
int32_t compare_words(const void* a, const void* b)
{
    // Returns 0 or 1 and gives no order, so a table that works with it relies only on zero meaning
    // equal.
    return std::memcmp(a, b, 8) == 0 ? 0 : 1;
}

TEST(ut_hash_table, survives_a_hash_that_collides_everywhere)
{
    xf_test::counting_memory memory;
    ut_ghash_table table;
    ut_initialize_ghash_table(&table, memory, &constant_hash, &compare_words, nullptr, nullptr,
                              nullptr, nullptr, 8, 8, 8, 16, nullptr, 13, 0.2f, 1.0f);
    for (uint64_t key = 0; key < 400; ++key) {
        const uint64_t value = key * key;
        // Zero says that the key was absent and has been inserted; the null result pointer means
        // that the caller does not want an old value.
        EXPECT_EQ(ut_ghash_query_insert(&table, &key, &value, nullptr), 0);
    }
    EXPECT_EQ(table.count, 400u);
    for (uint64_t key = 0; key < 800; ++key) {
        uint64_t value = 0;
        // Keys 400 to 799 were not inserted but share the hash of those that were. Such a lookup
        // must get past all the matching tags and still end with a miss, and not run on or return
        // a neighbour's entry.
        ASSERT_EQ(ut_ghash_query(&table, &key, &value) != 0, key < 400) << key;
        if (key < 400) {
            EXPECT_EQ(value, key * key);
        }
    }
    ut_clear_ghash_table(&table);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// The documented meaning of 13, 0.2 and 1.0, and of other growth arguments:
// the first storage takes the initial entries, the table grows exactly when
// a new key would leave fewer than the free fraction of slots free, and the
// capacity is multiplied by 1 + growth (rounded up to a power of two).
TEST(ut_hash_table, grows_as_documented)
{
    struct growth_case {
        uint32_t initial;
        float free_fraction;
        float growth;
        uint64_t first_capacity;
        uint64_t factor;
    };
    // The first capacity is the smallest power of two, from 16 up, that takes the initial entries.
    // For 100 entries with half the slots free, 128 slots take only 64 and 256 take 128, so the
    // table starts at 256. With a free fraction of 0, 16 slots take 15 entries, because one slot
    // stays empty, and 13 still fit.
    const growth_case cases[] = {
        {13, 0.2f, 1.0f, 32, 2},                            // 16 slots take only 12 entries
        {12, 0.2f, 1.0f, 16, 2},   {0, 0.2f, 1.0f, 16, 2},  // never below 16 slots
        {100, 0.5f, 3.0f, 256, 4}, {13, 0.0f, 0.5f, 16, 2}, // 1.5 rounds up to 2
        {13, 0.2f, 2.0f, 32, 4},                            // 3 rounds up to 4
    };
    for (const growth_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "initial " << c.initial << ", free fraction "
                                          << c.free_fraction << ", growth " << c.growth);
        xf_test::counting_memory memory;
        ut_ghash_table table;
        ut_initialize_ghash_table(&table, memory, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 8, 8, 8, 16, nullptr, c.initial, c.free_fraction,
                                  c.growth);
        EXPECT_EQ(table.capacity, c.first_capacity);
        EXPECT_EQ(memory.allocations(), 1u) << "the first storage is allocated at once";
        uint64_t capacity = table.capacity;
        for (uint64_t key = 0; key < 5000; ++key) {
            const uint64_t limit = static_cast<uint64_t>(
                std::floor(static_cast<double>(capacity) * (1.0 - c.free_fraction)));
            // At least one slot must stay free even when the free fraction is 0, so the limit is
            // capped at capacity - 1. With 32 slots and 0.2 the limit is floor(25.6) = 25, and
            // with 16 slots and 0.0 the cap turns 16 into 15.
            const uint64_t most = limit < capacity ? limit : capacity - 1;
            // This has to be worked out before the insertion, while the count is still the old
            // one. With 32 slots, 25 entries are in place when key 25 arrives, and that insertion
            // must take the table to 64 slots.
            const bool should_grow = table.count == most;
            ut_ghash_insert(&table, &key, &key);
            if (should_grow) {
                ASSERT_EQ(table.capacity, capacity * c.factor) << "at " << key;
                // The limit for the following keys is computed from the new capacity, so each
                // growth is checked against the storage it actually starts from.
                capacity = table.capacity;
            } else {
                ASSERT_EQ(table.capacity, capacity) << "grew early at " << key;
            }
            // A present key never grows the table.
            ut_ghash_insert(&table, &key, &key);
            ASSERT_EQ(table.capacity, capacity);
        }
        ut_clear_ghash_table(&table);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
}

// Every allocation of initialization and growth fails in turn: the error
// passes out, the table keeps every entry it had (and not the one being
// inserted), and after the clear nothing is left.
TEST(ut_hash_table, allocation_failures_leave_the_table_whole)
{
    const table_layout layouts[] = {{"bytes", 8, 8, 4, 12, false},
                                    {"callbacks", 8, 8, 4, 12, true}};
    for (const table_layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        xf_test::counting_memory memory;
        ut_ghash_table table{};
        uint64_t inserted = 0;
        bool initialized = false;
        // The storages have 32, 64, 128, 256, 512, 1024 and 2048 slots, because 1024 slots take
        // only 819 entries. That makes seven allocations. The attempt with k = 8 runs to its end
        // without a failure, and the sweep then returns 7.
        const size_t points = xf_test::sweep_failures(
            memory,
            [&](size_t) {
                // Each attempt starts from a zeroed record, so the check below can read it even if
                // initialization threw at once. Overwriting the old record loses nothing, because
                // the check of the attempt before has already cleared it.
                table = ut_ghash_table{};
                inserted = 0;
                initialized = false;
                initialize(&table, memory, layout);
                initialized = true;
                for (uint64_t key = 0; key < 1000; ++key) {
                    const uint32_t value = static_cast<uint32_t>(key * 7);
                    ut_ghash_insert(&table, &key, &value);
                    // Advances only once the insertion has returned. After an exception it is
                    // therefore both the number of entries the table must hold and the key whose
                    // insertion failed.
                    inserted = key + 1;
                }
            },
            [&](size_t k, bool threw) {
                SCOPED_TRACE(::testing::Message() << "failing allocation " << k);
                // Only the first allocation can fail in here. The record must then own nothing,
                // and the queries and clears below have to work on it all the same.
                if (threw && !initialized) {
                    EXPECT_EQ(table.slots, nullptr);
                    EXPECT_EQ(table.capacity, 0u);
                }
                EXPECT_EQ(table.count, inserted);
                // The loop runs one key past those inserted, so the key whose insertion threw is
                // looked up as well and must be absent. When all 1000 went in, the second
                // condition stops the loop at the last of them.
                for (uint64_t key = 0; key <= inserted && key < 1000; ++key) {
                    uint32_t value = 0;
                    const bool present = ut_ghash_query(&table, &key, &value) != 0;
                    EXPECT_EQ(present, key < inserted) << key;
                    if (present) {
                        EXPECT_EQ(value, key * 7) << key;
                    }
                }
                // The second call must find nothing left to release. A double release would upset
                // the counts of live blocks and bytes checked next.
                ut_clear_ghash_table(&table);
                ut_clear_ghash_table(&table);
                EXPECT_EQ(memory.live_blocks(), 0u);
                EXPECT_EQ(memory.live_bytes(), 0u);
            });
        // 1000 entries: 32 slots at first, then doubling up to 2048.
        EXPECT_EQ(points, 7u);
    }
}

// A value that lives in the table itself, handed to an insertion that grows
// the table, is read before the old storage goes.
TEST(ut_hash_table, value_from_inside_the_table_survives_growth)
{
    xf_test::counting_memory memory;
    ut_ghash_table table;
    ut_initialize_ghash_table(&table, memory, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              8, 8, 8, 16, nullptr, 13, 0.2f, 1.0f);
    uint64_t key = 0;
    // Fills the table to the point where the next new key makes it grow. The loop leaves `key` at
    // the first number not yet inserted, and that key triggers the growth below.
    for (; table.count < table.grow_at; ++key) {
        const uint64_t value = key + 1000;
        ut_ghash_insert(&table, &key, &value);
    }
    const uint64_t first = 0;
    // The value begins at byte 8 of the entry, so this points at the 1000 stored for key 0, inside
    // the storage that the coming growth replaces.
    const auto* inside = static_cast<const char*>(ut_ghash_query_element(&table, &first)) + 8;
    const uint64_t capacity = table.capacity;
    ut_ghash_insert(&table, &key, inside);
    // Without a growth the old storage would still be in place and the value check below would
    // prove nothing.
    ASSERT_GT(table.capacity, capacity);
    uint64_t value = 0;
    ASSERT_TRUE(ut_ghash_query(&table, &key, &value));
    EXPECT_EQ(value, 1000u);
    ut_clear_ghash_table(&table);
}

TEST(ut_hash_table, clear_is_idempotent_and_the_record_reusable)
{
    xf_test::counting_memory memory;
    // A zeroed record has no memory context and no storage, and clearing it must still be
    // harmless.
    ut_ghash_table never_initialized{};
    ut_clear_ghash_table(&never_initialized);

    ut_ghash_table table;
    ut_initialize_ghash_table(&table, memory, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              4, 4, 4, 8, nullptr, 13, 0.2f, 1.0f);
    ut_ghash_cursor cursor;
    ut_ghash_cursor_init(&table, &cursor);
    EXPECT_EQ(ut_ghash_iterate(&table, &cursor, nullptr, nullptr), 0) << "a new table is empty";
    const uint32_t key = 3, value = 4;
    ut_ghash_insert(&table, &key, &value);
    ut_clear_ghash_table(&table);
    ut_clear_ghash_table(&table);
    EXPECT_EQ(memory.live_blocks(), 0u);
    EXPECT_EQ(table.memory, memory.context()) << "the owner may still release through it";
    // A cleared table has no slots, so queries and iteration must report nothing found without
    // reading any storage.
    EXPECT_EQ(ut_ghash_query(&table, &key, nullptr), 0);
    EXPECT_EQ(ut_ghash_query_element(&table, &key), nullptr);
    ut_ghash_cursor_init(&table, &cursor);
    EXPECT_EQ(ut_ghash_iterate(&table, &cursor, nullptr, nullptr), 0);

    // Inserting into the cleared table allocates again.
    ut_ghash_insert(&table, &key, &value);
    uint32_t out = 0;
    EXPECT_TRUE(ut_ghash_query(&table, &key, &out));
    EXPECT_EQ(out, 4u);
    ut_clear_ghash_table(&table);

    // And the record initializes again.
    ut_initialize_ghash_table(&table, memory, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              4, 4, 4, 8, nullptr, 13, 0.2f, 1.0f);
    EXPECT_EQ(ut_ghash_query(&table, &key, nullptr), 0);
    ut_clear_ghash_table(&table);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(ut_hash_table, rejects_bad_arguments_without_allocating)
{
    // Every ordered comparison with a NaN is false, so a range check that only looks for values
    // that are too small or too large would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Only its address matters: it stands in for any non-null pointer in a reserved argument.
    int reserved = 0;
    struct bad_case {
        const char* what;
        void* reserved;
        uint64_t key_size;
        uint32_t value_position;
        uint64_t value_size;
        uint32_t entry_size;
        float free_fraction;
        float growth;
    };
    // Each case breaks one rule and names the exact message expected. The value at 4294967295
    // guards the addition: in 32 bits, 4294967295 + 4 wraps to 3 and would seem to fit in 12
    // bytes. The value at 4 starts inside a key that occupies bytes 0 to 7.
    const bad_case cases[] = {
        {"ut_initialize_ghash_table: the reserved arguments must be null", &reserved, 8, 8, 4, 12,
         0.2f, 1.0f},
        {"ut_initialize_ghash_table: the key (16 bytes) does not fit in an entry of 12 bytes",
         nullptr, 16, 8, 4, 12, 0.2f, 1.0f},
        {"ut_initialize_ghash_table: the value (8 bytes at 8) does not fit in an entry of 12 "
         "bytes",
         nullptr, 8, 8, 8, 12, 0.2f, 1.0f},
        {"ut_initialize_ghash_table: the value (4 bytes at 4294967295) does not fit in an entry "
         "of 12 bytes",
         nullptr, 8, 0xFFFFFFFFu, 4, 12, 0.2f, 1.0f},
        {"ut_initialize_ghash_table: the value at 4 overlaps the key (8 bytes)", nullptr, 8, 4, 4,
         12, 0.2f, 1.0f},
        {"ut_initialize_ghash_table: the free fraction must be at least 0 and below 1", nullptr, 8,
         8, 4, 12, 1.0f, 1.0f},
        {"ut_initialize_ghash_table: the free fraction must be at least 0 and below 1", nullptr, 8,
         8, 4, 12, -0.1f, 1.0f},
        {"ut_initialize_ghash_table: the free fraction must be at least 0 and below 1", nullptr, 8,
         8, 4, 12, nan, 1.0f},
        {"ut_initialize_ghash_table: the growth must be above 0", nullptr, 8, 8, 4, 12, 0.2f, 0.0f},
        {"ut_initialize_ghash_table: the growth must be above 0", nullptr, 8, 8, 4, 12, 0.2f,
         infinity},
        {"ut_initialize_ghash_table: the growth must be above 0", nullptr, 8, 8, 4, 12, 0.2f, nan},
    };
    xf_test::counting_memory memory;
    for (const bad_case& c : cases) {
        ut_ghash_table table{};
        try {
            ut_initialize_ghash_table(&table, memory, nullptr, nullptr, nullptr, c.reserved,
                                      nullptr, nullptr, c.key_size, c.value_position, c.value_size,
                                      c.entry_size, nullptr, 13, c.free_fraction, c.growth);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const ut_exception& error) {
            EXPECT_STREQ(error.what(), c.what);
        }
        // The arguments must be checked before the record takes any storage, and the count of
        // allocations after the loop confirms this for all the cases together.
        EXPECT_EQ(table.slots, nullptr);
    }
    EXPECT_EQ(memory.allocations(), 0u);
    ut_ghash_table table{};
    EXPECT_THROW(ut_initialize_ghash_table(&table, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, 8, 8, 4, 12, nullptr, 13, 0.2f, 1.0f),
                 ut_exception);
}

// ---------------------------------------------------------------------------
// The byte hash

TEST(ut_hash_n_bytes, separates_keys)
{
    // Distinct keys of eight bytes never collide.
    std::mt19937_64 random(7);
    std::unordered_set<uint64_t> keys, hashes;
    while (keys.size() < 200000) {
        // The shift is between 0 and 47, so at least 17 random bits remain and both short and
        // full-width keys turn up.
        const uint64_t key = random() >> (random() % 48); // many small keys too
        // A repeated key is not hashed, so the loop ends with exactly 200000 distinct keys, and
        // any shortfall in the set of hashes means that two of them collided.
        if (keys.insert(key).second)
            hashes.insert(ut_hash_n_bytes(0, 8, &key));
    }
    EXPECT_EQ(hashes.size(), keys.size());

    // Every byte, the length and the seed count.
    unsigned char bytes[24];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 1);
    const uint64_t base = ut_hash_n_bytes(0, sizeof bytes, bytes);
    EXPECT_EQ(ut_hash_n_bytes(0, sizeof bytes, bytes), base);
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Flips one bit of one byte and flips it back after the check, so each hash is compared
        // with a base that differs from it in a single place.
        bytes[i] ^= 0x10;
        EXPECT_NE(ut_hash_n_bytes(0, sizeof bytes, bytes), base) << "byte " << i;
        bytes[i] ^= 0x10;
    }
    EXPECT_NE(ut_hash_n_bytes(1, sizeof bytes, bytes), base);
    const char text[] = "abc";
    EXPECT_NE(ut_hash_n_bytes(0, 3, text), ut_hash_n_bytes(0, 4, text)) << "the trailing NUL";
    // An empty input and a single zero byte differ only in length, so the length has to enter the
    // hash even when the bytes add nothing.
    EXPECT_NE(ut_hash_n_bytes(0, 0, text), ut_hash_n_bytes(0, 1, "\0"));

    // Low bits spread: consecutive integers fill 1024 buckets evenly.
    std::vector<int> buckets(1024);
    // 65536 keys over 1024 buckets make 64 per bucket on average. A random spread has a standard
    // deviation of about 8, so the bounds of 25 to 109 leave nearly five deviations on either
    // side. The mask keeps the low ten bits.
    for (uint64_t key = 0; key < 1024 * 64; ++key)
        ++buckets[ut_hash_n_bytes(0, 8, &key) & 1023];
    for (int count : buckets)
        EXPECT_TRUE(count > 24 && count < 110) << count;
}

// ---------------------------------------------------------------------------
// Interned names

TEST(ut_namehash, equal_strings_share_one_copy)
{
    xf_test::counting_memory memory;
    ut_namehash names;
    ut_namehash_initialize(&names, memory);

    char buffer[] = "alpha";
    const char* alpha = ut_namehash_add(&names, "alpha");
    EXPECT_STREQ(alpha, "alpha");
    EXPECT_NE(alpha, static_cast<const char*>(buffer));
    // The text comes from another address than the literal, so getting the same pointer back shows
    // that names are compared by their characters.
    EXPECT_EQ(ut_namehash_add(&names, buffer), alpha);
    buffer[0] = 'A'; // the caller's text may change afterwards
    EXPECT_STREQ(alpha, "alpha");
    const char* upper = ut_namehash_add(&names, buffer);
    EXPECT_NE(upper, alpha);
    EXPECT_STREQ(upper, "Alpha");
    EXPECT_NE(ut_namehash_add(&names, "alph"), alpha) << "a prefix is another name";
    const char* empty = ut_namehash_add(&names, "");
    EXPECT_STREQ(empty, "");
    // The empty string is a name like any other and also has a single shared copy.
    EXPECT_EQ(ut_namehash_add(&names, ""), empty);

    // Many names: pointers handed out before the table grew stay the same.
    std::vector<std::string> texts;
    std::vector<const char*> interned;
    for (int i = 0; i < 3000; ++i) {
        texts.push_back("name_" + std::to_string(i));
        interned.push_back(ut_namehash_add(&names, texts.back().c_str()));
    }
    // The set orders pointers by address, so its size shows that 3000 different texts were given
    // 3000 different copies.
    std::set<const char*> distinct(interned.begin(), interned.end());
    EXPECT_EQ(distinct.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // A fresh copy has its own address, so the lookup cannot succeed by meeting the pointer
        // that was first passed in.
        const std::string copy = texts[i];
        ASSERT_EQ(ut_namehash_add(&names, copy.c_str()), interned[i]) << copy;
        ASSERT_EQ(copy, interned[i]);
    }
    EXPECT_EQ(ut_namehash_add(&names, "alpha"), alpha);
    EXPECT_THROW(ut_namehash_add(&names, nullptr), ut_exception);

    ut_namehash_clear(&names);
    ut_namehash_clear(&names);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(ut_namehash, allocation_failures_leak_nothing)
{
    xf_test::counting_memory memory;
    ut_namehash names{};
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(std::to_string(i * 31).insert(0, 1, 'n'));
    size_t added = 0;
    const size_t points = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            names = ut_namehash{};
            added = 0;
            ut_namehash_initialize(&names, memory);
            for (const std::string& text : texts) {
                ut_namehash_add(&names, text.c_str());
                // Counts only the names whose insertion returned, so the check looks at none that
                // the failing allocation kept out.
                ++added;
            }
        },
        [&](size_t, bool) {
            // What was interned before the failure is still there, once.
            for (size_t i = 0; i < added; ++i) {
                const std::string copy = texts[i];
                // The sweep switches failing off before it runs the check, so these calls may
                // allocate. The second call must return the pointer of the first, and the text
                // must be intact.
                const char* first = ut_namehash_add(&names, copy.c_str());
                EXPECT_EQ(ut_namehash_add(&names, texts[i].c_str()), first);
                EXPECT_EQ(copy, first);
            }
            ut_namehash_clear(&names);
            EXPECT_EQ(memory.live_blocks(), 0u);
        });
    EXPECT_GT(points, texts.size()) << "every string and the table's growth were swept";
}

// ---------------------------------------------------------------------------
// Heap context

TEST(ut_heap_context, reallocation_across_classes_keeps_contents)
{
    // The sizes lie on and next to 16 and 256 and also include 0 and a very large one. All 121
    // pairs are tried, so blocks grow, shrink and keep their size, both within a size class and
    // across classes.
    const size_t sizes[] = {0, 1, 15, 16, 17, 100, 255, 256, 257, 1000, 70000};
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    for (size_t from : sizes) {
        for (size_t to : sizes) {
            SCOPED_TRACE(::testing::Message() << from << " -> " << to);
            auto* block = static_cast<unsigned char*>(ut_mem_alloc(&heap.base, from));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
            for (size_t i = 0; i < from; ++i)
                block[i] = static_cast<unsigned char>(i * 7 + from);
            auto* moved = static_cast<unsigned char*>(ut_mem_realloc(&heap.base, block, to));
            ASSERT_NE(moved, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 16, 0u);
            // Only the bytes that both sizes have are promised. Going from 100 to 17 keeps 17 of
            // them, and going from 17 to 100 leaves the last 83 unspecified.
            const size_t kept = from < to ? from : to;
            size_t wrong = 0;
            for (size_t i = 0; i < kept; ++i)
                wrong += moved[i] != static_cast<unsigned char>(i * 7 + from);
            EXPECT_EQ(wrong, 0u);
            std::memset(moved, 0xEE, to); // the whole new size is usable
            // A reallocation replaces one live block by another, so the count stays at one whether
            // or not the block moved.
            EXPECT_EQ(heap.live_blocks, 1u);
            heap.base.release(moved);
            EXPECT_EQ(heap.live_blocks, 0u);
        }
    }
    heap.base.release(nullptr);
    void* fresh = ut_mem_realloc(&heap.base, nullptr, 40); // null reallocates as allocate
    EXPECT_EQ(heap.live_blocks, 1u);
    heap.base.release(fresh);
    ut_heap_context_destroy(&heap);
}

// Many blocks of many sizes live at once (several chunks per class) do not
// overlap, and released blocks are used again without disturbing the others.
TEST(ut_heap_context, live_blocks_are_distinct)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    std::mt19937 random(3);
    struct live {
        unsigned char* block;
        size_t size;
        unsigned char fill;
    };
    std::vector<live> blocks;
    for (int round = 0; round < 20000; ++round) {
        // One round in three releases a block and the others allocate, so the live set grows by
        // about a third of a block per round, to several thousand at the end.
        if (!blocks.empty() && random() % 3 == 0) {
            const size_t i = random() % blocks.size();
            const live& b = blocks[i];
            // The fill is checked before the release, since the block's bytes belong to the heap
            // afterwards.
            for (size_t j = 0; j < b.size; ++j)
                ASSERT_EQ(b.block[j], b.fill) << "block of " << b.size << " overwritten";
            heap.base.release(b.block);
            // Removes the entry by moving the last one into its place. `b` refers to this element,
            // so the block has to be released before the assignment changes it.
            blocks[i] = blocks.back();
            blocks.pop_back();
            continue;
        }
        const size_t size = random() % 3 == 0 ? random() % 600 : random() % 130;
        // The fill is the round number modulo 256, so round 300 writes 44. Blocks from nearby
        // rounds have different fills, and one that writes over another is noticed.
        const auto fill = static_cast<unsigned char>(round);
        auto* block = static_cast<unsigned char*>(ut_mem_alloc(&heap.base, size));
        std::memset(block, fill, size);
        blocks.push_back({block, size, fill});
    }
    EXPECT_EQ(heap.live_blocks, blocks.size());
    for (const live& b : blocks)
        for (size_t j = 0; j < b.size; ++j)
            ASSERT_EQ(b.block[j], b.fill);
    // Destroying frees chunks and large blocks alike (the asan build checks
    // that nothing leaks), and leaves an empty context that works again.
    ut_heap_context_destroy(&heap);
    EXPECT_EQ(heap.live_blocks, 0u);
    void* again = ut_mem_alloc(&heap.base, 300);
    heap.base.release(again);
    ut_heap_context_destroy(&heap);
    ut_heap_context_destroy(&heap);
}

void* null_allocate(_memory_context*, size_t)
{
    return nullptr;
}
void* null_reallocate(_memory_context*, void*, size_t)
{
    return nullptr;
}
void no_release(void*) {}

// The inline fast paths share the free lists and the count of live blocks
// with the context's own functions: a block goes out one way and back the
// other, an empty list gives null (the caller then asks the context), and a
// large block is left to the release function. Only a plain heap context
// offers them.
TEST(ut_heap_context, inline_fast_paths_share_the_free_lists)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    // On success this is the address of `heap` itself. It therefore stays usable in the loop
    // below, where the same object is destroyed and initialized again for each size.
    ut_heap_context* plain = ut_heap_context_plain(&heap.base);
    const unsigned checks = ut_heap_context_checks();
    if ((checks & UT_HEAP_CHECKS_MALLOC) != 0) {
        EXPECT_EQ(plain, nullptr) << "the checked heap has no free lists";
    } else if ((checks & UT_HEAP_CHECKS_VALGRIND) == 0) {
        EXPECT_EQ(plain, &heap);
    }
    // (with memcheck's requests built in, null exactly when run under valgrind)
    EXPECT_EQ(ut_heap_context_plain(nullptr), nullptr);
    // The functions of this context are not those of a heap context, so it must be turned away
    // even though the pointer is valid.
    _memory_context other{nullptr, &null_allocate, &null_reallocate, &no_release};
    EXPECT_EQ(ut_heap_context_plain(&other), nullptr);
    ut_heap_context_destroy(&heap);
    if (plain == nullptr)
        GTEST_SKIP() << "no inline fast paths in this build or under this checker";

    const size_t sizes[] = {0, 1, 15, 16, 17, 48, 100, 255, 256};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        ut_heap_context_initialize(&heap, nullptr); // every list empty
        EXPECT_EQ(ut_heap_take_small(plain, size), nullptr);
        // Allocated by the context, given back inline, taken again inline.
        void* block = ut_mem_alloc(&heap.base, size);
        EXPECT_EQ(heap.live_blocks, 1u);
        EXPECT_EQ(ut_heap_give_back_small(plain, block), 1);
        EXPECT_EQ(heap.live_blocks, 0u);
        void* again = ut_heap_take_small(plain, size);
        EXPECT_EQ(again, block) << "the list is last in, first out";
        EXPECT_EQ(heap.live_blocks, 1u);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(again) % 16, 0u);
        // Writes the whole class of the block and not just the size asked for: 0 counts as 16, 17
        // becomes 32 and 255 becomes 256. Damage to a neighbouring block or to the list would show
        // in the steps that follow.
        std::memset(again, 0x5A, size == 0 ? 16 : ((size + 15) & ~size_t{15})); // its class
        // Taken inline, released by the context, allocated by it again.
        heap.base.release(again);
        EXPECT_EQ(heap.live_blocks, 0u);
        EXPECT_EQ(ut_mem_alloc(&heap.base, size), block);
        heap.base.release(block);
        // The next block of the class after the first one is its own.
        void* first = ut_heap_take_small(plain, size);
        void* second = ut_heap_take_small(plain, size);
        // Only one block was ever given back, so a second one on the list shows that the context's
        // first allocation of this size left further blocks of the class there.
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(heap.live_blocks, 2u);
        EXPECT_EQ(ut_heap_give_back_small(plain, second), 1);
        EXPECT_EQ(ut_heap_give_back_small(plain, first), 1);
        EXPECT_EQ(heap.live_blocks, 0u);
        ut_heap_context_destroy(&heap);
    }
    // A large block is not taken back inline.
    ut_heap_context_initialize(&heap, nullptr);
    void* large = ut_mem_alloc(&heap.base, UT_SMALL_BLOCK_LIMIT + 1);
    // Zero means that the block was not taken: it is still live and the caller must pass it to the
    // release function, as the next steps do.
    EXPECT_EQ(ut_heap_give_back_small(plain, large), 0);
    EXPECT_EQ(heap.live_blocks, 1u);
    heap.base.release(large);
    EXPECT_EQ(heap.live_blocks, 0u);
    ut_heap_context_destroy(&heap);
}


TEST(ut_heap_context, failures_throw_bad_alloc)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    // Any header added to this size would wrap around to a small number, so the size has to be
    // refused before the sum is used.
    EXPECT_THROW(ut_mem_alloc(&heap.base, std::numeric_limits<size_t>::max()), std::bad_alloc);
    void* large = ut_mem_alloc(&heap.base, 1000);
    std::memset(large, 0x3C, 1000);
    // The same wrap can occur in a reallocation: 16 bytes added to the maximum less 8 would leave
    // 7. The old block must not be released before the new size is known to work.
    EXPECT_THROW(ut_mem_realloc(&heap.base, large, std::numeric_limits<size_t>::max() - 8),
                 std::bad_alloc);
    EXPECT_EQ(static_cast<unsigned char*>(large)[999], 0x3C) << "the block stays valid";
    heap.base.release(large);
    EXPECT_EQ(heap.live_blocks, 0u);
    ut_heap_context_destroy(&heap);

    // A context that returns null is turned into an exception.
    _memory_context broken{nullptr, &null_allocate, &null_reallocate, &no_release};
    EXPECT_THROW(ut_mem_alloc(&broken, 8), std::bad_alloc);
    // A size of 0 is no excuse for a null result: a successful allocation gives a block for it
    // too, so null still counts as failure.
    EXPECT_THROW(ut_mem_alloc(&broken, 0), std::bad_alloc);
    EXPECT_THROW(ut_mem_realloc(&broken, nullptr, 8), std::bad_alloc);
    // A missing context is a mistake of the caller and not a shortage of memory, so the exception
    // type differs.
    EXPECT_THROW(ut_mem_alloc(nullptr, 8), ut_exception);
}

// ---------------------------------------------------------------------------
// Messages

struct message_case {
    // A format with its one argument, and the exact text that each of the two printing functions
    // must produce from them.
    const char* format;
    std::string argument;
    std::string printed_by_error_print;
    std::string printed_by_printm;
};

std::vector<message_case> message_cases()
{
    const std::string long_text(10000, 'x');
    // ut_error_print adds a line feed only if the finished text does not end in one. An empty text
    // becomes a lone line feed, a text ending in two keeps just those two, and a line feed
    // followed by spaces does not count as the end.
    std::vector<message_case> cases = {
        {"plain %s", "a", "plain a\n", "plain a"},
        {"ends %s\n", "b", "ends b\n", "ends b\n"},
        {"%s", "", "\n", ""},
        {"\t%s\t", "c", "\tc\t\n", "\tc\t"},
        {"arc %s \n    ", "d", "arc d \n    \n", "arc d \n    "},
        {"two %s\n\n", "e", "two e\n\n", "two e\n\n"},
        {"long %s", long_text, "long " + long_text + "\n", "long " + long_text},
        {"long %s\n", long_text, "long " + long_text + "\n", "long " + long_text + "\n"},
    };
    // Around the length where a text stops fitting the inline buffer.
    for (size_t length = 252; length <= 258; ++length) {
        // The seven lengths from 252 to 258 put the text alone, the text with its added line feed
        // and the text with its terminating NUL on both sides of 256.
        const std::string text(length, 'y');
        cases.push_back({"%s", text, text + "\n", text});
    }
    return cases;
}

// A message table built from a list of formats, identifiers from facility.
struct test_table {
    test_table(uint32_t facility, const std::vector<const char*>& formats, const char* component)
    {
        for (size_t i = 0; i < formats.size(); ++i) {
            // The facility fills the upper 16 bits and the message number, counted from 1, the
            // lower ones: the first message of facility 30 is 0x1E0001.
            identifiers.push_back((facility << 16) | static_cast<uint32_t>(i + 1));
            names.push_back(component);
            this->formats.push_back(formats[i]);
        }
        // All three lists end in a marker that the count in the descriptor leaves out.
        identifiers.push_back(0xFFFFFFFFu);
        names.push_back(nullptr);
        this->formats.push_back(nullptr);
        // The descriptor points into the member vectors, so it is filled in after the last
        // push_back, which could have moved their elements. For the same reason the object has to
        // outlive every use of its descriptor, and a copy of it would still point into the first
        // one's vectors.
        descriptor = {static_cast<uint32_t>(formats.size()),
                      facility,
                      identifiers.data(),
                      names.data(),
                      this->formats.data(),
                      component};
    }
    std::vector<uint32_t> identifiers;
    std::vector<const char*> names;
    std::vector<const char*> formats;
    ut_message_table descriptor;
};

TEST(ut_messages, error_print_ends_with_a_line_feed_and_printm_adds_nothing)
{
    const std::vector<message_case> cases = message_cases();
    std::vector<const char*> formats;
    for (const message_case& c : cases)
        formats.push_back(c.format);
    const test_table table(30, formats, "test");

    xf_test::counting_memory memory;
    EXPECT_EQ(ut_mem_add_primary_message_table(memory, &table.descriptor), 1);
    _message_context* messages = memory.context()->messages;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "format \"" << cases[i].format << "\", argument of "
                                          << cases[i].argument.size());
        const uint32_t identifier = table.identifiers[i];
        ut_error_print(messages, identifier, cases[i].argument.c_str());
        // Taking the text also empties the capture, so the next comparison sees only what the next
        // call prints.
        EXPECT_EQ(memory.messages().take(), cases[i].printed_by_error_print);
        ut_printm(messages->registry, messages->writer, messages->writer_context, identifier,
                  cases[i].argument.c_str());
        EXPECT_EQ(memory.messages().take(), cases[i].printed_by_printm);

        // The buffer holds seven characters and the NUL. The return value is still the full
        // length, as with snprintf: the first long case stores "long xx" and returns 10005.
        char small[8];
        const int length = ut_format_message(messages->registry, small, sizeof small, identifier,
                                             cases[i].argument.c_str());
        EXPECT_EQ(static_cast<size_t>(length), cases[i].printed_by_printm.size());
        EXPECT_EQ(std::string(small), cases[i].printed_by_printm.substr(0, sizeof small - 1));
    }
}

TEST(ut_messages, integers_and_several_arguments)
{
    const test_table table(31, {"\t%d Times Predicate: %s -> State %s was covered.\n", "%d|%d"},
                           "counts");
    xf_test::captured_messages captured;
    // Only the messages are filled in. Registering and printing must get by without the allocation
    // functions, which are null here.
    _memory_context memory{captured.context(), nullptr, nullptr, nullptr};
    ut_mem_add_primary_message_table(&memory, &table.descriptor);
    ut_error_print(captured.context(), table.identifiers[0], 12, "P", "S3");
    ut_error_print(captured.context(), table.identifiers[1], -7, 2147483647);
    EXPECT_EQ(captured.take(), "\t12 Times Predicate: P -> State S3 was covered.\n-7|2147483647\n");
}

TEST(ut_messages, registration)
{
    xf_test::captured_messages captured;
    _memory_context memory{captured.context(), nullptr, nullptr, nullptr};
    ut_message_registry* registry = captured.context()->registry;

    const test_table first(40, {"first %s"}, "one");
    const test_table second(40, {"second %s", "only second"}, "two");
    EXPECT_EQ(ut_mem_add_primary_message_table(&memory, &first.descriptor), 1);
    // Registering the same descriptor again is no error: it returns 0 and uses up no place in the
    // registry.
    EXPECT_EQ(ut_mem_add_primary_message_table(&memory, &first.descriptor), 0);
    EXPECT_EQ(registry->count, 1u);
    // Another table of the same facility is accepted, so it is the descriptor and not the facility
    // that decides whether a table is already registered.
    EXPECT_EQ(ut_mem_add_primary_message_table(&memory, &second.descriptor), 1);
    // An identifier in both tables prints from the table registered first.
    ut_error_print(captured.context(), (40u << 16) | 1, "x");
    ut_error_print(captured.context(), (40u << 16) | 2);
    EXPECT_EQ(captured.take(), "first x\nonly second\n");

    // The registry takes UT_MESSAGE_REGISTRY_CAPACITY tables, then refuses.
    std::vector<std::unique_ptr<test_table>> more;
    for (uint32_t i = registry->count; i < UT_MESSAGE_REGISTRY_CAPACITY; ++i) {
        // Each table lives in its own heap object, so its descriptor keeps its address while the
        // vector grows. Two places are taken already and the facilities run from 52 upward, clear
        // of 40 and of the 99 used below.
        more.push_back(std::make_unique<test_table>(50 + i, std::vector<const char*>{"t%d"}, "m"));
        EXPECT_EQ(ut_mem_add_primary_message_table(&memory, &more.back()->descriptor), 1);
    }
    const test_table overflow(99, {"never"}, "overflow");
    try {
        ut_mem_add_primary_message_table(&memory, &overflow.descriptor);
        ADD_FAILURE() << "a full registry took another table";
    } catch (const ut_exception& error) {
        EXPECT_STREQ(error.what(), "ut_mem_add_primary_message_table: the message registry is "
                                   "full (32 tables); cannot register \"overflow\"");
    }
    // A table that is already present is recognized even when the registry is full, so the repeat
    // returns 0 and does not throw.
    EXPECT_EQ(ut_mem_add_primary_message_table(&memory, &first.descriptor), 0);
    ut_error_print(captured.context(), more.back()->identifiers[0], 5);
    EXPECT_EQ(captured.take(), "t5\n");

    _memory_context without_messages{nullptr, nullptr, nullptr, nullptr};
    EXPECT_THROW(ut_mem_add_primary_message_table(&without_messages, &first.descriptor),
                 ut_exception);
}

TEST(ut_messages, unknown_identifiers_throw)
{
    const test_table table(30, {"known"}, "test");
    xf_test::captured_messages captured;
    _memory_context memory{captured.context(), nullptr, nullptr, nullptr};
    ut_mem_add_primary_message_table(&memory, &table.descriptor);
    ut_message_registry* registry = captured.context()->registry;

    // The facility is 30, which is registered, but the number is 255 and the table has only
    // message 1. Finding the facility is therefore not enough.
    const uint32_t unknown = 0x1E00FF;
    try {
        ut_error_print(captured.context(), unknown, "x");
        ADD_FAILURE() << "printed an unknown message";
    } catch (const ut_exception& error) {
        EXPECT_STREQ(error.what(),
                     "ut_error_print: message 0x1E00FF is not in a registered message table");
    }
    try {
        // This value does stand in the identifier list, as its end marker, and a search that ran
        // past the count would match it and meet a null format.
        ut_printm(registry, nullptr, nullptr, 0xFFFFFFFFu);
        ADD_FAILURE() << "printed the end marker";
    } catch (const ut_exception& error) {
        EXPECT_STREQ(error.what(),
                     "ut_printm: message 0xFFFFFFFF is not in a registered message table");
    }
    char buffer[8];
    EXPECT_THROW(ut_format_message(registry, buffer, sizeof buffer, unknown), ut_exception);
    EXPECT_THROW(ut_printm(nullptr, nullptr, nullptr, table.identifiers[0]), ut_exception);
    // Every failing call must throw before it writes, so nothing has reached the capture.
    EXPECT_EQ(captured.text(), "");
}

TEST(ut_messages, count_bounds_the_table)
{
    // A descriptor whose count is below its list: the rest is not read.
    const test_table table(30, {"a", "b"}, "test");
    // The copy shares the arrays of the full table and changes only the count, so the identifier
    // of "b" is still in memory right after the last one that counts.
    ut_message_table shorter = table.descriptor;
    shorter.count = 1;
    xf_test::captured_messages captured;
    _memory_context memory{captured.context(), nullptr, nullptr, nullptr};
    ut_mem_add_primary_message_table(&memory, &shorter);
    ut_error_print(captured.context(), table.identifiers[0]);
    EXPECT_EQ(captured.take(), "a\n");
    EXPECT_THROW(ut_error_print(captured.context(), table.identifiers[1]), ut_exception);
}

TEST(ut_messages, default_writer_is_the_standard_error_stream)
{
    const test_table table(30, {"to stderr %s", "raw %s"}, "test");
    ut_message_registry registry;
    _message_context messages;
    // Both records are uninitialized up to this call, which must set the registry's count to zero
    // as well as the context's fields.
    ut_message_context_initialize(&messages, &registry);
    EXPECT_EQ(messages.writer, nullptr);
    EXPECT_EQ(registry.count, 0u);
    _memory_context memory{&messages, nullptr, nullptr, nullptr};
    ut_mem_add_primary_message_table(&memory, &table.descriptor);

    ::testing::internal::CaptureStderr();
    ut_error_print(&messages, table.identifiers[0], "now");
    // A null writer passed directly means the same as the null in the context: the text goes to
    // standard error. No line feed is added on this path.
    ut_printm(&registry, nullptr, nullptr, table.identifiers[1], "text");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to stderr now\nraw text");
}

// ---------------------------------------------------------------------------
// Text cursors and sinks

TEST(ut_bufcspn, stops_at_the_set_and_at_the_end)
{
    struct span_case {
        std::string text;
        uint64_t remaining;
        const char* set;
        uint64_t expected;
    };
    // The result is the index of the first character that is in the set, or `remaining` if there
    // is none. In "abc;d" the semicolon is found at 3, although it is listed first in the set and
    // the comma does not occur. A null or empty set matches nothing, so the whole length comes
    // back.
    const span_case cases[] = {
        {"abc~def", 7, "~", 3},
        {"~abc", 4, "~", 0},
        {"abc", 3, "~", 3},
        {"abc~", 2, "~", 2}, // bounded by remaining
        {"", 0, "~", 0},
        {std::string("ab\0c~", 5), 5, "~", 4}, // a NUL is an ordinary character
        {"a,b;c", 5, ";,", 1},
        {"abc;d", 5, ";,", 3},
        {"abcde", 5, ";,", 5},
        {"abc", 3, "", 3},
        {"abc", 3, nullptr, 3},
        {"\xE9t\xE9~", 4, "\xE9", 0}, // bytes above 0x7F
        {"t\xE9~", 3, "~\xE9", 1},
    };
    for (const span_case& c : cases) {
        // The text alone in a block of its exact size: reading one character
        // past `remaining` is an error the asan build reports.
        std::vector<char> exact(c.text.begin(),
                                c.text.begin() + static_cast<std::ptrdiff_t>(c.remaining));
        // An empty vector may return a null pointer from data(), so the empty case uses the
        // string's own pointer, which is not null.
        const ut_text_cursor cursor{exact.empty() ? c.text.data() : exact.data(), c.remaining};
        EXPECT_EQ(ut_bufcspn(&cursor, c.set), c.expected)
            << "text \"" << c.text << "\", remaining " << c.remaining;
    }
}

// The target of capture_writer. The default limit accepts texts of any length, and a small one
// imitates a sink that takes only part of what it is given.
struct captured_stream {
    std::string text;
    size_t accept = SIZE_MAX; // characters the writer reports per call
};

size_t capture_writer(const char* text, size_t length, void* stream)
{
    auto* out = static_cast<captured_stream*>(stream);
    // Stores and reports only the accepted part, so the return value agrees with what is in the
    // text.
    const size_t written = length < out->accept ? length : out->accept;
    out->text.append(text, written);
    return written;
}

TEST(ut_sinks, puts_through_the_pair_and_to_a_file)
{
    captured_stream stream;
    ut_putsn_pair pair{&capture_writer, &stream};
    EXPECT_EQ(ut_putsn_to_puts("rule(x) -> ", &pair), 0);
    EXPECT_EQ(ut_putsn_to_puts("", &pair), 0);
    EXPECT_EQ(ut_putsn_to_puts("y\n", &pair), 0);
    EXPECT_EQ(stream.text, "rule(x) -> y\n");
    // The writer now takes two of the five characters of "short", and that partial write must be
    // reported as EOF and not as success.
    stream.accept = 2;
    EXPECT_EQ(ut_putsn_to_puts("short", &pair), EOF);

    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const char text[] = "ab\0cd";
    // The length is passed on its own, so the NUL in the middle is written like any other
    // character. ut_putsn_to_puts, used below, takes no length and ends at the terminating NUL.
    EXPECT_EQ(ut_fputsn(text, 5, file), 5u);
    EXPECT_EQ(ut_fputsn(text, 0, file), 0u);
    ut_putsn_pair file_pair{&ut_fputsn, file};
    EXPECT_EQ(ut_putsn_to_puts("ef", &file_pair), 0);
    // A stream open for both writing and reading must be repositioned between the two; this also
    // brings the reading back to the first byte.
    std::rewind(file);
    char back[16] = {};
    // Five bytes from the first write and two from "ef" make seven. Asking for sixteen shows that
    // nothing more was written.
    EXPECT_EQ(std::fread(back, 1, sizeof back, file), 7u);
    EXPECT_EQ(std::string(back, 7), std::string("ab\0cdef", 7));
    std::fclose(file);
}

} // namespace
