// text.h - the front end's limits and the text of its messages: positions,
// names, types and counts in, the words a message quotes them with out;
// located_error, the error every stage records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ast.h"

namespace xfc::front
{

using ast::position;

// Terms, types and abstractions nest at most this deep: the parser and the
// checker recurse once per level.
constexpr uint32_t max_nesting = 10000;
constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t max_rule_sets = 32;
// How much of a token's text a message quotes.
constexpr std::size_t max_quoted_token = 40;
constexpr std::size_t max_quoted_type = 100;

struct located_error {
    position where;
    std::string message;
};

uint32_t clamp_to_u32(std::size_t n);

std::string position_text(position where);

// At most `limit` bytes of `text` for a message, control bytes and bytes
// that are not part of a UTF-8 sequence written as \xNN, "..." when cut.
std::string printable(std::string_view text, std::size_t limit);

// A name as messages show it: `name`.
std::string quoted(std::string_view name);

std::string type_quote(const ast::type& t);

// "1 argument", "2 arguments".
std::string arguments_text(std::size_t n);

} // namespace xfc::front
