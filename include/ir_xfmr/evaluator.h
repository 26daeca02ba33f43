/* evaluator.h - the term evaluator: labels terms with PIDs bottom up and
 * applies the rule of a top-level final state.
 *
 * States: 0 dead; 1..top_level_final_count top-level final (a PID and a rule);
 * 1..final_count final (a PID); start_state is the highest state.
 *
 * Callback contexts are untyped; the operations that go there are those of
 * other records (cast their function pointers to the field types):
 *   get_pid, set_pid, get_descendants  <- _xf_pid methods, pid_context = the _xf_pid
 *   classify_constant                  <- _xf_constant_pid::classify
 *   step                               <- _xf_2dstep::step or _xf_hstep::step
 *   apply_rule                         <- _xf_transformer_::apply_rule
 *
 * debug_step symbol: the address of the argument term about to be read (even),
 * or at the end of a run 2 * enabled_rule_sets + 1 (doubled in 32 bits).
 */
#ifndef IR_XFMR_EVALUATOR_H
#define IR_XFMR_EVALUATOR_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "export.h"

struct _xf_rule;

typedef struct _xf_abstraction_pair {
    uint32_t body_pid;
    uint32_t abstraction_pid;
} _xf_abstraction_pair;

typedef uint32_t (*xf_step_fn)(void* step_context, uint32_t state, term_node* term);
typedef void (*xf_apply_rule_fn)(void* rule_context, term_node** slot, const struct _xf_rule* rule,
                                 uint32_t enabled);
typedef uint32_t (*xf_classify_constant_fn)(void* constant_context, constant_node* constant);
typedef uint32_t (*xf_get_pid_fn)(void* pid_context, term_node* term);
typedef void (*xf_set_pid_fn)(void* pid_context, term_node* term, uint32_t pid);
typedef const uint32_t* (*xf_get_descendants_fn)(void* pid_context, uint32_t pid);
typedef void (*xf_debug_step_fn)(void* debug_context, uint32_t state, uint64_t symbol);

typedef struct _xf_evaluator {
    _memory_context* memory; /* gen: memory of the abstraction table */
    uint32_t start_state;
    uint32_t top_level_final_count;
    uint32_t final_count;
    uint32_t variable_pid;
    uint32_t abstraction_default_pid;
    uint32_t application_default_pid;
    uint32_t abstraction_pair_count;
    const _xf_abstraction_pair* abstraction_pairs;
    ut_ghash_table abstraction_table_storage; /* leaf body PID (4) -> abstraction PID (4) */
    ut_ghash_table* abstraction_table;        /* null when cleared */
    const struct _xf_rule* const* state_rules; /* by state; entry 0 is not read */
    const uint32_t* final_pids;               /* by state - 1 */
    uint32_t enabled_rule_sets;
    uint32_t rule_set_count;
    uint64_t reserved; /* not read or written by the library */
    const uint32_t* rule_set_bits; /* mask bits of each rule set */
    void* pid_context;
    void* rule_context;
    void* step_context;
    void* constant_context;
    void* debug_context;
    xf_step_fn step;
    xf_apply_rule_fn apply_rule;
    xf_classify_constant_fn classify_constant;
    xf_get_pid_fn get_pid;
    xf_set_pid_fn set_pid;
    xf_get_descendants_fn get_descendants;
    void (*evaluate_application)(struct _xf_evaluator* rec, term_node** slot);
    void (*evaluate_abstraction)(struct _xf_evaluator* rec, term_node** slot);
    void (*evaluate_variable)(struct _xf_evaluator* rec, term_node** slot);
    void (*evaluate_constant)(struct _xf_evaluator* rec, term_node** slot);
    void (*evaluate_term)(struct _xf_evaluator* rec, term_node** slot);
    void (*evaluate_unlabelled)(struct _xf_evaluator* rec, term_node** slot);
    /* Replaces each subterm isomorphic to `pattern` by a copy of `replacement`
     * (the copy carries the replacement's PIDs and takes over the old term's
     * annotation field, and its info field when its own is 0), re-evaluating
     * a term above only when a subterm's PID changed; returns whether the PID
     * of the term in the slot changed. */
    bool (*replace_and_reevaluate)(struct _xf_evaluator* rec, _ir_context* ir, term_node** slot,
                                   term_node* pattern, term_node* replacement);
    xf_debug_step_fn debug_step; /* null: no debugging */
    void (*select_rule_sets)(struct _xf_evaluator* rec, const uint32_t* flags);
} _xf_evaluator;

IR_XFMR_EXTERN_C_BEGIN

/* Installs the eight operations and builds the abstraction table. */
IR_XFMR_API void kst_xfe_initialize(_xf_evaluator* rec);
/* Releases the abstraction table. */
IR_XFMR_API void kst_xfe_clear(_xf_evaluator* rec);

IR_XFMR_EXTERN_C_END

#endif
