// text.cpp - numbers, positions, names and types in, the text a message
// writes for them out (text.h).
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xfc::front
{

uint32_t clamp_to_u32(std::size_t n)
{
    // Saturates, so a count past the 32-bit range becomes UINT32_MAX instead of wrapping round to
    // a small number.
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

std::string position_text(position where)
{
    return std::to_string(where.line) + ":" + std::to_string(where.column);
}

std::string printable(std::string_view text, std::size_t limit)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The limit counts input bytes, not output, and is tested only between characters: a
        // multi-byte sequence that starts below it is copied whole, and an escape writes four
        // characters for one byte.
        if (i >= limit) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (c >= 0x20 && c < 0x7f)
            length = 1;
        else if ((c & 0xe0) == 0xc0)
            length = 2;
        else if ((c & 0xf0) == 0xe0)
            length = 3;
        else if ((c & 0xf8) == 0xf0)
            length = 4;
        // Length 0 means a control byte, 0x7f or a byte that cannot start a sequence. The size
        // test comes first, so the loop below never reads past the end of a cut sequence.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // Only the bad byte is consumed, so decoding resumes at the next one: 0xc3 followed by `A`
        // gives \xc3A.
        if (!valid) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string quoted(std::string_view name)
{
    return "`" + printable(name, max_name_bytes) + "`";
}

std::string type_quote(const ast::type& t)
{
    return printable(t.text(), max_quoted_type);
}

std::string arguments_text(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

} // namespace xfc::front
