// maude_names.h - the names of the Maude form: a rule file's names and
// symbols spelled as Maude ops, for the module emitter and the term texts.
#pragma once

#include <string>
#include <string_view>

namespace xfc::maude
{

bool is_letter(char c);
bool is_digit(char c);
// A byte of a plain name: a letter, a digit, `_` or `'`.
bool is_name_char(char c);

// A constant's name as its op: the name escaped (`_` as `-`, bytes other
// than letters, digits and `'` as $XX), after a `$` unless it is a plain
// name (a letter, then name bytes) other than INT's and BOOL's words.
std::string maude_name(std::string_view name);

// The op of the symbol #NAME:TYPE: `#` and NAME:TYPE escaped (#red$3acolour).
std::string symbol_token(std::string_view name, std::string_view type);

} // namespace xfc::maude
