// bench_stack.h - threads with a stack of a chosen size, for benchmarks whose
// terms are deep.
//
// Evaluating a term recurses once per level of the term, and rewriting nests
// rule runs as deep as the term it builds (add(x, s^n(0)) nests n runs), so a
// Peano rewrite of 10^6-deep numerals needs far more stack than a process's
// default 8 MiB.
//
//   xf_bench::stack_thread worker(std::size_t{1} << 30, [&] { ... });
//   worker.join(); // rethrows what the work threw
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace xf_bench
{

class stack_thread
{
  public:
    stack_thread(std::size_t stack_size, std::function<void()> work) : work_(std::move(work))
    {
        pthread_attr_t attributes;
        int code = pthread_attr_init(&attributes);
        if (code == 0) {
            code = pthread_attr_setstacksize(&attributes, stack_size);
            if (code == 0)
                code = pthread_create(&thread_, &attributes, &stack_thread::main, this);
            pthread_attr_destroy(&attributes);
        }
        if (code != 0)
            throw std::runtime_error("cannot start a thread with a stack of " +
                                     std::to_string(stack_size) + " bytes: " + std::strerror(code));
        running_ = true;
    }
    stack_thread(const stack_thread&) = delete;
    stack_thread& operator=(const stack_thread&) = delete;
    ~stack_thread()
    {
        if (running_)
            pthread_join(thread_, nullptr);
    }

    // Waits for the work to end; rethrows an exception that ended it.
    void join()
    {
        if (running_) {
            pthread_join(thread_, nullptr);
            running_ = false;
        }
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    static void* main(void* self)
    {
        auto* thread = static_cast<stack_thread*>(self);
        try {
            thread->work_();
        } catch (const std::exception&) {
            // carried over to join()
            thread->failure_ = std::current_exception();
        }
        return nullptr;
    }

    std::function<void()> work_;
    std::exception_ptr failure_;
    pthread_t thread_{};
    bool running_ = false;
};

// Runs `work` on a thread with a stack of `stack_size` bytes and waits for it.
inline void run_with_stack(std::size_t stack_size, std::function<void()> work)
{
    stack_thread thread(stack_size, std::move(work));
    thread.join();
}

} // namespace xf_bench
