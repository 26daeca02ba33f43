// scratch_stack.cpp - the blocks of the transformer's scratch stack beyond
// the first, and the stack's set-up and tear-down with the info slots.
#include "core/scratch_stack.h"

#include <cstdint>

#include "core/ut_api.h"

namespace xf
{
namespace
{

size_t units_in(const scratch_block* block)
{
    return static_cast<size_t>(block->end - units_of(const_cast<scratch_block*>(block)));
}

// Bytes before the first block: the header and the info slots, padded.
size_t first_block_offset(size_t slot_bytes)
{
    const size_t align = alignof(scratch_block);
    return sizeof(scratch_stack) + (slot_bytes + align - 1) / align * align;
}

constexpr size_t first_block_bytes =
    sizeof(scratch_block) + first_scratch_units * sizeof(scratch_unit);

} // namespace

scratch_unit* push_block(_xf_transformer_* xft, scratch_stack* stack, size_t count)
{
    scratch_block* block = stack->spare;
    if (block != nullptr && units_in(block) >= count) {
        stack->spare = nullptr;
    } else {
        size_t units = 2 * units_in(stack->block);
        if (units < count)
            units = count;
        block = static_cast<scratch_block*>(
            ut_mem_alloc(xft->memory, sizeof(scratch_block) + units * sizeof(scratch_unit)));
        block->end = units_of(block) + units;
    }
    block->below = stack->block;
    stack->block = block;
    stack->end = block->end;
    stack->top = units_of(block) + count;
    return units_of(block);
}

void pop_blocks(_xf_transformer_* xft, scratch_stack* stack, scratch_mark to)
{
    while (stack->block != to.block) {
        scratch_block* block = stack->block;
        stack->block = block->below;
        if (stack->spare == nullptr) {
            stack->spare = block;
        } else if (units_in(stack->spare) < units_in(block)) {
            release(xft->memory, stack->spare);
            stack->spare = block;
        } else {
            release(xft->memory, block);
        }
    }
    stack->end = to.block->end;
    stack->top = to.top;
}

bool scratch_allocation_bytes(size_t slot_bytes, size_t& bytes)
{
    // A slot count that came from a negative int32_t asks for far more than
    // any memory has; it is left to fail as it is.
    if (slot_bytes > SIZE_MAX / 2)
        return false;
    bytes = first_block_offset(slot_bytes) + first_block_bytes;
    return true;
}

uint32_t* set_up_scratch(void* allocation, size_t slot_bytes)
{
    auto* bytes = static_cast<unsigned char*>(allocation);
    auto* stack = reinterpret_cast<scratch_stack*>(bytes);
    auto* first = reinterpret_cast<scratch_block*>(bytes + first_block_offset(slot_bytes));
    first->below = nullptr;
    first->end = units_of(first) + first_scratch_units;
    stack->block = first;
    stack->top = units_of(first);
    stack->end = first->end;
    stack->spare = nullptr;
    stack->shells = nullptr;
    return reinterpret_cast<uint32_t*>(bytes + sizeof(scratch_stack));
}

void* tear_down_scratch(_xf_transformer_* xft)
{
    scratch_stack* stack = scratch_of(xft);
    // Between rule runs the stack is down to its first block; the walk also
    // covers a clear from within a run.
    while (stack->block->below != nullptr) {
        scratch_block* block = stack->block;
        stack->block = block->below;
        release(xft->memory, block);
    }
    if (stack->spare != nullptr) {
        release(xft->memory, stack->spare);
        stack->spare = nullptr;
    }
    return stack;
}

} // namespace xf
