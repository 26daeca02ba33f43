/* step_hashed.h - the hashed step table.
 *
 * Each state's arcs are spread over the PID hierarchy into a row indexed by
 * PID (column), then stored compressed:
 *
 *   column:   0 ....................... widths[s]-1 | widths[s] ... column_count-1
 *   entry:    defaults[s], except the exceptions    |  0 (dead)
 *             held in the hash table
 *
 *   exception entry (12 bytes): [ u32 column | u32 state ][ u32 next state ]
 *
 * Spreading: for each state, its arcs in list order; an arc {p, n} sets n for
 * p and, depth first, for everything beneath p that has no next state yet.
 * So the first arc that reaches a PID owns it: list the specific arcs before
 * the general ones (an arc from TOP last). An arc to state 0 sets nothing.
 */
#ifndef IR_XFMR_STEP_HASHED_H
#define IR_XFMR_STEP_HASHED_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "export.h"
#include "types.h"

typedef struct _xf_hstep {
    uint32_t state_count;  /* gen: live states 1..state_count */
    uint32_t column_count; /* gen: one more than the largest PID an arc can reach */
    ut_ghash_table table_storage;
    ut_ghash_table* table; /* null when cleared */
    void* column_context;  /* gen */
    uint16_t* defaults;    /* state_count + 1: default next state of each state */
    uint16_t* widths;      /* state_count + 1: columns at or past it are dead */
    uint32_t (*column)(void* column_context, term_node* term); /* gen: the term's PID */
    uint32_t (*step)(struct _xf_hstep* rec, uint32_t state, term_node* term);
} _xf_hstep;

IR_XFMR_EXTERN_C_BEGIN

/* Expands and compresses the arcs of states 1..state_count. On an exception
 * the record is cleared before it passes on. */
IR_XFMR_API void kst_xfhs_initialize(_xf_hstep* rec, _memory_context* memory,
                                     const _xf_arc* const* arcs,
                                     const uint32_t* const* descendants,
                                     uint32_t type_pid_pair_count,
                                     const _xf_type_pid_pair* type_pid_pairs,
                                     uint32_t base_origin, uint32_t complement_origin,
                                     uint32_t complement_end);
IR_XFMR_API void kst_xfhs_clear(_xf_hstep* rec);

IR_XFMR_EXTERN_C_END

#endif
