// ut_memory.cpp - the allocation entry points and the default heap context.
//
// A heap context hands out two kinds of blocks, both 16-byte aligned and
// preceded by a 16-byte header {owner; size} that lets the release function,
// which gets the block alone, find its context:
//
//   small (size <= UT_SMALL_BLOCK_LIMIT): carved from chunks, one size class
//     per 16 bytes; `size` is the class size (16, 32, ..., 256). A free block
//     keeps its header and holds the next free block of its class in its
//     first word.
//
//       chunk:  [link 16][hdr 16][class size][hdr 16][class size] ...
//
//   large: one C-heap allocation each; `size` is the requested size. In front
//     of the header sits a link that keeps the block on the context's list,
//     so that destroying the context frees what is still live.
//
//       large:  [link 16][hdr 16][size bytes]
//
// Chunks and large blocks share one doubly linked list headed by `chunks`.
#include <ut/ut.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

struct block_header {
    ut_heap_context* owner;
    uint64_t size;
};
static_assert(sizeof(block_header) == 16, "blocks stay 16-byte aligned");

struct list_link {
    list_link* previous;
    list_link* next;
};
static_assert(sizeof(list_link) == 16, "blocks stay 16-byte aligned");

constexpr size_t class_step = 16;
constexpr size_t chunk_bytes = 16384;

// Size 0 shares the first class; no division and no branch.
inline size_t class_of(size_t size)
{
    return (size - static_cast<size_t>(size != 0)) / class_step;
}
inline size_t class_size(size_t size_class)
{
    return (size_class + 1) * class_step;
}
inline bool is_small(uint64_t size)
{
    return size <= UT_SMALL_BLOCK_LIMIT;
}

inline block_header* header_of(void* block)
{
    return static_cast<block_header*>(block) - 1;
}
inline void* block_of(block_header* header)
{
    return header + 1;
}
inline list_link* link_of(block_header* header)
{
    return reinterpret_cast<list_link*>(header) - 1;
}

inline ut_heap_context* heap_of(_memory_context* memory)
{
    return reinterpret_cast<ut_heap_context*>(memory);
}

void link_front(ut_heap_context* heap, list_link* link)
{
    auto* first = static_cast<list_link*>(heap->chunks);
    link->previous = nullptr;
    link->next = first;
    if (first != nullptr)
        first->previous = link;
    heap->chunks = link;
}

void unlink(ut_heap_context* heap, list_link* link)
{
    if (link->previous != nullptr)
        link->previous->next = link->next;
    else
        heap->chunks = link->next;
    if (link->next != nullptr)
        link->next->previous = link->previous;
}

// Fills the empty free list of `size_class` from a new chunk, in address
// order. Off the hot path: allocation falls through to it only when a list
// runs dry.
[[gnu::noinline, gnu::cold]] void refill(ut_heap_context* heap, size_t size_class)
{
    const size_t stride = sizeof(block_header) + class_size(size_class);
    const size_t count = (chunk_bytes - sizeof(list_link)) / stride;
    auto* chunk = static_cast<unsigned char*>(std::malloc(chunk_bytes));
    if (chunk == nullptr)
        throw std::bad_alloc();
    link_front(heap, reinterpret_cast<list_link*>(chunk));

    unsigned char* position = chunk + sizeof(list_link) + (count - 1) * stride;
    void* next = nullptr;
    for (size_t i = 0; i < count; ++i, position -= stride) {
        auto* header = reinterpret_cast<block_header*>(position);
        header->owner = heap;
        header->size = class_size(size_class);
        void* block = block_of(header);
        *static_cast<void**>(block) = next;
        next = block;
    }
    heap->free_lists[size_class] = next;
}

inline void* take_block(ut_heap_context* heap, size_t size_class)
{
    void* block = heap->free_lists[size_class];
    void* next = *static_cast<void**>(block);
    heap->free_lists[size_class] = next;
    // The next allocation of this class reads the block after this one:
    // fetch it now, while the caller works on this one (null is harmless).
    __builtin_prefetch(next);
    ++heap->live_blocks;
    return block;
}

[[gnu::noinline, gnu::cold]] void* refill_and_take(ut_heap_context* heap, size_t size_class)
{
    refill(heap, size_class);
    return take_block(heap, size_class);
}

inline void* allocate_small(ut_heap_context* heap, size_t size)
{
    const size_t size_class = class_of(size);
    if (heap->free_lists[size_class] == nullptr) [[unlikely]]
        return refill_and_take(heap, size_class);
    return take_block(heap, size_class);
}

[[gnu::noinline]] void* allocate_large(ut_heap_context* heap, size_t size)
{
    if (size > SIZE_MAX - sizeof(list_link) - sizeof(block_header))
        throw std::bad_alloc();
    void* raw = std::malloc(sizeof(list_link) + sizeof(block_header) + size);
    if (raw == nullptr)
        throw std::bad_alloc();
    auto* link = static_cast<list_link*>(raw);
    auto* header = reinterpret_cast<block_header*>(link + 1);
    header->owner = heap;
    header->size = size;
    link_front(heap, link);
    ++heap->live_blocks;
    return block_of(header);
}

void* heap_allocate(_memory_context* memory, size_t size)
{
    ut_heap_context* heap = heap_of(memory);
    // Hot path: the small blocks of rule application.
    if (is_small(size)) [[likely]]
        return allocate_small(heap, size);
    return allocate_large(heap, size);
}

[[gnu::noinline]] void release_large(ut_heap_context* heap, block_header* header)
{
    list_link* link = link_of(header);
    unlink(heap, link);
    std::free(link);
}

void heap_release(void* block)
{
    if (block == nullptr)
        return;
    block_header* header = header_of(block);
    ut_heap_context* heap = header->owner;
    const uint64_t size = header->size;
    --heap->live_blocks;
    if (is_small(size)) [[likely]] {
        // A small block's size is its class size, a multiple of 16.
        const size_t size_class = size / class_step - 1;
        *static_cast<void**>(block) = heap->free_lists[size_class];
        heap->free_lists[size_class] = block;
        return;
    }
    release_large(heap, header);
}

void* heap_reallocate(_memory_context* memory, void* block, size_t size)
{
    if (block == nullptr)
        return heap_allocate(memory, size);
    block_header* header = header_of(block);
    const uint64_t old_size = header->size;

    if (is_small(old_size) && is_small(size) && class_of(old_size) == class_of(size))
        return block;

    if (!is_small(old_size) && !is_small(size)) {
        // Large to large: the C heap may grow the block in place. Until the
        // new block is linked again the context's list is not walked.
        if (size > SIZE_MAX - sizeof(list_link) - sizeof(block_header))
            throw std::bad_alloc();
        ut_heap_context* owner = header->owner;
        list_link* old_link = link_of(header);
        list_link* previous = old_link->previous;
        list_link* next = old_link->next;
        void* raw = std::realloc(old_link, sizeof(list_link) + sizeof(block_header) + size);
        if (raw == nullptr)
            throw std::bad_alloc();
        auto* link = static_cast<list_link*>(raw);
        if (previous != nullptr)
            previous->next = link;
        else
            owner->chunks = link;
        if (next != nullptr)
            next->previous = link;
        auto* moved = reinterpret_cast<block_header*>(link + 1);
        moved->size = size;
        return block_of(moved);
    }

    // Across the small/large boundary or between size classes.
    void* fresh = heap_allocate(memory, size);
    std::memcpy(fresh, block, old_size < size ? old_size : size);
    heap_release(block);
    return fresh;
}

} // namespace

void ut_heap_context_initialize(ut_heap_context* heap, _message_context* messages)
{
    heap->base.messages = messages;
    heap->base.allocate = &heap_allocate;
    heap->base.reallocate = &heap_reallocate;
    heap->base.release = &heap_release;
    for (void*& list : heap->free_lists)
        list = nullptr;
    heap->chunks = nullptr;
    heap->live_blocks = 0;
}

void ut_heap_context_destroy(ut_heap_context* heap)
{
    auto* link = static_cast<list_link*>(heap->chunks);
    while (link != nullptr) {
        list_link* next = link->next;
        std::free(link);
        link = next;
    }
    for (void*& list : heap->free_lists)
        list = nullptr;
    heap->chunks = nullptr;
    heap->live_blocks = 0;
}

namespace
{

// The failures of the two entry points, out of line so that the calls that
// succeed need no stack frame for them.
[[noreturn, gnu::noinline, gnu::cold]] void throw_no_context(const char* operation)
{
    throw ut_exception(std::string(operation) + ": no memory context");
}
[[noreturn, gnu::noinline, gnu::cold]] void throw_bad_alloc()
{
    throw std::bad_alloc();
}

} // namespace

void* ut_mem_alloc(_memory_context* memory, size_t size)
{
    if (memory == nullptr) [[unlikely]]
        throw_no_context("ut_mem_alloc");
    void* block = memory->allocate(memory, size);
    if (block == nullptr) [[unlikely]]
        throw_bad_alloc();
    return block;
}

void* ut_mem_realloc(_memory_context* memory, void* block, size_t size)
{
    if (memory == nullptr)
        throw_no_context("ut_mem_realloc");
    void* moved = memory->reallocate(memory, block, size);
    if (moved == nullptr)
        throw std::bad_alloc();
    return moved;
}
