// scratch_stack.h - the transformer's scratch stack: the binding tables of
// the rule runs under way and the argument arrays of the applications that
// templates build.
//
// Rule runs nest strictly (a nested run ends before the run that started it),
// and so do the applications that a template builds, so their short-lived
// storage is a stack: a run marks the top, takes what it needs and pops back
// to its mark when it ends, also on an exception. The stack is a chain of
// blocks that never move, so a table stays where it is while nested runs push
// above it. The first block lies in the block of the info slots, which
// kst_xft_initialize allocates and kst_xft_clear releases; the stack's header
// sits right before the first info slot:
//
//   [scratch_stack][info slots, padded to 8 bytes][first scratch_block]
//
// Further blocks come from the transformer's memory, twice as large as the one
// below each; one popped block is kept for the next push that needs it, the
// others are released as the stack pops out of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ir_xfmr/transformer.h>

namespace xf
{

// One unit of scratch storage: room for a binding table entry or two term
// pointers.
struct scratch_unit {
    void* words[2];
};
static_assert(sizeof(scratch_unit) >= sizeof(_match_list));
static_assert(sizeof(scratch_unit) >= 2 * sizeof(term_node*));

struct scratch_block {
    scratch_block* below; // the block under this one; null for the first
    scratch_unit* end;    // past the block's last unit
    // the units follow
};

// Where a run found the stack: popping back to it releases everything taken
// since.
struct scratch_mark {
    scratch_unit* top;
    scratch_block* block;
};

// The emptied application shells that a rule run's pattern left, for its
// template to refill (kst_renew_application) instead of deleting one node and
// making another of the same argument count. One scratch unit, right below
// the run's binding table; the shells are chained through their annotation
// fields (a shell is the run's alone: nothing else reaches it). Whatever the
// template did not take is deleted when the run ends.
struct run_shells {
    run_shells* enclosing; // the pool of the run that this one runs within, or null
    term_node* first;      // the last shell left, or null
};
static_assert(sizeof(run_shells) <= sizeof(scratch_unit));

struct scratch_stack {
    scratch_unit* top;    // first free unit of the current block
    scratch_unit* end;    // past the current block
    scratch_block* block; // the current block
    scratch_block* spare; // a popped block kept for reuse, or null
    run_shells* shells;   // the innermost rule run's pool, or null outside the runs
};

// Units in the first block.
constexpr size_t first_scratch_units = 64;

// The units of a block start right after its header.
inline scratch_unit* units_of(scratch_block* block)
{
    return reinterpret_cast<scratch_unit*>(block + 1);
}
static_assert(sizeof(scratch_block) % alignof(scratch_unit) == 0);
static_assert(sizeof(scratch_stack) % alignof(uint32_t) == 0);

// The stack of a transformer that kst_xft_initialize set up.
inline scratch_stack* scratch_of(const _xf_transformer_* xft)
{
    return reinterpret_cast<scratch_stack*>(reinterpret_cast<unsigned char*>(xft->info_slots) -
                                            sizeof(scratch_stack));
}

inline scratch_mark mark(const scratch_stack* stack)
{
    return {stack->top, stack->block};
}

// Takes a block able to hold `count` units on top of the current one (the
// spare if it is large enough, else a new block) and `count` units from it.
scratch_unit* push_block(_xf_transformer_* xft, scratch_stack* stack, size_t count);

// Releases the blocks above the mark's (keeping one as the spare).
void pop_blocks(_xf_transformer_* xft, scratch_stack* stack, scratch_mark to);

// `count` units from the top of the stack, uninitialized.
inline scratch_unit* push(_xf_transformer_* xft, scratch_stack* stack, size_t count)
{
    scratch_unit* units = stack->top;
    if (static_cast<size_t>(stack->end - units) < count) [[unlikely]]
        return push_block(xft, stack, count);
    stack->top = units + count;
    return units;
}

// Pops back to a mark taken on this stack.
inline void pop(_xf_transformer_* xft, scratch_stack* stack, scratch_mark to)
{
    if (to.block == stack->block) [[likely]] {
        stack->top = to.top;
        return;
    }
    pop_blocks(xft, stack, to);
}

// Bytes to allocate for the info slots and the stack's first block; false
// when `slot_bytes` leaves no room for them (the allocation is then made of
// `slot_bytes` alone, and fails as it did).
bool scratch_allocation_bytes(size_t slot_bytes, size_t& bytes);

// Sets up the stack in a block of scratch_allocation_bytes(slot_bytes) bytes
// and returns where the info slots start.
uint32_t* set_up_scratch(void* allocation, size_t slot_bytes);

// Releases the blocks above the first and the spare, and returns the start of
// the allocation that set_up_scratch was given.
void* tear_down_scratch(_xf_transformer_* xft);

} // namespace xf
