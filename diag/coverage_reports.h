// coverage_reports.h - the two step hooks and the four coverage reports that
// kst_xfdbg_initialize installs in a _xf_debug_states record.
//
// Every text goes out as a message of the table "xfdbg" through the message
// context of the record's memory context.
#pragma once

#include <stdint.h>

#include <ir_xfmr/debug_states.h>

namespace xf::diag
{

// Counts one step (symbol: an even, non-zero term address) or the end of a run
// (symbol: odd, mask = symbol >> 1; 0 reads as mask 0).
void coverage_step(_xf_debug_states* record, uint32_t state, uint64_t symbol);
// Counts through the record's coverage_step, then prints the step or the
// outcome of the run.
void trace_step(_xf_debug_states* record, uint32_t state, uint64_t symbol);
// How often each rule fired; `all` also lists the rules that never fired.
void transformation_report(_xf_debug_states* record, bool all);
// How often each arc of each state was taken, with the ending pair's line.
void arc_report(_xf_debug_states* record, const _xf_arc* const* arcs);
// Prints every arc whose pair of states was never counted, each with an
// example route that would take it; returns their number.
uint32_t unused_arc_report(_xf_debug_states* record, const _xf_arc* const* arcs);
// Sets the uncounted pairs that lead into last_state to 1; returns how many.
uint32_t cover_arcs_into_last_state(_xf_debug_states* record, const _xf_arc* const* arcs);

} // namespace xf::diag
