// lexer.h - the lexer: the text of a rule file in, its tokens (kind, text,
// value, position) out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ast.h"

namespace xfc::front
{

using ast::position;

enum class token_kind {
    end,
    keyword_constant,
    keyword_class,
    keyword_rule,
    name,
    integer,
    symbol, // #NAME: `text` is the name
    open_paren,
    close_paren,
    comma,
    colon,
    dot,
    backslash,
    at_sign,
    arrow,
    bar,
    open_bracket,
    close_bracket,
    equals,
    equal_equal, // ==
    not_equal,   // !=
    colon_equal, // :=
    ellipsis,
    bad, // a malformed token (`message` says how), or a byte that starts no token
};

struct token {
    token_kind kind = token_kind::end;
    position where;
    std::size_t begin = 0; // the bytes of the source it was read from
    std::size_t end = 0;
    std::string text;    // name, symbol: the name (without quotes or '#')
    bool quoted = false; // name: written in backquotes
    int64_t value = 0;   // integer
    std::string message; // bad
};

bool is_keyword(token_kind kind);

class lexer
{
  public:
    explicit lexer(std::string_view source);
    // Every token of the source, the last one of kind end.
    std::vector<token> run();

  private:
    std::string_view source_;
    std::size_t pos_ = 0;
    uint32_t line_ = 1;
    std::size_t line_start_ = 0;

    position here() const;
    char at(std::size_t offset) const;
    bool more(std::size_t offset = 0) const;
    void advance();
    void skip_blanks();
    void read_token(token& t);
    void read_name(token& t);
    void read_integer(token& t);
};

} // namespace xfc::front
