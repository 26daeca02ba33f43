// arith_generated.h - the records of the arith transformer and its start-up
// and shut-down, as the rule compiler emits them (arith_generated.cpp).
#pragma once

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "common/transformer.h"

// Every record that the arith transformer declares. Start with it
// value-initialized (every pointer null).
struct arith_records {
    _xf_state state;      // the sub-records of the transformer, inline
    _xf_hstep step;       // the hashed step table of the argument automaton
    type_node* name_type; // the type of the named constants
    kir_environment* environment;
};

// The builders' context, the transformer state's user data: allocated from
// the IR context's memory, released by kst_xfst_clear.
struct arith_builder_context {
    _xf_transformer_* xft;
    uint64_t folds; // constants made by the fold builder
};

// The names and tables that the host's reports and unparser read.
extern const xf_examples::transformer_tables arith_tables;

// Fills and initializes every record in start-up order over `environment`,
// interning names through `names` (which must outlive arith_stop). If
// anything throws, what was built is cleared before the exception passes on.
void arith_start(arith_records* records, kir_environment* environment, ut_namehash* names);
// Clears the transformer state and the step table, and drops the name type.
void arith_stop(arith_records* records);
