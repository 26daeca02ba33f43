// dense_step.h - the dense step table's step operation, for the evaluator to
// run inline when a record's step is this one.
#pragma once

#include <cassert>
#include <cstdint>

#include <ir_xfmr/step_2d.h>

namespace xf::dense
{

// One column call, one multiplication, one read. The index is computed in
// 32-bit unsigned arithmetic, as the generated tables expect.
inline uint32_t step(_xf_2dstep* rec, uint32_t state, term_node* term)
{
    const uint32_t column = rec->column(rec->column_context, term);
    assert(column >= 1 && column <= rec->columns && "column outside the dense table");
    return rec->table[rec->columns * state + column - 1];
}

// The operation kst_xf2ds_initialize installs. Inline, so that a component
// that compares a record's step with it needs nothing else of this one.
inline uint32_t installed_step(_xf_2dstep* rec, uint32_t state, term_node* term)
{
    return step(rec, state, term);
}

} // namespace xf::dense
