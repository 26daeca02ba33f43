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
//
// Built with UT_HEAP_CHECKS (the CMake option IR_XFMR_HEAP_CHECKS), the
// context cuts nothing: every block, small or large, is its own C-heap
// allocation of exactly the requested size behind its prefix, so that
// AddressSanitizer and LeakSanitizer see each one (see the second half of
// this file).
//
// Built with valgrind's headers (UT_HAVE_VALGRIND) and run under valgrind,
// the chunked context describes its blocks to memcheck: each context is a
// memcheck memory pool, each small block a piece of it from allocation to
// release, and each chunk link a piece of its own (so that the leak checker,
// which does not look inside a C-heap block holding pieces, still follows
// the list of chunks). Free blocks, their headers and the unused tail of a
// chunk are unaddressable. A context initialized outside valgrind gets the
// plain operations, which carry no test for valgrind.
#include <ut/ut.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(UT_HAVE_VALGRIND) && !defined(UT_HEAP_CHECKS)
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>
#define UT_HEAP_VALGRIND 1
#endif

#if defined(UT_HEAP_CHECKS)
#if defined(__SANITIZE_ADDRESS__)
#define UT_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UT_HEAP_ASAN 1
#endif
#endif
#if defined(UT_HEAP_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace
{

using block_header = ut_block_header; // ut.h's inline fast paths read it too
static_assert(sizeof(block_header) == 16, "blocks stay 16-byte aligned");

struct list_link {
    list_link* previous;
    list_link* next;
};
static_assert(sizeof(list_link) == 16, "blocks stay 16-byte aligned");

constexpr size_t class_step = 16;

// Size 0 shares the first class; no division and no branch. The same classes
// as ut.h's inline fast paths.
inline size_t class_of(size_t size)
{
    return ut_small_class_of(size);
}
static_assert(UT_SIZE_CLASS_COUNT * class_step == UT_SMALL_BLOCK_LIMIT, "classes of class_step bytes");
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

inline ut_heap_context* heap_of(_memory_context* memory)
{
    return reinterpret_cast<ut_heap_context*>(memory);
}

#if !defined(UT_HEAP_CHECKS)

// ---------------------------------------------------------------------------
// The chunked context
//
// Each operation comes in two forms, chosen when a context is initialized:
// the plain one, and under valgrind the watched one (`watched` true), which
// also describes the blocks to memcheck. The plain form carries no test for
// valgrind.

constexpr size_t chunk_bytes = 16384;

#if defined(UT_HEAP_VALGRIND)
bool running_on_valgrind()
{
    return RUNNING_ON_VALGRIND != 0;
}
#else
constexpr bool running_on_valgrind()
{
    return false;
}
#endif

inline list_link* link_of(block_header* header)
{
    return reinterpret_cast<list_link*>(header) - 1;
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
template <bool watched>
[[gnu::noinline, gnu::cold]] void refill(ut_heap_context* heap, size_t size_class)
{
    const size_t stride = sizeof(block_header) + class_size(size_class);
    const size_t count = (chunk_bytes - sizeof(list_link)) / stride;
    auto* chunk = static_cast<unsigned char*>(std::malloc(chunk_bytes));
    if (chunk == nullptr)
        throw std::bad_alloc();
#if defined(UT_HEAP_VALGRIND)
    // The link is a piece of the pool of its own, which the leak checker
    // scans: the chunk it points to is reached even when the chunk holding
    // the link has live blocks (memcheck then ignores that chunk itself).
    if constexpr (watched)
        VALGRIND_MEMPOOL_ALLOC(heap, chunk, sizeof(list_link));
#endif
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
#if defined(UT_HEAP_VALGRIND)
    // Headers, free blocks and the tail: nothing the program may touch.
    if constexpr (watched)
        VALGRIND_MAKE_MEM_NOACCESS(chunk + sizeof(list_link), chunk_bytes - sizeof(list_link));
#endif
}

// Under valgrind a live small block is a piece of its context's pool, of its
// class size, with a readable header; a free one and its header are
// unaddressable, so that memcheck reports a read or write of a released
// block, an overflow into the header after a block, and a second release (an
// invalid read of the header and an invalid free).
template <bool watched> inline void* take_block(ut_heap_context* heap, size_t size_class)
{
    void* block = heap->free_lists[size_class];
#if defined(UT_HEAP_VALGRIND)
    if constexpr (watched)
        VALGRIND_MAKE_MEM_DEFINED(header_of(block), sizeof(block_header) + sizeof(void*));
#endif
    void* next = *static_cast<void**>(block);
    heap->free_lists[size_class] = next;
    // The next allocation of this class reads the block after this one:
    // fetch it now, while the caller works on this one (null is harmless).
    __builtin_prefetch(next);
    ++heap->live_blocks;
#if defined(UT_HEAP_VALGRIND)
    if constexpr (watched)
        VALGRIND_MEMPOOL_ALLOC(heap, block, class_size(size_class));
#endif
    return block;
}

template <bool watched>
[[gnu::noinline, gnu::cold]] void* refill_and_take(ut_heap_context* heap, size_t size_class)
{
    refill<watched>(heap, size_class);
    return take_block<watched>(heap, size_class);
}

template <bool watched> inline void* allocate_small(ut_heap_context* heap, size_t size)
{
    const size_t size_class = class_of(size);
    if (heap->free_lists[size_class] == nullptr) [[unlikely]]
        return refill_and_take<watched>(heap, size_class);
    return take_block<watched>(heap, size_class);
}

template <bool watched> inline void release_small(ut_heap_context* heap, void* block,
                                                  size_t size_class)
{
#if defined(UT_HEAP_VALGRIND)
    if constexpr (watched) {
        VALGRIND_MEMPOOL_FREE(heap, block);
        VALGRIND_MAKE_MEM_UNDEFINED(block, sizeof(void*));
    }
#endif
    *static_cast<void**>(block) = heap->free_lists[size_class];
    heap->free_lists[size_class] = block;
#if defined(UT_HEAP_VALGRIND)
    if constexpr (watched)
        VALGRIND_MAKE_MEM_NOACCESS(header_of(block), sizeof(block_header) + sizeof(void*));
#endif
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

// The two hot entry points start on a cache line of their own, so that where
// the linker puts them does not move their few instructions across lines.
template <bool watched>
[[gnu::aligned(64)]] void* heap_allocate(_memory_context* memory, size_t size)
{
    ut_heap_context* heap = heap_of(memory);
    // Hot path: the small blocks of rule application.
    if (is_small(size)) [[likely]]
        return allocate_small<watched>(heap, size);
    return allocate_large(heap, size);
}

[[gnu::noinline]] void release_large(ut_heap_context* heap, block_header* header)
{
    list_link* link = link_of(header);
    unlink(heap, link);
    std::free(link);
}

template <bool watched> [[gnu::aligned(64)]] void heap_release(void* block)
{
    if (block == nullptr)
        return;
    block_header* header = header_of(block);
    ut_heap_context* heap = header->owner;
    const uint64_t size = header->size;
    --heap->live_blocks;
    if (is_small(size)) [[likely]] {
        // A small block's size is its class size, a multiple of 16.
        release_small<watched>(heap, block, size / class_step - 1);
        return;
    }
    release_large(heap, header);
}

template <bool watched> void* heap_reallocate(_memory_context* memory, void* block, size_t size)
{
    if (block == nullptr)
        return heap_allocate<watched>(memory, size);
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
    void* fresh = heap_allocate<watched>(memory, size);
    std::memcpy(fresh, block, old_size < size ? old_size : size);
    heap_release<watched>(block);
    return fresh;
}

// A context starts its life (or starts again) with no blocks, and with the
// operations of the plain or the watched form.
void start_context(ut_heap_context* heap)
{
    if (!running_on_valgrind()) {
        heap->base.allocate = &heap_allocate<false>;
        heap->base.reallocate = &heap_reallocate<false>;
        heap->base.release = &heap_release<false>;
        return;
    }
    heap->base.allocate = &heap_allocate<true>;
    heap->base.reallocate = &heap_reallocate<true>;
    heap->base.release = &heap_release<true>;
#if defined(UT_HEAP_VALGRIND)
    // A context initialized again without being destroyed, or a new one
    // where a forgotten one lived, replaces the old pool.
    if (VALGRIND_MEMPOOL_EXISTS(heap))
        VALGRIND_DESTROY_MEMPOOL(heap);
    VALGRIND_CREATE_MEMPOOL(heap, 0, 0);
#endif
}

void free_every_block(ut_heap_context* heap)
{
    auto* link = static_cast<list_link*>(heap->chunks);
    while (link != nullptr) {
        list_link* next = link->next;
        std::free(link);
        link = next;
    }
#if defined(UT_HEAP_VALGRIND)
    // The blocks still live go with their chunks.
    if (heap->base.release == &heap_release<true>) {
        VALGRIND_DESTROY_MEMPOOL(heap);
        VALGRIND_CREATE_MEMPOOL(heap, 0, 0);
    }
#endif
}

// Only the plain form's blocks may be taken and given back by ut.h's inline
// fast paths: the watched form tells memcheck of each one.
ut_heap_context* plain_heap(_memory_context* memory)
{
    if (memory->allocate != &heap_allocate<false> || memory->release != &heap_release<false>)
        return nullptr;
    return heap_of(memory);
}

constexpr unsigned heap_checks =
#if defined(UT_HEAP_VALGRIND)
    UT_HEAP_CHECKS_VALGRIND;
#else
    0;
#endif

#else // UT_HEAP_CHECKS

// ---------------------------------------------------------------------------
// The checked context: every block is one C-heap allocation
//
//       [prefix 32][hdr 16][exactly the requested bytes]
//
// so that AddressSanitizer reports an access past the requested size or to a
// released block, a second release and, with LeakSanitizer, a block that is
// neither released nor returned by destroying its context. The header is as
// in the chunked context (a small block's `size` is its class size, as
// counting contexts above the heap expect); the prefix holds the links of
// the context's list and the requested size, which reallocation copies.

struct checked_prefix {
    uintptr_t previous; // links, hidden (below)
    uintptr_t next;
    uint64_t requested;
    uint64_t unused;
};
static_assert(sizeof(checked_prefix) == 32, "blocks stay 16-byte aligned");
static_assert(sizeof(uintptr_t) == 8, "hidden links need 64-bit addresses");

// The list's links are stored with their top bits flipped, which makes them
// addresses no process has: the leak checkers do not count the context's
// own list as a reference, so a block that the program lost is reported
// even while its context lives.
constexpr uintptr_t link_mask = uintptr_t{0xA5} << 56;

inline uintptr_t hide(checked_prefix* prefix)
{
    return prefix == nullptr ? 0 : reinterpret_cast<uintptr_t>(prefix) ^ link_mask;
}
inline checked_prefix* reveal(uintptr_t hidden)
{
    return hidden == 0 ? nullptr : reinterpret_cast<checked_prefix*>(hidden ^ link_mask);
}
inline checked_prefix* first_of(ut_heap_context* heap)
{
    return reveal(reinterpret_cast<uintptr_t>(heap->chunks));
}
inline void set_first(ut_heap_context* heap, checked_prefix* prefix)
{
    heap->chunks = reinterpret_cast<void*>(hide(prefix));
}
inline checked_prefix* prefix_of(block_header* header)
{
    return reinterpret_cast<checked_prefix*>(header) - 1;
}

void* heap_allocate(_memory_context* memory, size_t size)
{
    ut_heap_context* heap = heap_of(memory);
    if (size > SIZE_MAX - sizeof(checked_prefix) - sizeof(block_header))
        throw std::bad_alloc();
    void* raw = std::malloc(sizeof(checked_prefix) + sizeof(block_header) + size);
    if (raw == nullptr)
        throw std::bad_alloc();
    auto* prefix = static_cast<checked_prefix*>(raw);
    checked_prefix* first = first_of(heap);
    prefix->previous = 0;
    prefix->next = hide(first);
    prefix->requested = size;
    prefix->unused = 0;
    if (first != nullptr)
        first->previous = hide(prefix);
    set_first(heap, prefix);
    auto* header = reinterpret_cast<block_header*>(prefix + 1);
    header->owner = heap;
    header->size = is_small(size) ? class_size(class_of(size)) : size;
    ++heap->live_blocks;
    return block_of(header);
}

void heap_release(void* block)
{
    if (block == nullptr)
        return;
    block_header* header = header_of(block);
#if defined(UT_HEAP_ASAN)
    // Released before (or never handed out): the C heap's release reports
    // it, with where the block was allocated and released.
    if (__asan_region_is_poisoned(header, sizeof *header) != nullptr) {
        std::free(prefix_of(header));
        return;
    }
#endif
    ut_heap_context* heap = header->owner;
    checked_prefix* prefix = prefix_of(header);
    checked_prefix* previous = reveal(prefix->previous);
    checked_prefix* next = reveal(prefix->next);
    if (previous != nullptr)
        previous->next = prefix->next;
    else
        set_first(heap, next);
    if (next != nullptr)
        next->previous = prefix->previous;
    --heap->live_blocks;
    std::free(prefix);
}

// Always moves the block, so that a pointer kept to the old one is caught.
void* heap_reallocate(_memory_context* memory, void* block, size_t size)
{
    if (block == nullptr)
        return heap_allocate(memory, size);
    const uint64_t kept = prefix_of(header_of(block))->requested;
    void* fresh = heap_allocate(memory, size);
    std::memcpy(fresh, block, kept < size ? kept : size);
    heap_release(block);
    return fresh;
}

void start_context(ut_heap_context* heap)
{
    heap->base.allocate = &heap_allocate;
    heap->base.reallocate = &heap_reallocate;
    heap->base.release = &heap_release;
}

void free_every_block(ut_heap_context* heap)
{
    checked_prefix* prefix = first_of(heap);
    while (prefix != nullptr) {
        checked_prefix* next = reveal(prefix->next);
        std::free(prefix);
        prefix = next;
    }
}

// Every block is the C heap's: none may be taken from a free list.
ut_heap_context* plain_heap(_memory_context*)
{
    return nullptr;
}

constexpr unsigned heap_checks = UT_HEAP_CHECKS_MALLOC;

#endif // UT_HEAP_CHECKS

} // namespace

void ut_heap_context_initialize(ut_heap_context* heap, _message_context* messages)
{
    heap->base.messages = messages;
    for (void*& list : heap->free_lists)
        list = nullptr;
    heap->chunks = nullptr;
    heap->live_blocks = 0;
    start_context(heap);
}

void ut_heap_context_destroy(ut_heap_context* heap)
{
    free_every_block(heap);
    for (void*& list : heap->free_lists)
        list = nullptr;
    heap->chunks = nullptr;
    heap->live_blocks = 0;
}

ut_heap_context* ut_heap_context_plain(_memory_context* memory)
{
    return memory == nullptr ? nullptr : plain_heap(memory);
}

unsigned ut_heap_context_checks(void)
{
    return heap_checks;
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
