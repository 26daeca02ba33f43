/* generated.h - what the C++ that `xfc emit` writes publishes besides its
 * records: the names and tables that reports, the rule printer and the
 * hierarchy check read, and the functions that start and stop the records.
 *
 * `xfc emit FILE --name NAME -o DIR` writes NAME_generated.h and
 * NAME_generated.cpp: static const tables and rule records, one start-up
 * function that fills the records, calls the library's initializers in order
 * and copies the operations between the records, and a stop function. The
 * header declares
 *
 *   struct NAME_records;                     the records (state, step table, ...)
 *   void NAME_start(NAME_records*, kir_environment*, ut_namehash*);
 *   void NAME_stop(NAME_records*);
 *   extern const xfc_generated_tables NAME_tables;
 *   term_node* NAME_build_B(void* builder_context, _term_list* input);
 *                                            one per user builder @B, which
 *                                            the host defines; builder_context
 *                                            is the NAME_records object
 *
 * A host either starts the records itself (zero-filled NAME_records, then
 * NAME_start; NAME_stop at the end) or hands NAME_tables to
 * xfc::transformer::adopt (xfc/xfc.h), which does that and gives them the
 * same host side as rules compiled at run time. Everything here points to
 * static data of the generated file. */
#ifndef XFC_GENERATED_H
#define XFC_GENERATED_H

#include <stddef.h>
#include <stdint.h>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

typedef struct xfc_generated_tables {
    const char* name;

    /* PIDs 0 .. pid_count - 1; top_pid is the highest (TOP). */
    uint32_t pid_count;
    const char* const* pid_names;
    const uint32_t* const* descendants;
    uint32_t top_pid;

    /* The argument automaton as arc lists by state, 1 .. start state
     * (entry 0 unused), each ended by an arc whose PID is 0. */
    const _xf_arc* const* arcs;

    /* The rules of the file, and the top-level rule records (a rule with
     * several cases has one record per case), with the rule of each. */
    uint32_t rule_count;
    const char* const* rule_names;
    uint32_t rule_record_count;
    const _xf_rule* rule_records;
    const uint32_t* rule_of_record;

    /* Names for the rule printer. */
    uint32_t constant_count;
    const char* const* constant_names;
    uint32_t builder_name_count;
    const _xf_builder_name* builder_names;
    uint32_t rule_set_count;
    const char* const* rule_set_names;

    /* The records: their size, and how to start and stop them (the records
     * must be zero-filled before start) and reach their state. */
    size_t records_size;
    void (*start)(void* records, kir_environment* environment, ut_namehash* names);
    void (*stop)(void* records);
    _xf_state* (*state)(void* records);
    uint32_t dense; /* the step table: 1 dense, 0 hashed */

    /* Written with --compiled: 1, and the rule records that run as
     * functions of their own; a dense table then has a step function of the
     * generated code's own. 0 and 0 when everything runs in the library. */
    uint32_t compiled;
    uint32_t compiled_rule_records;
    /* Written with --compiled: from now on the evaluator's apply_rule counts
     * every application of a top-level rule record into counts[the rule of
     * the record] (the applications a counting step in front of apply_rule
     * would count); null counts stops it. Null when not compiled. */
    void (*count_into)(void* records, uint64_t* counts);
} xfc_generated_tables;

#endif
