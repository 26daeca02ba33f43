// diagnostic.cpp - the text of a diagnostic.
#include <xfc/diagnostic.h>

#include <algorithm>

namespace xfc
{

std::string diagnostic::text() const
{
    std::string out = file;
    out += ':';
    out += std::to_string(line);
    out += ':';
    out += std::to_string(column);
    out += level == severity::error ? ": error: " : ": warning: ";
    out += message;
    return out;
}

bool has_errors(const std::vector<diagnostic>& diagnostics)
{
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const diagnostic& d) { return d.level == diagnostic::severity::error; });
}

} // namespace xfc
