// parse_tree.cpp - parse-tree nodes, the parser's stack actions, the reading
// operations and free_tree.
//
// Nodes and list arrays come from the parser context's memory context and go
// back through its release function. A sequence holds its children inline, so
// a reduce costs one allocation; a list's array grows to 4 entries and then
// doubles, so n appends cost O(log n) reallocations.
#include "automaton/parse_tree.h"

#include <cassert>
#include <cstddef>

#include "core/ut_api.h"

namespace xf::parse_tree
{

namespace
{

template <class Node> Node* allocate_node(_memory_context* memory, size_t size = sizeof(Node))
{
    return static_cast<Node*>(ut_mem_alloc(memory, size));
}

_xtype_parse_tree* as_tree(void* node)
{
    return static_cast<_xtype_parse_tree*>(node);
}

_xtype_parse_sequence* as_sequence(_xtype_parse_tree* node)
{
    return reinterpret_cast<_xtype_parse_sequence*>(node);
}
_xtype_parse_alternative* as_alternative(_xtype_parse_tree* node)
{
    return reinterpret_cast<_xtype_parse_alternative*>(node);
}
_xtype_parse_list* as_list(_xtype_parse_tree* node)
{
    return reinterpret_cast<_xtype_parse_list*>(node);
}
_xtype_parse_leaf* as_leaf(_xtype_parse_tree* node)
{
    return reinterpret_cast<_xtype_parse_leaf*>(node);
}

_xtype_parse_tree*& top_of(_dfa_parser_context* context)
{
    assert(context->depth > 0 && "action on an empty parser stack");
    return context->stack[context->depth - 1];
}

// A sequence with room for n children inline.
_xtype_parse_sequence* allocate_sequence(_memory_context* memory, uint32_t n)
{
    size_t size = offsetof(_xtype_parse_sequence, children) + size_t{n} * sizeof(void*);
    if (size < sizeof(_xtype_parse_sequence))
        size = sizeof(_xtype_parse_sequence);
    auto* sequence = allocate_node<_xtype_parse_sequence>(memory, size);
    sequence->kind = XF_PARSE_SEQUENCE;
    sequence->count = n;
    return sequence;
}

// ---- actions -------------------------------------------------------------

// reduce n: the top n nodes, deepest first, become the children of a new
// sequence that takes their place.
void reduce(_dfa_parser_context* context, uint32_t n)
{
    assert(n <= context->depth && "reduce over more nodes than the stack holds");
    _xtype_parse_sequence* sequence = allocate_sequence(context->memory, n);
    _xtype_parse_tree** first = context->stack + (context->depth - n);
    for (uint32_t i = 0; i < n; ++i)
        sequence->children[i] = first[i];
    context->depth -= n;
    push(context, as_tree(sequence));
}

// alternative k: the top node is wrapped in an alternative numbered k.
void make_alternative(_dfa_parser_context* context, uint32_t k)
{
    _xtype_parse_tree*& top = top_of(context);
    auto* node = allocate_node<_xtype_parse_alternative>(context->memory);
    node->kind = XF_PARSE_ALTERNATIVE;
    node->number = k;
    node->child = top;
    top = as_tree(node);
}

_xtype_parse_list* allocate_empty_list(_memory_context* memory)
{
    auto* list = allocate_node<_xtype_parse_list>(memory);
    list->kind = XF_PARSE_LIST;
    list->capacity = 0;
    list->count = 0;
    list->children = nullptr;
    return list;
}

// new list: an empty list is pushed.
void new_list(_dfa_parser_context* context)
{
    push(context, as_tree(allocate_empty_list(context->memory)));
}

// append: the top node is popped and appended to the list below it. The
// array grows before anything is popped, so a failure leaves the stack as it
// was.
void append(_dfa_parser_context* context)
{
    assert(context->depth >= 2 && "append needs a node above a list");
    _xtype_parse_tree* element = context->stack[context->depth - 1];
    _xtype_parse_tree* below = context->stack[context->depth - 2];
    assert(below->kind == XF_PARSE_LIST && "append below a node that is not a list");
    _xtype_parse_list* list = as_list(below);
    if (list->count == list->capacity) {
        const uint32_t grown = list->count == 0 ? 4 : 2 * list->count;
        list->children = static_cast<_xtype_parse_tree**>(
            ut_mem_realloc(context->memory, list->children, size_t{grown} * sizeof(void*)));
        list->capacity = grown;
    }
    list->children[list->count++] = element;
    --context->depth;
}

// ---- free_tree, one function per kind --------------------------------------

void free_children(_memory_context* memory, _xtype_parse_tree* const* children, uint32_t count)
{
    for (uint32_t i = count; i-- > 0;)
        free_tree(memory, children[i]);
}

void free_sequence_below(_memory_context* memory, _xtype_parse_sequence* node)
{
    free_children(memory, node->children, node->count);
}

void free_alternative_below(_memory_context* memory, _xtype_parse_alternative* node)
{
    free_tree(memory, node->child);
}

// The array is released even when it is null: the release function accepts it.
void free_list_below(_memory_context* memory, _xtype_parse_list* node)
{
    free_children(memory, node->children, node->count);
    xf::release(memory, node->children);
}

// ---- for_each_leaf -------------------------------------------------------

void visit_leaves(_xtype_parse_tree* node, void* data, xf_leaf_fn f);

void visit_children(_xtype_parse_tree* const* children, uint32_t count, void* data, xf_leaf_fn f)
{
    for (uint32_t i = 0; i < count; ++i)
        visit_leaves(children[i], data, f);
}

void visit_leaves(_xtype_parse_tree* node, void* data, xf_leaf_fn f)
{
    switch (node->kind) {
    case XF_PARSE_LEAF:
        f(data, as_leaf(node)->slot);
        break;
    case XF_PARSE_SEQUENCE:
        visit_children(as_sequence(node)->children, as_sequence(node)->count, data, f);
        break;
    case XF_PARSE_ALTERNATIVE:
        visit_leaves(as_alternative(node)->child, data, f);
        break;
    case XF_PARSE_LIST:
        visit_children(as_list(node)->children, as_list(node)->count, data, f);
        break;
    default:
        assert(false && "parse-tree node of an unknown kind");
    }
}

} // namespace

_xtype_parse_tree* new_empty_sequence(_memory_context* memory)
{
    return as_tree(allocate_sequence(memory, 0));
}

void push_whole_list(_dfa_parser_context* context, uint32_t count, term_node** slots)
{
    _xtype_parse_list* list = allocate_empty_list(context->memory);
    push(context, as_tree(list));
    if (count == 0)
        return;
    list->children = static_cast<_xtype_parse_tree**>(
        ut_mem_alloc(context->memory, size_t{count} * sizeof(void*)));
    // count grows with each leaf, so the list always owns exactly what it holds
    for (uint32_t i = 0; i < count; ++i)
        list->children[list->count++] = new_leaf(context->memory, slots + i);
}

void perform_action(_dfa_parser_context* context, uint32_t code, uint32_t argument)
{
    switch (code) {
    case reduce_action:
        reduce(context, argument);
        break;
    case alternative_action:
        make_alternative(context, argument);
        break;
    case new_list_action:
        new_list(context);
        break;
    case append_action:
        append(context);
        break;
    default:
        // 0 is the parser's own (accept); 5 to 7 are not actions
        assert(false && "row-table action entry with a code that is not an action");
    }
}

void for_each_leaf(_dfa_parser_context*, _xtype_parse_tree* node, void* data, xf_leaf_fn f)
{
    visit_leaves(node, data, f);
}

_xtype_parse_tree* alternative(uint32_t* number, _dfa_parser_context*, _xtype_parse_tree* node)
{
    assert(node->kind == XF_PARSE_ALTERNATIVE && "alternative of a node of another kind");
    *number = as_alternative(node)->number;
    return as_alternative(node)->child;
}

uint32_t child_count(_dfa_parser_context*, _xtype_parse_tree* node)
{
    switch (node->kind) {
    case XF_PARSE_SEQUENCE:
        return as_sequence(node)->count;
    case XF_PARSE_LIST:
        return as_list(node)->count;
    default:
        return 0;
    }
}

_xtype_parse_tree* child(_dfa_parser_context*, _xtype_parse_tree* node, uint32_t index)
{
    switch (node->kind) {
    case XF_PARSE_SEQUENCE:
        assert(index < as_sequence(node)->count && "child index past the sequence");
        return as_sequence(node)->children[index];
    case XF_PARSE_LIST:
        assert(index < as_list(node)->count && "child index past the list");
        return as_list(node)->children[index];
    default:
        return nullptr;
    }
}

term_node** leaf(_dfa_parser_context*, _xtype_parse_tree* node)
{
    return node->kind == XF_PARSE_LEAF ? as_leaf(node)->slot : nullptr;
}

void free_inner_tree(_memory_context* memory, _xtype_parse_tree* node)
{
    switch (node->kind) {
    case XF_PARSE_SEQUENCE:
        free_sequence_below(memory, as_sequence(node));
        break;
    case XF_PARSE_ALTERNATIVE:
        free_alternative_below(memory, as_alternative(node));
        break;
    case XF_PARSE_LIST:
        free_list_below(memory, as_list(node));
        break;
    default:
        assert(false && "parse-tree node of an unknown kind");
    }
    xf::release(memory, node);
}

} // namespace xf::parse_tree
