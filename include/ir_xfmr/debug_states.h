/* debug_states.h - coverage counters, step hooks, coverage reports, and the
 * message table "xfdbg" (component "xfdbg", facility 30, identifiers
 * 0x1E0001 to 0x1E000D).
 *
 *   arc_counts[s][t]   steps counted from state s to state t (t 0: died),
 *                      (start_state + 1) x (start_state + 1)
 *   rule_counts[r]     applications of rule r, rule_count + 1 entries
 */
#ifndef IR_XFMR_DEBUG_STATES_H
#define IR_XFMR_DEBUG_STATES_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "evaluator.h"
#include "export.h"
#include "rule.h"
#include "types.h"

enum {
    XFDBG_FINAL_IN_STATE = 0x1E0001,
    XFDBG_TRANSITING_TO_STATE = 0x1E0002,
    XFDBG_STATE_COVERAGE = 0x1E0003,
    XFDBG_STATE_TRANSITION = 0x1E0004,
    XFDBG_FINISHED_STATE = 0x1E0005,
    XFDBG_UNUSED_ARC = 0x1E0006,
    XFDBG_ROUTE_TERMINATOR = 0x1E0007,
    XFDBG_ARC_PREDICATE = 0x1E0008,
    XFDBG_START_TRANSFORM_REPORT = 0x1E0009,
    XFDBG_TRANSFORM_REPORT = 0x1E000A,
    XFDBG_END_TRANSFORM_REPORT = 0x1E000B,
    XFDBG_TRANSFORMING = 0x1E000C,
    XFDBG_NOT_TRANSFORMING = 0x1E000D
};

typedef struct _xf_debug_states {
    _memory_context* memory;         /* init: counters, scratch, message context */
    _xf_evaluator* evaluator;        /* gen */
    /* init: the name of every state, by state number 0..start_state (state 0
     * is the dead state): traces and coverage reports print them. */
    const char* const* state_names;
    const char* const* pid_names;    /* init: by PID, 0 included */
    uint32_t** arc_counts;           /* fields: null while no counters exist */
    uint32_t* rule_counts;           /* fields: null while no counters exist */
    uint32_t last_state;             /* state of the last counted step */
    void* pid_context;               /* gen: the _xf_pid record */
    uint32_t top_level_final_count;  /* gen */
    uint32_t rule_count;             /* gen */
    const _xf_rule* const* state_rules; /* gen: by state, as the evaluator's */
    /* gen: for each top-level final state s, at s - 1, the rule index of its
     * rule: the entry of rule_counts that counts it and of rule_names that
     * names it. Several states may carry one rule (one index); an index equal
     * to rule_count is counted but not reported, one above it neither. */
    const uint32_t* state_rule_index;
    /* gen: the name of each rule, by rule index 0..rule_count - 1, as the
     * transformation report and the trace print them. */
    const char* const* rule_names;
    xf_get_pid_fn get_pid;              /* gen */
    void (*trace_step)(struct _xf_debug_states* record, uint32_t state, uint64_t symbol);
    void (*coverage_step)(struct _xf_debug_states* record, uint32_t state, uint64_t symbol);
    void (*arc_report)(struct _xf_debug_states* record, const _xf_arc* const* arcs);
    void (*transformation_report)(struct _xf_debug_states* record, bool all);
    uint32_t (*unused_arc_report)(struct _xf_debug_states* record, const _xf_arc* const* arcs);
    uint32_t (*cover_arcs_into_last_state)(struct _xf_debug_states* record,
                                           const _xf_arc* const* arcs);
} _xf_debug_states;

IR_XFMR_EXTERN_C_BEGIN

/* Stores the memory context, the names and the six operations, and registers
 * the message table "xfdbg". Allocates nothing. */
IR_XFMR_API void kst_xfdbg_initialize(_xf_debug_states* record, _memory_context* memory,
                                      const char* const* state_names,
                                      const char* const* pid_names);
/* Allocates fresh counters, all 0 (counters of an earlier call are released
 * first). On an exception the record is cleared. */
IR_XFMR_API void kst_set_debug_fields(_xf_debug_states* record);
/* Releases the counters. */
IR_XFMR_API void kst_xfdbg_clear(_xf_debug_states* record);

IR_XFMR_EXTERN_C_END

#endif
