// recording_memory.h - a memory context for tests that records, in order,
// every block it hands out and every block released, each with the tag that
// was current when the block was allocated. Lets a test observe the order in
// which operations release what they own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <ut/ut.h>

#include "test_memory.h"

namespace xf_test
{

class recording_memory
{
  public:
    struct release_event {
        const void* block;
        size_t size;
        std::string tag;
    };

    recording_memory()
    {
        base_.messages = messages_.context();
        base_.allocate = &recording_memory::allocate;
        base_.reallocate = &recording_memory::reallocate;
        base_.release = &recording_memory::release;
    }
    recording_memory(const recording_memory&) = delete;
    recording_memory& operator=(const recording_memory&) = delete;

    _memory_context* context() { return &base_; }
    operator _memory_context*() { return &base_; }
    captured_messages& messages() { return messages_; }

    // Blocks allocated from now on carry `tag`.
    void set_tag(std::string tag) { tag_ = std::move(tag); }

    size_t live_blocks() const { return live_blocks_; }
    // Sizes of the blocks allocated, in order.
    const std::vector<size_t>& allocation_sizes() const { return allocation_sizes_; }
    const std::vector<release_event>& releases() const { return releases_; }
    std::vector<const void*> released_blocks() const
    {
        std::vector<const void*> blocks;
        for (const auto& r : releases_)
            blocks.push_back(r.block);
        return blocks;
    }
    // The tags of the released blocks, runs of one tag collapsed to one entry.
    std::vector<std::string> release_tag_runs() const
    {
        std::vector<std::string> runs;
        for (const auto& r : releases_)
            if (runs.empty() || runs.back() != r.tag)
                runs.push_back(r.tag);
        return runs;
    }
    void forget_events()
    {
        allocation_sizes_.clear();
        releases_.clear();
    }

  private:
    struct header {
        recording_memory* owner;
        size_t size;
        std::string tag;
    };

    static recording_memory* self_of(_memory_context* memory)
    {
        return reinterpret_cast<recording_memory*>(reinterpret_cast<char*>(memory) -
                                                   offsetof(recording_memory, base_));
    }

    // Blocks keep a 16-byte-aligned payload after the header.
    static constexpr size_t header_space = (sizeof(header) + 15) / 16 * 16;

    static void* allocate(_memory_context* memory, size_t size)
    {
        recording_memory* self = self_of(memory);
        void* raw = std::malloc(header_space + size);
        if (raw == nullptr)
            throw std::bad_alloc();
        new (raw) header{self, size, self->tag_};
        ++self->live_blocks_;
        self->allocation_sizes_.push_back(size);
        return static_cast<char*>(raw) + header_space;
    }

    static void* reallocate(_memory_context* memory, void* block, size_t size)
    {
        void* fresh = allocate(memory, size);
        if (block != nullptr) {
            header* old = header_of(block);
            std::memcpy(fresh, block, old->size < size ? old->size : size);
            drop(block, false);
        }
        return fresh;
    }

    static header* header_of(void* block)
    {
        return reinterpret_cast<header*>(static_cast<char*>(block) - header_space);
    }

    static void drop(void* block, bool record)
    {
        header* h = header_of(block);
        recording_memory* self = h->owner;
        if (record)
            self->releases_.push_back({block, h->size, h->tag});
        --self->live_blocks_;
        h->~header();
        std::free(h);
    }

    static void release(void* block)
    {
        if (block != nullptr)
            drop(block, true);
    }

    _memory_context base_{};
    captured_messages messages_;
    std::string tag_;
    size_t live_blocks_ = 0;
    std::vector<size_t> allocation_sizes_;
    std::vector<release_event> releases_;
};

} // namespace xf_test
