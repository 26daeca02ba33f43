// diagnostic.h - what the rule compiler says about a rule file: errors and
// warnings, each with the place in the file it concerns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xfc
{

struct diagnostic {
    enum class severity { error, warning };
    severity level = severity::error;
    std::string file;
    uint32_t line = 0;   // 1-based
    uint32_t column = 0; // 1-based, in bytes
    std::string message;

    // "FILE:LINE:COL: error: MESSAGE" (or "warning:"), on one line: the
    // control characters of FILE and MESSAGE as one_line writes them.
    std::string text() const;
};

// `text` with its control characters written as the escapes of the term
// text form (docs/text_form.md): \n, \r, \t and \xHH for the others, so that
// a name from a rule file never breaks a line of a message. Backslashes
// stay as they are.
std::string one_line(std::string_view text);

// True when one of the diagnostics is an error.
bool has_errors(const std::vector<diagnostic>& diagnostics);

} // namespace xfc
