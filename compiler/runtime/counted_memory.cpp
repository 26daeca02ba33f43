// counted_memory.cpp - a counting memory context over a heap context.
//
// Every block of a heap context is preceded by a 16-byte header {owning
// context; size} (ut.h), whose size is the block's size class for a small
// block and the requested size for a large one. The counting context hands
// out the heap's blocks as they are and reads that size on the way in and
// out; the release function, which gets the block alone, finds the heap
// through the header's owner and the counting context around it.
//
// With a limit, a request is counted before the heap is asked: a small one
// as its size class, a large one as its size, which is what the block will
// count once made.
#include <xfc/counted_memory.h>

#include <cstdio>
#include <cstring>

namespace xfc
{

namespace
{

using counted = counted_memory::counted;

ut_block_header header_of(void* block)
{
    ut_block_header header;
    std::memcpy(&header, static_cast<unsigned char*>(block) - sizeof header, sizeof header);
    return header;
}

std::size_t size_of(void* block)
{
    return static_cast<std::size_t>(header_of(block).size);
}

counted* owner_of(void* block)
{
    auto* heap = reinterpret_cast<unsigned char*>(header_of(block).owner);
    return reinterpret_cast<counted*>(heap - offsetof(counted, heap));
}

// What a block of `size` bytes will count.
std::size_t charge_of(std::size_t size)
{
    if (size > UT_SMALL_BLOCK_LIMIT)
        return size;
    return size == 0 ? 16 : (size + 15) & ~std::size_t{15};
}

// Throws when `more` bytes on top of the live ones would pass the limit.
void check_limit(const counted* self, std::size_t more)
{
    if (self->limit == 0)
        return;
    if (self->live_bytes > self->limit || more > self->limit - self->live_bytes)
        throw memory_limit_reached(self->limit, self->setting);
}

void count_in(counted* self, std::size_t bytes)
{
    self->live_bytes += bytes;
    if (self->live_bytes > self->peak_bytes)
        self->peak_bytes = self->live_bytes;
}

void* allocate(_memory_context* memory, std::size_t size)
{
    auto* self = reinterpret_cast<counted*>(memory);
    check_limit(self, charge_of(size));
    void* block = self->heap.base.allocate(&self->heap.base, size);
    count_in(self, size_of(block));
    return block;
}

void* reallocate(_memory_context* memory, void* block, std::size_t size)
{
    auto* self = reinterpret_cast<counted*>(memory);
    const std::size_t before = block != nullptr ? size_of(block) : 0;
    const std::size_t after = charge_of(size);
    if (after > before)
        check_limit(self, after - before);
    void* moved = self->heap.base.reallocate(&self->heap.base, block, size);
    self->live_bytes -= before;
    count_in(self, size_of(moved));
    return moved;
}

void release(void* block)
{
    if (block == nullptr)
        return;
    counted* self = owner_of(block);
    self->live_bytes -= size_of(block);
    self->heap.base.release(block);
}

} // namespace

memory_limit_reached::memory_limit_reached(std::size_t limit, const char* setting) : limit_(limit)
{
    std::snprintf(text_, sizeof text_, "over the memory limit of %zu bytes (%s)", limit, setting);
}

counted_memory::counted_memory(const char* name, const char* setting, message_writer writer,
                               void* writer_context)
{
    static_assert(offsetof(counted, base) == 0, "the context is the start of the record");
    state_.setting = setting;
    ut_message_context_initialize(&state_.messages, &state_.registry);
    state_.messages.name = name;
    state_.messages.writer = writer;
    state_.messages.writer_context = writer_context;
    ut_heap_context_initialize(&state_.heap, &state_.messages);
    state_.base.messages = &state_.messages;
    state_.base.allocate = &allocate;
    state_.base.reallocate = &reallocate;
    state_.base.release = &release;
}

counted_memory::~counted_memory()
{
    ut_heap_context_destroy(&state_.heap);
}

} // namespace xfc
