// syntax.h - the tree the parser builds (parser.h) and the checker reads
// (names.h): the statements of a rule file as written, names not resolved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ast.h"

namespace xfc::front
{

using ast::position;

struct raw_name {
    std::string text;
    position where;
};

struct raw_binder {
    std::string name;
    ast::type type;
    position where;
};

enum class raw_kind {
    integer,     // `value`, `type` when `typed`
    symbol,      // #`name`:`type`
    name,        // `name`
    annotated,   // `name` : `type` (a class in a pattern, a fresh variable in a template)
    sequence,    // `name`... as an argument
    application, // children[0] the head, then the arguments
    abstraction, // `binders`, children[0] the body
    builder,     // @`name`(children)
};

struct raw_node {
    raw_kind kind = raw_kind::name;
    position where;
    std::string name;
    int64_t value = 0;
    bool typed = false;
    ast::type type;
    position type_where;
    std::vector<raw_binder> binders;
    std::vector<raw_node> children;
};

struct raw_constant {
    std::vector<raw_name> names;
    bool typed = false;
    ast::type type;
};

struct raw_class {
    raw_name name;
    bool broken = false; // a syntax error: the alternatives are unknown
    std::vector<raw_node> alternatives;
};

struct raw_condition {
    ast::condition_kind kind = ast::condition_kind::equal;
    position where;
    std::string comparison; // compare
    raw_node left;          // compare: the first argument
    raw_node right;
};

struct raw_case {
    raw_node pattern;
    raw_node replacement;
    std::vector<raw_condition> conditions;
    position where;
    std::string source_text;
};

struct raw_rule {
    raw_name name;
    std::vector<raw_name> sets;
    bool each = false;
    std::vector<raw_case> cases;
};

struct raw_file {
    std::vector<raw_constant> constants;
    std::vector<raw_class> classes;
    std::vector<raw_rule> rules;
};

} // namespace xfc::front
