/* transformer.h - the transformer record: symbol tables, the parser
 * operations, the rule-application operations and the info slots. */
#ifndef IR_XFMR_TRANSFORMER_H
#define IR_XFMR_TRANSFORMER_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "dfa_parser.h"
#include "evaluator.h"
#include "export.h"
#include "pid.h"
#include "rule.h"

typedef struct _xf_transformer_ {
    _memory_context* memory;        /* init: the IR context's memory */
    _xf_evaluator* evaluator;       /* gen */
    _xf_pid* pid_record;            /* gen */
    void* builder_context;          /* gen: first argument of every builder */
    _dfa_parser_context* parser;    /* gen: context of the parse operations */
    ut_namehash* name_hash;         /* init */
    kir_environment* environment;   /* init */
    _ir_context* ir_context;        /* init */
    type_node* name_constant_type;  /* init */
    uint64_t name_count;            /* init */
    const char* const* names;       /* init */
    uint64_t type_count;            /* init: types parsed so far */
    type_node** types;              /* init: by type index, or null */
    uint64_t constant_count;        /* init: constants parsed so far */
    constant_node** constants;      /* init: by constant index */
    /* gen: the parser context's operations */
    _xtype_parse_tree* (*parse)(_dfa_parser_context* context, uint64_t word, uint32_t count,
                                term_node** slots);
    void (*for_each_leaf)(_dfa_parser_context* context, _xtype_parse_tree* node, void* data,
                          xf_leaf_fn f);
    _xtype_parse_tree* (*alternative)(uint32_t* number, _dfa_parser_context* context,
                                      _xtype_parse_tree* node);
    uint32_t (*child_count)(_dfa_parser_context* context, _xtype_parse_tree* node);
    _xtype_parse_tree* (*child)(_dfa_parser_context* context, _xtype_parse_tree* node,
                                uint32_t index);
    void (*free_tree)(_memory_context* memory, _xtype_parse_tree* node);
    term_node** (*leaf)(_dfa_parser_context* context, _xtype_parse_tree* node);
    /* init: the enable-set test and rule application */
    void (*apply_rule)(struct _xf_transformer_* xft, term_node** slot, const _xf_rule* rule,
                       uint32_t enabled);
    /* init: a term rule within an enclosing binding table (null at the top) */
    void (*rewrite)(struct _xf_transformer_* xft, term_node** slot, const _xf_rule* rule,
                    _match_list* outer);
    int32_t info_slot_count;
    uint32_t* info_slots;
} _xf_transformer_;

IR_XFMR_EXTERN_C_BEGIN

/* Interns the named constants, parses the types and the constants, allocates
 * the info slots and installs apply_rule and rewrite. On an exception the
 * record is cleared before it passes on. */
IR_XFMR_API void kst_xft_initialize(_xf_transformer_* xft, ut_namehash* name_hash,
                                    _ir_context* ir_context, kir_environment* environment,
                                    uint64_t type_string_count, const char* const* type_strings,
                                    type_node* name_constant_type, uint64_t name_count,
                                    const char* const* names, uint64_t constant_string_count,
                                    const char* const* constant_strings,
                                    int32_t info_slot_count);
/* Releases the tables and deletes every named constant of `names`. */
IR_XFMR_API void kst_xft_clear(_xf_transformer_* xft);

IR_XFMR_EXTERN_C_END

#endif
