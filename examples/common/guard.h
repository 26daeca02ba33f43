// guard.h - a clean-up step that runs when its scope ends, unless dismissed.
//
// The examples are clients of the library and use only its public headers,
// so they carry this small guard of their own.
#pragma once

#include <utility>

namespace xf_examples
{

template <class F> class guard
{
  public:
    explicit guard(F step) : step_(std::move(step)) {}
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard()
    {
        if (armed_)
            step_();
    }
    void dismiss() { armed_ = false; }

  private:
    F step_;
    bool armed_ = true;
};

} // namespace xf_examples
