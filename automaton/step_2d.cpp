// step_2d.cpp - the dense step table: a full matrix of next states, one row
// per state (row 0 the dead state's) and one column per argument class.
// The matrix belongs to the generated code; the library only reads it.
#include <ir_xfmr/step_2d.h>

#include "automaton/dense_step.h"

// These two have C++ linkage: their exported names are decorated with the
// parameter type.
void kst_xf2ds_initialize(_xf_2dstep* rec)
{
    rec->step = &xf::dense::installed_step;
}

void kst_xf2ds_clear(_xf_2dstep*) {}
