// maude_names.cpp - names and symbols as Maude ops (emit/maude_names.h): takes a
// rule file's name or symbol and gives the op that stands for it.
#include "emit/maude_names.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace xfc::maude
{
namespace
{

// The word tokens of the operators that INT and BOOL bring (s_ aside, which
// the module renames): a user op of one of these names would make terms
// ambiguous.
constexpr std::string_view reserved_words[] = {
    "abs", "and",    "divides", "else", "false", "fi",  "gcd", "if",   "implies", "lcm", "max",
    "min", "modExp", "not",     "or",   "quo",   "rem", "sd",  "then", "true",    "xor",
};

constexpr char hex_digits[] = "0123456789abcdef";

// Letters, digits and `'` as they are, `_` as `-`, any other byte as $XX.
void append_escaped(std::string& out, std::string_view text)
{
    for (const char c : text) {
        if (is_letter(c) || is_digit(c) || c == '\'') {
            out += c;
        } else if (c == '_') {
            out += '-';
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '$';
            out += hex_digits[b >> 4];
            out += hex_digits[b & 0xf];
        }
    }
}

} // namespace

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_name_char(char c)
{
    return is_letter(c) || is_digit(c) || c == '_' || c == '\'';
}

std::string maude_name(std::string_view name)
{
    bool plain = !name.empty() && is_letter(name[0]) &&
                 std::all_of(name.begin(), name.end(), is_name_char) &&
                 std::find(std::begin(reserved_words), std::end(reserved_words), name) ==
                     std::end(reserved_words);
    std::string out;
    if (!plain)
        out += '$';
    append_escaped(out, name);
    return out;
}

std::string symbol_token(std::string_view name, std::string_view type)
{
    std::string out = "#";
    append_escaped(out, name);
    append_escaped(out, ":");
    append_escaped(out, type);
    return out;
}

} // namespace xfc::maude
