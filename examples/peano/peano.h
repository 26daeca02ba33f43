// peano.h - the Peano transformer for hosts: numerals built from 0 and s,
// with add, mul and fib rewritten to numerals.
//
//   auto peano = xf_examples::make_peano(environment);
//   term_node* term = xf_examples::peano_application(environment, "add",
//       {xf_examples::peano_numeral(environment, 2), xf_examples::peano_numeral(environment, 3)});
//   peano->evaluate(&term);                      // term is s(s(s(s(s(0)))))
//   xf_examples::peano_value(term);              // 5
//   peano->rule_applications();                  // 4
//   kst_delete_term_recursively(environment->ir, term);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "common/transformer.h"

namespace xf_examples
{

// Starts the Peano transformer over `environment`, which must outlive it.
// The named constants s, add, mul and fib exist in the environment while it
// runs; shutting it down deletes them, so run one Peano transformer per
// environment at a time.
std::unique_ptr<transformer> make_peano(kir_environment* environment);

// The numeral s^n(0), built directly (no text, no recursion). Needs a running
// Peano transformer on the environment (for the constant s).
term_node* peano_numeral(kir_environment* environment, uint64_t n);
// The application of the named constant `name` to `arguments`, which it
// takes over (also when it throws).
term_node* peano_application(kir_environment* environment, const char* name,
                             std::initializer_list<term_node*> arguments);
// The application of the named constant `name` to the numerals of
// `arguments`: peano_operation(environment, "mul", {300, 300}). Nothing is
// left behind when it throws (unlike nesting the calls above, where the
// arguments made before a failing one are the caller's).
term_node* peano_operation(kir_environment* environment, const char* name,
                           std::initializer_list<uint64_t> arguments);
// n for the numeral s^n(0); -1 for any other term.
int64_t peano_value(const term_node* term);

} // namespace xf_examples
