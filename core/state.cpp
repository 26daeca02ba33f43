// state.cpp - the transformer state: the debug-mode switch and the clearing
// of every sub-record in use, in a fixed order.
//
// Clear order (each step skipped while its pointer is null, the pointer set
// to null after it):
//   1 xfdbg      debug states (before the evaluator: its start_state sizes
//                the arc counters)
//   2 xfe        evaluator
//   3 xft        transformer record
//   4 parser     parser context
//   5 user_data  clear_user_data, then released through the memory context
//                of xfpid->ir_context (so xfpid must still be set)
//   6 xfcpid     constant classifier
//   7 xfpid      PID record
#include <ir_xfmr/state.h>

#include "core/ut_api.h"

namespace
{

// Mode 2 traces, mode 1 counts coverage; both hook the debug states into the
// evaluator and start the counts afresh. Any other mode changes nothing, and
// no mode takes the hook out again.
void set_debug_mode(_xf_state* state, int mode)
{
    _xf_evaluator* evaluator = state->xfe;
    _xf_debug_states* debug = state->xfdbg;
    switch (mode) {
    case 2:
        evaluator->debug_context = debug;
        evaluator->debug_step = reinterpret_cast<xf_debug_step_fn>(debug->trace_step);
        kst_set_debug_fields(debug);
        break;
    case 1:
        evaluator->debug_context = debug;
        evaluator->debug_step = reinterpret_cast<xf_debug_step_fn>(debug->coverage_step);
        kst_set_debug_fields(debug);
        break;
    default:
        break;
    }
}

} // namespace

void kst_xfst_initialize(_xf_state* state)
{
    state->set_debug_mode = &set_debug_mode;
}

void kst_xfst_clear(_xf_state* state)
{
    if (state->xfdbg != nullptr) {
        kst_xfdbg_clear(state->xfdbg);
        state->xfdbg = nullptr;
    }
    if (state->xfe != nullptr) {
        kst_xfe_clear(state->xfe);
        state->xfe = nullptr;
    }
    if (state->xft != nullptr) {
        kst_xft_clear(state->xft);
        state->xft = nullptr;
    }
    if (state->parser != nullptr) {
        kst_clear_dfa_parser_context(state->parser);
        state->parser = nullptr;
    }
    if (state->user_data != nullptr) {
        // clear_user_data keeps its value: the state may be set up again.
        if (state->clear_user_data != nullptr)
            state->clear_user_data(state->user_data);
        xf::release(state->xfpid->ir_context->memory, state->user_data);
        state->user_data = nullptr;
    }
    if (state->xfcpid != nullptr) {
        kst_xfcpid_clear(state->xfcpid);
        state->xfcpid = nullptr;
    }
    if (state->xfpid != nullptr) {
        kst_xfpid_clear(state->xfpid);
        state->xfpid = nullptr;
    }
}
