// front_end.cpp - rule text in, a resolved syntax tree (ast.h) and diagnostics
// out. parse_rules runs the stages: the lexer (lexer.h) turns the bytes of a
// rule file into tokens; the recursive-descent parser (parser.h) builds a tree
// of statements whose names are not resolved yet (syntax.h; a syntax error
// drops the statement and parsing goes on at the next keyword); then the
// checker (names.h), with every declaration of the file at hand, resolves each
// name, checks patterns, templates, classes, builders and constant types, and
// fills the ast. The errors of every stage and the checker's warnings
// (slips that still compile: unused variables, names spelt nearly like a
// declared constant) become diagnostics in file order.
#include "front_end.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexer.h"
#include "names.h"
#include "parser.h"
#include "syntax.h"
#include "text.h"

namespace xfc
{

using front::checker;
using front::lexer;
using front::located_error;
using front::parser;
using front::raw_file;
using front::token;

bool parse_rules(std::string_view source, const std::string& file,
                 const std::vector<std::string>& user_builders, ast::program& program,
                 std::vector<diagnostic>& diagnostics)
{
    // A UTF-8 byte-order mark that an editor put first is no part of the
    // rules; columns of the first line count from after it.
    if (source.substr(0, 3) == "\xEF\xBB\xBF")
        source.remove_prefix(3);
    std::vector<located_error> errors;
    std::vector<located_error> warnings;
    raw_file raw;
    {
        const std::vector<token> tokens = lexer(source).run();
        parser(source, tokens, errors).run(raw);
    }
    program = ast::program{};
    program.file = file;
    checker(raw, user_builders, program, errors, warnings).run();

    const bool clean = errors.empty();
    std::vector<diagnostic> found;
    found.reserve(errors.size() + warnings.size());
    const auto add = [&](std::vector<located_error>& from, diagnostic::severity level) {
        for (located_error& e : from) {
            diagnostic d;
            d.level = level;
            d.file = file;
            d.line = e.where.line;
            d.column = e.where.column;
            d.message = std::move(e.message);
            found.push_back(std::move(d));
        }
    };
    add(errors, diagnostic::severity::error);
    add(warnings, diagnostic::severity::warning);
    std::stable_sort(found.begin(), found.end(), [](const diagnostic& a, const diagnostic& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    for (diagnostic& d : found)
        diagnostics.push_back(std::move(d));
    return clean;
}

} // namespace xfc
