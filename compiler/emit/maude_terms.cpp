// maude_terms.cpp - terms between the text form and Maude's (include/xfc/emit.h):
// maude_term takes a term in the text form and gives it as a `red` line of an
// emitted module wants it; from_maude_result takes what Maude printed and
// gives the term in the text form.
#include <xfc/emit.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emit/maude_names.h"
#include "model/model.h"

namespace xfc
{
namespace
{

using maude::is_digit;
using maude::is_letter;
using maude::is_name_char;
using maude::maude_name;
using maude::symbol_token;

// ---------------------------------------------------------------- names

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // append_escaped writes lower-case digits only, but upper-case ones are read as well.
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // No digit has a negative value, so -1 lets unescape tell a bad digit from a zero.
    return -1;
}

// The inverse of append_escaped; false on a malformed escape.
bool unescape(std::string_view text, std::string& out)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A `-` can only stand for `_` here, because append_escaped writes a real `-` as $2d.
        if (c == '-') {
            out += '_';
        } else if (c == '$') {
            // The bounds are tested before each read, so an escape cut off by the end of the text
            // counts as a bad digit. With $3a, high is 3 and low is 10, giving byte 58, the `:`.
            const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            // Skips the two digits; the loop's own step then passes the `$`.
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

[[noreturn]] void bad_text(std::size_t offset, const std::string& reason)
{
    // Offsets count from 0 and columns from 1. The line is fixed at 1, so the column counts bytes
    // from the start of the text even when it holds newlines.
    throw std::invalid_argument("1:" + std::to_string(offset + 1) + ": " + reason);
}

// ---------------------------------------------------------------- term texts

// The first-order text form, read as far as maude_term needs it.
class term_reader
{
  public:
    // Only a view is kept, so the caller's text must outlive the reader.
    explicit term_reader(std::string_view text) : text_(text) {}

    std::string run()
    {
        std::string out = term(0);
        skip_blanks();
        // term stops after one complete term, so anything but blanks left here is an error.
        if (pos_ != text_.size())
            bad_text(pos_, "expected the end of the term");
        return out;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;

    // Bounds the recursion of term and type, so that deeply nested input ends in an error and not
    // in a stack overflow.
    static constexpr uint32_t max_depth = 10000;

    void skip_blanks()
    {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                text_[pos_] == '\r' || text_[pos_] == '\f' || text_[pos_] == '\v'))
            ++pos_;
    }

    // Skips blanks even when the answer is false, but leaves the character itself for the caller
    // to consume.
    bool at(char c)
    {
        skip_blanks();
        return pos_ < text_.size() && text_[pos_] == c;
    }

    // Reads a bare or backquoted name and returns it without its quotes. The caller must already
    // have checked that pos_ is inside the text and on a character that can start a name.
    std::string name()
    {
        std::string out;
        if (text_[pos_] == '`') {
            const std::size_t start = pos_++;
            for (;;) {
                if (pos_ >= text_.size())
                    bad_text(start, "unterminated quoted name");
                if (text_[pos_] == '`') {
                    // A doubled backquote has to be tested before the closing one: `a``b` reads as
                    // the single name a`b.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '`') {
                        out += '`';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                out += text_[pos_++];
            }
            if (out.empty())
                bad_text(start, "empty quoted name");
            return out;
        }
        while (pos_ < text_.size() && is_name_char(text_[pos_]))
            out += text_[pos_++];
        return out;
    }

    // type := NAME [ '(' type { ',' type } ')' ], in its canonical text.
    std::string type(uint32_t depth)
    {
        if (depth > max_depth)
            bad_text(pos_, "nesting too deep");
        skip_blanks();
        if (pos_ >= text_.size() ||
            !(is_letter(text_[pos_]) || text_[pos_] == '_' || text_[pos_] == '`'))
            bad_text(pos_, "expected a type");
        std::string out = name();
        // A type without brackets ends here. Empty brackets are refused, since the loop below asks
        // for a type first.
        if (!at('('))
            return out;
        ++pos_;
        out += '(';
        for (bool first = true;; first = false) {
            // The separator is written afresh, so the result does not depend on the blanks in the
            // input: pair( int,nat ) gives pair(int, nat). The caller compares and escapes this
            // text byte by byte.
            if (!first)
                out += ", ";
            out += type(depth + 1);
            if (at(',')) {
                ++pos_;
                continue;
            }
            if (at(')')) {
                ++pos_;
                break;
            }
            bad_text(pos_, "expected `,` or `)`");
        }
        return out + ")";
    }

    // Reads one term and returns its Maude text: first the head, then at most one argument list,
    // recursing for brackets and arguments. For example f_x(`2b`, 3) becomes f-x($2b, 3), because
    // 2b does not start with a letter.
    std::string term(uint32_t depth)
    {
        if (depth > max_depth)
            bad_text(pos_, "nesting too deep");
        skip_blanks();
        if (pos_ >= text_.size())
            bad_text(pos_, "unexpected end of text, expected a term");
        const std::size_t start = pos_;
        const char c = text_[pos_];
        std::string head;
        bool named = false; // head is an op that may take arguments
        if (c == '(') {
            ++pos_;
            // The brackets are dropped and named stays false, so (f) is accepted but (f)(x) is
            // refused below.
            head = term(depth + 1);
            if (!at(')'))
                bad_text(pos_, "expected `)`");
            ++pos_;
        } else if (is_digit(c) ||
                   (c == '-' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) {
            head = integer();
        } else if (c == '#') {
            // No blanks are skipped after `#`: the name must follow at once, though blanks may
            // stand before the `:`.
            ++pos_;
            if (pos_ >= text_.size() ||
                !(is_letter(text_[pos_]) || text_[pos_] == '_' || text_[pos_] == '`'))
                bad_text(pos_, "expected a symbol's name");
            const std::string symbol = name();
            if (!at(':'))
                bad_text(pos_, "expected `:` and the symbol's type");
            ++pos_;
            const std::string type_text = type(0);
            if (type_text == "int" || type_text == "nat")
                bad_text(start, "a symbol of an integer type");
            // A symbol of this type is spelled like a plain constant and may be applied. Any other
            // symbol carries its type in the op and cannot take arguments.
            named = type_text == model::name_type_text;
            head = named ? maude_name(symbol) : symbol_token(symbol, type_text);
        } else if (is_letter(c) || c == '_' || c == '`') {
            head = maude_name(name());
            if (at(':'))
                bad_text(start, "a free variable has no Maude form");
            named = true;
        } else if (c == '\\') {
            bad_text(start, "an abstraction has no Maude form");
        } else {
            bad_text(start, "expected a term");
        }
        if (at('@'))
            bad_text(pos_, "annotations have no Maude form");
        if (!at('('))
            return head;
        if (!named)
            bad_text(start, "the head of an application must be a named constant");
        ++pos_;
        std::string arguments;
        // f() is kept apart from a bare f: it is written as f(nil$), with nil$ for the empty list.
        if (at(')')) {
            ++pos_;
        } else {
            for (;;) {
                append(arguments, term(depth + 1));
                if (at(',')) {
                    ++pos_;
                    continue;
                }
                if (at(')')) {
                    ++pos_;
                    break;
                }
                bad_text(pos_, "expected `,` or `)`");
            }
        }
        if (at('@'))
            bad_text(pos_, "annotations have no Maude form");
        // Refuses a second argument list, as in f(x)(y).
        if (at('('))
            bad_text(start, "the head of an application must be a named constant");
        return head + "(" + (arguments.empty() ? std::string("nil$") : arguments) + ")";
    }

    // An empty list means that no item has been added yet, which works because term never returns
    // empty text.
    static void append(std::string& list, const std::string& item)
    {
        if (!list.empty())
            list += ", ";
        list += item;
    }

    std::string integer()
    {
        const std::size_t start = pos_;
        if (text_[pos_] == '-')
            ++pos_;
        uint64_t magnitude = 0;
        const bool negative = text_[start] == '-';
        // The magnitude is held unsigned, so the lowest 64-bit value fits too: negatives may reach
        // 2^63, others 2^63 - 1.
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto digit = static_cast<uint64_t>(text_[pos_] - '0');
            // Tested before multiplying, so the arithmetic cannot wrap. For a positive number with
            // magnitude 922337203685477580, a next digit 7 passes, while 8 lowers the bound to
            // 922337203685477579 and is refused.
            if (magnitude > (limit - digit) / 10)
                bad_text(start, "the integer does not fit in 64 bits");
            magnitude = magnitude * 10 + digit;
            ++pos_;
        }
        std::string out(text_.substr(start, pos_ - start));
        // The type is checked and then dropped: 3:int gives 3, and 3:nat is an error.
        if (at(':')) {
            ++pos_;
            const std::string type_text = type(0);
            if (type_text != "int")
                bad_text(start, "an integer of type " + type_text + " has no Maude form");
        }
        // A canonical spelling: no leading zeros, no -0.
        if (negative)
            return magnitude == 0 ? std::string("0") : "-" + std::to_string(magnitude);
        // Printing the value and not the source digits turns 007 into 7.
        return std::to_string(magnitude);
    }
};

// Maude's printed term, read back.
class result_reader
{
  public:
    explicit result_reader(std::string_view text) : text_(text) {}

    std::string run()
    {
        skip_blanks();
        // The prefix is optional, so a bare term is accepted too. With `result Term: f(a)`,
        // reading starts at the f.
        if (text_.substr(pos_, 7) == "result ") {
            const std::size_t colon = text_.find(": ", pos_);
            if (colon == std::string_view::npos)
                bad_text(pos_, "expected `result SORT: TERM`");
            pos_ = colon + 2;
        }
        std::vector<std::string> items;
        list(items, 0);
        skip_blanks();
        if (pos_ != text_.size())
            bad_text(pos_, "expected the end of the term");
        // A list can hold any number of items: nil$ gives none and `a, b` gives two, and neither
        // is a term.
        if (items.size() != 1)
            bad_text(0, "not one term");
        return items[0];
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;

    static constexpr uint32_t max_depth = 10000;

    // The bytes that end a token. Square and curly brackets are among them, yet no rule reads
    // them, so they lead to an error.
    static bool special(char c)
    {
        return c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }

    void skip_blanks()
    {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                text_[pos_] == '\r' || text_[pos_] == '\f' || text_[pos_] == '\v'))
            ++pos_;
    }

    // item { ',' item }, nil$ standing for no items.
    void list(std::vector<std::string>& items, uint32_t depth)
    {
        for (;;) {
            // One call may add no item, one or several. After a comma another item is required, so
            // a trailing comma fails.
            item(items, depth);
            skip_blanks();
            if (pos_ >= text_.size() || text_[pos_] != ',')
                return;
            ++pos_;
        }
    }

    void item(std::vector<std::string>& items, uint32_t depth)
    {
        if (depth > max_depth)
            bad_text(pos_, "nesting too deep");
        skip_blanks();
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '(') {
            // A bracketed list or term.
            ++pos_;
            // The inner list goes into the same vector, so nested lists are flattened: f((a, b),
            // c) reads back as f(a, b, c).
            list(items, depth + 1);
            skip_blanks();
            if (pos_ >= text_.size() || text_[pos_] != ')')
                bad_text(pos_, "expected `)`");
            ++pos_;
            return;
        }
        while (pos_ < text_.size() && !special(text_[pos_]))
            ++pos_;
        const std::string_view token = text_.substr(start, pos_ - start);
        if (token.empty())
            bad_text(start, "expected a term");
        // Must come before decode, which would refuse the `$` in it. Adding nothing makes f(nil$)
        // read back as f().
        if (token == "nil$") {
            return;
        }
        std::string head = decode(token, start);
        // The bracket must follow its op directly; no blanks are skipped here.
        if (pos_ < text_.size() && text_[pos_] == '(') {
            if (is_digit(head[0]) || head[0] == '-')
                bad_text(start, "an integer applied");
            ++pos_;
            // Arguments are gathered in a vector of their own, so the outer list receives just the
            // finished application.
            std::vector<std::string> arguments;
            list(arguments, depth + 1);
            skip_blanks();
            if (pos_ >= text_.size() || text_[pos_] != ')')
                bad_text(pos_, "expected `,` or `)`");
            ++pos_;
            head += '(';
            for (std::size_t i = 0; i < arguments.size(); ++i)
                head += (i == 0 ? "" : ", ") + arguments[i];
            head += ')';
        }
        items.push_back(std::move(head));
    }

    static std::string decode(std::string_view token, std::size_t where)
    {
        const std::size_t digits = token[0] == '-' ? 1 : 0;
        // The size test keeps a lone `-` from passing as an integer, since all_of is true for an
        // empty range.
        if (token.size() > digits &&
            std::all_of(token.begin() + static_cast<std::ptrdiff_t>(digits), token.end(), is_digit))
            return std::string(token);
        std::string name;
        if (token[0] == '#') {
            if (!unescape(token.substr(1), name))
                bad_text(where, "a malformed symbol");
            // Splits at the last colon, as the name may contain some itself: #a$3ab$3ac unescapes
            // to a:b:c, which is the name a:b and the type c.
            const std::size_t colon = name.rfind(':');
            if (colon == std::string::npos || colon == 0)
                bad_text(where, "a malformed symbol");
            return "#" + model::quote_name(name.substr(0, colon)) + ":" + name.substr(colon + 1);
        }
        // The first `$` is the mark set by maude_name, not an escape, and is cut off before
        // unescaping: $3a is the name 3a, while $$3a is the name `:`. A lone `$` is refused.
        if (token[0] == '$') {
            if (token.size() < 2 || !unescape(token.substr(1), name))
                bad_text(where, "a malformed name");
            return model::quote_name(name);
        }
        // maude_name puts a `$` in front of every name that needs an escape, so a `$` further in
        // cannot come from it.
        if (!is_letter(token[0]) || token.find('$') != std::string_view::npos)
            bad_text(where, "`" + std::string(token) + "` is not an op of the rules");
        // The result can be ignored: unescape fails only at a `$`, and the test above has ruled
        // that out.
        unescape(token, name);
        return model::quote_name(name);
    }
};

} // namespace

// Throws std::invalid_argument, with the position in its message, for text that is malformed or
// has no Maude form.
std::string maude_term(std::string_view term_text)
{
    return term_reader(term_text).run();
}

// Undoes the spelling of maude_term, so $if(nil$) comes back as the name `if` applied to no
// arguments. Input that cannot be read throws std::invalid_argument.
std::string from_maude_result(std::string_view maude_text)
{
    return result_reader(maude_text).run();
}

} // namespace xfc
