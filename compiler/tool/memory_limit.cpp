// memory_limit.cpp - the global operator new and delete of the programs
// that link this library, counting the bytes held so that --max-memory
// bounds them. Each block carries its size in a header of one max_align_t.
#include "memory_limit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace xfc_tool
{

namespace
{

// Relaxed order is enough for these counters, since no other data is published through them. Their
// constant initial values are in place before any static constructor can allocate.
std::atomic<std::size_t> limit{0};
// Sums the sizes asked for; the headers are not counted.
std::atomic<std::size_t> held{0};
std::atomic<bool> reached{false};
std::atomic<std::size_t> peak{0};
// A full alignment unit, so the address after the header is aligned as strictly as the one malloc
// returned.
constexpr std::size_t header = alignof(std::max_align_t);

void* take(std::size_t size) noexcept
{
    const std::size_t bound = limit.load(std::memory_order_relaxed);
    // Reserves before checking, so two threads cannot both claim the same remaining room. With
    // bound 100 and 90 held, a request for 20 makes now 110; it is refused and held returns to 90.
    const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
    if (bound != 0 && now > bound) {
        held.fetch_sub(size, std::memory_order_relaxed);
        reached.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    void* block = std::malloc(size + header);
    if (block == nullptr) {
        held.fetch_sub(size, std::memory_order_relaxed);
        return nullptr;
    }
    *static_cast<std::size_t*>(block) = size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this thread stores now or another has
    // stored at least as much.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(block) + header;
}

void give_back(void* pointer) noexcept
{
    if (pointer == nullptr)
        return;
    // The pointer must come from take(), whose header lies just before it. The size is read before
    // free() releases that header.
    void* block = static_cast<char*>(pointer) - header;
    held.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

} // namespace

void set_memory_limit(std::size_t bytes)
{
    limit.store(bytes, std::memory_order_relaxed);
}

std::size_t memory_limit()
{
    return limit.load(std::memory_order_relaxed);
}

bool memory_limit_reached()
{
    return reached.load(std::memory_order_relaxed);
}

std::size_t memory_held()
{
    return held.load(std::memory_order_relaxed);
}

std::size_t memory_peak()
{
    return peak.load(std::memory_order_relaxed);
}

void reset_memory_peak()
{
    peak.store(held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

} // namespace xfc_tool

void* operator new(std::size_t size)
{
    if (void* block = xfc_tool::take(size))
        return block;
    // Turns the null of take() into the exception that plain new promises; the nothrow forms
    // return the null itself.
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return xfc_tool::take(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return xfc_tool::take(size);
}

void operator delete(void* pointer) noexcept
{
    xfc_tool::give_back(pointer);
}

void operator delete[](void* pointer) noexcept
{
    xfc_tool::give_back(pointer);
}

// The size argument is ignored: the header supplies the amount, so sized and unsized deletes
// subtract the same.
void operator delete(void* pointer, std::size_t) noexcept
{
    xfc_tool::give_back(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    xfc_tool::give_back(pointer);
}

void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    xfc_tool::give_back(pointer);
}

void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    xfc_tool::give_back(pointer);
}
