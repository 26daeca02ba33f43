// The PID record: PIDs on terms, the hierarchy questions (descendants,
// complement PIDs, type PID pairs), the text form of a PID (writer and reader,
// directly and through the term IR's text form), and kst_xf_get_class_index_.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ir_xfmr/pid.h"
#include "pid/pid_text.h"
#include "test_memory.h"

namespace
{

// 0: empty; 1 TOP -> {A, B}; 2 A -> {C}; 3 B -> {C, D}; 4 C; 5 D; 6 E (a
// leaf outside the tree).
const uint32_t empty_list[] = {0};
const uint32_t top_list[] = {2, 3, 0};
const uint32_t a_list[] = {4, 0};
const uint32_t b_list[] = {4, 5, 0};
const uint32_t* const descendants[] = {empty_list, top_list,   a_list,    b_list,
                                       empty_list, empty_list, empty_list};
constexpr uint32_t top = 1;
// E has two pairs: only the first, E -> D, counts.
const _xf_type_pid_pair pairs[] = {{6, 5}, {6, 2}};
const char* const four_names[] = {"ZERO", "ONE", "TWO", "THREE"};

class pid_record : public testing::Test
{
  protected:
    void SetUp() override
    {
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
    }
    void TearDown() override
    {
        for (kir_annotation_table*& table : tables)
            if (table != nullptr)
                kst_delete_annotation_table(ir, table);
        for (term_node* term : terms)
            kst_delete_term_recursively(ir, term);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    // An initialized record; the fixture deletes its table at the end.
    _xf_pid& record(uint32_t base_origin = 0, uint32_t complement_origin = 0,
                    const char* const* names = four_names, uint64_t name_count = 4)
    {
        _xf_pid& rec = *records.emplace_back(std::make_unique<_xf_pid>());
        kst_xfpid_initialize(&rec, ir, names, name_count, descendants, 2, pairs, base_origin,
                             complement_origin, top);
        tables.push_back(rec.annotation_table);
        return rec;
    }

    term_node* parse(const char* text, kir_annotation_table* const* with = nullptr,
                     uint32_t count = 0)
    {
        const kir_text span{text, std::strlen(text)};
        terms.push_back(kst_parse_term(environment, &span, with, count));
        return terms.back();
    }

    xf_test::counting_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    std::vector<std::unique_ptr<_xf_pid>> records;
    std::vector<kir_annotation_table*> tables;
    std::vector<term_node*> terms;
};

TEST_F(pid_record, pid_is_beneath_with_descendants_complements_and_type_pairs)
{
    struct beneath_case {
        uint32_t base_origin;
        uint32_t complement_origin;
        uint32_t a;
        uint32_t b;
        bool expected;
    };
    const beneath_case cases[] = {
        // No complement PIDs: the descendant table alone.
        {0, 0, 4, 2, true},
        {0, 0, 4, 3, true},
        {0, 0, 4, 1, true},
        {0, 0, 5, 2, false},
        {0, 0, 1, 4, false},
        {0, 0, 2, 2, true},
        {0, 0, 0, 0, true},
        {0, 0, 6, 5, false}, // beneath D only through a pair: pairs are not consulted
        // Complement PIDs above 200; 200 + k excludes 100 + k.
        {100, 200, 105, 205, false},
        {100, 200, 104, 205, true},
        {100, 200, 0, 205, true},
        {100, 200, 7, 205, true},
        {100, 200, 205, 205, true},
        {100, 200, 205, 2, false},
        {100, 200, 4, 2, true},
        {100, 200, 6, 5, true},  // through the first pair E -> D
        {100, 200, 6, 1, true},  // D lies beneath TOP
        {100, 200, 6, 2, false}, // the second pair E -> A is never looked at
        {100, 200, 6, 6, true},
        {100, 200, 4, 6, false},
        // Equal origins: a complement PID is not beneath itself.
        {200, 200, 205, 205, false},
        {200, 200, 105, 205, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "origins " << c.base_origin << "/" << c.complement_origin
                                        << ": " << c.a << " beneath " << c.b);
        _xf_pid& rec = record(c.base_origin, c.complement_origin);
        EXPECT_EQ(rec.pid_is_beneath(&rec, c.a, c.b), c.expected);
    }
}

TEST_F(pid_record, pids_on_terms_and_term_is_beneath)
{
    _xf_pid& rec = record();
    term_node* term = parse("7");
    EXPECT_EQ(rec.get_pid(&rec, term), 0u);
    EXPECT_TRUE(rec.term_is_beneath(&rec, top, term)); // unlabelled, still beneath TOP
    EXPECT_FALSE(rec.term_is_beneath(&rec, 2, term));

    rec.set_pid(&rec, term, 4);
    EXPECT_EQ(rec.get_pid(&rec, term), 4u);
    EXPECT_TRUE(rec.term_is_beneath(&rec, 2, term));
    EXPECT_TRUE(rec.term_is_beneath(&rec, 3, term));
    EXPECT_FALSE(rec.term_is_beneath(&rec, 5, term));
    EXPECT_EQ(rec.get_descendants(&rec, 3), b_list);

    kst_xfpid_reset(&rec);
    EXPECT_EQ(rec.get_pid(&rec, term), 0u);
    rec.set_pid(&rec, term, 5); // the table stays in use after a reset
    EXPECT_EQ(rec.get_pid(&rec, term), 5u);
}

TEST_F(pid_record, clear_deletes_the_table_once)
{
    term_node* term = parse("7");
    const size_t before = memory.live_blocks();
    _xf_pid rec{};
    kst_xfpid_initialize(&rec, ir, four_names, 4, descendants, 2, pairs, 0, 0, top);
    ASSERT_NE(rec.annotation_table, nullptr);
    rec.set_pid(&rec, term, 3);
    kst_xfpid_clear(&rec);
    EXPECT_EQ(rec.annotation_table, nullptr);
    kst_xfpid_clear(&rec); // nothing left to delete
    kst_xfpid_reset(&rec);
    EXPECT_EQ(memory.live_blocks(), before);
}

// The writer's sink: collects every text it is handed.
int collect(const char* text, void* texts)
{
    static_cast<std::vector<std::string>*>(texts)->push_back(text);
    return 0;
}

int refuse(const char*, void*)
{
    throw std::runtime_error("sink full");
}

TEST_F(pid_record, writer_names_a_named_pid_and_numbers_any_other)
{
    const char* const one_name[] = {"ZERO"};
    struct write_case {
        const char* const* names;
        uint64_t name_count;
        uint32_t pid;
        const char* expected;
    };
    const write_case cases[] = {
        {four_names, 4, 3, "THREE~"},
        {four_names, 4, 0, "ZERO~"},
        {four_names, 4, 4, "4"},
        {four_names, 4, 0x7FFFFFFF, "2147483647"},
        {four_names, 4, 0x80000000, "-2147483648"},
        {four_names, 4, 0xFFFFFFFF, "-1"},
        {one_name, 1, 1, "1"},
        {nullptr, 4, 3, "3"}, // no name array: every PID is a number
        {nullptr, 0, 0, "0"},
        {four_names, 0, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        _xf_pid& rec = record(0, 0, c.names, c.name_count);
        const size_t live = memory.live_blocks();
        std::vector<std::string> texts;
        xf::pid_text::write(ir, rec.annotation_table, &c.pid, &texts, &collect);
        EXPECT_EQ(texts, std::vector<std::string>{c.expected});
        EXPECT_EQ(memory.live_blocks(), live);
    }
}

TEST_F(pid_record, writer_releases_the_name_text_when_the_sink_throws)
{
    _xf_pid& rec = record();
    const size_t live = memory.live_blocks();
    const uint32_t pid = 2;
    EXPECT_THROW(xf::pid_text::write(ir, rec.annotation_table, &pid, nullptr, &refuse),
                 std::runtime_error);
    EXPECT_EQ(memory.live_blocks(), live);
}

// The writer's one allocation, the name's text, failing: the exception
// reaches the caller before the sink sees anything, nothing is left in the
// memory context, and the next attempt writes the name.
TEST_F(pid_record, writer_gives_back_everything_when_its_name_buffer_fails)
{
    const std::string longest(79, 'N');
    const char* const names[] = {"ZERO", "", longest.c_str()};
    struct sweep_case {
        uint32_t pid;
        const char* expected;
        size_t failure_points;
    };
    const sweep_case cases[] = {
        {0, "ZERO~", 1},
        {1, "~", 1}, // an empty name still takes a buffer for its "~"
        {2, nullptr, 1},
        {3, "3", 0}, // a number needs no buffer
    };
    _xf_pid& rec = record(0, 0, names, 3);
    for (const auto& c : cases) {
        const std::string expected = c.expected != nullptr ? c.expected : longest + "~";
        SCOPED_TRACE(expected);
        const size_t live = memory.live_blocks();
        std::vector<std::string> texts;
        const size_t points = xf_test::sweep_failures(
            memory,
            [&](size_t) {
                texts.clear();
                xf::pid_text::write(ir, rec.annotation_table, &c.pid, &texts, &collect);
            },
            [&](size_t k, bool threw) {
                SCOPED_TRACE(k);
                EXPECT_EQ(memory.live_blocks(), live);
                if (threw)
                    EXPECT_TRUE(texts.empty()) << "the sink saw a text before the failure";
                else
                    EXPECT_EQ(texts, std::vector<std::string>{expected});
            });
        EXPECT_EQ(points, c.failure_points);
        std::cout << "[ failure points ] xf::pid_text::write (PID " << c.pid << "): " << points
                  << std::endl;
    }
}

// The same through the term IR's printer, at every allocation of a print
// with PIDs (among them the writer's buffer, once for every PID with a
// name): a failure fails the print with nothing left, and the record still
// prints (and is cleared by the fixture) afterwards.
TEST_F(pid_record, printing_pids_fails_cleanly_at_every_name_buffer)
{
    _xf_pid& rec = record();
    kir_annotation_table* const table = rec.annotation_table;
    struct print_case {
        const char* text;
        size_t named; // PIDs with a name in the text
    };
    const print_case cases[] = {
        {"(f:int)(1@THREE~, 2@7, (g:int)(3@ZERO~)@ONE~)@TWO~", 4},
        {"(\\x:int. x@ONE~)@9", 1},
        {"1@4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        term_node* term = parse(c.text, &table, 1);
        const size_t live = memory.live_blocks();
        std::string printed;
        const size_t points = xf_test::sweep_failures(
            memory,
            [&](size_t) {
                printed.clear();
                printed = kst_term_to_string(environment, term, &table, 1);
            },
            [&](size_t k, bool threw) {
                SCOPED_TRACE(k);
                EXPECT_EQ(memory.live_blocks(), live);
                if (threw)
                    EXPECT_TRUE(printed.empty());
                else
                    EXPECT_EQ(printed, c.text);
            });
        // Every allocation of the print is a failure point; the writer's
        // buffers are those it makes beyond a print of the same PIDs as
        // numbers (a record without names).
        memory.reset_counts();
        (void)kst_term_to_string(environment, term, &table, 1);
        const size_t with_names = memory.allocations();
        rec.pid_names = nullptr;
        memory.reset_counts();
        (void)kst_term_to_string(environment, term, &table, 1);
        rec.pid_names = four_names;
        EXPECT_EQ(points, with_names);
        std::cout << "[ failure points ] kst_term_to_string with PIDs (" << c.text
                  << "): " << points << std::endl;
        EXPECT_EQ(with_names - memory.allocations(), c.named);
    }
}

TEST_F(pid_record, comparer_and_copier)
{
    struct compare_case {
        uint32_t a;
        uint32_t b;
        int32_t expected;
    };
    const compare_case cases[] = {
        {5, 3, 2}, {3, 5, -2}, {7, 7, 0}, {0, 0x80000000, INT32_MIN}, {0xFFFFFFFF, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xf::pid_text::compare(ir, nullptr, &c.a, &c.b), c.expected) << c.a << " " << c.b;
        uint32_t target = ~c.a;
        xf::pid_text::copy(ir, nullptr, &c.a, &target);
        EXPECT_EQ(target, c.a);
    }
}

// Reads one PID from exactly the characters of `text` (a heap block of that
// size, no terminator, so that the sanitizer sees any read beyond it).
struct read_result {
    uint32_t pid;
    uint64_t consumed;
};

read_result read_text(const _xf_pid& rec, const std::string& text)
{
    auto block = std::make_unique<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    ut_text_cursor cursor{block.get(), text.size()};
    uint32_t pid = 0xDEADBEEF;
    xf::pid_text::read(rec.ir_context, rec.annotation_table, &cursor, &pid);
    EXPECT_EQ(cursor.position + cursor.remaining, block.get() + text.size());
    return {pid, text.size() - cursor.remaining};
}

TEST_F(pid_record, reader_parses_numbers_and_names)
{
    const std::string n79(79, 'N');
    const std::string n80(80, 'N');
    const char* const long_names[] = {"SHORT", n79.c_str(), n80.c_str()};
    struct read_case {
        std::string text;
        uint32_t pid;
        uint64_t consumed;
    };
    const read_case four[] = {
        {"12~", 12, 2}, // the cursor stays on the "~"
        {"THREE~", 3, 6},
        {"THREE~ONE~", 3, 6},
        {"ZERO~", 0, 5},
        {"FOUR~", 4, 5}, // not in the list: the name count
        {"3D~", 3, 1},   // a name that begins with digits reads as the number
        {"007x", 7, 3},  //
        {"  -1~", 0xFFFFFFFF, 4},
        {"+7~", 7, 2},
        {"\t\n 9", 9, 4},
        {"- 5~", 4, 4},                   // a sign without digits is no number: a name
        {" ~", 4, 2},                     // white space without digits too
        {"~", 4, 1},                      // the empty name
        {"", 4, 0},                       // nothing at all
        {"TWO", 2, 3},                    // a name at the end of the text without its "~"
        {"TW", 4, 2},                     //
        {std::string("TWO\0~", 5), 4, 5}, // names compare byte for byte
        {n80 + "~TWO~", 4, 81},           // too long for a PID name: consumed with its "~"
        {n80 + "0", 4, 81},               // ... or to the end
    };
    for (const auto& c : four) {
        SCOPED_TRACE(c.text);
        const read_result r = read_text(record(), c.text);
        EXPECT_EQ(r.pid, c.pid);
        EXPECT_EQ(r.consumed, c.consumed);
    }
    const read_case long_ones[] = {
        {n79 + "~", 1, 80},
        {n80 + "~", 3, 81}, // listed, but longer than a PID name can be
        {"SHORT~", 0, 6},
    };
    for (const auto& c : long_ones) {
        SCOPED_TRACE(c.text.size());
        const read_result r = read_text(record(0, 0, long_names, 3), c.text);
        EXPECT_EQ(r.pid, c.pid);
        EXPECT_EQ(r.consumed, c.consumed);
    }
    const read_result unnamed = read_text(record(0, 0, nullptr, 0), "ZERO~");
    EXPECT_EQ(unnamed.pid, 0u);
    EXPECT_EQ(unnamed.consumed, 5u);
}

// Random texts and every truncation of them: the reader stays inside the
// cursor (the heap block has no slack), numbers agree with strtoul on the
// same characters, and names with a plain search for "~".
TEST_F(pid_record, reader_stays_inside_random_and_truncated_cursors)
{
    const _xf_pid& rec = record();
    const std::vector<std::string> pieces = {"ZERO",
                                             "ONE",
                                             "TWO",
                                             "THREE",
                                             "FOUR",
                                             "~",
                                             "~",
                                             "0",
                                             "42",
                                             "99999999999999999999999",
                                             " ",
                                             "\t",
                                             "-",
                                             "+",
                                             "x",
                                             std::string(1, '\0'),
                                             "\xff",
                                             std::string(78, 'N'),
                                             std::string(81, 'N')};
    std::mt19937 random(20240611);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int count = std::uniform_int_distribution<int>(0, 6)(random);
        for (int i = 0; i < count; ++i)
            text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
        for (size_t length = 0; length <= text.size(); ++length) {
            const std::string prefix = text.substr(0, length);
            SCOPED_TRACE(testing::Message() << "text of " << length << ": " << prefix);
            const read_result r = read_text(rec, prefix);

            char* end = nullptr;
            errno = 0;
            const unsigned long number = std::strtoul(prefix.c_str(), &end, 10);
            const auto number_length = static_cast<uint64_t>(end - prefix.c_str());
            if (number_length != 0) {
                EXPECT_EQ(r.pid, static_cast<uint32_t>(number));
                EXPECT_EQ(r.consumed, number_length);
                continue;
            }
            const size_t tilde = prefix.find('~');
            const std::string name = prefix.substr(0, tilde);
            uint32_t expected = 4;
            for (uint32_t i = 0; i < 4 && name.size() < 80; ++i)
                if (name == four_names[i]) {
                    expected = i;
                    break;
                }
            EXPECT_EQ(r.pid, expected);
            EXPECT_EQ(r.consumed, name.size() + (tilde == std::string::npos ? 0 : 1));
        }
    }
}

// Through the term IR's text form: a PID with a name prints as the name and
// "~" after the term's "@", any other PID as its number, and the printed text
// reads back to the same PIDs.
TEST_F(pid_record, pids_print_by_name_and_read_back_through_the_text_form)
{
    _xf_pid& rec = record();
    kir_annotation_table* const table = rec.annotation_table;
    const std::string long_name = "1@" + std::string(80, 'N') + "~";
    struct text_case {
        std::string text;
        std::string printed;
        uint32_t pid; // of the whole term
    };
    const text_case cases[] = {
        {"1@THREE~", "1@THREE~", 3},
        {"1@3", "1@THREE~", 3},
        {"1@TWO", "1@TWO~", 2}, // the name ends the text without its "~"
        {"1@FOUR~", "1@4", 4},
        {long_name, "1@4", 4},
        {"1@-1", "1@-1", 0xFFFFFFFF},
        {"1@4294967295", "1@-1", 0xFFFFFFFF},
        {"(f:int)(1@THREE~, 2@7)", "(f:int)(1@THREE~, 2@7)", 0},
        {"((f:int)(1, 2))@TWO~", "(f:int)(1, 2)@TWO~", 2},
        {"(\\x:int. x@ONE~)@9", "(\\x:int. x@ONE~)@9", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        term_node* term = parse(c.text.c_str(), &table, 1);
        EXPECT_EQ(rec.get_pid(&rec, term), c.pid);
        const std::string printed = kst_term_to_string(environment, term, &table, 1);
        EXPECT_EQ(printed, c.printed);
        term_node* again = parse(printed.c_str(), &table, 1);
        EXPECT_EQ(rec.get_pid(&rec, again), c.pid);
        EXPECT_EQ(kst_term_to_string(environment, again, &table, 1), printed);
    }
}

TEST(pid_class_index, finds_the_first_equal_string)
{
    const char* const strings[] = {"alpha", "beta", "alpha", ""};
    struct index_case {
        const char* const* strings;
        uint32_t count;
        const char* name;
        uint32_t expected;
    };
    const index_case cases[] = {
        {strings, 4, "alpha", 0},
        {strings, 4, "beta", 1},
        {strings, 4, "", 3},
        {strings, 4, "alph", 0xFFFFFFFF},
        {strings, 4, "alphas", 0xFFFFFFFF},
        {strings, 1, "beta", 0xFFFFFFFF},  // only the first `count` strings
        {nullptr, 0, "alpha", 0xFFFFFFFF}, // a count of 0 reads no array
    };
    for (const auto& c : cases)
        EXPECT_EQ(kst_xf_get_class_index_(c.strings, c.count, c.name), c.expected)
            << c.name << " among " << c.count;
}

} // namespace
