/* ir_xfmr.h - every public header of the library. */
#ifndef IR_XFMR_IR_XFMR_H
#define IR_XFMR_IR_XFMR_H

#include "constant_pid.h"
#include "debug_states.h"
#include "dfa_parser.h"
#include "evaluator.h"
#include "export.h"
#include "pid.h"
#include "rule.h"
#include "state.h"
#include "step_2d.h"
#include "step_hashed.h"
#include "transformer.h"
#include "types.h"
#include "unparse.h"

#endif
