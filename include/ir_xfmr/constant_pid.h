/* constant_pid.h - the constant PID classifier.
 *
 * A constant's PID comes, in this order, from the constant table (constants
 * listed by text, found by object identity), from the first type entry whose
 * type constructor matches the constant's type, or from default_pid.
 *
 * Tagged word `pid_or_classifier`:
 *   bit 0 set   -> a PID: word >> 1
 *   bit 0 clear -> the address of an _xf_pid_chooser
 */
#ifndef IR_XFMR_CONSTANT_PID_H
#define IR_XFMR_CONSTANT_PID_H

#include <stdint.h>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "export.h"
#include "types.h"

/* Picks a PID from a constant's value: pids[choose(classifier_context, &value)]. */
typedef struct _xf_pid_chooser {
    uint32_t (*choose)(uint64_t classifier_context, const void* value);
    uint64_t reserved; /* not read by the library */
    const uint32_t* pids;
} _xf_pid_chooser;

/* A type entry (owned by the record). */
typedef struct _xf_type_entry {
    uint16_t type_constructor;  /* type constructor index of the term IR */
    uint64_t pid_or_classifier; /* tagged word */
} _xf_type_entry;

/* Constant list entry handed to kst_xfcpid_initialize. */
typedef struct _xf_constant_list_entry {
    uint32_t pid;
    const char* text; /* the constant's text, NUL-terminated */
} _xf_constant_list_entry;

/* Type list entry handed to kst_xfcpid_initialize. */
typedef struct _xf_type_list_entry {
    const char* type_constructor_name;
    uint64_t pid_or_classifier; /* tagged word */
} _xf_type_list_entry;

typedef struct _xf_constant_pid {
    uint32_t default_pid;                 /* gen: PID of an unclassified constant */
    ut_ghash_table constant_table_storage; /* constant address (8 bytes) -> PID (4 bytes) */
    ut_ghash_table* constant_table;       /* the table in use; null when cleared */
    uint32_t type_entry_count;
    _xf_type_entry* type_entries;
    uint32_t type_pid_pair_count;
    _xf_type_pid_pair* type_pid_pairs; /* {listed PID, the type's PID} per listed constant and entry */
    _ir_context* ir_context;
    uint64_t classifier_context; /* gen: first argument of every chooser */
    uint32_t (*classify)(struct _xf_constant_pid* rec, constant_node* constant);
} _xf_constant_pid;

IR_XFMR_EXTERN_C_BEGIN

/* Builds the constant table, the type entries and the type PID pairs.
 * `environment` is the term IR environment (its first field is the IR context).
 * If anything throws, the record is cleared before the exception passes on. */
IR_XFMR_API void kst_xfcpid_initialize(_xf_constant_pid* rec, kir_environment* environment,
                                       uint32_t constant_count,
                                       const _xf_constant_list_entry* constants,
                                       uint32_t type_count, const _xf_type_list_entry* types);
/* Gives the listed constants back and releases both arrays. */
IR_XFMR_API void kst_xfcpid_clear(_xf_constant_pid* rec);

IR_XFMR_EXTERN_C_END

#endif
