// parser.h - the recursive-descent parser: tokens (lexer.h) in, the raw
// syntax tree of a rule file (syntax.h) and its syntax errors out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "syntax.h"
#include "text.h"

namespace xfc::front
{

// What a term being parsed is: it only changes what a message calls the
// text after `NAME :`.
enum class term_place { pattern, replacement };

class parser
{
  public:
    parser(std::string_view source, const std::vector<token>& tokens,
           std::vector<located_error>& errors);
    void run(raw_file& file);

  private:
    std::string_view source_;
    const std::vector<token>& tokens_;
    std::vector<located_error>& errors_;
    std::size_t index_ = 0;
    uint32_t depth_ = 0;
    term_place place_ = term_place::pattern;

    const token& peek() const;
    bool at(token_kind kind) const;
    bool at_statement_end() const;
    const token& take();
    [[noreturn, gnu::noinline, gnu::cold]] void fail(const char* expected) const;
    const token& expect(token_kind kind, const char* expected);
    raw_name expect_name(const char* expected);
    void enter(position where);
    [[noreturn, gnu::noinline, gnu::cold]] static void too_deep(position where);
    void leave();
    std::string folded_text(std::size_t first, std::size_t last) const;
    void parse_constant(raw_file& file);
    void parse_class(raw_file& file);
    void parse_rule(raw_file& file);
    bool at_word(const char* word) const;
    void parse_condition(raw_condition& c);
    void parse_type(ast::type& type, const char* expected);
    void parse_term(raw_node& node, bool argument);
    [[gnu::noinline]] static void wrap_in_application(raw_node& node, position where);
    void parse_arguments(std::vector<raw_node>& into);
    void parse_primary(raw_node& node, bool argument);
    [[gnu::noinline]] void parse_leaf(raw_node& node, bool argument);
    void parse_abstraction(raw_node& node);
    [[gnu::noinline]] void parse_binder(std::vector<raw_binder>& into);
    void parse_builder(raw_node& node);
    void parse_parenthesized(raw_node& node);
};

} // namespace xfc::front
