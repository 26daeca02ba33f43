// parse_tree.cpp - parse-tree nodes, the parser's stack actions, the reading
// operations and free_tree.
//
// Nodes and list arrays come from the parser context's memory context and go
// back through its release function. A sequence holds its children inline, so
// a reduce costs one allocation; a list's array grows to 4 entries and then
// doubles, so n appends cost O(log n) reallocations. The trees of the fixed
// and n-then-list forms are one block each (see parse_tree.h).
#include "automaton/parse_tree.h"

#include <cassert>
#include <cstddef>
#include <new>

#include "core/ut_api.h"

namespace xf::parse_tree
{

namespace
{

template <class Node> Node* allocate_node(_memory_context* memory, size_t size = sizeof(Node))
{
    auto* node = static_cast<Node*>(allocate(memory, size));
    layout_of(reinterpret_cast<_xtype_parse_tree*>(node)) = parts_apart;
    return node;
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

// The block of a sequence with room for n children inline (never less than
// the declared record).
size_t sequence_block_bytes(uint32_t n)
{
    const size_t size = sequence_bytes(n);
    return size < sizeof(_xtype_parse_sequence) ? sizeof(_xtype_parse_sequence) : size;
}

// A sequence with room for n children inline.
_xtype_parse_sequence* allocate_sequence(_memory_context* memory, uint32_t n)
{
    auto* sequence = allocate_node<_xtype_parse_sequence>(memory, sequence_block_bytes(n));
    sequence->kind = XF_PARSE_SEQUENCE;
    sequence->count = n;
    return sequence;
}

// ---- one-block trees -------------------------------------------------------

// Fills, at `place`, a list built whole over `count` slots: the list node,
// its array of exactly `count` entries (none, and a null array, when `count`
// is 0), then its leaves. Everything below the list lies in this one block;
// `layout` says whether the list is its root (one_block) or lies inside the
// block of a root above it (inside_block).
_xtype_parse_list* fill_whole_list(unsigned char* place, uint32_t count, term_node** slots,
                                   block_layout layout)
{
    auto* list = reinterpret_cast<_xtype_parse_list*>(place);
    list->kind = XF_PARSE_LIST;
    layout_of(reinterpret_cast<_xtype_parse_tree*>(list)) = layout;
    list->capacity = 0;
    list->count = count;
    auto* array = reinterpret_cast<_xtype_parse_tree**>(place + sizeof(_xtype_parse_list));
    list->children = count == 0 ? nullptr : array;
    fill_leaves(reinterpret_cast<unsigned char*>(array + count), array, count, slots);
    return list;
}

size_t whole_list_bytes(uint32_t count)
{
    return sizeof(_xtype_parse_list) +
           size_t{count} * (sizeof(_xtype_parse_tree*) + sizeof(_xtype_parse_leaf));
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

// ---- free_tree of a tree in blocks, one function per kind ------------------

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

void throw_bad_alloc()
{
    throw std::bad_alloc();
}

_xtype_parse_tree* new_fixed_tree(_memory_context* memory, uint32_t count, term_node** slots)
{
    return make_fixed_tree(memory, count, slots);
}

// n 0: [list, its array][its leaves]
// n > 0: [sequence, n + 1 children][n leaves][list, its array][its leaves]
_xtype_parse_tree* new_n_then_list_tree(_memory_context* memory, uint32_t n, uint32_t count,
                                        term_node** slots)
{
    assert(n <= count && "fewer arguments than the automaton word's single items");
    const uint32_t listed = count - n;
    if (n == 0) {
        auto* block = static_cast<unsigned char*>(allocate(memory, whole_list_bytes(listed)));
        return as_tree(fill_whole_list(block, listed, slots, one_block));
    }
    const size_t leaves_at = sequence_bytes(n + 1);
    const size_t list_at = leaves_at + size_t{n} * sizeof(_xtype_parse_leaf);
    auto* block = static_cast<unsigned char*>(allocate(memory, list_at + whole_list_bytes(listed)));
    _xtype_parse_sequence* sequence = fill_root_sequence(block, n + 1);
    fill_leaves(block + leaves_at, sequence->children, n, slots);
    // the list lies in the sequence's block too: it is released with the sequence
    sequence->children[n] =
        as_tree(fill_whole_list(block + list_at, listed, slots + n, inside_block));
    return as_tree(sequence);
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

void free_parts(_memory_context* memory, _xtype_parse_tree* node)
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
