// parse_tree.h - parse-tree nodes: making them, the four stack actions of the
// DFA parser, the reading operations and free_tree. Internal to the library;
// the node layouts are those of <ir_xfmr/dfa_parser.h>.
//
// Blocks. A node made on its own (a leaf, or a node made by an action) is a
// block of its own, and so is a list's array once it grows. A tree whose
// whole shape the parser knows before it allocates (the fixed form with two
// or more arguments, and the n-then-list form) is one block instead: the root
// first, then every node and array below it. Byte 1 of every node, in the
// padding after `kind` that each of the public layouts leaves, records which
// it is: 1 when the node's block holds everything below it (a leaf, or the
// root of a one-block tree), so that free_tree releases that block alone;
// 0 when the node's children and array are blocks of their own; 2 when the
// node lies inside the block of a one-block tree's root, below it. Such a
// node is released with its root: free_tree of it releases nothing, and the
// tree stays whole for the release of its root.
#pragma once

#include <assert.h>
#include <stddef.h>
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

// ---- blocks ------------------------------------------------------------------

// Every layout has at least one byte of padding after `kind`.
static_assert(offsetof(_xtype_parse_leaf, slot) > 1);
static_assert(offsetof(_xtype_parse_sequence, count) > 1);
static_assert(offsetof(_xtype_parse_alternative, number) > 1);
static_assert(offsetof(_xtype_parse_list, capacity) > 1);

enum block_layout : uint8_t {
    parts_apart = 0,  // the children (and a list's array) are blocks of their own
    one_block = 1,    // everything below the node lies in the node's own block
    inside_block = 2, // the node lies in the block of a root above it
};

// Byte 1 of a node (a character type, so it may be read through any node).
inline uint8_t& layout_of(_xtype_parse_tree* node)
{
    return reinterpret_cast<uint8_t*>(node)[1];
}

[[noreturn]] void throw_bad_alloc();

// ut_mem_alloc's contract, called straight through the context's allocate
// function: the parser context's memory context is never null, and every
// node of every parse comes through here.
inline void* allocate(_memory_context* memory, size_t size)
{
    void* block = memory->allocate(memory, size);
    if (block == nullptr) [[unlikely]]
        throw_bad_alloc();
    return block;
}

// ---- making nodes --------------------------------------------------------------

// Fills a leaf for `slot` in place: a block of its own (one_block) or a part
// of a root's block (inside_block).
inline _xtype_parse_tree* fill_leaf(void* place, term_node** slot, block_layout layout)
{
    auto* node = static_cast<_xtype_parse_leaf*>(place);
    node->kind = XF_PARSE_LEAF;
    layout_of(reinterpret_cast<_xtype_parse_tree*>(node)) = layout;
    node->slot = slot;
    return reinterpret_cast<_xtype_parse_tree*>(node);
}

// A new leaf for `slot` (not pushed). Leaves are most nodes of most trees,
// so this, push and the release of a leaf are inline.
inline _xtype_parse_tree* new_leaf(_memory_context* memory, term_node** slot)
{
    return fill_leaf(allocate(memory, sizeof(_xtype_parse_leaf)), slot, one_block);
}

// Bytes of a sequence with n children inline (the declared record may be
// larger, for n 0).
inline size_t sequence_bytes(uint32_t n)
{
    return offsetof(_xtype_parse_sequence, children) + size_t{n} * sizeof(_xtype_parse_tree*);
}

// Fills `count` leaves for consecutive slots at `place`, inside a root's
// block, and stores them in `children`.
inline void fill_leaves(unsigned char* place, _xtype_parse_tree** children, uint32_t count,
                        term_node** slots)
{
    for (uint32_t i = 0; i < count; ++i)
        children[i] =
            fill_leaf(place + size_t{i} * sizeof(_xtype_parse_leaf), slots + i, inside_block);
}

// Starts the root of a one-block tree at `block`: a sequence of `count`
// children, which the caller fills.
inline _xtype_parse_sequence* fill_root_sequence(unsigned char* block, uint32_t count)
{
    auto* sequence = reinterpret_cast<_xtype_parse_sequence*>(block);
    sequence->kind = XF_PARSE_SEQUENCE;
    layout_of(reinterpret_cast<_xtype_parse_tree*>(sequence)) = one_block;
    sequence->count = count;
    return sequence;
}

// The fixed form's tree for any `count` but 1, in one block: a sequence of
// one leaf per slot, in order (no children when `count` is 0), laid out as
// [sequence, `count` children][`count` leaves]. Inline, so that the parser
// makes its commonest runs with `count` known; new_fixed_tree is the same
// out of line.
inline _xtype_parse_tree* make_fixed_tree(_memory_context* memory, uint32_t count,
                                          term_node** slots)
{
    const size_t leaves_at = sequence_bytes(count);
    size_t size = leaves_at + size_t{count} * sizeof(_xtype_parse_leaf);
    if (size < sizeof(_xtype_parse_sequence))
        size = sizeof(_xtype_parse_sequence);
    auto* block = static_cast<unsigned char*>(allocate(memory, size));
    _xtype_parse_sequence* sequence = fill_root_sequence(block, count);
    fill_leaves(block + leaves_at, sequence->children, count, slots);
    return reinterpret_cast<_xtype_parse_tree*>(sequence);
}
_xtype_parse_tree* new_fixed_tree(_memory_context* memory, uint32_t count, term_node** slots);

// The n-then-list form's tree, in one block: a sequence of `n` leaves and a
// list of leaves for the other `count` - `n` slots, or that list alone when
// `n` is 0. The list's array holds exactly its entries (null when it has
// none) and its capacity is 0.
_xtype_parse_tree* new_n_then_list_tree(_memory_context* memory, uint32_t n, uint32_t count,
                                        term_node** slots);

// Pushes a node that is already allocated. The stack never allocates.
inline void push(_dfa_parser_context* context, _xtype_parse_tree* node)
{
    assert(context->depth < context->capacity && "parser stack overflow");
    context->stack[context->depth++] = node;
}

// Performs action `code` (1 to 4) with `argument` on the context's stack.
// Every action leaves the stack unchanged when it throws.
void perform_action(_dfa_parser_context* context, uint32_t code, uint32_t argument);

// ---- reading and releasing ---------------------------------------------------

// The reading operations and free_tree, as stored in the parser context.
void for_each_leaf(_dfa_parser_context* context, _xtype_parse_tree* node, void* data, xf_leaf_fn f);
_xtype_parse_tree* alternative(uint32_t* number, _dfa_parser_context* context,
                               _xtype_parse_tree* node);
uint32_t child_count(_dfa_parser_context* context, _xtype_parse_tree* node);
_xtype_parse_tree* child(_dfa_parser_context* context, _xtype_parse_tree* node, uint32_t index);
term_node** leaf(_dfa_parser_context* context, _xtype_parse_tree* node);
// Releases an inner node whose parts are blocks of their own, and
// everything below it.
void free_parts(_memory_context* memory, _xtype_parse_tree* node);
// The parser context's parse operation (kst_initialize_dfa_parser_context
// installs it), so that the rule runs can tell their own parser's trees from
// those of another.
_xtype_parse_tree* parse(_dfa_parser_context* context, uint64_t word, uint32_t count,
                         term_node** slots);

// Releases the node and everything below it; a null node is ignored. A node
// inside a one-block tree (below its root) is released with that root, so
// here nothing is released and the tree is left whole.
inline void free_tree(_memory_context* memory, _xtype_parse_tree* node)
{
    if (node == nullptr)
        return;
    const uint8_t layout = layout_of(node);
    if (layout == one_block) {
        memory->release(node);
        return;
    }
    if (layout == parts_apart)
        free_parts(memory, node);
}

} // namespace xf::parse_tree
