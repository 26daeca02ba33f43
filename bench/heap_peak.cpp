// heap_peak.cpp - global operator new and delete that count the bytes held
// and their peak. Each block carries its size in a header of one
// max_align_t.
#include "heap_peak.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

// Counts requested sizes only, not headers. Constant initialization makes both counters ready for
// allocations made by static constructors.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
// Stepping by the maximum alignment keeps the returned pointer as aligned as the one from malloc.
constexpr std::size_t header = alignof(std::max_align_t);

void* take(std::size_t size) noexcept
{
    void* block = std::malloc(size + header);
    if (block == nullptr)
        return nullptr;
    *static_cast<std::size_t*>(block) = size;
    // fetch_add returns the earlier total, so size is added again: 100 held plus a request of 28
    // gives 128.
    const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this total is stored or another
    // thread's peak is at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(block) + header;
}

void give_back(void* pointer) noexcept
{
    if (pointer == nullptr)
        return;
    void* block = static_cast<char*>(pointer) - header;
    // The size must be read before free releases the header holding it.
    live.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

} // namespace

namespace xf_bench
{

std::size_t heap_live_bytes()
{
    return live.load(std::memory_order_relaxed);
}

std::size_t heap_peak_bytes()
{
    return peak.load(std::memory_order_relaxed);
}

void reset_heap_peak()
{
    peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace xf_bench

void* operator new(std::size_t size)
{
    // A request for zero bytes still allocates the header, so null here means that malloc failed.
    if (void* block = take(size))
        return block;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return take(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return take(size);
}

void operator delete(void* pointer) noexcept
{
    give_back(pointer);
}

void operator delete[](void* pointer) noexcept
{
    give_back(pointer);
}

// The size argument is ignored, since the header already holds it.
void operator delete(void* pointer, std::size_t) noexcept
{
    give_back(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    give_back(pointer);
}

// The nothrow forms of delete run when a constructor throws after a nothrow new.
void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    give_back(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    give_back(pointer);
}
