// cpp_text.h - how text from a rule file (names, paths, rule source) goes
// into a generated C++ file: one function for each place it can stand, so
// that no byte of the rule file can end a comment or a string early, splice
// lines, or make a name the generated code means otherwise.
#pragma once

#include <string>
#include <string_view>

namespace xfc
{

// `text` as the body of a comment on one line: safe after `//` and inside
// `/* */`. Printable ASCII stays as it is, except that a backslash, the
// second `?` of `??` and the `/` of `*/` are written as \xHH; every other byte
// (line feeds, carriage returns, other control characters, bytes of 0x7F
// and above) is written as \xHH too. The result never ends in a backslash.
std::string cpp_comment(std::string_view text);

// `text` as a C++ string literal, quotes included, that holds exactly its
// bytes: `"`, `\` and `?` escaped, every byte outside printable ASCII as a
// three-digit octal escape. Null gives `nullptr`.
std::string cpp_string_literal(const char* text);
std::string cpp_string_literal(std::string_view text);

// Why `name` cannot be the stem of the identifiers of a generated file
// (NAME_records, NAME_start, NAME_stop, NAME_tables, NAME_generated.h,
// NAME_build_B), or "" when it can: it must be a C++ identifier of ASCII
// letters, digits and `_`, not a reserved one (`__` anywhere, or `_` and a
// capital letter first), and none of the identifiers it makes may be one
// that the generated code's headers declare (xfc_generated_tables) or a
// macro of the standard headers (va_start).
std::string cpp_identifier_problem(std::string_view name);

} // namespace xfc
