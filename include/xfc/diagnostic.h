// diagnostic.h - what the rule compiler says about a rule file: errors and
// warnings, each with the place in the file it concerns.
#pragma once

#include <cstdint>
#include <string>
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

    // "FILE:LINE:COL: error: MESSAGE" (or "warning:").
    std::string text() const;
};

// True when one of the diagnostics is an error.
bool has_errors(const std::vector<diagnostic>& diagnostics);

} // namespace xfc
