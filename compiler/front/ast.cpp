// ast.cpp - the text form of a type.
#include "ast.h"

namespace xfc::ast
{
namespace
{

void append_text(const type& t, std::string& out)
{
    out += t.name;
    if (t.arguments.empty())
        return;
    out += '(';
    for (std::size_t i = 0; i < t.arguments.size(); ++i) {
        if (i > 0)
            out += ", ";
        append_text(t.arguments[i], out);
    }
    out += ')';
}

} // namespace

std::string type::text() const
{
    std::string out;
    append_text(*this, out);
    return out;
}

} // namespace xfc::ast
