// bench_memory.h - a memory context for benchmarks that counts allocations,
// live bytes and the peak of live bytes, on top of the C heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include <ut/ut.h>

namespace xf_bench
{

// Plugs malloc, realloc and free into a _memory_context through three static callbacks. Each block
// is preceded by a header naming its owner and size, so a release, which receives only the block,
// can still find the counters to adjust. The object must therefore stay in place and outlive its
// blocks.
class counting_memory
{
  public:
    counting_memory()
    {
        base_.allocate = &counting_memory::allocate;
        base_.reallocate = &counting_memory::reallocate;
        base_.release = &counting_memory::release;
    }
    counting_memory(const counting_memory&) = delete;
    counting_memory& operator=(const counting_memory&) = delete;

    operator _memory_context*() { return &base_; }

    size_t allocations() const { return allocations_; }
    size_t live_bytes() const { return live_bytes_; }
    size_t peak_bytes() const { return peak_bytes_; }
    void reset_peak() { peak_bytes_ = live_bytes_; }

  private:
    // The 16-byte alignment also rounds the header's size to a multiple of 16, so the caller's
    // block after it keeps malloc's alignment up to 16.
    struct alignas(16) header {
        counting_memory* owner;
        size_t size;
    };

    static counting_memory* self_of(_memory_context* memory)
    {
        return reinterpret_cast<counting_memory*>(reinterpret_cast<char*>(memory) -
                                                  offsetof(counting_memory, base_));
    }

    // Growing a block from 100 to 150 bytes adds 150, then removes 100; the peak is compared only
    // afterwards, so it never sees both sizes together. Reallocations count as allocations too.
    void count(size_t added, size_t removed)
    {
        ++allocations_;
        live_bytes_ += added;
        live_bytes_ -= removed;
        if (live_bytes_ > peak_bytes_)
            peak_bytes_ = live_bytes_;
    }

    static void* allocate(_memory_context* memory, size_t size)
    {
        auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
        if (h == nullptr)
            throw std::bad_alloc();
        h->owner = self_of(memory);
        h->size = size;
        h->owner->count(size, 0);
        return h + 1;
    }

    static void* reallocate(_memory_context* memory, void* block, size_t size)
    {
        if (block == nullptr)
            return allocate(memory, size);
        header* old = static_cast<header*>(block) - 1;
        const size_t old_size = old->size;
        // realloc carries the header along, so the owner needs no rewriting. On failure the old
        // block and the counters stay unchanged.
        auto* h = static_cast<header*>(std::realloc(old, sizeof(header) + size));
        if (h == nullptr)
            throw std::bad_alloc();
        h->size = size;
        h->owner->count(size, old_size);
        return h + 1;
    }

    static void release(void* block)
    {
        if (block == nullptr)
            return;
        header* h = static_cast<header*>(block) - 1;
        h->owner->live_bytes_ -= h->size;
        std::free(h);
    }

    _memory_context base_{};
    size_t allocations_ = 0;
    size_t live_bytes_ = 0;
    size_t peak_bytes_ = 0;
};

} // namespace xf_bench
