/* rule.h - rule records, as the rule compiler emits them. The library only
 * reads them.
 *
 * Tagged node word (a rule's `pattern` and `replacement`):
 *   bit 0 clear -> address of an _xf_node (a term node)
 *   bit 0 set   -> address | 1 of an _xf_list_node (a list node)
 *
 * Binding table entries (_match_list) by binding index, in three ranges:
 *   [0, inherited_count)                      inherited variables
 *   [inherited_count, + declaration_count)    the rule's fresh variables
 *   [..., binding_count)                      everything else
 */
#ifndef IR_XFMR_RULE_H
#define IR_XFMR_RULE_H

#include <stdint.h>

#include <k_ir/k_ir.h>

#include "export.h"

enum {
    XF_BINDING_EMPTY = 0,
    XF_BINDING_TERM = 1,
    XF_BINDING_LIST = 2,
    XF_BINDING_VARIABLE = 3
};

/* One binding: kind 0 empty (value null), 1 term_node, 2 _term_list, 3 variable_node. */
typedef struct _match_list {
    uint32_t kind;
    void* value;
} _match_list;

typedef struct _xf_var_decl {
    const char* name; /* interned through the transformer's name hash */
    uint32_t type;    /* index into the transformer's types */
} _xf_var_decl;

typedef struct _xf_term_ref {
    int32_t constant; /* index into the transformer's constants; negative: none */
    uint32_t binding;
} _xf_term_ref;

typedef struct _xf_copy {
    uint32_t from;
    uint32_t to;
} _xf_copy;

typedef struct _xf_scope {
    const uint32_t* inherited; /* binding index in the enclosing table of each inherited variable */
    int32_t inherited_count;
    const _xf_var_decl* declarations; /* fresh variables */
    uint32_t declaration_count;
    const _xf_term_ref* const* new_constants; /* "Cr" */
    uint32_t new_constant_count;
    const _xf_copy* copies; /* "Co" */
    uint32_t copy_count;
    const uint32_t* deletions; /* "D" */
    uint32_t deletion_count;
    uint32_t binding_count; /* "N" */
} _xf_scope;

typedef struct _xf_rule {
    const char* name;
    uint64_t pattern;     /* tagged node word */
    uint64_t replacement; /* tagged node word */
    _xf_scope scope;
    uint32_t rule_sets; /* applied only when all these bits are enabled; 0: always */
} _xf_rule;

struct _xf_list_node;

/* Alternatives ("U"). */
typedef struct _xf_alternatives {
    const uint32_t* pids; /* term node: PIDs selecting among choices; null: constant pairs */
    const void* choices;  /* const _xf_rule* const* or const _xf_constant_pair* */
    uint32_t count;
    uint32_t reserved; /* not read or written */
    uint32_t binding;
} _xf_alternatives;

typedef struct _xf_constant_pair {
    uint32_t constant;   /* index into the transformer's constants */
    uint32_t substitute; /* index into the transformer's constants */
} _xf_constant_pair;

/* A list variable: mode 0 "L" binds the leaves as one list; mode 1 "CL" runs
 * `rule` on every child and binds the concatenation. */
typedef struct _xf_list_var {
    uint32_t mode;
    const _xf_rule* rule;
    uint32_t binding;
} _xf_list_var;

typedef struct _xf_builder {
    uint32_t consume; /* non-zero: the builder takes over the input's terms */
    term_node* (*build_term)(void* builder_context, _term_list* input);
    _term_list* (*build_list)(void* builder_context, _term_list* input);
} _xf_builder;

/* Term node kinds. */
enum {
    XF_NODE_ALTERNATIVES = 0,
    XF_NODE_TERM_VARIABLE = 1,
    XF_NODE_VARIABLE_TERM = 2,
    XF_NODE_ABSTRACTION = 3,
    XF_NODE_APPLICATION = 4,
    XF_NODE_BUILDER = 5
};

typedef struct _xf_node {
    int32_t info_slot; /* 1-based info slot; 0 or less: none */
    uint32_t kind;
    const _xf_alternatives* alternatives;      /* kind 0 */
    const _xf_term_ref* term_ref;              /* kind 1 */
    uint32_t variable;                         /* kind 2: binding index of a variable */
    const uint32_t* bound_variables;           /* kind 3 */
    uint32_t bound_variable_count;             /* kind 3 */
    const struct _xf_node* body;               /* kind 3 */
    const struct _xf_node* head;               /* kind 4 */
    const struct _xf_list_node* arguments;     /* kind 4 */
    uint64_t automaton;                        /* kind 4: argument automaton word */
    const _xf_builder* builder;                /* kind 5 */
    const struct _xf_list_node* builder_input; /* kind 5 */
} _xf_node;

/* List node kinds. */
enum {
    XF_LIST_ALTERNATIVES = 0,
    XF_LIST_VARIABLE = 1,
    XF_LIST_SINGLE = 2,
    XF_LIST_SEQUENCE = 3,
    XF_LIST_BUILDER = 4
};

typedef struct _xf_list_node {
    uint32_t reserved; /* not read or written */
    uint32_t kind;
    const _xf_alternatives* alternatives;      /* kind 0 */
    const _xf_list_var* list_var;              /* kind 1 */
    const _xf_node* element;                   /* kind 2 */
    const struct _xf_list_node* const* items;  /* kind 3 */
    uint32_t item_count;                       /* kind 3 */
    const _xf_builder* builder;                /* kind 4 */
    const struct _xf_list_node* builder_input; /* kind 4 */
} _xf_list_node;

/* Tagged-word helpers for generated code and the library. */
#ifdef __cplusplus
inline uint64_t xf_term_word(const _xf_node* node) { return (uint64_t)(uintptr_t)node; }
inline uint64_t xf_list_word(const _xf_list_node* node) { return (uint64_t)(uintptr_t)node | 1u; }
inline bool xf_word_is_list(uint64_t word) { return (word & 1u) != 0; }
inline const _xf_node* xf_word_term(uint64_t word)
{
    return (const _xf_node*)(uintptr_t)(word & ~(uint64_t)1);
}
inline const _xf_list_node* xf_word_list(uint64_t word)
{
    return (const _xf_list_node*)(uintptr_t)(word & ~(uint64_t)1);
}
#endif

#endif
