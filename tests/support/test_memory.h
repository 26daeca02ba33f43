// test_memory.h - memory contexts for tests: a counting context that can be
// told to fail its k-th allocation, and a message context whose output is
// captured in a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <ut/ut.h>

namespace xf_test {

// Captures everything printed through ut_error_print / ut_printm.
class captured_messages {
public:
    captured_messages();
    captured_messages(const captured_messages&) = delete;
    captured_messages& operator=(const captured_messages&) = delete;

    _message_context* context() { return &messages_; }
    const std::string& text() const { return text_; }
    // Returns the captured text and forgets it.
    std::string take();

private:
    static void write(void* self, const char* text, size_t length);
    ut_message_registry registry_{};
    _message_context messages_{};
    std::string text_;
};

// A memory context that counts live blocks and bytes, and throws
// std::bad_alloc on the k-th allocation or reallocation after fail_at(k).
// Must stay at a fixed address while in use (blocks point back to it).
class counting_memory {
public:
    counting_memory();
    counting_memory(const counting_memory&) = delete;
    counting_memory& operator=(const counting_memory&) = delete;

    _memory_context* context() { return &base_; }
    operator _memory_context*() { return &base_; }

    size_t live_blocks() const { return live_blocks_; }
    size_t live_bytes() const { return live_bytes_; }
    // Allocations and reallocations attempted since construction or reset_counts().
    size_t allocations() const { return allocations_; }
    void reset_counts() { allocations_ = 0; }

    // The k-th allocation from now (1-based) throws; 0 turns failing off.
    void fail_at(size_t k);
    bool failure_pending() const { return fail_countdown_ != 0; }

    captured_messages& messages() { return messages_; }

private:
    struct header;
    static void* allocate(_memory_context* memory, size_t size);
    static void* reallocate(_memory_context* memory, void* block, size_t size);
    static void release(void* block);
    void count_attempt();

    _memory_context base_{};
    captured_messages messages_;
    size_t live_blocks_ = 0;
    size_t live_bytes_ = 0;
    size_t allocations_ = 0;
    size_t fail_countdown_ = 0;
};

// Runs `attempt(k)` with allocation k failing, for k = 1, 2, ... until an
// attempt completes without the failure firing; `attempt` returns normally
// or lets the exception out, and `check(k, threw)` asserts the state after
// each attempt. Returns the number of failure points covered.
template <class Attempt, class Check>
size_t sweep_failures(counting_memory& memory, Attempt attempt, Check check, size_t limit = 100000)
{
    for (size_t k = 1; k <= limit; ++k) {
        memory.fail_at(k);
        bool threw = false;
        try {
            attempt(k);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool fired = threw || !memory.failure_pending();
        const bool completed = !threw && memory.failure_pending();
        memory.fail_at(0);
        check(k, threw);
        if (completed || !fired)
            return k - 1;
    }
    return limit;
}

} // namespace xf_test
