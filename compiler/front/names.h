// names.h - the checker: the raw syntax tree of a rule file (syntax.h) in,
// every name resolved, patterns, templates, classes, builders and constant
// types checked, the ast (ast.h) filled, and the errors and warnings found
// out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast.h"
#include "syntax.h"
#include "text.h"
#include "types.h"

namespace xfc::front
{

using ast::expr;
using ast::expr_kind;

struct pattern_variable {
    position where;
    bool sequence = false;
    std::string class_name;
    known_type type; // of the position it was bound at, when known
    // Used by the template or a condition, or compared with a second
    // occurrence in the pattern.
    bool used = false;
    // Its name was reported as a misspelt constant (no other warning then).
    bool misspelt = false;
};
using variable_map = std::unordered_map<std::string, pattern_variable>;

struct fresh_variable {
    const ast::type* type;
    position where;
};

// What a template's names can refer to besides constants.
struct template_scope {
    variable_map& variables; // a pattern variable found here is marked used
    std::unordered_map<std::string, std::vector<const raw_binder*>> binders; // innermost last
    std::unordered_map<std::string, fresh_variable> fresh;
};

// Terms that match rather than build: a rule's pattern (its variables bind,
// once each) or a class alternative (its variables match anything and bind
// nothing).
enum class match_kind { pattern, alternative };

class checker
{
  public:
    // Errors go to `errors`; warnings (the file still compiles) to
    // `warnings`.
    checker(const raw_file& file, const std::vector<std::string>& user_builders,
            ast::program& program, std::vector<located_error>& errors,
            std::vector<located_error>& warnings);
    void run();

  private:
    struct class_info {
        bool builtin = false;
        bool integer = false;       // built-in: holds integer constants
        std::size_t definition = 0; // user: index in file_.classes
    };

    const raw_file& file_;
    std::unordered_set<std::string> user_builders_;
    ast::program& program_;
    std::vector<located_error>& errors_;
    std::vector<located_error>& warnings_;
    std::unordered_map<std::string, std::size_t> constants_; // index in program_.constants
    std::unordered_map<std::string, class_info> classes_;
    std::vector<char> integer_class_;                           // per file_.classes entry
    std::unordered_map<std::string, uint32_t> pattern_binders_; // in scope, with counts
    // The types of the heads and arguments of the applications being
    // resolved, innermost last.
    std::vector<known_type> types_;
    // close_constant's answers, by name.
    mutable std::unordered_map<std::string, const ast::constant_decl*> close_constants_;

    void error(position where, std::string message);
    void warning(position where, std::string message);
    const ast::constant_decl* find_constant(const std::string& name) const;
    bool is_class(const std::string& name) const;
    bool is_integer_class(const std::string& name) const;

    // ---- declarations

    void declare_constants();
    void declare_classes();
    void collect_class_references(const expr& e, std::vector<std::size_t>& into) const;
    void check_classes();
    bool holds_integers(std::size_t index, const ast::class_def& definition) const;

    // ---- applications and types

    [[gnu::noinline]] known_type check_application(const expr& application,
                                                   const known_type* types);
    void check_literal(const raw_node& raw);
    [[gnu::noinline]] known_type resolve_literal(const raw_node& raw, expr& out) const;

    // ---- patterns and class alternatives

    void bind_variable(const std::string& name, position where, bool sequence,
                       const std::string& class_name, variable_map& variables);
    bool names_pattern_binder(const raw_node& raw);
    known_type resolve_match(const raw_node& raw, match_kind kind, bool top,
                             variable_map& variables, expr& out);
    known_type match_application(const raw_node& raw, match_kind kind, variable_map& variables,
                                 expr& out);
    [[gnu::noinline]] known_type finish_application(const expr& application, std::size_t base,
                                                    variable_map* variables);
    void match_abstraction(const raw_node& raw, match_kind kind, variable_map& variables,
                           expr& out);
    [[gnu::noinline]] void match_builder(const raw_node& raw, expr& out);
    [[gnu::noinline]] known_type match_variable(const raw_node& raw, match_kind kind, bool top,
                                                variable_map& variables, expr& out);
    [[gnu::noinline]] void enter_pattern_binders(const raw_node& raw, expr& out);
    [[gnu::noinline]] void leave_pattern_binders(const raw_node& raw);
    [[gnu::noinline]] static void type_pattern_variables(const expr& application,
                                                         const known_type& head_type,
                                                         variable_map& variables);
    // A declared constant whose name is close to `name` (a letter or two
    // away, or only the case differs), or null.
    const ast::constant_decl* close_constant(const std::string& name) const;
    [[gnu::noinline]] void check_variable_head(const expr& head, match_kind kind,
                                               variable_map& variables);

    // ---- templates

    static const raw_binder* find_binder(const template_scope& scope, const std::string& name);
    static const pattern_variable* find_variable(const template_scope& scope,
                                                 const std::string& name);
    // The pattern variable of that name, marked used; null when none.
    static const pattern_variable* use_variable(template_scope& scope, const std::string& name);
    known_type resolve_template(const raw_node& raw, template_scope& scope, expr& out);
    known_type template_application(const raw_node& raw, template_scope& scope, expr& out);
    void template_abstraction(const raw_node& raw, template_scope& scope, expr& out);
    known_type template_builder(const raw_node& raw, template_scope& scope, expr& out);
    [[gnu::noinline]] static void enter_template_binders(const raw_node& raw, template_scope& scope,
                                                         expr& out);
    [[gnu::noinline]] static void leave_template_binders(const raw_node& raw,
                                                         template_scope& scope);
    [[gnu::noinline]] known_type resolve_template_name(const raw_node& raw, template_scope& scope,
                                                       expr& out);
    [[gnu::noinline]] known_type resolve_fresh(const raw_node& raw, template_scope& scope,
                                               expr& out);
    [[gnu::noinline]] void resolve_template_sequence(const raw_node& raw, template_scope& scope,
                                                     expr& out);
    bool integer_argument(const expr& argument, const template_scope& scope) const;
    static const ast::builtin_builder* find_builtin_builder(const std::string& name);
    [[gnu::noinline]] known_type check_builder(const expr& call, const template_scope& scope);

    // ---- rules

    static bool has_each_shape(const ast::rule_case& c);
    void check_each_replacement(const ast::rule_case& c);
    void check_result_type(const known_type& pattern, const known_type& replacement,
                           const expr& where);
    void check_condition_types(const ast::condition& c, const known_type& left,
                               const known_type& right);
    void warn_unused(const variable_map& variables);
    ast::rule_case check_case(const raw_case& raw);
    void check_rules();
};

} // namespace xfc::front
