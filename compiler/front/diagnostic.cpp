// diagnostic.cpp - the text of a diagnostic.
#include <xfc/diagnostic.h>

#include <algorithm>

namespace xfc
{

// Formats a diagnostic as FILE:LINE:COLUMN, then error or warning, then the message. The file name
// and message go through one_line, which writes control bytes as visible escapes, so a newline in
// either cannot split the output. has_errors ignores warnings, so a list holding nothing else
// gives false.
std::string one_line(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char byte : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below 0x20
        // and get escaped.
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += byte;
        }
    }
    return out;
}

std::string diagnostic::text() const
{
    std::string out = one_line(file);
    out += ':';
    out += std::to_string(line);
    out += ':';
    out += std::to_string(column);
    out += level == severity::error ? ": error: " : ": warning: ";
    out += one_line(message);
    return out;
}

bool has_errors(const std::vector<diagnostic>& diagnostics)
{
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const diagnostic& d) { return d.level == diagnostic::severity::error; });
}

} // namespace xfc
