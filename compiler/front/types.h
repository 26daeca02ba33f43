// types.h - the checker's view of types: ast::type values in, whether two
// are the same, whether a term's known type fits one, and copies, out.
#pragma once

#include "ast.h"

namespace xfc::front
{

const ast::type& int_type();

bool is_fun(const ast::type& type);

// A copy made with one small frame per level of the type.
void copy_type(const ast::type& from, ast::type& to);

// Whether two types are the same, with one small frame per level.
bool same_type(const ast::type& a, const ast::type& b);

// What is known of a term's type: nothing, the type, or that it is one of
// the integer types (a built-in builder's result).
struct known_type {
    const ast::type* exact = nullptr;
    bool some_integer = false;
};

bool fits(const known_type& known, const ast::type& expected);

// Whether two terms may be of one type: false only where both types are
// known and differ.
bool agree(const known_type& a, const known_type& b);

} // namespace xfc::front
