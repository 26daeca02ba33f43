/* pid.h - PIDs on terms (the PID annotation table) and the PID hierarchy.
 *
 * A PID is a u32 naming a class of terms; 0 is no class. The hierarchy:
 *
 *   descendants[p] -> { c1, c2, ..., 0 }   the PIDs directly beneath p
 *   every non-complement PID lies beneath itself
 *   complement_origin != 0: PID complement_origin + k (k >= 1) stands for
 *       every PID except base_origin + k
 *   type PID pairs {pid, type_pid}: type_pid is an extra parent of pid
 *       (consulted only when complement_origin != 0)
 *   top_pid: every term lies beneath it, labelled or not
 */
#ifndef IR_XFMR_PID_H
#define IR_XFMR_PID_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "export.h"
#include "types.h"

typedef struct _xf_pid {
    kir_annotation_table* annotation_table; /* each term's PID */
    _ir_context* ir_context;                /* first argument of every annotation call */
    const uint32_t* const* descendants;     /* by PID: list of direct descendants, ended by 0 */
    uint32_t type_pid_pair_count;
    const _xf_type_pid_pair* type_pid_pairs;
    uint32_t base_origin;       /* origin of the PIDs that complement PIDs exclude */
    uint32_t complement_origin; /* PIDs above it are complement PIDs; 0: none */
    uint32_t top_pid;
    /* The PID of a term, 0 when it has none. */
    uint32_t (*get_pid)(struct _xf_pid* rec, term_node* term);
    /* true if pid is top_pid (the term is not read), else pid_is_beneath(get_pid(term), pid). */
    bool (*term_is_beneath)(struct _xf_pid* rec, uint32_t pid, term_node* term);
    /* Whether a lies beneath b. */
    bool (*pid_is_beneath)(struct _xf_pid* rec, uint32_t a, uint32_t b);
    const char* const* pid_names; /* name of PID i; may be null */
    uint64_t pid_name_count;
    void (*set_pid)(struct _xf_pid* rec, term_node* term, uint32_t pid);
    /* descendants[pid], unchanged. */
    const uint32_t* (*get_descendants)(struct _xf_pid* rec, uint32_t pid);
} _xf_pid;

IR_XFMR_EXTERN_C_BEGIN

/* Fills the record, installs the five methods and creates the annotation
 * table (whose text form writes a named PID as "name~" and any other PID as a
 * decimal number). Reading stays inside the text on any input: a number is
 * parsed from the remaining characters only; a name of 80 characters or more
 * reads as a name not in the list (the name count) and is consumed with its
 * "~"; a name that ends the text without a "~" is looked up as it stands. */
IR_XFMR_API void kst_xfpid_initialize(_xf_pid* rec, _ir_context* ir_context,
                                      const char* const* pid_names, uint64_t pid_name_count,
                                      const uint32_t* const* descendants,
                                      uint32_t type_pid_pair_count,
                                      const _xf_type_pid_pair* type_pid_pairs,
                                      uint32_t base_origin, uint32_t complement_origin,
                                      uint32_t top_pid);
/* Deletes the annotation table and sets annotation_table to null, so that a
 * second clear deletes nothing. */
IR_XFMR_API void kst_xfpid_clear(_xf_pid* rec);
/* Drops every term's PID; the table stays in use (nothing after a clear). */
IR_XFMR_API void kst_xfpid_reset(_xf_pid* rec);

/* The index of the first of `count` strings equal to `name`, or 0xFFFFFFFF. */
IR_XFMR_API uint32_t kst_xf_get_class_index_(const char* const* strings, uint32_t count,
                                             const char* name);

/* Writes to the standard error stream, after "PID's that are not beneath TOP:\n",
 * one "\t<name>\n" line per PID from 0 to top that is not beneath top and is
 * not `exempt`, and returns their number. Nothing is written when there is none.
 * Null entries of `descendants` are PIDs without descendants; PIDs above top
 * (in a list or among a complement PID's members) are stepped over. */
IR_XFMR_API uint32_t kst_xf_validate_pid_descendants(_memory_context* memory, uint32_t top,
                                                     uint32_t exempt,
                                                     const uint32_t* const* descendants,
                                                     uint32_t base_origin,
                                                     uint32_t complement_origin,
                                                     uint32_t complement_limit,
                                                     const char* const* names);
/* Prints the hierarchy beneath top as an indented tree to the standard error
 * stream, followed by the PIDs that are not beneath top. */
IR_XFMR_API void dump_pid_descendants(_memory_context* memory, uint32_t top,
                                      const uint32_t* const* descendants, uint32_t base_origin,
                                      uint32_t complement_origin, uint32_t complement_limit,
                                      const char* const* names);

IR_XFMR_EXTERN_C_END

#endif
