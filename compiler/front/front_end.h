// front_end.h - the rule language's lexer, parser, name resolution and
// checks: rule text in, a resolved syntax tree (ast.h) and diagnostics out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <xfc/diagnostic.h>

#include "ast.h"

namespace xfc
{

// Reads `source` (the text of a rule file named `file` in diagnostics).
// `user_builders` are the names of the builders the caller registered (a
// template may call them as @NAME(...), with any number of arguments).
// Appends every diagnostic found to `diagnostics` (errors are collected: a
// syntax error skips to the next `constant`, `class` or `rule`), and
// returns true with `program` filled when there was no error.
bool parse_rules(std::string_view source, const std::string& file,
                 const std::vector<std::string>& user_builders, ast::program& program,
                 std::vector<diagnostic>& diagnostics);

} // namespace xfc
