// parse_tree.h - parse-tree nodes: making them, the four stack actions of the
// DFA parser, the reading operations and free_tree. Internal to the library;
// the node layouts are those of <ir_xfmr/dfa_parser.h>.
#pragma once

#include <assert.h>
#include <stdint.h>

#include <ir_xfmr/dfa_parser.h>
#include <ut/ut.h>

namespace xf::parse_tree
{

// Action codes of a row-table action entry; 5 to 7 are not actions.
enum action_code : uint32_t {
    accept_action = 0,
    reduce_action = 1,
    alternative_action = 2,
    new_list_action = 3,
    append_action = 4,
};

// A new leaf for `slot` (not pushed). Leaves are most nodes of most trees,
// so this, push and the release of a leaf are inline.
inline _xtype_parse_tree* new_leaf(_memory_context* memory, term_node** slot)
{
    auto* node = static_cast<_xtype_parse_leaf*>(ut_mem_alloc(memory, sizeof(_xtype_parse_leaf)));
    node->kind = XF_PARSE_LEAF;
    node->slot = slot;
    return reinterpret_cast<_xtype_parse_tree*>(node);
}

// A new sequence without children (not pushed).
_xtype_parse_tree* new_empty_sequence(_memory_context* memory);

// Pushes a node that is already allocated. The stack never allocates.
inline void push(_dfa_parser_context* context, _xtype_parse_tree* node)
{
    assert(context->depth < context->capacity && "parser stack overflow");
    context->stack[context->depth++] = node;
}

// Pushes a list of leaves for all `count` slots: the list is pushed first and
// then filled, so that a failing allocation leaves everything made so far on
// the stack for the parser's clean-up. Its array holds exactly `count`
// entries (null when `count` is 0) and its capacity stays 0.
void push_whole_list(_dfa_parser_context* context, uint32_t count, term_node** slots);

// Performs action `code` (1 to 4) with `argument` on the context's stack.
// Every action leaves the stack unchanged when it throws.
void perform_action(_dfa_parser_context* context, uint32_t code, uint32_t argument);

// The reading operations and free_tree, as stored in the parser context.
void for_each_leaf(_dfa_parser_context* context, _xtype_parse_tree* node, void* data, xf_leaf_fn f);
_xtype_parse_tree* alternative(uint32_t* number, _dfa_parser_context* context,
                               _xtype_parse_tree* node);
uint32_t child_count(_dfa_parser_context* context, _xtype_parse_tree* node);
_xtype_parse_tree* child(_dfa_parser_context* context, _xtype_parse_tree* node, uint32_t index);
term_node** leaf(_dfa_parser_context* context, _xtype_parse_tree* node);
// Releases a node that is not a leaf and everything below it.
void free_inner_tree(_memory_context* memory, _xtype_parse_tree* node);
// Releases the node and everything below it; a null node is ignored.
inline void free_tree(_memory_context* memory, _xtype_parse_tree* node)
{
    if (node == nullptr)
        return;
    if (node->kind == XF_PARSE_LEAF) {
        memory->release(node);
        return;
    }
    free_inner_tree(memory, node);
}

} // namespace xf::parse_tree
