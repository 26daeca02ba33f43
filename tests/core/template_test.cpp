// Template instantiation, through the library's internal entry points
// xf::instantiate_term and xf::instantiate_list, on binding tables made by
// hand and the end-to-end transformer's evaluator (which labels every term
// the template builds, and fires its rules on them).
#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rule_run.h"
#include "e2e_transformer.h"
#include "rule_arena.h"
#include "test_memory.h"

namespace
{

// What kst_new_abstraction was called with while `recording` is on.
struct abstraction_call {
    // Number of variables as passed, which the test without bound variables expects to be 0.
    uint32_t count;
    // The raw argument, kept so that a null can be told from an empty array. It is not followed
    // after the call, since the array belongs to the caller.
    variable_node** variables;
    // Copy of the array's pointers made during the call, so that it stays readable whatever the
    // caller does with the array afterwards.
    std::vector<variable_node*> listed;
};
// Off by default, so that abstractions built while parsing or evaluating the tests' own terms stay
// out of the record. Tests switch it on around a single instantiate call.
bool recording = false;
std::vector<abstraction_call> abstraction_calls;

} // namespace

// Records its arguments and forwards to the term IR library's own.
extern "C" term_node* kst_new_abstraction(_ir_context* ir, uint32_t info, uint32_t count,
                                          variable_node** variables, term_node* body)
{
    using function = term_node* (*)(_ir_context*, uint32_t, uint32_t, variable_node**, term_node*);
    // RTLD_NEXT finds the next definition after this one in the library search order. A plain call
    // by name would come back here and recurse without end. The static keeps the address after the
    // first call.
    static const auto forward = reinterpret_cast<function>(dlsym(RTLD_NEXT, "kst_new_abstraction"));
    // A null array is recorded as an empty list without forming a range from it, which matters
    // because an abstraction with no bound variables passes null.
    if (recording)
        abstraction_calls.push_back(
            {count, variables,
             variables == nullptr ? std::vector<variable_node*>{}
                                  : std::vector<variable_node*>(variables, variables + count)});
    return forward(ir, info, count, variables, body);
}

namespace
{

using xf_test::e2e_constant::tuple;
namespace pid = xf_test::e2e_pid;

// Each test gets its own transformer on its own counting memory. Tests build binding tables by
// hand, instantiate a node against them and delete whatever comes back, because TearDown expects
// no block to be left.
class template_instantiation : public testing::Test
{
  protected:
    void TearDown() override
    {
        // A test that throws after switching recording on would otherwise leave it on for the next
        // test, since both are globals.
        recording = false;
        abstraction_calls.clear();
        // Tests may have pointed this at a probe in their own stack frame, which no longer exists
        // once TearDown runs. It must be a live object again before the transformer is destroyed.
        xft().builder_context = fx.get();
        // The transformer is destroyed here and not with the fixture's members, so that its own
        // blocks are gone before the count below is read.
        fx.reset();
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    xf_test::e2e_transformer& t() { return *fx; }
    _xf_transformer_& xft() { return fx->xft(); }
    _ir_context* ir() { return fx->ir; }

    term_node* labelled(const char* text)
    {
        term_node* term = t().parse(text);
        // The address is passed because evaluation may put another term in place of the parsed
        // one, as when a rule fires. The pointer from parse must not be used afterwards.
        t().evaluate(&term);
        return term;
    }
    // The entry owns the term until a take node moves it out or clean deletes it.
    _match_list term_entry(const char* text) { return {XF_BINDING_TERM, labelled(text)}; }
    // A table's hold on a new variable, as a rule's fresh variable has it.
    _match_list variable_entry(const char* name)
    {
        // The name goes through the transformer's name table first, and the annotation is the
        // integer type, which is why printed results read \x:int.
        variable_node* v = kst_new_variable_with_annotation(
            ir(), xft().types[xf_test::e2e_type::integer], ut_namehash_add(&t().names, name));
        return {XF_BINDING_VARIABLE, kst_copy_variable(ir(), v)};
    }
    // Deletes what a table still holds, as a rule run's clean-up would.
    void clean(std::vector<_match_list>& table)
    {
        // Entries already taken are of the empty kind and match no branch, so a table can be
        // cleaned after a full, partial or failed instantiation.
        for (_match_list& entry : table) {
            if (entry.kind == XF_BINDING_TERM)
                kst_delete_term_recursively(ir(), static_cast<term_node*>(entry.value));
            else if (entry.kind == XF_BINDING_LIST)
                kst_mem_delete_term_list(ir(), static_cast<_term_list*>(entry.value));
            else if (entry.kind == XF_BINDING_VARIABLE && entry.value != nullptr)
                kst_delete_variable(ir(), static_cast<variable_node*>(entry.value));
            // Resetting the entry makes a second clean of the same table harmless.
            entry = {XF_BINDING_EMPTY, nullptr};
        }
    }
    term_node* instantiate(const _xf_node* node, std::vector<_match_list>& table)
    {
        // The table goes in as a bare pointer without its length, so the slot numbers in the node
        // must lie inside the vector.
        return xf::instantiate_term(&xft(), node, table.data());
    }
    std::string text_and_delete(term_node* term)
    {
        // The text has to be made before the term is deleted. A null result becomes a readable
        // string, so a failed expectation shows it instead of crashing.
        std::string text = term == nullptr ? std::string("<null>") : t().text(term);
        kst_delete_term_recursively(ir(), term);
        return text;
    }
    // The body runs twice, so it must make its tables afresh and delete its results itself. The
    // first run may let lasting tables grow; a block lost per run still shows as a difference
    // after the second.
    void expect_no_leak_per_run(const std::function<void()>& body)
    {
        body();
        const size_t after_first = memory.live_blocks();
        body();
        EXPECT_EQ(memory.live_blocks(), after_first);
    }

    // Declared before fx because members are initialized in declaration order and the transformer
    // is constructed with this memory.
    xf_test::counting_memory memory;
    std::unique_ptr<xf_test::e2e_transformer> fx =
        std::make_unique<xf_test::e2e_transformer>(memory);
    xf_test::rule_arena arena;
};

TEST_F(template_instantiation, a_binding_is_taken_once)
{
    std::vector<_match_list> table = {term_entry("s(z)"), {XF_BINDING_LIST, nullptr}};
    table[1].value = kst_new_term_list(ir(), 1);
    kst_fill_term_list(ir(), static_cast<_term_list*>(table[1].value), labelled("z"));
    // Both pointers are saved now, since taking a binding clears its entry and the identity of the
    // result could not be checked afterwards.
    term_node* const bound = static_cast<term_node*>(table[0].value);
    _term_list* const bound_list = static_cast<_term_list*>(table[1].value);

    const _xf_node* take = arena.take(0);
    term_node* first = instantiate(take, table);
    EXPECT_EQ(first, bound);
    EXPECT_EQ(table[0].kind, static_cast<uint32_t>(XF_BINDING_EMPTY));
    EXPECT_EQ(table[0].value, nullptr);
    // The same node gives null the second time: the entry was emptied by the first take, and the
    // term is moved, not cloned.
    EXPECT_EQ(instantiate(take, table), nullptr);

    const _xf_list_node* take_list = arena.take_list(1);
    _term_list* list = xf::instantiate_list(&xft(), take_list, table.data());
    EXPECT_EQ(list, bound_list);
    EXPECT_EQ(xf::instantiate_list(&xft(), take_list, table.data()), nullptr);

    // Taking moved ownership to the test, so the term and the list are deleted here and not
    // through the table.
    kst_delete_term_recursively(ir(), first);
    kst_mem_delete_term_list(ir(), list);
}

// One variable in two variable terms, bound by one abstraction: the
// abstraction takes the table's hold over and the entry is left empty.
TEST_F(template_instantiation, an_abstraction_binds_a_variable_used_by_two_variable_terms)
{
    // Slot 0 holds the variable and slot 1 the head. The node can be built once outside the body
    // because instantiation uses up the table, not the template.
    const _xf_node* node = arena.abstraction(
        {0}, arena.application(arena.take(1),
                               arena.singles({arena.variable_term(0), arena.variable_term(0)})));
    expect_no_leak_per_run([&] {
        std::vector<_match_list> table = {variable_entry("x"), term_entry("tuple")};
        variable_node* const x = static_cast<variable_node*>(table[0].value);
        recording = true;
        // The body runs twice, and without this the second run would find two recorded calls
        // instead of one.
        abstraction_calls.clear();
        term_node* result = instantiate(node, table);
        recording = false;

        EXPECT_EQ(table[0].kind, static_cast<uint32_t>(XF_BINDING_EMPTY));
        EXPECT_EQ(table[0].value, nullptr);
        // Inside the lambda a failed ASSERT leaves the lambda alone. The result then stays
        // undeleted, so the leak check reports a failure as well.
        ASSERT_EQ(abstraction_calls.size(), 1u);
        EXPECT_EQ(abstraction_calls[0].listed, std::vector<variable_node*>{x});
        // every term built is labelled: variables, the application, the abstraction
        EXPECT_EQ(t().text_with_pids(result), "(\\x:int. tuple@SYMBOL~(x@VAR~, x@VAR~)@APP~)@ABS~");
        EXPECT_EQ(text_and_delete(result), "\\x:int. tuple(x, x)");
        clean(table);
    });
}

TEST_F(template_instantiation, an_abstraction_without_bound_variables_passes_none)
{
    const _xf_node* node = arena.abstraction({}, arena.take(0));
    std::vector<_match_list> table = {term_entry("z")};
    recording = true;
    term_node* result = instantiate(node, table);
    recording = false;
    ASSERT_EQ(abstraction_calls.size(), 1u);
    EXPECT_EQ(abstraction_calls[0].count, 0u);
    EXPECT_EQ(abstraction_calls[0].variables, nullptr);
    // The kind must be known before the cast below, which reads the term as an abstraction record.
    ASSERT_EQ(kir_kind(result), static_cast<uint32_t>(KIR_ABSTRACTION));
    EXPECT_EQ(reinterpret_cast<kir_abstraction*>(result)->variable_count, 0u);
    EXPECT_EQ(t().pid().get_pid(&t().pid(), result), pid::abstraction);
    kst_delete_term_recursively(ir(), result);
}

// plus(z, y) is rewritten to y while it is evaluated; plus_zero saves the
// head's info field in slot 1, and the template node copies slot 1 into y,
// the term that took the application's place.
TEST_F(template_instantiation, an_application_that_fires_a_rule_gives_the_info_field_to_its_result)
{
    const _xf_node* node = arena.application(
        arena.take(0), arena.singles({arena.take(1), arena.take(2)}), xf_test::fixed_arguments, 1);
    std::vector<_match_list> table = {term_entry("plus"), term_entry("z"), term_entry("s(z)")};
    // The info field is the low part of the header, so OR-ing 0x2A in leaves the kind bits as they
    // are.
    static_cast<term_node*>(table[0].value)->header |= 0x2A;
    term_node* const y = static_cast<term_node*>(table[2].value);

    term_node* result = instantiate(node, table);
    // The result is the very term bound in slot 2 and not a copy. The head and z are used up by
    // the rewrite.
    EXPECT_EQ(result, y);
    // y is s(z), itself an application, so the expected header is its own kind with the head's
    // 0x2A added.
    EXPECT_EQ(result->header, (uint32_t{KIR_APPLICATION} << KIR_KIND_SHIFT) | 0x2A);
    EXPECT_EQ(t().text_with_pids(result), "s@S~(z@ZERO~)@SUCC~");
    kst_delete_term_recursively(ir(), result);

    // An application that fires nothing gets the info field itself.
    std::vector<_match_list> other = {term_entry("tuple"), term_entry("z")};
    // Info slots are numbered from 1 in nodes, so slot 1 is info_slots[0]. The value differs from
    // the 0x2A used above, so a leftover from the first half would be noticed.
    xft().info_slots[0] = 0x2B;
    result = instantiate(
        arena.application(arena.take(0), arena.single(arena.take(1)), xf_test::fixed_arguments, 1),
        other);
    EXPECT_EQ(kir_info(result), 0x2Bu);
    EXPECT_EQ(text_and_delete(result), "tuple(z)");
}

// Builders that copy (consume 0: the library deletes their input with its
// terms) and builders that take the input's terms over (consume set: the
// input is emptied before it is deleted). Their results are neither
// evaluated nor given an info field.
struct builder_probe {
    xf_test::e2e_transformer* fx;
};
// The input is left whole, as consume 0 requires: its terms are deleted with it, and the result
// must not share them.
term_node* clone_first(void* context, _term_list* input)
{
    auto* p = static_cast<builder_probe*>(context);
    return kst_clone_term(p->fx->ir, input->terms[0]);
}
// The terms move to a new list, because the library still deletes the input list itself. With
// consume set it does so without deleting the terms, which now belong to the application.
term_node* tuple_of_input(void* context, _term_list* input)
{
    auto* p = static_cast<builder_probe*>(context);
    _term_list* taken = kst_new_term_list(p->fx->ir, input->count);
    for (uint32_t i = 0; i < input->count; ++i)
        kst_fill_term_list(p->fx->ir, taken, input->terms[i]);
    term_node* head = kst_new_constant_term(p->fx->ir, 0, p->fx->constant(tuple));
    return kst_new_application_consume_term_list(p->fx->ir, 0, head, taken);
}
_term_list* clone_list(void* context, _term_list* input)
{
    return kst_clone_term_list(static_cast<builder_probe*>(context)->fx->ir, input);
}
_term_list* reversed_input(void* context, _term_list* input)
{
    auto* p = static_cast<builder_probe*>(context);
    _term_list* taken = kst_new_term_list(p->fx->ir, input->count);
    // The index is unsigned, so it is tested before it is decremented: a count of 2 visits 1 and
    // then 0, and a count of 0 visits nothing.
    for (uint32_t i = input->count; i-- > 0;)
        kst_fill_term_list(p->fx->ir, taken, input->terms[i]);
    return taken;
}
[[noreturn]] term_node* refuse(void*, _term_list*)
{
    throw ut_exception("refused");
}

TEST_F(template_instantiation, builders_with_and_without_consume)
{
    builder_probe probe{fx.get()};
    xft().builder_context = &probe;
    // The two term builder nodes below name info slot 1. With 0x33 waiting there, an info field of
    // 0 in the result shows that it was not copied.
    xft().info_slots[0] = 0x33;
    // One input template serves the four cases, as each run binds slots 1 and 2 anew.
    const _xf_list_node* input = arena.singles({arena.take(1), arena.take(2)});
    struct builder_case {
        const char* name;
        const _xf_node* node;
        const char* expected;
        // A builder's term is returned as the builder made it, not evaluated:
        // a new application carries no PID (a clone carries its source's).
        bool unlabelled;
    };
    const builder_case cases[] = {
        {"term, copying", arena.builder(arena.builder_record(0, clone_first, nullptr), input, 1),
         "s(z)", false},
        {"term, consuming",
         arena.builder(arena.builder_record(1, tuple_of_input, nullptr), input, 1),
         "tuple(s(z), true)", true},
        {"list, copying",
         arena.application(arena.take(0),
                           arena.list_builder(arena.builder_record(0, nullptr, clone_list), input)),
         "tuple(s(z), true)", false},
        {"list, consuming",
         arena.application(
             arena.take(0),
             arena.list_builder(arena.builder_record(1, nullptr, reversed_input), input)),
         "tuple(true, s(z))", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_no_leak_per_run([&] {
            std::vector<_match_list> table = {term_entry("tuple"), term_entry("s(z)"),
                                              term_entry("true")};
            term_node* result = instantiate(c.node, table);
            // In the list cases the root is an application, which is evaluated and labelled as
            // usual, so these checks are for the builder's own term.
            if (c.node->kind == XF_NODE_BUILDER) {
                EXPECT_EQ(kir_info(result), 0u);
                if (c.unlabelled) {
                    EXPECT_EQ(t().pid().get_pid(&t().pid(), result), 0u);
                }
            }
            EXPECT_EQ(text_and_delete(result), c.expected);
            // Both inputs have left the table whether the builder copied or consumed. The head in
            // slot 0 is not used by the two term cases, and clean deletes it there.
            EXPECT_EQ(table[1].value, nullptr);
            EXPECT_EQ(table[2].value, nullptr);
            clean(table);
        });
    }
}

TEST_F(template_instantiation, a_failing_builder_deletes_its_input_and_the_terms_built_so_far)
{
    // tuple(s(z), <refused>): the head and the first argument are built when
    // the builder of the second throws.
    const _xf_node* node = arena.application(
        arena.take(0),
        arena.sequence({arena.single(arena.take(1)),
                        arena.single(arena.builder(arena.builder_record(0, refuse, nullptr),
                                                   arena.single(arena.take(2))))}));
    expect_no_leak_per_run([&] {
        std::vector<_match_list> table = {term_entry("tuple"), term_entry("s(z)"),
                                          term_entry("true")};
        EXPECT_THROW(instantiate(node, table), ut_exception);
        // The three bindings were taken before the throw, so the table can no longer free them.
        // Anything instantiation failed to delete would show in the block count.
        for (const _match_list& entry : table)
            EXPECT_EQ(entry.value, nullptr);
    });
}

TEST_F(template_instantiation, the_info_field_is_copied_only_into_a_term_without_one)
{
    struct info_case {
        const char* input;
        int32_t info_slot;
        uint32_t own_info;
        uint32_t saved;
        uint32_t expected;
    };
    // In the last case 0xFFFFFFFF is cut to 0x3FFFFFFF, since the two bits above belong to the
    // kind.
    const info_case cases[] = {
        {"z", 1, 0, 0x155, 0x155},                  // copied
        {"z", 1, 0x7, 0x155, 0x7},                  // kept
        {"z", 0, 0, 0x155, 0},                      // no info slot
        {"z", -1, 0, 0x155, 0},                     // no info slot
        {"tuple(z)", 2, 0, 0xFFFFFFFF, 0x3FFFFFFF}, // low 30 bits; the kind stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input << ", slot " << c.info_slot);
        std::vector<_match_list> table = {term_entry(c.input)};
        term_node* term = static_cast<term_node*>(table[0].value);
        // Taken before the info field is set, so the expected header can be put together from the
        // untouched kind and the expected info.
        const uint32_t kind_bits = term->header & ~KIR_INFO_MASK;
        term->header |= c.own_info;
        // Both slots get the value because the cases name slot 1 or slot 2.
        xft().info_slots[0] = xft().info_slots[1] = c.saved;
        term_node* result = instantiate(arena.take(0, c.info_slot), table);
        EXPECT_EQ(result->header, kind_bits | c.expected);
        kst_delete_term_recursively(ir(), result);
    }
}

TEST_F(template_instantiation, lists_are_built_in_order_and_unknown_kinds_give_null)
{
    // tuple(a, <the bound list b c>, d)
    std::vector<_match_list> table = {term_entry("tuple"),
                                      term_entry("z"),
                                      {XF_BINDING_LIST, kst_new_term_list(ir(), 2)},
                                      term_entry("true")};
    // The order of filling is the order of the arguments: s(z) and then false, between z from slot
    // 1 and true from slot 3.
    kst_fill_term_list(ir(), static_cast<_term_list*>(table[2].value), labelled("s(z)"));
    kst_fill_term_list(ir(), static_cast<_term_list*>(table[2].value), labelled("false"));
    const _xf_node* node = arena.application(
        arena.take(0),
        arena.sequence({arena.single(arena.take(1)),
                        arena.sequence({arena.take_list(2), arena.single(arena.take(3))})}));
    EXPECT_EQ(text_and_delete(instantiate(node, table)), "tuple(z, s(z), false, true)");

    // Zero-filled apart from the kind, so the null result has to come from the kind alone.
    _xf_node unknown_node{};
    unknown_node.kind = 6;
    _xf_list_node unknown_list{};
    unknown_list.kind = 5;
    EXPECT_EQ(instantiate(&unknown_node, table), nullptr);
    EXPECT_EQ(xf::instantiate_list(&xft(), &unknown_list, table.data()), nullptr);
}

// Every allocation of instantiating an abstraction over an application with
// a builder fails once: the exception passes, and with the table cleaned up
// nothing is left.
struct model_probe {
    xf_test::e2e_transformer* fx;
    term_node* model;
};
term_node* labelled_clone(void* context, _term_list*)
{
    auto* p = static_cast<model_probe*>(context);
    // Owns the clone while it is evaluated. If an allocation fails in there, the destructor
    // deletes the term; on success the pointer is cleared first, so the result survives.
    struct holder {
        _ir_context* ir;
        term_node* term;
        ~holder() { kst_delete_term_recursively(ir, term); }
    } held{p->fx->ir, kst_clone_term(p->fx->ir, p->model)};
    // Evaluation works on the holder's own pointer, so a term put in place of the clone is also
    // the one deleted on a throw.
    p->fx->evaluate(&held.term);
    term_node* result = held.term;
    held.term = nullptr;
    return result;
}

TEST_F(template_instantiation, every_failing_allocation_leaves_nothing_behind)
{
    // The model is made before the baseline is measured and deleted after the sweep, so it counts
    // equally in every comparison.
    model_probe probe{fx.get(), labelled("s(z)")};
    xft().builder_context = &probe;
    // \x. plus(z, <s(z), built from a list holding the variable term x>),
    // which plus_zero rewrites to \x. s(z) as soon as it is evaluated
    const _xf_node* node = arena.abstraction(
        {0}, arena.application(arena.take(1),
                               arena.sequence({arena.single(arena.take(2)),
                                               arena.single(arena.builder(
                                                   arena.builder_record(0, labelled_clone, nullptr),
                                                   arena.single(arena.variable_term(0))))})));
    // Slot 0 is the variable, slot 1 the head and slot 2 the first argument, matching the node
    // above. A new table is needed per run because instantiation empties it.
    auto fresh_table = [&] {
        return std::vector<_match_list>{variable_entry("x"), term_entry("plus"), term_entry("z")};
    };
    {
        std::vector<_match_list> table = fresh_table(); // warms the tables up
        EXPECT_EQ(text_and_delete(instantiate(node, table)), "\\x:int. s(z)");
        clean(table);
    }
    const size_t baseline = memory.live_blocks();
    std::vector<_match_list> table = fresh_table();
    // Reset after the table is made and read before the clean-up, so the number covers the
    // allocations of instantiate alone.
    memory.reset_counts();
    term_node* result = instantiate(node, table);
    const size_t allocations = memory.allocations();
    kst_delete_term_recursively(ir(), result);
    clean(table);
    ASSERT_GT(allocations, 0u);

    result = nullptr;
    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            // The failure is disarmed while the table is built and armed again just before
            // instantiate. Otherwise the first values of k would hit the table's own allocations.
            memory.fail_at(0);
            table = fresh_table();
            memory.fail_at(k);
            result = instantiate(node, table);
        },
        [&](size_t k, bool threw) {
            // With 12 allocations, for example, k from 1 to 12 must throw and k = 13 must run
            // through.
            EXPECT_EQ(threw, k <= allocations) << "k = " << k;
            if (!threw) {
                EXPECT_EQ(t().text(result), "\\x:int. s(z)");
            }
            // When instantiate throws, the assignment does not happen and result is still null
            // from the round before, so nothing is deleted twice.
            kst_delete_term_recursively(ir(), result);
            result = nullptr;
            // After a throw some entries may have been taken and others not. Those still held are
            // released here, and the rest must have been deleted by instantiate.
            clean(table);
            EXPECT_EQ(memory.live_blocks(), baseline) << "k = " << k;
        });
    EXPECT_EQ(covered, allocations);
    kst_delete_term_recursively(ir(), probe.model);
}

} // namespace
