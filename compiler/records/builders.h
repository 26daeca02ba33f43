// builders.h - the functions that the records of a compiled transformer
// call: the dense table's column function, the integer sign chooser, and the
// builders of templates (the built-in integer ones and the user's).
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

// User builders a transformer can register.
inline constexpr std::size_t user_builder_limit = 32;

} // namespace xfc
