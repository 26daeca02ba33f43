// guard.h - a clean-up step that runs when its scope ends, unless dismissed,
// and a holder of a term that is deleted with it.
//
// The examples are clients of the library and use only its public headers,
// so they carry this small guard of their own.
#pragma once

#include <utility>

#include <k_ir/k_ir.h>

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

// A term owned until released; deletes what it still holds (the term IR
// accepts null).
struct held_term {
    _ir_context* ir;
    term_node* term;
    held_term(_ir_context* context, term_node* held) : ir(context), term(held) {}
    held_term(const held_term&) = delete;
    held_term& operator=(const held_term&) = delete;
    ~held_term() { kst_delete_term_recursively(ir, term); }
};

} // namespace xf_examples
