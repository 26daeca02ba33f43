/* dfa_parser.h - the DFA parser that groups an application's argument run
 * into a parse tree, and the parse-tree nodes.
 *
 * Automaton word (the `automaton` field of an application pattern), in the
 * order the forms are told apart:
 *   low 32 bits 0xFFFFFFFF  fixed: every argument is an item of its own
 *   bit 0 set               n then list: n = low32 >> 1 single items, then
 *                           one list of all the other arguments
 *   otherwise               the address of a row table: rows[state] is an
 *                           array of _xf_dfa_entry; state 0 is the start
 *
 * Row: test entries, then exactly one action entry that ends the row.
 *   test   word bit 0 = 0   PID = low32(word >> 1); if an argument remains
 *                           and test(PID, argument): leaf, next argument,
 *                           go to next_state
 *   action word bit 0 = 1   code = (word >> 1) & 7, argument = low32(word >> 4)
 *                           code 0 accept; 1 reduce n; 2 alternative k;
 *                           3 new list; 4 append (then go to next_state)
 *   (shifts are arithmetic shifts of the signed 64-bit word)
 *
 * Parse-tree node kinds (first byte of every node):
 *   0 leaf         slot: the argument's term slot
 *   1 sequence     count, then count children inline
 *   2 alternative  number, child
 *   3 list         capacity, count, children (array, null while empty)
 */
#ifndef IR_XFMR_DFA_PARSER_H
#define IR_XFMR_DFA_PARSER_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "export.h"

enum {
    XF_PARSE_LEAF = 0,
    XF_PARSE_SEQUENCE = 1,
    XF_PARSE_ALTERNATIVE = 2,
    XF_PARSE_LIST = 3
};

/* A node; its fields after `kind` depend on the kind (see below). */
typedef struct _xtype_parse_tree {
    uint8_t kind;
} _xtype_parse_tree;

typedef struct _xtype_parse_leaf {
    uint8_t kind; /* 0 */
    term_node** slot;
} _xtype_parse_leaf;

typedef struct _xtype_parse_sequence {
    uint8_t kind; /* 1 */
    uint32_t count;
    _xtype_parse_tree* children[1]; /* count entries, allocated inline */
} _xtype_parse_sequence;

typedef struct _xtype_parse_alternative {
    uint8_t kind; /* 2 */
    uint32_t number;
    _xtype_parse_tree* child;
} _xtype_parse_alternative;

typedef struct _xtype_parse_list {
    uint8_t kind; /* 3 */
    uint32_t capacity; /* 0 for a list built whole by the parser */
    uint32_t count;
    _xtype_parse_tree** children;
} _xtype_parse_list;

/* One entry of a row of a row-table automaton. */
typedef struct _xf_dfa_entry {
    int64_t word;
    uint32_t next_state;
    uint32_t reserved; /* not read */
} _xf_dfa_entry;

typedef void (*xf_leaf_fn)(void* data, term_node** slot);

typedef struct _dfa_parser_context {
    _memory_context* memory; /* stack and every node */
    _xtype_parse_tree* (*parse)(struct _dfa_parser_context* context, uint64_t word,
                                uint32_t count, term_node** slots);
    void (*for_each_leaf)(struct _dfa_parser_context* context, _xtype_parse_tree* node,
                          void* data, xf_leaf_fn f);
    _xtype_parse_tree* (*alternative)(uint32_t* number, struct _dfa_parser_context* context,
                                      _xtype_parse_tree* node);
    uint32_t (*child_count)(struct _dfa_parser_context* context, _xtype_parse_tree* node);
    _xtype_parse_tree* (*child)(struct _dfa_parser_context* context, _xtype_parse_tree* node,
                                uint32_t index);
    term_node** (*leaf)(struct _dfa_parser_context* context, _xtype_parse_tree* node);
    /* Releases a tree given its root, and everything below it. The fixed
     * form with two or more arguments and the n-then-list form make their
     * tree as one block: a node below such a tree's root is released with
     * that root, so free_tree of it releases nothing and leaves the tree
     * whole. In a tree the row table built, a node and what is below it are
     * blocks of their own: free_tree of one releases that sub-tree, which
     * its parent still points to. */
    void (*free_tree)(_memory_context* memory, _xtype_parse_tree* node);
    void* test_context;                                       /* gen */
    bool (*test)(void* test_context, uint32_t pid, term_node* term); /* gen */
    /* Entries of the stack, allocated once: at least the most nodes any
     * automaton keeps on it at once (for a fixed word, the argument count; for
     * n then list, n + 1; for a row table, the most its actions stack). It is
     * not checked while parsing: a smaller stack is overrun. */
    uint32_t capacity;
    uint32_t depth; /* nodes on the stack; 0 between parses */
    _xtype_parse_tree** stack;
} _dfa_parser_context;

IR_XFMR_EXTERN_C_BEGIN

/* Installs the seven operations and allocates a stack of `capacity` nodes. */
IR_XFMR_API void kst_initialize_dfa_parser_context(_dfa_parser_context* context,
                                                   _memory_context* memory, uint32_t capacity);
/* Releases the stack (nodes still on it are not released). */
IR_XFMR_API void kst_clear_dfa_parser_context(_dfa_parser_context* context);

IR_XFMR_EXTERN_C_END

#endif
