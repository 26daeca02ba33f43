// step_hashed_step.cpp - the hashed step table's step operation. Short and
// allocation-free: one column call, one width test and at most one lookup.
// The table is built by step_hashed.cpp.
#include <cassert>

#include "automaton/step_hashed_key.h"

namespace xf::hashed_step
{

uint32_t step(_xf_hstep* rec, uint32_t state, term_node* term)
{
    assert(rec->widths != nullptr && "step on a hashed table that is not initialized");
    assert(state <= rec->state_count && "step from a state past the table");
    const uint32_t column = rec->column(rec->column_context, term);
    // Most columns lie past a row's width (the automaton's arcs name few
    // PIDs): those are dead without touching the hash table.
    if (column >= rec->widths[state])
        return 0;
    const key k{column, state};
    uint32_t next = 0;
    if (ut_ghash_query(rec->table, &k, &next))
        return next;
    return rec->defaults[state];
}

} // namespace xf::hashed_step
