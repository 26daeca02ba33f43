// big_stack.h - running work on a thread with a stack of a chosen size.
//
// Evaluating a term recurses once per level of the term (and rewriting a
// deep term nests rule runs as deep), so xfmr evaluates on a thread whose
// stack is far larger than a process's default.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace xfmr
{

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits
// for it to finish. Returns false, with the reason in `error`, when the
// thread cannot be started. An exception derived from std::exception that
// leaves `work` is rethrown on the calling thread.
bool run_with_stack(std::size_t stack_size, const std::function<void()>& work, std::string* error);

} // namespace xfmr
