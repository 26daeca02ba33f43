// The transformer record's symbol tables: kst_xft_initialize and
// kst_xft_clear. The parse and delete calls that the record makes are
// recorded (and forwarded) by the definitions below, which stand in front of
// the term IR library's own.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rule_run.h"
#include "ir_xfmr/transformer.h"
#include "test_memory.h"

namespace
{

struct recorded_calls {
    bool on = false;
    std::vector<uint64_t> type_lengths;
    std::vector<uint64_t> constant_lengths;
    std::vector<type_node*> parsed_types;
    std::vector<type_node*> deleted_types;
    std::vector<std::string> deleted_names;
    // The type parse with this number (1-based) throws; 0: none does.
    int fail_type_parse = 0;
    int type_parses = 0;
} calls;

template <class F> F forward(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" type_node* kst_parse_type(kir_environment* environment, const kir_text* text)
{
    static const auto next =
        forward<type_node* (*)(kir_environment*, const kir_text*)>("kst_parse_type");
    if (!calls.on)
        return next(environment, text);
    calls.type_lengths.push_back(text->length);
    if (++calls.type_parses == calls.fail_type_parse)
        throw ut_exception("type parse refused");
    type_node* type = next(environment, text);
    calls.parsed_types.push_back(type);
    return type;
}

extern "C" constant_node* kst_parse_constant(kir_environment* environment, const kir_text* text)
{
    static const auto next =
        forward<constant_node* (*)(kir_environment*, const kir_text*)>("kst_parse_constant");
    if (calls.on)
        calls.constant_lengths.push_back(text->length);
    return next(environment, text);
}

extern "C" void kst_delete_type(_ir_context* ir, type_node* type)
{
    static const auto next = forward<void (*)(_ir_context*, type_node*)>("kst_delete_type");
    if (calls.on)
        calls.deleted_types.push_back(type);
    next(ir, type);
}

extern "C" void kst_delete_named_constant(kir_environment* environment, const char* name)
{
    static const auto next =
        forward<void (*)(kir_environment*, const char*)>("kst_delete_named_constant");
    if (calls.on)
        calls.deleted_names.emplace_back(name);
    next(environment, name);
}

namespace
{

class transformer_record : public testing::Test
{
  protected:
    void SetUp() override
    {
        calls = {};
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
        ut_namehash_initialize(&names, memory);
        const kir_text sym{"sym", 3};
        name_type = kst_parse_type(environment, &sym);
        calls.on = true;
    }
    void TearDown() override
    {
        calls.on = false;
        kst_delete_type(ir, name_type);
        ut_namehash_clear(&names);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    struct strings {
        std::vector<const char*> types = {};
        std::vector<const char*> names = {};
        std::vector<const char*> constants = {};
        int32_t info_slot_count = 0;
    };
    // The record keeps the name array: the strings stay in the fixture.
    void initialize(const strings& s)
    {
        given = s;
        kst_xft_initialize(&xft, &names, ir, environment, given.types.size(),
                           data_or_null(given.types), name_type, given.names.size(),
                           data_or_null(given.names), given.constants.size(),
                           data_or_null(given.constants), given.info_slot_count);
    }
    // One initialization and clear, unrecorded, so that the term IR's own
    // tables have grown; returns the live blocks after it.
    size_t warm_up(const strings& s)
    {
        calls.on = false;
        initialize(s);
        kst_xft_clear(&xft);
        xft = {};
        calls.on = true;
        return memory.live_blocks();
    }
    static const char* const* data_or_null(const std::vector<const char*>& v)
    {
        return v.empty() ? nullptr : v.data();
    }
    constant_node* named(const char* name) { return kst_name_to_constant(environment, name); }
    std::string type_text(const type_node* type)
    {
        std::string text;
        kst_print_type(
            environment, type,
            [](const char* piece, void* out) {
                static_cast<std::string*>(out)->append(piece);
                return 0;
            },
            &text);
        return text;
    }

    xf_test::counting_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    ut_namehash names{};
    type_node* name_type = nullptr;
    strings given;
    _xf_transformer_ xft{};
};

TEST_F(transformer_record, initialize_makes_the_tables_and_clear_releases_them)
{
    const strings s{.types = {"int", "fun(int, sym)"},
                    .names = {"alpha", "beta"},
                    .constants = {"7", "beta", "x:sym"},
                    .info_slot_count = 3};
    const size_t before = warm_up(s);
    initialize(s);

    EXPECT_EQ(xft.memory, ir->transformer_memory);
    EXPECT_EQ(xft.apply_rule, &xf::apply_rule);
    EXPECT_EQ(xft.rewrite, &xf::rewrite);
    EXPECT_EQ(xft.name_hash, &names);
    EXPECT_EQ(xft.ir_context, ir);
    EXPECT_EQ(xft.environment, environment);
    EXPECT_EQ(xft.name_constant_type, name_type);
    EXPECT_EQ(xft.info_slot_count, 3);
    EXPECT_NE(xft.info_slots, nullptr);

    // named constants: of name_constant_type, valued by the interned name
    for (const char* name : {"alpha", "beta"}) {
        SCOPED_TRACE(name);
        constant_node* c = named(name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, name_type);
        EXPECT_STREQ(c->value.symbol, name);
    }
    ASSERT_EQ(xft.type_count, 2u);
    EXPECT_EQ(type_text(xft.types[0]), "int");
    EXPECT_EQ(type_text(xft.types[1]), "fun(int, sym)");
    ASSERT_EQ(xft.constant_count, 3u);
    EXPECT_EQ(xft.constants[0]->value.integer, 7);
    EXPECT_EQ(xft.constants[1], named("beta"));
    EXPECT_EQ(xft.constants[2]->type, name_type);

    kst_xft_clear(&xft);
    EXPECT_EQ(xft.types, nullptr);
    EXPECT_EQ(xft.constants, nullptr);
    EXPECT_EQ(xft.info_slots, nullptr);
    EXPECT_EQ(xft.type_count, 2u); // counts stay as they were
    EXPECT_EQ(xft.constant_count, 3u);
    EXPECT_EQ(named("alpha"), nullptr);
    EXPECT_EQ(named("beta"), nullptr);
    EXPECT_EQ(calls.deleted_types, calls.parsed_types);
    EXPECT_EQ(memory.live_blocks(), before);
}

TEST_F(transformer_record, types_are_parsed_with_their_nul_and_constants_without)
{
    initialize({.types = {"t", "int", "fun(int, int)"}, .constants = {"42", "7", "x:sym"}});
    EXPECT_EQ(calls.type_lengths, (std::vector<uint64_t>{2, 4, 14}));
    EXPECT_EQ(calls.constant_lengths, (std::vector<uint64_t>{2, 1, 5}));
    kst_xft_clear(&xft);
}

// No type strings: no array at all. No constant strings and no info slots:
// blocks of size 0, released by the clear.
TEST_F(transformer_record, empty_lists_and_counts)
{
    const size_t before = memory.live_blocks();
    initialize({});
    EXPECT_EQ(xft.types, nullptr);
    EXPECT_NE(xft.constants, nullptr);
    EXPECT_NE(xft.info_slots, nullptr);
    EXPECT_EQ(memory.live_blocks(), before + 2);
    kst_xft_clear(&xft);
    EXPECT_TRUE(calls.deleted_types.empty());
    EXPECT_EQ(memory.live_blocks(), before);
}

// A name that has its named constant already gets no new one; the clear
// deletes the named constant of every name all the same, the last name first.
TEST_F(transformer_record, an_existing_named_constant_is_kept_and_every_name_is_deleted)
{
    const int64_t five = 5;
    const kir_text int_text{"int", 3};
    calls.on = false;
    type_node* int_type = kst_parse_type(environment, &int_text);
    constant_node* existing = kst_new_constant(ir, int_type, &five);
    kst_new_named_constant(environment, "beta", existing);
    kst_delete_constant(ir, existing);
    calls.on = true;

    initialize({.names = {"alpha", "beta", "gamma"}});
    EXPECT_EQ(named("beta"), existing);
    EXPECT_EQ(named("alpha")->type, name_type);
    EXPECT_EQ(named("gamma")->type, name_type);
    kst_xft_clear(&xft);
    EXPECT_EQ(calls.deleted_names, (std::vector<std::string>{"gamma", "beta", "alpha"}));
    for (const char* name : {"alpha", "beta", "gamma"})
        EXPECT_EQ(named(name), nullptr) << name;
    calls.on = false;
    kst_delete_type(ir, int_type);
}

// The counts grow one entry at a time, so a failure while parsing the third
// type deletes exactly the two types made; the arrays not yet allocated stay
// null, and every name's named constant is deleted, last first.
TEST_F(transformer_record, a_failure_while_parsing_the_third_type_deletes_two)
{
    const strings s{.types = {"int", "sym", "fun(int)", "int"},
                    .names = {"alpha", "beta"},
                    .constants = {"1"},
                    .info_slot_count = 2};
    const size_t before = warm_up(s);
    calls.fail_type_parse = 3;
    EXPECT_THROW(initialize(s), ut_exception);
    EXPECT_EQ(xft.type_count, 2u);
    EXPECT_EQ(calls.deleted_types, calls.parsed_types);
    EXPECT_EQ(calls.deleted_types.size(), 2u);
    EXPECT_EQ(xft.types, nullptr);
    EXPECT_EQ(xft.constants, nullptr);
    EXPECT_EQ(xft.info_slots, nullptr);
    EXPECT_EQ(xft.constant_count, 0u);
    EXPECT_EQ(calls.deleted_names, (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(named("alpha"), nullptr);
    EXPECT_EQ(memory.live_blocks(), before);
}

// A second clear releases no array again; it deletes the named constants of
// the names once more (which the environment no longer has).
TEST_F(transformer_record, a_second_clear_releases_no_array)
{
    initialize({.types = {"int"}, .names = {"alpha"}, .constants = {"1"}, .info_slot_count = 1});
    kst_xft_clear(&xft);
    const size_t after_first = memory.live_blocks();
    calls.deleted_types.clear();
    calls.deleted_names.clear();
    kst_xft_clear(&xft);
    EXPECT_EQ(memory.live_blocks(), after_first);
    EXPECT_TRUE(calls.deleted_types.empty());
    EXPECT_EQ(calls.deleted_names, std::vector<std::string>{"alpha"});
}

// A record that was never initialized (zero-filled) has nothing to give back.
TEST_F(transformer_record, clear_of_a_zero_filled_record_does_nothing)
{
    const size_t live = memory.live_blocks();
    _xf_transformer_ blank{};
    kst_xft_clear(&blank);
    EXPECT_EQ(blank.types, nullptr);
    EXPECT_EQ(blank.constants, nullptr);
    EXPECT_TRUE(calls.deleted_types.empty());
    EXPECT_TRUE(calls.deleted_names.empty());
    EXPECT_EQ(memory.live_blocks(), live);
}

// Every allocation of the initializer fails once: the exception reaches the
// caller and the guard has cleared the half-built record.
TEST_F(transformer_record, every_failing_allocation_of_initialize_leaves_nothing_behind)
{
    const strings s{.types = {"int", "fun(int, sym)"},
                    .names = {"alpha", "beta", "gamma"},
                    .constants = {"7", "beta", "x:sym"},
                    .info_slot_count = 4};
    const size_t baseline = warm_up(s);
    calls.on = false;
    memory.reset_counts();
    initialize(s);
    const size_t allocations = memory.allocations();
    kst_xft_clear(&xft);
    ASSERT_GT(allocations, 0u);

    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            xft = {};
            initialize(s);
        },
        [&](size_t k, bool threw) {
            EXPECT_EQ(threw, k <= allocations) << "k = " << k;
            if (threw) {
                EXPECT_EQ(xft.types, nullptr);
                EXPECT_EQ(xft.constants, nullptr);
                EXPECT_EQ(xft.info_slots, nullptr);
            } else {
                EXPECT_EQ(xft.constant_count, 3u);
                kst_xft_clear(&xft);
            }
            for (const char* name : s.names)
                EXPECT_EQ(named(name), nullptr) << name << ", k = " << k;
            EXPECT_EQ(memory.live_blocks(), baseline) << "k = " << k;
        });
    EXPECT_EQ(covered, allocations);
}

} // namespace
