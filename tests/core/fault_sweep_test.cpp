// Failing allocations, one at a time, in every initializer that allocates and
// in whole rewrites by the example transformers.
//
// For each operation, allocation k of its memory context throws for
// k = 1, 2, ... until the operation completes. Every attempt runs in a world
// of its own (an IR context and an environment over one counting memory
// context) in which the type constructors that the operation registers exist
// already: the IR context keeps them until it is deleted. After every
// attempt:
//
//   - the exception reached the caller exactly when allocation k lay within
//     the operation (k <= the allocations of a clean run);
//   - the record is in its promised state: an initializer that failed has
//     cleared itself (its pointers are null), one that completed works and
//     is cleared by the caller;
//   - after the caller's clean-up, the memory context holds exactly what it
//     held before the operation started, and once the world is gone, no
//     block at all.
//
// Each test prints the number of failure points it covered and records it as
// the test property "failure_points".
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "arith/arith.h"
#include "common/transformer.h"
#include "peano/peano.h"
#include "test_memory.h"

namespace
{

// ------------------------------------------------------------------ world

// What every attempt starts from: an IR context and an environment.
struct ir_world {
    explicit ir_world(xf_test::counting_memory& counting)
        : memory(counting), ir(kst_new_ir_context(counting.context())),
          environment(kst_new_environment(ir))
    {
    }
    ir_world(const ir_world&) = delete;
    ir_world& operator=(const ir_world&) = delete;
    ~ir_world()
    {
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
    }

    xf_test::counting_memory& memory;
    _ir_context* ir;
    kir_environment* environment;
};

kir_text text_of(const char* text)
{
    return kir_text{text, std::strlen(text)};
}

struct sweep_result {
    size_t allocations; // made by one clean run of the operation
    size_t covered;     // failure points the sweep went through
};

// Runs the sweep for one operation. `Case` is constructed on a world with
// the caller's set-up (allocations do not fail there); run() is the
// operation; finish(threw) checks the record and does the caller's clean-up.
template <class Case> sweep_result sweep(const std::string& operation, const std::string& fixture)
{
    xf_test::counting_memory memory;
    std::optional<ir_world> world;
    std::optional<Case> subject;
    size_t before = 0;

    // The type constructors that a clean run registers: the IR context keeps
    // them until it is deleted, so every world registers them first, in the
    // same order (and so with the same indices).
    std::vector<std::string> constructors;
    {
        ir_world scratch(memory);
        Case clean(scratch, fixture);
        clean.run();
        clean.finish(false);
        for (uint16_t i = 0; kst_type_constructor_name(scratch.ir, i) != nullptr; ++i)
            constructors.emplace_back(kst_type_constructor_name(scratch.ir, i));
    }

    const auto set_up = [&] {
        memory.fail_at(0);
        world.emplace(memory);
        for (const std::string& name : constructors)
            kst_type_constructor_name_to_index(world->ir, name.c_str());
        before = memory.live_blocks();
        subject.emplace(*world, fixture);
        memory.reset_counts();
    };
    const auto tear_down = [&](bool threw) {
        subject->finish(threw);
        subject.reset();
        EXPECT_EQ(memory.live_blocks(), before) << "blocks left after the caller's clean-up";
        world.reset();
        EXPECT_EQ(memory.live_blocks(), 0u) << "blocks left after the world was deleted";
    };

    set_up();
    subject->run();
    const size_t allocations = memory.allocations();
    tear_down(false);
    EXPECT_GT(allocations, 0u) << operation << " allocates nothing with this fixture";

    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            set_up();
            memory.fail_at(k);
            subject->run();
        },
        [&](size_t k, bool threw) {
            SCOPED_TRACE("failing allocation " + std::to_string(k) + " of " +
                         std::to_string(allocations));
            EXPECT_EQ(threw, k <= allocations) << "the exception did not reach the caller";
            tear_down(threw);
        });
    EXPECT_EQ(covered, allocations);

    ::testing::Test::RecordProperty("failure_points", static_cast<int>(covered));
    std::cout << "[ failure points ] " << operation << " (" << fixture << "): " << covered
              << std::endl;
    return {allocations, covered};
}

// A running example transformer, for the records its generated code filled.
std::unique_ptr<xf_examples::transformer> start(ir_world& world, const std::string& name)
{
    std::unique_ptr<xf_examples::transformer> transformer =
        xf_examples::make_transformer(name, world.environment);
    EXPECT_NE(transformer, nullptr) << name;
    return transformer;
}

// ------------------------------------------------- kst_xft_initialize

// Types (one of a constructor that only this record names), named constants,
// and constants that are integers, symbols and named constants made by the
// same call; info slots.
struct xft_case {
    static constexpr const char* types[] = {"int", "fun(int, int)", "list(pair(int, colour))"};
    static constexpr const char* names[] = {"zero", "succ", "plus", "times",
                                            "fib",  "pair", "nil",  "cons"};
    static constexpr const char* constants[] = {"0",    "1",    "-12",  "#red:colour",
                                                "succ", "plus", "7:nat"};
    static constexpr uint64_t type_count = sizeof types / sizeof types[0];
    static constexpr uint64_t name_count = sizeof names / sizeof names[0];
    static constexpr uint64_t constant_count = sizeof constants / sizeof constants[0];

    xft_case(ir_world& w, const std::string&) : world(w)
    {
        ut_namehash_initialize(&name_hash, world.memory.context());
        const kir_text sym = text_of("sym");
        name_type = kst_parse_type(world.environment, &sym);
    }
    void run()
    {
        kst_xft_initialize(&xft, &name_hash, world.ir, world.environment, type_count, types,
                           name_type, name_count, names, constant_count, constants, 4);
    }
    void finish(bool threw)
    {
        if (!threw) {
            EXPECT_EQ(xft.type_count, type_count);
            EXPECT_EQ(xft.constant_count, constant_count);
            EXPECT_EQ(xft.constants[4], kst_name_to_constant(world.environment, "succ"));
            EXPECT_NE(xft.info_slots, nullptr);
            kst_xft_clear(&xft);
        }
        EXPECT_EQ(xft.types, nullptr);
        EXPECT_EQ(xft.constants, nullptr);
        EXPECT_EQ(xft.info_slots, nullptr);
        for (const char* name : names)
            EXPECT_EQ(kst_name_to_constant(world.environment, name), nullptr) << name;
        kst_delete_type(world.ir, name_type);
        ut_namehash_clear(&name_hash);
    }

    ir_world& world;
    ut_namehash name_hash{};
    type_node* name_type = nullptr;
    _xf_transformer_ xft{};
};

TEST(fault_sweep, kst_xft_initialize)
{
    sweep<xft_case>("kst_xft_initialize", "types, named constants, constants");
}

// ---------------------------------------------- kst_xfcpid_initialize

// Enough listed constants for the constant table to grow, two type entries of
// int (so that each listed integer adds two type PID pairs, one reallocation
// each), one of them a chooser, and an entry of a constructor that only the
// classifier names.
struct xfcpid_case {
    static constexpr uint32_t listed_count = 40;
    enum : uint32_t { pid_default = 1, pid_integer = 2, pid_negative = 3, pid_colour = 4 };
    static constexpr uint32_t first_listed_pid = 10;

    static uint32_t by_sign(uint64_t, const void* value)
    {
        return *static_cast<const int64_t*>(value) < 0 ? 1 : 0;
    }
    static constexpr uint32_t sign_pids[] = {pid_integer, pid_negative};
    static constexpr _xf_pid_chooser sign_chooser = {&by_sign, 0, sign_pids};

    xfcpid_case(ir_world& w, const std::string&) : world(w)
    {
        for (uint32_t i = 0; i < listed_count; ++i)
            texts.push_back(i % 4 == 3 ? "#c" + std::to_string(i) + ":colour"
                                       : std::to_string(static_cast<int>(i) - 20));
        for (uint32_t i = 0; i < listed_count; ++i)
            listed.push_back({first_listed_pid + i, texts[i].c_str()});
        types = {{"int", reinterpret_cast<uint64_t>(&sign_chooser)},
                 {"int", (uint64_t{pid_integer} << 1) | 1},
                 {"colour", (uint64_t{pid_colour} << 1) | 1}};
        rec.default_pid = pid_default;
    }
    void run()
    {
        kst_xfcpid_initialize(&rec, world.environment, listed_count, listed.data(),
                              static_cast<uint32_t>(types.size()), types.data());
    }
    void finish(bool threw)
    {
        if (!threw) {
            // Three integers of every four: two pairs each; colours one.
            EXPECT_EQ(rec.type_pid_pair_count, listed_count / 4 * 3 * 2 + listed_count / 4);
            const kir_text text = text_of(texts[5].c_str());
            constant_node* c = kst_parse_constant(world.environment, &text);
            EXPECT_EQ(rec.classify(&rec, c), first_listed_pid + 5);
            kst_delete_constant(world.ir, c);
            kst_xfcpid_clear(&rec);
        }
        EXPECT_EQ(rec.constant_table, nullptr);
        EXPECT_EQ(rec.type_entries, nullptr);
        EXPECT_EQ(rec.type_pid_pairs, nullptr);
    }

    ir_world& world;
    std::vector<std::string> texts;
    std::vector<_xf_constant_list_entry> listed;
    std::vector<_xf_type_list_entry> types;
    _xf_constant_pid rec{};
};

TEST(fault_sweep, kst_xfcpid_initialize)
{
    const sweep_result r =
        sweep<xfcpid_case>("kst_xfcpid_initialize", "40 constants, a chooser, 70 pairs");
    // The parses, the type entries and one reallocation per pair at least.
    EXPECT_GE(r.allocations, xfcpid_case::listed_count + 1 + 70);
}

// ------------------------------------------------- kst_xfe_initialize

// A PID record over a hierarchy with a PID of 60 leaves, so that the
// abstraction table grows twice while it is built; a second pair puts one
// leaf under another abstraction PID again.
struct xfe_case {
    enum : uint32_t { pid_top = 1, pid_wide = 2, pid_narrow = 3, first_leaf = 4 };
    static constexpr uint32_t leaf_count = 60;
    static constexpr uint32_t pid_count = first_leaf + leaf_count + 2;

    xfe_case(ir_world& w, const std::string&) : world(w)
    {
        wide.reserve(leaf_count + 1);
        for (uint32_t leaf = first_leaf; leaf < first_leaf + leaf_count; ++leaf)
            wide.push_back(leaf);
        wide.push_back(0);
        lists.assign(pid_count, empty);
        lists[pid_top] = top;
        lists[pid_wide] = wide.data();
        kst_xfpid_initialize(&pid, world.ir, nullptr, 0, lists.data(), 0, nullptr, 0, 0, pid_top);

        rec.memory = world.memory.context();
        rec.abstraction_pair_count = 2;
        rec.abstraction_pairs = pairs;
        rec.pid_context = &pid;
        rec.get_pid = reinterpret_cast<xf_get_pid_fn>(pid.get_pid);
        rec.set_pid = reinterpret_cast<xf_set_pid_fn>(pid.set_pid);
        rec.get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid.get_descendants);
    }
    void run() { kst_xfe_initialize(&rec); }
    void finish(bool threw)
    {
        if (!threw) {
            ASSERT_NE(rec.abstraction_table, nullptr);
            for (const uint32_t leaf :
                 {uint32_t{first_leaf}, uint32_t{first_leaf + leaf_count - 1}}) {
                uint32_t abstraction_pid = 0;
                EXPECT_TRUE(ut_ghash_query(rec.abstraction_table, &leaf, &abstraction_pid));
                EXPECT_EQ(abstraction_pid, leaf == first_leaf ? 91u : 90u) << leaf;
            }
            kst_xfe_clear(&rec);
        }
        EXPECT_EQ(rec.abstraction_table, nullptr);
        kst_xfpid_clear(&pid);
    }

    static constexpr uint32_t empty[] = {0};
    static constexpr uint32_t top[] = {pid_wide, pid_narrow, 0};
    static constexpr _xf_abstraction_pair pairs[] = {{pid_wide, 90}, {first_leaf, 91}};

    ir_world& world;
    std::vector<uint32_t> wide;
    std::vector<const uint32_t*> lists;
    _xf_pid pid{};
    _xf_evaluator rec{};
};

TEST(fault_sweep, kst_xfe_initialize)
{
    const sweep_result r = sweep<xfe_case>("kst_xfe_initialize", "61 leaves");
    EXPECT_GE(r.allocations, 3u) << "the table's first storage and two growths";
}

// ---------------------------- initializers on the examples' generated tables

// The step table of each example's automaton, hashed: its arcs spread over
// its hierarchy, with the type PID pairs of its classifier and its complement
// PIDs, as arith's generated code builds its own.
struct xfhs_case {
    xfhs_case(ir_world& w, const std::string& name) : world(w), running(start(w, name))
    {
        const _xf_evaluator* evaluator = running->state().xfe;
        rec.state_count = evaluator->start_state;
        rec.column_count = running->tables().pid_count;
        rec.column_context = running->state().xfpid;
        rec.column =
            reinterpret_cast<uint32_t (*)(void*, term_node*)>(running->state().xfpid->get_pid);
    }
    void run()
    {
        const xf_examples::transformer_tables& tables = running->tables();
        const _xf_constant_pid* classifier = running->state().xfcpid;
        kst_xfhs_initialize(&rec, world.memory.context(), tables.arcs, tables.descendants,
                            classifier->type_pid_pair_count, classifier->type_pid_pairs,
                            tables.base_origin, tables.complement_origin, tables.complement_end);
    }
    void finish(bool threw)
    {
        if (!threw) {
            // Where the example steps with a hashed table of its own, both
            // give the same next state for every state and PID.
            _xf_evaluator* evaluator = running->state().xfe;
            if (evaluator->step == reinterpret_cast<xf_step_fn>(rec.step))
                expect_same_steps(*static_cast<_xf_hstep*>(evaluator->step_context));
            kst_xfhs_clear(&rec);
        }
        EXPECT_EQ(rec.table, nullptr);
        EXPECT_EQ(rec.defaults, nullptr);
        EXPECT_EQ(rec.widths, nullptr);
        running.reset();
    }
    void expect_same_steps(_xf_hstep& generated)
    {
        _xf_pid* pid = running->state().xfpid;
        const kir_text zero = text_of("0");
        term_node* probe = kst_parse_term(world.environment, &zero, nullptr, 0);
        for (uint32_t p = 0; p < rec.column_count; ++p) {
            pid->set_pid(pid, probe, p);
            for (uint32_t s = 0; s <= rec.state_count; ++s)
                EXPECT_EQ(rec.step(&rec, s, probe), generated.step(&generated, s, probe))
                    << "state " << s << ", PID " << p;
        }
        kst_delete_term_recursively(world.ir, probe);
    }

    ir_world& world;
    std::unique_ptr<xf_examples::transformer> running;
    _xf_hstep rec{};
};

// The PID record with the example's names and hierarchy.
struct xfpid_case {
    xfpid_case(ir_world& w, const std::string& name) : world(w), running(start(w, name)) {}
    void run()
    {
        const _xf_pid& generated = *running->state().xfpid;
        kst_xfpid_initialize(&rec, world.ir, generated.pid_names, generated.pid_name_count,
                             generated.descendants, generated.type_pid_pair_count,
                             generated.type_pid_pairs, generated.base_origin,
                             generated.complement_origin, generated.top_pid);
    }
    void finish(bool threw)
    {
        if (!threw) {
            ASSERT_NE(rec.annotation_table, nullptr);
            const kir_text zero = text_of("0");
            term_node* term = kst_parse_term(world.environment, &zero, nullptr, 0);
            EXPECT_EQ(rec.get_pid(&rec, term), 0u);
            rec.set_pid(&rec, term, rec.top_pid);
            EXPECT_EQ(rec.get_pid(&rec, term), rec.top_pid);
            kst_delete_term_recursively(world.ir, term);
            kst_xfpid_clear(&rec);
        }
        EXPECT_EQ(rec.annotation_table, nullptr);
        running.reset();
    }

    ir_world& world;
    std::unique_ptr<xf_examples::transformer> running;
    _xf_pid rec{};
};

// A parser context of the example's capacity.
struct parser_case {
    parser_case(ir_world& w, const std::string& name) : world(w), running(start(w, name)) {}
    void run()
    {
        const _dfa_parser_context& generated = *running->state().parser;
        kst_initialize_dfa_parser_context(&rec, generated.memory, generated.capacity);
    }
    void finish(bool threw)
    {
        if (!threw) {
            EXPECT_NE(rec.stack, nullptr);
            EXPECT_EQ(rec.capacity, running->state().parser->capacity);
            kst_clear_dfa_parser_context(&rec);
        }
        EXPECT_EQ(rec.stack, nullptr);
        EXPECT_EQ(rec.depth, 0u);
        running.reset();
    }

    ir_world& world;
    std::unique_ptr<xf_examples::transformer> running;
    _dfa_parser_context rec{};
};

// The counters of the example's debug states (a copy of its record, which
// has none yet).
struct debug_fields_case {
    debug_fields_case(ir_world& w, const std::string& name)
        : world(w), running(start(w, name)), rec(*running->state().xfdbg)
    {
        EXPECT_EQ(rec.arc_counts, nullptr);
        EXPECT_EQ(rec.rule_counts, nullptr);
    }
    void run() { kst_set_debug_fields(&rec); }
    void finish(bool threw)
    {
        if (!threw) {
            ASSERT_NE(rec.rule_counts, nullptr);
            ASSERT_NE(rec.arc_counts, nullptr);
            const uint32_t states = rec.evaluator->start_state + 1;
            for (uint32_t s = 0; s < states; ++s)
                for (uint32_t t = 0; t < states; ++t)
                    EXPECT_EQ(rec.arc_counts[s][t], 0u) << s << " -> " << t;
            for (uint32_t r = 0; r <= rec.rule_count; ++r)
                EXPECT_EQ(rec.rule_counts[r], 0u) << r;
            kst_xfdbg_clear(&rec);
        }
        EXPECT_EQ(rec.arc_counts, nullptr);
        EXPECT_EQ(rec.rule_counts, nullptr);
        running.reset();
    }

    ir_world& world;
    std::unique_ptr<xf_examples::transformer> running;
    _xf_debug_states rec;
};

// The examples' tables are fixed, so are these counts: each is what the
// initializer allocates for them.
class generated_tables : public ::testing::TestWithParam<const char*>
{
};

TEST_P(generated_tables, kst_xfhs_initialize)
{
    sweep<xfhs_case>("kst_xfhs_initialize", GetParam());
}

TEST_P(generated_tables, kst_xfpid_initialize)
{
    sweep<xfpid_case>("kst_xfpid_initialize", GetParam());
}

TEST_P(generated_tables, kst_initialize_dfa_parser_context)
{
    const sweep_result r = sweep<parser_case>("kst_initialize_dfa_parser_context", GetParam());
    EXPECT_EQ(r.allocations, 1u) << "the stack, once";
}

TEST_P(generated_tables, kst_set_debug_fields)
{
    const sweep_result r = sweep<debug_fields_case>("kst_set_debug_fields", GetParam());
    xf_test::counting_memory memory;
    ir_world world(memory);
    auto transformer = start(world, GetParam());
    // The rule counters, the row array and one row per state.
    EXPECT_EQ(r.allocations, 2u + transformer->state().xfe->start_state + 1);
}

INSTANTIATE_TEST_SUITE_P(examples, generated_tables, ::testing::Values("arith", "peano"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// ------------------------------------------- whole runs of the examples

// Starting a transformer: its generated code calls every initializer in
// turn, and clears what it built when one of them throws.
struct start_up_case {
    start_up_case(ir_world& w, const std::string& n) : world(w), name(n) {}
    void run() { running = xf_examples::make_transformer(name, world.environment); }
    void finish(bool threw)
    {
        EXPECT_EQ(running == nullptr, threw);
        running.reset();
    }

    ir_world& world;
    std::string name;
    std::unique_ptr<xf_examples::transformer> running;
};

TEST_P(generated_tables, start_up)
{
    sweep<start_up_case>("start-up", GetParam());
}

// A term whose rewrite fires every rule of the transformer at least once,
// with debugging off, with coverage counting or with tracing.
struct rewrite {
    const char* transformer;
    int debug_mode;
    const char* input;
    const char* normal_form;
};

// fib(3) = add(fib(2), fib(1)), fib(2) = add(fib(1), fib(0));
// mul(2, 1) = add(mul(2, 0), 2): every rule of peano.
constexpr const char* peano_input = "add(fib(s(s(s(0)))), mul(s(s(0)), s(0)))";
constexpr const char* peano_normal_form = "s(s(s(s(0))))";
// Both rule sets of arith, and twice, which belongs to none.
constexpr const char* arith_input =
    "sum(plus(1, 2), sum(times(x:int, 1), plus(0, y:int)), times(z:int, 0), sign(times(-2, 3)), "
    "not(false), plus(w:int, 0), twice(f:fun(int, int)))";
constexpr const char* arith_normal_form =
    "sum(3, x:int, y:int, 0, -1, true, w:int, \\x_1:int. (f:fun(int, int))(f(x_1)))";

// Each transformer in every debug mode: off, coverage counting, tracing.
const rewrite rewrites[] = {
    {"peano", 0, peano_input, peano_normal_form}, {"peano", 1, peano_input, peano_normal_form},
    {"peano", 2, peano_input, peano_normal_form}, {"arith", 0, arith_input, arith_normal_form},
    {"arith", 1, arith_input, arith_normal_form}, {"arith", 2, arith_input, arith_normal_form},
};

void PrintTo(const rewrite& r, std::ostream* out)
{
    *out << r.transformer << " (debug mode " << r.debug_mode << "): " << r.input;
}

std::string rewrite_name(const rewrite& r)
{
    static const char* const modes[] = {"", "_coverage", "_trace"};
    return std::string(r.transformer) + modes[r.debug_mode];
}

// evaluate_term on the term; after a failure the caller deletes whatever its
// slot holds.
struct evaluate_case {
    evaluate_case(ir_world& w, const std::string& fixture) : world(w)
    {
        for (const rewrite& r : rewrites)
            if (rewrite_name(r) == fixture)
                input = &r;
        running = start(w, input->transformer);
        running->set_debug_mode(input->debug_mode);
        const kir_text text = text_of(input->input);
        term = kst_parse_term(world.environment, &text, nullptr, 0);
    }
    void run() { running->evaluate(&term); }
    void finish(bool threw)
    {
        if (!threw) {
            EXPECT_EQ(kst_term_to_string(world.environment, term), input->normal_form);
            for (uint32_t rule = 0; rule < running->tables().rule_count; ++rule)
                EXPECT_GE(running->rule_applications(rule), 1u)
                    << running->tables().rules[rule].name << " did not fire";
        }
        kst_delete_term_recursively(world.ir, term);
        running.reset();
        world.memory.messages().take();
    }

    ir_world& world;
    const rewrite* input = nullptr;
    std::unique_ptr<xf_examples::transformer> running;
    term_node* term = nullptr;
};

class whole_rewrite : public ::testing::TestWithParam<rewrite>
{
};

TEST_P(whole_rewrite, evaluate_term)
{
    sweep<evaluate_case>("evaluate_term", rewrite_name(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(examples, whole_rewrite, ::testing::ValuesIn(rewrites),
                         [](const ::testing::TestParamInfo<rewrite>& info) {
                             return rewrite_name(info.param);
                         });

} // namespace
