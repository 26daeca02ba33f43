// stack_guard.h - how deep a term may be on the stack that evaluates it.
//
// Evaluation recurses once per level of a term (evaluate_term and
// evaluate_application, or evaluate_abstraction, for each level), on the
// calling thread's stack. Parsing does not recurse, so before a term is
// evaluated its depth is known, and xfmr refuses a term whose levels would
// not fit in what is left of the stack, instead of letting it overflow.
//
// What one level takes depends on the build of the library; the figures
// below are the most that any shape of term took, measured on a painted
// stack, with a margin (tests/xfmr/stack_test.cpp checks them in every
// build).
// Rule runs that nest deeper than the term (a template whose new term fires
// the next rule) are not covered: their overflow is caught as it happens
// (see big_stack.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <k_ir/k_ir.h>

namespace xfmr
{

// The stack that one level of a term takes at most, in bytes: measured 32
// in the optimized build (g++ 12, -O2) and 128 with AddressSanitizer (-O0),
// for every shape; half as much again is allowed.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stack_per_level = 48;
#else
constexpr std::size_t stack_per_level = 192;
#endif

// What the evaluation of a term takes besides its levels: the frames of one
// rule run at the deepest level, with its template and its trace (measured
// below 1 KiB optimized, below 4 KiB with AddressSanitizer).
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stack_reserve = std::size_t{16} << 10;
#else
constexpr std::size_t stack_reserve = std::size_t{48} << 10;
#endif

// The number of levels of `term`: 1 for a constant or a variable, one more
// than its deepest argument (head included) for an application, than its
// body for an abstraction. Empty slots count as nothing. Walks the term with
// a stack of its own (no recursion).
uint64_t term_depth(const term_node* term);

// The calling thread's stack: its whole size and the bytes below the
// caller's frame that are still free. `known` is false where the thread's
// stack cannot be found (then both are 0).
struct stack_room {
    bool known = false;
    std::size_t size = 0;
    std::size_t left = 0;
};
stack_room current_stack_room();

// The deepest term that `left` free bytes of stack evaluate.
uint64_t levels_that_fit(std::size_t left);

} // namespace xfmr
