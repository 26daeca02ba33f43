// json.h - the JSON that xfmr --format=json writes: strings escaped as JSON
// requires, and objects built member by member on one line.
//
// Every string is written as valid UTF-8: a quote and a backslash get a
// backslash, a control character (below U+0020, and U+007F) is written
// \u00XX, and a byte that does not belong to a well-formed UTF-8 sequence
// becomes U+FFFD (one for each maximal part of an ill-formed sequence, as
// Unicode recommends), since the text of a term may hold any byte but NUL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace xfmr::json
{

namespace detail
{

// The length of the well-formed UTF-8 sequence at `at`, or of the maximal
// part of an ill-formed one (at least 1) with *well_formed false.
inline std::size_t utf8_sequence(std::string_view text, std::size_t at, bool* well_formed)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // The range of the second byte, which rules out overlong forms,
    // surrogates and code points above U+10FFFF; the later bytes are
    // 0x80..0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        *well_formed = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        *well_formed = false; // a continuation byte, C0, C1 or F5..FF
        return 1;
    }
    std::size_t i = 1;
    for (; i < length && at + i < text.size(); ++i) {
        const unsigned char c = byte(at + i);
        const bool fits = i == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        if (!fits)
            break;
    }
    *well_formed = i == length;
    return i;
}

} // namespace detail

// Appends `text` to `out` as a JSON string, quotes included.
inline void append_string(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++at;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++at;
        } else {
            bool well_formed = false;
            const std::size_t length = detail::utf8_sequence(text, at, &well_formed);
            if (well_formed)
                out.append(text.data() + at, length);
            else
                out += "\xEF\xBF\xBD"; // U+FFFD
            at += length;
        }
    }
    out += '"';
}

inline std::string quoted(std::string_view text)
{
    std::string out;
    append_string(out, text);
    return out;
}

// An object on one line: {"name": value, ...}, its members in the order
// they are added.
class object
{
  public:
    object& text(std::string_view name, std::string_view value)
    {
        key(name);
        append_string(text_, value);
        return *this;
    }
    object& number(std::string_view name, uint64_t value)
    {
        key(name);
        text_ += std::to_string(value);
        return *this;
    }
    // A number written as the nearest integer.
    object& rounded(std::string_view name, double value)
    {
        key(name);
        char digits[64];
        std::snprintf(digits, sizeof digits, "%.0f", value);
        text_ += digits;
        return *this;
    }
    object& null(std::string_view name)
    {
        key(name);
        text_ += "null";
        return *this;
    }
    // A member whose value is JSON already (another object's str()).
    object& member(std::string_view name, std::string_view json)
    {
        key(name);
        text_ += json;
        return *this;
    }
    std::string str() const { return "{" + text_ + "}"; }

  private:
    void key(std::string_view name)
    {
        if (!text_.empty())
            text_ += ", ";
        append_string(text_, name);
        text_ += ": ";
    }
    std::string text_;
};

} // namespace xfmr::json
