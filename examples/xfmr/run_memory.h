// run_memory.h - the memory and the messages of one xfmr run: a heap
// context of the utility library, seen through a memory context that
// counts the bytes of its live blocks (for the peak that --stats prints)
// and may bound them (--max-memory), and a message context whose text goes
// to a stream of the run's choosing.
#pragma once

#include <cstddef>
#include <cstdio>

#include <xfc/counted_memory.h>

namespace xfmr
{

// What an allocation past --max-memory throws (a std::bad_alloc).
using memory_limit_reached = xfc::memory_limit_reached;

class run_memory
{
  public:
    // Messages (traces and reports of the library) go to `messages`.
    explicit run_memory(std::FILE* messages);
    run_memory(const run_memory&) = delete;
    run_memory& operator=(const run_memory&) = delete;

    // The context to give the host: every block comes from the heap and is
    // counted on the way (xfc::counted_memory).
    _memory_context* context() { return memory_.context(); }
    std::size_t live_bytes() const { return memory_.live_bytes(); }
    std::size_t peak_bytes() const { return memory_.peak_bytes(); }
    std::size_t live_blocks() const { return memory_.live_blocks(); }

    // At most `bytes` live bytes from now on (0, the start: no limit); an
    // allocation that would go over it throws memory_limit_reached.
    void set_limit(std::size_t bytes) { memory_.set_limit(bytes); }
    std::size_t limit() const { return memory_.limit(); }

    // Where messages go from now on; null drops them.
    void set_message_stream(std::FILE* stream) { stream_ = stream; }
    std::FILE* message_stream() const { return stream_; }

  private:
    static void write_message(void* context, const char* text, std::size_t length);

    std::FILE* stream_;
    xfc::counted_memory memory_;
};

} // namespace xfmr
