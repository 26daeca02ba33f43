// lexer.cpp - rule text in, tokens with positions out; a malformed token is
// one of kind bad whose message says what is wrong.
#include "lexer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

namespace xfc::front
{

// Cuts rule text into tokens in one forward pass. For each token, run skips blanks, records the
// start, lets read_token choose a reader by the first byte, and records the end where that reader
// left the cursor. The readers share pos_ and the line bookkeeping, which advance updates at a
// newline; code that moves pos_ directly relies on not stepping over one. Malformed input yields a
// bad token and the pass goes on, until a token with an empty range closes the list.
bool is_keyword(token_kind kind)
{
    return kind == token_kind::keyword_constant || kind == token_kind::keyword_class ||
           kind == token_kind::keyword_rule;
}

namespace
{

// Plain ASCII ranges keep the result independent of the locale and well defined for negative char
// values.
bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_name_start(char c)
{
    // The backquote counts because it opens a quoted name, so a symbol may be quoted too.
    return is_letter(c) || c == '_' || c == '`';
}

bool is_name_char(char c)
{
    return is_letter(c) || is_digit(c) || c == '_' || c == '\'';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

} // namespace

// The private members are inline: only this file calls them, and they fold
// into their callers.

lexer::lexer(std::string_view source) : source_(source) {}

std::vector<token> lexer::run()
{
    std::vector<token> tokens;
    for (;;) {
        skip_blanks();
        token t;
        t.where = here();
        t.begin = pos_;
        if (pos_ >= source_.size()) {
            t.end = pos_;
            tokens.push_back(std::move(t));
            return tokens;
        }
        read_token(t);
        t.end = pos_;
        const bool name = t.kind == token_kind::name;
        tokens.push_back(std::move(t));
        // Dots touching a name become one ellipsis token: `xs...` gives name and ellipsis, while
        // `xs ...` gives three dot tokens. Keywords have changed kind by now and never take this
        // path.
        if (name && source_.substr(pos_, 3) == "...") {
            token dots;
            dots.kind = token_kind::ellipsis;
            dots.where = here();
            dots.begin = pos_;
            pos_ += 3;
            dots.end = pos_;
            tokens.push_back(std::move(dots));
        }
    }
}

inline position lexer::here() const
{
    return {line_, clamp_to_u32(pos_ - line_start_ + 1)};
}

inline char lexer::at(std::size_t offset) const
{
    // Past the end this yields a NUL, which matches no character the callers compare with, so
    // lookahead needs no bounds test of its own.
    return pos_ + offset < source_.size() ? source_[pos_ + offset] : '\0';
}

inline bool lexer::more(std::size_t offset) const
{
    return pos_ + offset < source_.size();
}

inline void lexer::advance()
{
    // Needs pos_ inside the source. The newline itself still belongs to the line it ends.
    if (source_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
    }
    ++pos_;
}

// White space and comments: '#' not followed by the start of a name
// runs to the end of the line.
inline void lexer::skip_blanks()
{
    while (more()) {
        const char c = source_[pos_];
        if (is_blank(c)) {
            advance();
        } else if (c == '#' && !(more(1) && is_name_start(at(1)))) {
            // Stops before the newline so that the next turn passes it to advance, which counts
            // the line.
            while (more() && source_[pos_] != '\n')
                ++pos_;
        } else {
            return;
        }
    }
}

inline void lexer::read_token(token& t)
{
    const char c = source_[pos_];
    if (is_name_start(c)) {
        read_name(t);
        // Quoting lets a reserved word serve as a name: `rule` in backquotes stays a name.
        if (t.kind == token_kind::name && !t.quoted) {
            if (t.text == "constant")
                t.kind = token_kind::keyword_constant;
            else if (t.text == "class")
                t.kind = token_kind::keyword_class;
            else if (t.text == "rule")
                t.kind = token_kind::keyword_rule;
        }
        return;
    }
    if (c == '#') { // skip_blanks left it: a name follows
        // The token's range includes the '#', its text does not. Keywords are not looked up here,
        // so #rule is a symbol.
        ++pos_;
        read_name(t);
        if (t.kind == token_kind::name)
            t.kind = token_kind::symbol;
        return;
    }
    // A minus joins the literal only when a digit follows directly: a-5 lexes as the name a and
    // the integer -5.
    if (is_digit(c) || (c == '-' && more(1) && is_digit(at(1)))) {
        read_integer(t);
        return;
    }
    // Starting as bad covers a '!' without '=' and the default case, which set no kind.
    token_kind kind = token_kind::bad;
    std::size_t length = 1;
    switch (c) {
    case '(':
        kind = token_kind::open_paren;
        break;
    case ')':
        kind = token_kind::close_paren;
        break;
    case ',':
        kind = token_kind::comma;
        break;
    case ':':
        if (at(1) == '=') {
            kind = token_kind::colon_equal;
            length = 2;
        } else {
            kind = token_kind::colon;
        }
        break;
    case '!':
        if (at(1) == '=') {
            kind = token_kind::not_equal;
            length = 2;
        }
        break;
    case '.':
        kind = token_kind::dot;
        break;
    case '\\':
        kind = token_kind::backslash;
        break;
    case '@':
        kind = token_kind::at_sign;
        break;
    case '|':
        kind = token_kind::bar;
        break;
    case '[':
        kind = token_kind::open_bracket;
        break;
    case ']':
        kind = token_kind::close_bracket;
        break;
    case '=':
        if (at(1) == '>') {
            kind = token_kind::arrow;
            length = 2;
        } else if (at(1) == '=') {
            kind = token_kind::equal_equal;
            length = 2;
        } else {
            kind = token_kind::equals;
        }
        break;
    default:
        // A byte that starts no token, with the rest of its UTF-8
        // sequence so that a message quotes whole characters.
        if (static_cast<unsigned char>(c) >= 0xc0)
            while (length < 4 && more(length) &&
                   (static_cast<unsigned char>(at(length)) & 0xc0) == 0x80)
                ++length;
        break;
    }
    t.kind = kind;
    // No newline can be among these bytes, since skip_blanks has consumed it, so the line count
    // stays right.
    pos_ += length;
}

// NAME at pos_, plain or in backquotes ("``" inside stands for one).
inline void lexer::read_name(token& t)
{
    t.kind = token_kind::name;
    if (source_[pos_] != '`') {
        const std::size_t start = pos_;
        while (more() && is_name_char(source_[pos_]))
            ++pos_;
        t.text.assign(source_.substr(start, pos_ - start));
    } else {
        t.quoted = true;
        // A quoted name may span lines, so its content goes through advance.
        advance();
        std::size_t length = 0;
        for (;;) {
            if (!more()) {
                t.kind = token_kind::bad;
                t.message = "unterminated quoted name";
                return;
            }
            const char c = source_[pos_];
            if (c == '`') {
                if (at(1) != '`') {
                    ++pos_;
                    break;
                }
                // Skips the first backquote of a pair; c still holds one to append, and the
                // advance below passes the second.
                ++pos_;
            }
            // Stores at most max_name_bytes + 1 bytes, enough for the size check at the end to
            // fail without keeping a huge name.
            if (length++ <= max_name_bytes)
                t.text += c;
            advance();
        }
        if (length == 0) {
            t.kind = token_kind::bad;
            t.message = "empty quoted name";
            return;
        }
    }
    if (t.text.size() > max_name_bytes) {
        t.kind = token_kind::bad;
        t.message = "name longer than 255 bytes";
    }
}

inline void lexer::read_integer(token& t)
{
    const std::size_t start = pos_;
    const bool negative = source_[pos_] == '-';
    if (negative)
        ++pos_;
    // The negative range reaches one further: 2^63 against 2^63 - 1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    while (more() && is_digit(source_[pos_])) {
        const auto digit = static_cast<uint64_t>(source_[pos_] - '0');
        // Tests magnitude * 10 + digit against limit without computing it, as that could wrap. For
        // a positive literal at 922337203685477580, digit 7 passes, but 8 lowers the quotient to
        // 922337203685477579 and overflows. Later digits are still consumed, so the whole literal
        // is one token.
        if (overflow || magnitude > (limit - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
        ++pos_;
    }
    if (overflow) {
        t.kind = token_kind::bad;
        t.message = "integer `" +
                    printable(source_.substr(start, pos_ - start), max_quoted_token) +
                    "` does not fit in 64 bits";
        return;
    }
    t.kind = token_kind::integer;
    // The magnitude 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is assigned
    // directly.
    if (!negative)
        t.value = static_cast<int64_t>(magnitude);
    else if (magnitude == uint64_t{1} << 63)
        t.value = INT64_MIN;
    else
        t.value = -static_cast<int64_t>(magnitude);
}

} // namespace xfc::front
