/* state.h - the transformer state: every sub-record of a transformer held
 * inline, each followed by a pointer that is non-null while it is in use. */
#ifndef IR_XFMR_STATE_H
#define IR_XFMR_STATE_H

#include <stdint.h>

#include "constant_pid.h"
#include "debug_states.h"
#include "dfa_parser.h"
#include "evaluator.h"
#include "export.h"
#include "pid.h"
#include "transformer.h"

typedef struct _xf_state {
    _xf_pid xfpid_storage;
    _xf_pid* xfpid;
    _xf_constant_pid xfcpid_storage;
    _xf_constant_pid* xfcpid;
    void* user_data; /* released through the memory of xfpid->ir_context */
    void (*clear_user_data)(void* user_data);
    _xf_evaluator xfe_storage;
    uint64_t xfe_reserved; /* not read or written by the library */
    _xf_evaluator* xfe;
    _xf_debug_states xfdbg_storage;
    _xf_debug_states* xfdbg;
    _dfa_parser_context parser_storage;
    _dfa_parser_context* parser;
    _xf_transformer_ xft_storage;
    _xf_transformer_* xft;
    /* 1 coverage, 2 trace, anything else: nothing. */
    void (*set_debug_mode)(struct _xf_state* state, int mode);
} _xf_state;

IR_XFMR_EXTERN_C_BEGIN

/* Installs set_debug_mode. */
IR_XFMR_API void kst_xfst_initialize(_xf_state* state);
/* Clears, in this order, the debug states, the evaluator, the transformer
 * record, the parser context, the user data, the constant classifier and the
 * PID record, skipping null pointers and setting each to null. */
IR_XFMR_API void kst_xfst_clear(_xf_state* state);

IR_XFMR_EXTERN_C_END

#endif
