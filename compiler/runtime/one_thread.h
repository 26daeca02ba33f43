// one_thread.h - the guard that lets one thread at a time into an object's
// evaluate(): a second thread gets concurrent_use instead of sharing its
// heap, records and counts; the thread inside may enter again.
#pragma once

#include <atomic>
#include <thread>

#include <xfc/xfc.h>

namespace xfc
{

class one_thread
{
  public:
    // Held for one evaluate(); only the outermost entry of the thread lets go.
    class entry
    {
      public:
        entry(one_thread& guard, const char* what)
        {
            const std::thread::id self = std::this_thread::get_id();
            std::thread::id inside{};
            if (guard.inside_.compare_exchange_strong(inside, self, std::memory_order_acquire)) {
                held_ = &guard.inside_;
            } else if (inside != self) {
                throw concurrent_use(std::string("two threads in one ") + what +
                                     "'s evaluate() at once: a " + what +
                                     " is for one thread at a time; give each thread its own");
            }
        }
        ~entry()
        {
            if (held_ != nullptr)
                held_->store(std::thread::id{}, std::memory_order_release);
        }
        entry(const entry&) = delete;
        entry& operator=(const entry&) = delete;

      private:
        std::atomic<std::thread::id>* held_ = nullptr; // null for an entry inside another
    };

  private:
    std::atomic<std::thread::id> inside_{};
};

} // namespace xfc
