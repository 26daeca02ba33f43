// step_2d.cpp - the dense step table: a full matrix of next states, one row
// per state (row 0 the dead state's) and one column per argument class.
// The matrix belongs to the generated code; the library only reads it.
#include <ir_xfmr/step_2d.h>

#include <cassert>

namespace
{

// One column call, one multiplication, one read. The index is computed in
// 32-bit unsigned arithmetic, as the generated tables expect.
uint32_t dense_step(_xf_2dstep* rec, uint32_t state, term_node* term)
{
    const uint32_t column = rec->column(rec->column_context, term);
    assert(column >= 1 && column <= rec->columns && "column outside the dense table");
    return rec->table[rec->columns * state + column - 1];
}

} // namespace

// These two have C++ linkage: their exported names are decorated with the
// parameter type.
void kst_xf2ds_initialize(_xf_2dstep* rec)
{
    rec->step = &dense_step;
}

void kst_xf2ds_clear(_xf_2dstep*) {}
