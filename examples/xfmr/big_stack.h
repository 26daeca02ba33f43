// big_stack.h - running work on a thread with a stack of a chosen size, and
// reporting an overflow of that stack instead of crashing.
//
// Evaluating a term recurses once per level of the term (and rewriting a
// deep term nests rule runs as deep), so xfmr evaluates on a thread whose
// stack is far larger than a process's default. The depth guard
// (stack_guard.h) refuses terms too deep for it before they are evaluated;
// rule runs that nest deeper than their term can still overflow it, and
// that is caught on an alternate signal stack and reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace xfmr
{

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits
// for it to finish. Returns false, with the reason in `error`, when the
// thread cannot be started. An exception derived from std::exception that
// leaves `work` is rethrown on the calling thread.
bool run_with_stack(std::size_t stack_size, const std::function<void()>& work, std::string* error);

// The same, and an overflow of the new thread's stack ends the process with
// exit status `status` after a report: on the standard error stream
// "FILE:LINE:1: error: stack overflow: ..." for the line of input that
// set_overflow_line named last (a message without a place when none), and on
// `out`, flushed first, "LINE: error". Only one such thread runs at a time.
// Where signal stacks are not available, this is run_with_stack.
bool run_with_overflow_report(std::size_t stack_size, std::FILE* out, int status,
                              const std::function<void()>& work, std::string* error);

// The line of input being evaluated, for the overflow report; `file` must
// stay valid until the next call (null: no line).
void set_overflow_line(const char* file, uint64_t line);

// Marks a write to the output stream or the message stream. While one is
// open on the evaluating thread, an overflow report leaves the output stream
// as it is (stdio may be in the middle of a call on it) instead of flushing
// it.
class output_section
{
  public:
    output_section() noexcept;
    ~output_section();
    output_section(const output_section&) = delete;
    output_section& operator=(const output_section&) = delete;
};

} // namespace xfmr
