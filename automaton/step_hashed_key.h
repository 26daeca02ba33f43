// step_hashed_key.h - the key of a hashed step table's exceptions and the
// step operation, shared by the table's builder (step_hashed.cpp) and its
// runner (step_hashed_step.cpp). Internal to the library.
#pragma once

#include <stdint.h>

#include <ir_xfmr/step_hashed.h>

namespace xf::hashed_step
{

// Exception entry: [ u32 column | u32 state ] -> [ u32 next state ], 12 bytes.
struct key {
    uint32_t column;
    uint32_t state;
};
static_assert(sizeof(key) == 8, "the key is the entry's first eight bytes");

constexpr uint64_t key_size = sizeof(key);
constexpr uint32_t value_position = 8;
constexpr uint64_t value_size = 4;
constexpr uint32_t entry_size = 12;

// The step operation stored in `_xf_hstep::step`.
uint32_t step(_xf_hstep* rec, uint32_t state, term_node* term);

} // namespace xf::hashed_step
