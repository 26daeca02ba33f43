// counted_memory.h - a memory context over a heap context of the utility
// library that counts the bytes of its live blocks, keeps their peak and may
// bound them: what a host program needs to give a run a memory limit and to
// report what it took (xfmr's --max-memory and --stats, the Python module's
// max_memory).
#pragma once

#include <cstddef>
#include <new>

#include <ut/ut.h>

namespace xfc
{

// What an allocation throws when it would take the live bytes over the
// limit: a std::bad_alloc, so that every clean-up made for a failed
// allocation applies, whose what() names the limit and the setting that
// sets it ("over the memory limit of N bytes (--max-memory)").
class memory_limit_reached : public std::bad_alloc
{
  public:
    memory_limit_reached(std::size_t limit, const char* setting);
    const char* what() const noexcept override { return text_; }
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::size_t limit_;
    char text_[128];
};

// The counting context. Its messages (the heap's and the library's reports)
// go to `writer`; `name` is their source, `setting` the name of the limit in
// memory_limit_reached's text. Must stay at its address while in use.
class counted_memory
{
  public:
    using message_writer = void (*)(void* context, const char* text, std::size_t length);

    counted_memory(const char* name, const char* setting, message_writer writer, void* writer_context);
    ~counted_memory();
    counted_memory(const counted_memory&) = delete;
    counted_memory& operator=(const counted_memory&) = delete;

    // The context to give the host: every block comes from the heap and is
    // counted on the way.
    _memory_context* context() { return &state_.base; }

    // Bytes in live blocks now and at most so far. A small block counts as
    // its size class (16 to 256 bytes), a large one as its requested size.
    std::size_t live_bytes() const { return state_.live_bytes; }
    std::size_t peak_bytes() const { return state_.peak_bytes; }
    std::size_t live_blocks() const { return state_.heap.live_blocks; }

    // At most `bytes` live bytes (as counted above) from now on; 0, the
    // start, sets no limit. An allocation or growth that would go over it
    // throws memory_limit_reached, and the heap is not asked.
    void set_limit(std::size_t bytes) { state_.limit = bytes; }
    std::size_t limit() const { return state_.limit; }

    // The record, standard layout so that a block's owner (the heap within)
    // leads back to it. Public for offsetof only.
    struct counted {
        _memory_context base;
        ut_heap_context heap;
        std::size_t live_bytes;
        std::size_t peak_bytes;
        std::size_t limit;
        const char* setting;
        ut_message_registry registry;
        _message_context messages;
    };

  private:
    counted state_{};
};

} // namespace xfc
