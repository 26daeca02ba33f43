// cpp_text.cpp - comments, string literals and identifiers of generated C++.
#include "emit/cpp_text.h"

#include <cstdio>

namespace xfc
{

namespace
{

// `c` is unsigned because a negative char would widen to int and print as eight hex digits. This
// way there are two, so the escape and its NUL fit the buffer.
void hex_escape(std::string& out, unsigned char c)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
    out += buffer;
}

// Written as ranges because std::isalpha depends on the locale; a byte of 0x80 or above is no
// letter here.
bool ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string cpp_comment(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool second_question = c == '?' && i > 0 && text[i - 1] == '?';
        const bool closing_slash = c == '/' && i > 0 && text[i - 1] == '*';
        if (c < 0x20 || c >= 0x7F || c == '\\' || second_question || closing_slash)
            hex_escape(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string cpp_string_literal(std::string_view text)
{
    std::string out = "\"";
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\' || c == '?') {
            // `?` escaped so that no `??` of the text is read as a trigraph.
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Octal of three digits: a digit after it cannot extend it.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Null is tested before a string_view is made of it, since that would read through the pointer.
// The text ends at its first NUL here, while the string_view overload keeps a NUL as `\000`.
std::string cpp_string_literal(const char* text)
{
    return text == nullptr ? "nullptr" : cpp_string_literal(std::string_view(text));
}

std::string cpp_identifier_problem(std::string_view name)
{
    // Tested first, because the checks below read name[0].
    if (name.empty())
        return "is empty";
    if (!(ascii_letter(name[0]) || name[0] == '_'))
        return "does not start with a letter or `_`";
    for (const char c : name)
        if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'))
            return "holds a character other than ASCII letters, digits and `_`";
    // The size test guards name[1]; a lone `_` passes here.
    if (name.find("__") != std::string_view::npos || (name.size() > 1 && name[0] == '_' && name[1] >= 'A' &&
                                                      name[1] <= 'Z'))
        return "is reserved to the C++ implementation";
    // What a generated file declares from NAME, and what those identifiers
    // must not be.
    static const char* const suffixes[] = {"_records", "_start", "_stop", "_tables"};
    static const struct {
        const char* identifier;
        const char* owner;
    } taken[] = {
        {"xfc_generated_tables", "a type of xfc/generated.h"},
        {"va_start", "a macro of <cstdarg>"},
    };
    // `va` is refused because `va` + `_start` is `va_start`, and `xfc_generated` because `_tables`
    // completes the type's name.
    for (const char* suffix : suffixes)
        for (const auto& [identifier, owner] : taken)
            if (std::string(name) + suffix == identifier)
                return std::string("makes `") + identifier + "`, " + owner;
    return "";
}

} // namespace xfc
