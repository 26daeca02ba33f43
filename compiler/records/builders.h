// builders.h - the functions that the records of a compiled transformer
// call: the dense table's column function, the integer sign chooser, and the
// builders of templates: the built-in integer ones, the user's, and those
// that lowering writes for conditions (ast::lowering_builders), which take
// their input's terms over and give back one of them or a term made of them:
//   equal?(A, B, Y, N), differ?(A, B, Y, N)  Y when A and B are (are not)
//       equal terms (the term IR's structural equality: constants by
//       object, free variables by object, bound ones by binding position;
//       PIDs, info and annotation fields ignored), else N;
//   lt? le? gt? ge? eq? ne? (A, B, Y, N)  the same for A < B ... over
//       integer constants;
//   enabled?(M, Y, N)  Y when every rule set of the mask M is enabled;
//   restore?(H, A1..An)  H(A1..An) labelled by the automaton, no rule
//       applied to it (H() for n = 0).
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace xfc
{

uint32_t dense_column(void* context, term_node* term);
uint32_t choose_by_sign(uint64_t classifier_context, const void* value);

// The builder record of @NAME: a built-in one, or the user's of that name.
const _xf_builder* builder_record(transformer::impl& t, const std::string& name);
// Names of every builder function the transformer may call, for the unparser.
std::vector<_xf_builder_name> builder_name_table(const transformer::impl& t);
// The C++ name that generated code gives the function of the built-in builder
// `name`: build_add for "add", build_equal_test for "equal?"; "" for a name
// that is not a built-in builder's.
std::string builtin_function(const std::string& name);

// User builders a transformer can register.
inline constexpr std::size_t user_builder_limit = 32;

// Takes the user builders of `options` into `t` (names and functions), or
// reports a diagnostic and returns false when there are more than the
// builder records hold. Every path from options to records goes through it.
bool take_user_builders(transformer::impl& t, const options& options, std::vector<diagnostic>& diagnostics);

} // namespace xfc
