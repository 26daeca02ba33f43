// run_memory.h - the memory and the messages of one xfmr run: a heap
// context of the utility library, seen through a memory context that
// counts the bytes of its live blocks (for the peak that --stats prints)
// and may bound them (--max-memory), and a message context whose text goes
// to a stream of the run's choosing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <new>

#include <ut/ut.h>

namespace xfmr
{

// What an allocation throws when it would take the live bytes over the
// limit: a std::bad_alloc, so that every clean-up made for a failed
// allocation applies, whose what() names the limit.
class memory_limit_reached : public std::bad_alloc
{
  public:
    explicit memory_limit_reached(std::size_t limit);
    const char* what() const noexcept override { return text_; }
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::size_t limit_;
    char text_[96];
};

class run_memory
{
  public:
    // Messages (traces and reports of the library) go to `messages`.
    explicit run_memory(std::FILE* messages);
    ~run_memory();
    run_memory(const run_memory&) = delete;
    run_memory& operator=(const run_memory&) = delete;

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

    // Where messages go from now on; null drops them.
    void set_message_stream(std::FILE* stream) { state_.stream = stream; }
    std::FILE* message_stream() const { return state_.stream; }

    // The context, standard layout so that a block's owner (the heap
    // within) leads back to it. Public for offsetof only.
    struct counted {
        _memory_context base;
        ut_heap_context heap;
        std::size_t live_bytes;
        std::size_t peak_bytes;
        std::size_t limit;
        ut_message_registry registry;
        _message_context messages;
        std::FILE* stream;
    };

  private:
    counted state_{};
};

} // namespace xfmr
