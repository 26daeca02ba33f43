// ast.h - the syntax tree of a rule file, as the front end leaves it: every
// name resolved (declared constant, pattern variable, sequence variable,
// class, builder, template binder or fresh variable), every check of the
// language done. The matching model (model.h) reads it; nothing else of the
// compiler looks at the text again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xfc::ast
{

// 1-based line and column (in bytes) of where a construct begins.
struct position {
    uint32_t line = 0;
    uint32_t column = 0;
};

// A type in the text form's syntax: NAME [ '(' type { ',' type } ')' ].
struct type {
    std::string name;
    std::vector<type> arguments;
    // "int", "fun(int, int)": the text form's spelling (", " between arguments).
    std::string text() const;
    bool operator==(const type& other) const = default;
};

enum class expr_kind {
    constant,    // a declared constant: `name`
    integer,     // an integer literal: `integer`, of type `type_text` ("int" unless written 7:nat)
    symbol,      // a symbol constant #NAME:TYPE: `name` (without '#'), `type_text`
    variable,    // a pattern variable (in a pattern: binds; in a template: uses); `class_name`
                 // is its class restriction in a pattern ("" for none)
    sequence,    // a sequence variable `name...`, only as an argument (pattern or template)
    application, // children[0] is the head, children[1..] the arguments
    abstraction, // `binders`, children[0] is the body
    bound,       // a template variable bound by an enclosing template abstraction: `name`
    fresh,       // a fresh variable in a template, `name:TYPE`: `name`, `type_text`
    builder,     // a builder call @NAME(args): `name` (without '@'), children the arguments
    class_ref,   // in a class alternative only: another class, `name` (built-in or user)
};

struct binder {
    std::string name;
    std::string type_text; // canonical type text, as type::text()
    position where;
};

struct expr {
    expr_kind kind = expr_kind::constant;
    position where;
    std::string name;
    int64_t integer = 0;
    std::string type_text;  // integer, symbol, fresh
    std::string class_name; // variable in a pattern: "" or a class (built-in or user)
    std::vector<binder> binders;
    std::vector<expr> children;
};

// One condition of a case (`if C and C ...`), tried left to right.
enum class condition_kind {
    equal,   // left == right: their normal forms are equal terms
    differ,  // left != right: their normal forms differ
    match,   // left := right: right's normal form matches the pattern left, which
             // binds its variables that are not bound yet (one bound already
             // must be equal)
    compare, // @comparison(left, right) over integer constants, exact
};

struct condition {
    condition_kind kind = condition_kind::equal;
    position where;
    std::string comparison; // compare: "lt", "le", "gt", "ge", "eq" or "ne"
    expr left;              // a template; the pattern of a match
    expr right;             // a template
};

// Integer comparisons of conditions: `@NAME(A, B)`.
inline const char* const comparisons[] = {"lt", "le", "gt", "ge", "eq", "ne"};

// One `PATTERN => TEMPLATE [if CONDITIONS]` of a rule. A rule has one case,
// or several separated by '|' that share its name, sets and counters.
struct rule_case {
    expr pattern;     // always an application
    expr replacement; // any term (never a sequence variable)
    std::vector<condition> conditions; // all must hold for the case to fire
    position where;   // of the pattern
    std::string source_text; // the case as written, white space runs folded to one space
    // The rule whose counter a firing of this case advances: the index of
    // its own rule as the front end leaves it; after lowering (lower.h) a
    // step of a condition counts for nobody (-1) and the step that fires
    // counts for the rule that was written.
    int32_t counts_as = -1;
};

struct rule {
    std::string name;
    position where;
    std::vector<std::string> sets; // rule-set names as written, in order
    std::vector<rule_case> cases;
    // `rule NAME each: f(xs..., P, zs...) => f(xs..., T, zs...)`: its one case
    // rewrites every argument that P matches by T at once.
    bool each = false;
    // Made by lowering (lower.h), not written: such rules take part in
    // matching ahead of the written ones, are never reported by name and
    // come after them in `program::rules`.
    bool lowered = false;
};

// class NAME = ALT | ALT ...: an alternative is a constant, integer, symbol,
// an application pattern (variables in it match anything and bind nothing),
// a lone variable (matches anything), or a class_ref.
struct class_def {
    std::string name;
    position where;
    std::vector<expr> alternatives;
};

struct constant_decl {
    std::string name;
    position where;
    bool typed = false;
    type declared;     // when typed
    int32_t arity = -1; // fun(A1..An, R): n; another type: 0; untyped: -1 (any)
};

struct program {
    std::string file;
    std::vector<constant_decl> constants; // in declaration order
    std::vector<class_def> classes;       // in declaration order
    std::vector<rule> rules;              // in file order: earlier wins
    // The written rules are rules[0, written_rules); lowering appends its own.
    uint32_t written_rules = 0;
    std::vector<std::string> rule_sets;   // every set named, in order of first mention (at most 32)
};

// Built-in classes. The integer ones hold the integer constants of type int
// (the literals' own type) by value; 7:nat is in none of them.
inline const char* const builtin_classes[] = {
    "constant", "variable", "abstraction", "application",
    "integer",  "negative", "zero",        "positive",    "natural",
};

// Built-in builders over integer constants (64-bit two's complement,
// wrapping; @quo and @rem truncate as C++'s / and %): name and number of
// arguments.
struct builtin_builder {
    const char* name;
    uint32_t arity;
};
inline const builtin_builder builtin_builders[] = {
    {"add", 2}, {"sub", 2}, {"mul", 2}, {"neg", 1}, {"sign", 1}, {"quo", 2}, {"rem", 2},
};

// Builders that only lowering writes (a rule file cannot name them; each
// name holds a character that no plain name does). The comparisons return
// the integer 1 when they hold and 0 otherwise.
//   "equal?"(A, B), "differ?"(A, B): structural equality of two terms
//   "lt?" .. "ne?"(A, B): the integer comparisons of `comparisons`
//   "enabled?"(M): whether every rule set of the mask M is enabled
//   "restore?"(H, A1..An): the application H(A1..An) with its PID, no
//   rule applied to it (a term whose conditions all failed)
inline const char* const lowering_builders[] = {
    "equal?", "differ?", "lt?", "le?", "gt?", "ge?", "eq?", "ne?", "enabled?", "restore?",
};

} // namespace xfc::ast
