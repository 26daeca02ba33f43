// peano_generated.h - the records of the Peano transformer and its start-up
// and shut-down, as the rule compiler emits them (peano_generated.cpp).
#pragma once

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "common/transformer.h"

// Every record that the Peano transformer declares. Start with it
// value-initialized (every pointer null).
struct peano_records {
    _xf_state state;      // the sub-records of the transformer, inline
    _xf_2dstep step;      // the dense step table of the argument automaton
    type_node* name_type; // the type of the named constants s, add, mul, fib
    kir_environment* environment;
};

// The names and tables that the host's reports and unparser read.
extern const xf_examples::transformer_tables peano_tables;

// Fills and initializes every record in start-up order over `environment`,
// interning names through `names` (which must outlive peano_stop). If
// anything throws, what was built is cleared before the exception passes on.
void peano_start(peano_records* records, kir_environment* environment, ut_namehash* names);
// Clears the transformer state and the step table, and drops the name type.
void peano_stop(peano_records* records);
