// dfa_parser.cpp - the DFA parser: groups an application's argument run into
// a parse tree, driven by the pattern's automaton word.
//
// Three forms of automaton word, told apart in this order:
//   low 32 bits 0xFFFFFFFF   fixed: each argument an item of its own
//   bit 0 set                n then list
//   otherwise                address of a row table (rows[state], start 0)
//
// The fixed and n-then-list forms know their tree's shape from the word and
// the count alone: they make it in one block, without the stack, and a
// failing allocation leaves nothing behind. The row-table form cannot reject:
// it runs until an action entry accepts, building on the stack, and arms a
// guard that releases the stack's nodes from the top down and empties the
// stack if anything throws (an allocation, the generated test, an action); a
// successful parse leaves the stack empty and hands its one node to the
// caller.
#include <ir_xfmr/dfa_parser.h>

#include <cassert>
#include <cstddef>

#include "automaton/parse_tree.h"
#include "core/scope_guard.h"
#include "core/ut_api.h"

namespace
{

namespace tree = xf::parse_tree;

constexpr uint64_t low_32_bits = 0xFFFFFFFFu;

// ---- row-table entries -----------------------------------------------------

bool is_action(const _xf_dfa_entry& entry)
{
    return (entry.word & 1) != 0;
}
// The shifts are arithmetic shifts of the signed word.
uint32_t test_pid(const _xf_dfa_entry& entry)
{
    return static_cast<uint32_t>(entry.word >> 1);
}
uint32_t action_code(const _xf_dfa_entry& entry)
{
    return static_cast<uint32_t>((entry.word >> 1) & 7);
}
uint32_t action_argument(const _xf_dfa_entry& entry)
{
    return static_cast<uint32_t>(entry.word >> 4);
}

// ---- the stack -------------------------------------------------------------

// Releases every node on the stack, top first, and empties it.
void unwind_stack(_dfa_parser_context* context)
{
    while (context->depth > 0) {
        --context->depth;
        tree::free_tree(context->memory, context->stack[context->depth]);
    }
}

// The parse's result: the one node left on the stack.
_xtype_parse_tree* finish(_dfa_parser_context* context)
{
    assert(context->depth == 1 && "an automaton must leave exactly one node on the stack");
    --context->depth;
    return context->stack[0];
}

// ---- the row-table form -----------------------------------------------------

void run_rows(_dfa_parser_context* context, const _xf_dfa_entry* const* rows, uint32_t count,
              term_node** slots)
{
    term_node** current = slots;
    uint32_t remaining = count;
    uint32_t state = 0;
    for (;;) {
        // Test entries come first in a row and are the common case: find the
        // first that takes the current argument; with no argument left they
        // are passed over without calling the test.
        const _xf_dfa_entry* entry = rows[state];
        assert(entry != nullptr && "row-table state without a row");
        while (!is_action(*entry) && !(remaining != 0 && context->test(context->test_context,
                                                                       test_pid(*entry), *current)))
            ++entry;
        if (!is_action(*entry)) {
            tree::push(context, tree::new_leaf(context->memory, current));
            ++current;
            --remaining;
            state = entry->next_state;
            continue;
        }
        const uint32_t code = action_code(*entry);
        if (code == tree::accept_action)
            return; // arguments still remaining are not read
        tree::perform_action(context, code, action_argument(*entry));
        state = entry->next_state;
    }
}

// Out of line, so that the fixed and n-then-list forms, the common case,
// pay nothing for the guard and the walk.
[[gnu::noinline]] _xtype_parse_tree* parse_row_table(_dfa_parser_context* context, uint64_t word,
                                                     uint32_t count, term_node** slots)
{
    xf::scope_guard release_stack([context] { unwind_stack(context); });
    run_rows(context, reinterpret_cast<const _xf_dfa_entry* const*>(word), count, slots);
    release_stack.dismiss();
    return finish(context);
}

} // namespace

// ---- the operation ---------------------------------------------------------

_xtype_parse_tree* xf::parse_tree::parse(_dfa_parser_context* context, uint64_t word,
                                         uint32_t count, term_node** slots)
{
    assert(context->depth == 0 && "a parse starts on an empty stack");
    // Neither the fixed nor the n-then-list form needs the stack: one
    // argument is a bare leaf, and anything else one block. Runs of one and
    // two arguments are most of the fixed form's, and are made here.
    if ((word & low_32_bits) == low_32_bits) {
        if (count == 1)
            return tree::new_leaf(context->memory, slots);
        if (count == 2)
            return tree::make_fixed_tree(context->memory, 2, slots);
        return tree::new_fixed_tree(context->memory, count, slots);
    }
    if ((word & 1) != 0)
        return tree::new_n_then_list_tree(
            context->memory, static_cast<uint32_t>(word & low_32_bits) >> 1, count, slots);
    return parse_row_table(context, word, count, slots);
}

void kst_initialize_dfa_parser_context(_dfa_parser_context* context, _memory_context* memory,
                                       uint32_t capacity)
{
    context->memory = memory;
    context->capacity = capacity;
    context->depth = 0;
    context->parse = &tree::parse;
    context->for_each_leaf = &tree::for_each_leaf;
    context->alternative = &tree::alternative;
    context->child_count = &tree::child_count;
    context->child = &tree::child;
    context->leaf = &tree::leaf;
    context->free_tree = &tree::free_tree;
    // null until the block exists, so that a clear after a failed
    // initialization releases nothing
    context->stack = nullptr;
    context->stack = static_cast<_xtype_parse_tree**>(
        ut_mem_alloc(memory, size_t{capacity} * sizeof(_xtype_parse_tree*)));
}

void kst_clear_dfa_parser_context(_dfa_parser_context* context)
{
    if (context->stack == nullptr)
        return;
    xf::release(context->memory, context->stack);
    context->stack = nullptr;
}
