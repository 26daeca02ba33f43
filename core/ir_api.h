// ir_api.h - what the library uses of the term IR library: the term layout
// (kind and info bits, the term id, the annotation field, the kinds'
// payloads), terms, term lists and their protected holder, variables,
// constants, types, the environment's named constants, and annotation tables.
#pragma once

#include <k_ir/k_ir.h>

namespace xf {

// The memory context that an IR context holds (its first field).
inline _memory_context* ir_memory(_ir_context* ir) { return ir->memory; }

// Detaches a term from its slot: its annotation field becomes 0, then the slot null.
inline void detach(term_node** slot)
{
    (*slot)->annotation = 0;
    *slot = nullptr;
}

} // namespace xf
