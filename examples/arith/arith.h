// arith.h - the arith transformer for hosts: constant folding of plus and
// times, sign and not ("fold"), algebraic identities and the flattening of
// nested sums ("simplify"), and twice(f) => \x:int. f(f(x)) in every case.
//
//   auto arith = xf_examples::make_arith(environment);
//   arith->enable_rule_sets(1u << 0);            // fold only
//   arith->evaluate(&term);
#pragma once

#include <memory>

#include "common/transformer.h"

namespace xf_examples
{

// Starts the arith transformer over `environment`, which must outlive it.
// Both rule sets are enabled to begin with. Its named constants (plus, times,
// sum, sign, not, twice, true, false) exist in the environment while it runs;
// shutting it down deletes them, so run one arith transformer per environment
// at a time.
std::unique_ptr<transformer> make_arith(kir_environment* environment);

} // namespace xf_examples
