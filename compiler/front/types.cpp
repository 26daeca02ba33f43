// types.cpp - ast::type values in, their comparison and copies out (types.h).
#include "types.h"

#include <cstddef>

namespace xfc::front
{

const ast::type& int_type()
{
    static const ast::type type{"int", {}};
    return type;
}

bool is_fun(const ast::type& type)
{
    return type.name == "fun" && !type.arguments.empty();
}

void copy_type(const ast::type& from, ast::type& to)
{
    to.name = from.name;
    // Sizing first gives the recursion existing elements to fill, and drops any surplus arguments
    // `to` held before.
    to.arguments.resize(from.arguments.size());
    for (std::size_t i = 0; i < from.arguments.size(); ++i)
        copy_type(from.arguments[i], to.arguments[i]);
}

bool same_type(const ast::type& a, const ast::type& b)
{
    // Equal counts are what let the loop index both argument lists with one bound.
    if (a.name != b.name || a.arguments.size() != b.arguments.size())
        return false;
    for (std::size_t i = 0; i < a.arguments.size(); ++i)
        if (!same_type(a.arguments[i], b.arguments[i]))
            return false;
    return true;
}

bool fits(const known_type& known, const ast::type& expected)
{
    // An exact type decides alone; `some_integer` is read only without one.
    if (known.exact)
        return same_type(*known.exact, expected);
    if (known.some_integer)
        return expected.arguments.empty() && (expected.name == "int" || expected.name == "nat");
    return true;
}

bool agree(const known_type& a, const known_type& b)
{
    // One exact type is enough to test the other side: exact `nat` against `some_integer` agrees,
    // against exact `int` it does not.
    if (a.exact)
        return fits(b, *a.exact);
    if (b.exact)
        return fits(a, *b.exact);
    return true;
}

} // namespace xfc::front
