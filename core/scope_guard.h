// scope_guard.h - runs a function on every way out of a scope unless dismissed.
#pragma once

#include <utility>

namespace xf {

template <class F>
class scope_guard {
public:
    explicit scope_guard(F f) : f_(std::move(f)) {}
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;
    ~scope_guard()
    {
        if (armed_)
            f_();
    }
    // Runs the function now (once) and disarms the guard.
    void run_now()
    {
        if (armed_) {
            armed_ = false;
            f_();
        }
    }
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

} // namespace xf
