// maude.cpp - the Maude form (`xfc emit-maude`): takes a rule file of the
// first-order subset and gives a Maude functional module (include/xfc/emit.h);
// ops are named by maude_names.h; terms for it and from Maude are maude_terms.cpp's.
//
// The front end's tree is checked for what Maude cannot hold (every refusal a
// diagnostic), then its constants become ops, its classes predicates, and
// each rule case an equation. What the engine decides by order, Maude must be
// told: where an earlier case may match a term that a later one matches too,
// and their results differ, the later one is [owise] when every such pair
// within its operator is an earlier plain equation and a later [owise] one;
// otherwise the later one gets the condition that the earlier ones do not
// apply (a match$ predicate over the arguments, which are normal forms
// already: the earlier pattern matches and its conditions hold). Sequence
// variables are TermList variables under an associative `_,_`; the leftmost
// match the engine takes is kept by conditions that no place before the one
// taken matches the items there (has$ predicates), where the template, the
// conditions or a repeated variable could tell the matches apart.
//
// A case's conditions are the equation's own, after those the encoding adds,
// in the order written: `==` an equational condition, `!=` and the integer
// comparisons Bool conditions, `:=` a matching condition. Maude tries an
// equation only as a whole, so a case whose conditions fail leaves the term
// to the other equations as if it were not there: an [owise] equation, or
// one whose match$ condition asks about it, may then apply. A variable that
// occurs twice is one Maude variable occurring twice (Maude's patterns may be
// non-linear).
#include <xfc/emit.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emit/maude_names.h"
#include "front/ast.h"
#include "front/front_end.h"
#include "model/model.h"

namespace xfc
{
namespace
{

using ast::expr;
using ast::expr_kind;
using maude::is_digit;
using maude::is_letter;
using maude::is_name_char;
using maude::maude_name;
using maude::symbol_token;

// ---------------------------------------------------------------- names

std::string module_name(const std::string& file)
{
    // For `dir/my_rules.v2.xfc` the directory goes, then the last extension, then what is left is
    // upper-cased with `-` for other characters: `MY-RULES-V2`.
    std::string base = file;
    const std::size_t slash = base.find_last_of('/');
    if (slash != std::string::npos)
        base.erase(0, slash + 1);
    // A dot in first place is no extension: `.rules` stays whole and becomes `-RULES`, where
    // erasing from the dot would leave nothing.
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.erase(dot);
    std::string out;
    for (const char c : base) {
        if (c >= 'a' && c <= 'z')
            out += static_cast<char>(c - 'a' + 'A');
        else if (is_letter(c) || is_digit(c))
            out += c;
        else
            out += '-';
    }
    // A path that ends in `/` leaves an empty base, and a Maude module must have a name.
    return out.empty() ? std::string("RULES") : out;
}

// ---------------------------------------------------------------- classes

const char* const integer_class_names[] = {"integer", "negative", "zero", "positive", "natural"};

// These five names are the ones that range_of and sort_of_class know. A name added to the list
// needs a branch in both, or it is taken there for the full range and for a user class.
bool is_builtin_integer_class(const std::string& name)
{
    return std::find(std::begin(integer_class_names), std::end(integer_class_names), name) !=
           std::end(integer_class_names);
}

bool is_builtin_class(const std::string& name)
{
    return std::find(std::begin(ast::builtin_classes), std::end(ast::builtin_classes), name) !=
           std::end(ast::builtin_classes);
}

// Both ends are included, and the default is the whole of int64_t, which is what range_of gives
// for `integer`.
struct int_range {
    int64_t low = std::numeric_limits<int64_t>::min();
    int64_t high = std::numeric_limits<int64_t>::max();
};

// Call it for integer classes alone: a name it does not test for gets the full range, as `integer`
// does.
int_range range_of(const std::string& builtin)
{
    int_range r;
    if (builtin == "negative")
        r.high = -1;
    else if (builtin == "zero")
        r.low = r.high = 0;
    else if (builtin == "positive")
        r.low = 1;
    else if (builtin == "natural")
        r.low = 0;
    return r;
}

// The Maude sort of a variable restricted to a class ("" for none).
std::string sort_of_class(const std::string& name, bool integer_user_class)
{
    // Int, Nat, NzNat and Zero hold exactly the numbers of their class, so the sort alone
    // restricts the variable. NzInt holds the positive numbers too, which is why variable_token
    // adds `< 0` for `negative`.
    if (name == "integer")
        return "Int";
    if (name == "natural")
        return "Nat";
    if (name == "positive")
        return "NzNat";
    if (name == "zero")
        return "Zero";
    if (name == "negative")
        return "NzInt";
    // A user class has no sort of its own. Its variable gets the closest one here, and
    // variable_token adds the `is$` condition that does the restricting.
    return integer_user_class ? "Int" : "Term";
}

// ---------------------------------------------------------------- the emitter

struct op_uses {
    // `bare` means the name stands without arguments, `variadic` that it takes one TermList. A
    // name may be both, and then gets two op declarations. Once collect_signature is done,
    // `variadic` excludes entries in `arities`.
    bool bare = false;
    bool variadic = false;
    std::set<std::size_t> arities; // fixed, from 1
};

// A rule case in file order, with what the priority analysis found.
struct case_info {
    // `rule` and `c` point into the program's tree, so its vectors must not grow or move while
    // cases_ is in use.
    const ast::rule* rule = nullptr;
    std::size_t index = 0; // within its rule
    const ast::rule_case* c = nullptr;
    std::string key;                 // the top operator: name and arity
    std::vector<std::size_t> before; // earlier cases that may match where it does, differently
    // At most one way of keeping the order is used for a case: with `owise` set, write_case leaves
    // out the match$ conditions for `before`.
    bool owise = false;
    bool matched_later = false; // a later case needs its match$ predicate
    std::string match_name;
};

// A run of arguments S p1 .. pk of a pattern: the first place after the
// sequence variable S where k arguments in a row match p1 .. pk.
struct scan {
    // The items are nodes of the syntax tree, not copies. A scan is made for a sequence variable
    // that has another one after it in the same list.
    std::string sequence;
    std::vector<const expr*> window;
};

// Variables of one equation: their tokens (and the class each was first
// restricted to), the sequence variables that the engine binds to no
// argument, and the conditions the pattern adds.
struct renderer {
    // With `fresh` set, names are neither looked up nor stored, so two places of one variable
    // become two variables.
    bool fresh = false; // every variable a new v$N (class alternatives, has$)
    uint32_t next = 0;
    // Maps the name in the rule file to the full Maude token with its sort. Templates and
    // conditions look their variables up here, so the pattern that binds a name must be rendered
    // first.
    std::map<std::string, std::string> tokens;
    std::map<std::string, std::string> classes;
    // Names in this set are rendered as nothing at all, on both sides of the equation.
    std::set<std::string> empty;
    // render_match appends here as it meets restricted variables. Whoever calls it takes the list
    // over and clears it before the next pattern.
    std::vector<std::string> conditions;
};

// Works in phases over one tree: bring it to one form, collect refusals, gather the ops, settle
// the order of the cases, write the text. Later phases rely on the checks, for example that the
// head of an application is a constant, so none of them runs once something has been refused.
class emitter
{
  public:
    // Holds references to both arguments; the program is changed in place by run.
    emitter(ast::program& program, std::vector<diagnostic>& diagnostics)
        : program_(program), diagnostics_(diagnostics)
    {
    }

    // `module` is appended to, and is left alone when something is refused. The refusals then go
    // to the diagnostics in order of position.
    bool run(std::string& module)
    {
        // The map points into program_.classes. emplace keeps the first definition if a name comes
        // twice.
        for (const ast::class_def& c : program_.classes)
            classes_.emplace(c.name, &c);
        for (ast::rule& r : program_.rules)
            for (ast::rule_case& c : r.cases) {
                // Must come before the checks: check_head accepts a constant as head and refuses a
                // symbol, and overlap holds nodes of different kinds to be apart, so a name
                // written in two ways has to have one kind by then.
                normalize(c.pattern);
                normalize(c.replacement);
                for (ast::condition& condition : c.conditions) {
                    normalize(condition.left);
                    normalize(condition.right);
                }
            }
        // Class alternatives are compared with pattern nodes in class_meets, so they need the same
        // form.
        for (ast::class_def& c : program_.classes)
            for (expr& alternative : c.alternatives)
                normalize(alternative);
        // Neither check stops at its first refusal, so one run reports what is wrong with all the
        // rules together.
        check_rules();
        check_each_after_conditions();
        if (!refusals_.empty()) {
            // Refusals do not arise in file order: a class is checked when a rule first uses it,
            // and the `each` check is a second pass over the rules. The sort is stable, so
            // refusals at one position stay in the order found.
            std::stable_sort(refusals_.begin(), refusals_.end(),
                             [](const diagnostic& a, const diagnostic& b) {
                                 return a.line != b.line ? a.line < b.line : a.column < b.column;
                             });
            diagnostics_.insert(diagnostics_.end(), refusals_.begin(), refusals_.end());
            return false;
        }
        // Comes before analyze_priority, whose op_key asks whether a name is variadic; that is
        // settled at the end of this call.
        collect_signature();
        // Comes before write, because a case must know, when it is written, whether a later one
        // asks for its match$ predicate.
        analyze_priority();
        write(module);
        return true;
    }

  private:
    ast::program& program_;
    std::vector<diagnostic>& diagnostics_;
    // Kept apart from diagnostics_ so that sorting does not disturb the entries already there.
    std::vector<diagnostic> refusals_;
    std::map<std::string, const ast::class_def*> classes_;
    // A class is checked once, however many variables name it; this set and used_class_set_ hold
    // the two outcomes.
    std::set<std::string> refused_classes_;
    std::vector<std::string> used_classes_; // user classes the rules need, dependencies first
    std::set<std::string> used_class_set_;
    // The flags from here to uses_sign_ decide which helper ops and equations write puts into the
    // module. A new use of a helper in the rendering code needs its flag set in the checks or in
    // note_uses.
    bool uses_constant_class_ = false;
    bool uses_application_class_ = false;
    bool uses_integers_ = false;
    bool uses_wrap_ = false;
    bool uses_sign_ = false;
    // Ops are declared in the order first met. ops_ holds the same names, but sorted, so it cannot
    // give that order.
    std::vector<std::string> op_order_;
    std::map<std::string, op_uses> ops_;
    std::vector<std::pair<std::string, std::string>> symbols_; // name, type, in order met
    std::vector<case_info> cases_;
    // The key is the rendered window with its conditions, so equal windows of different rules
    // share one predicate.
    std::map<std::string, std::string> has_names_; // has$ predicate by its pattern
    std::set<std::string> has_written_;
    std::vector<std::string> has_lines_; // of the predicates not written yet

    // ---- refusals

    void refuse(ast::position where, const std::string& subject, const std::string& reason)
    {
        // Records the refusal and returns; the caller decides whether it makes sense to look
        // further into the same term.
        diagnostic d;
        d.file = program_.file;
        d.line = where.line;
        d.column = where.column;
        d.message = subject + " cannot be written as a Maude equation: " + reason;
        refusals_.push_back(std::move(d));
    }

    static std::string quoted(const std::string& text) { return "`" + text + "`"; }

    // A symbol of type sym is the named constant of its name.
    static void normalize(expr& e)
    {
        // The type text goes too, since a constant has none and nothing should tell the two
        // spellings apart afterwards. The walk goes down through all children, the heads of
        // applications included.
        if (e.kind == expr_kind::symbol && e.type_text == model::name_type_text) {
            e.kind = expr_kind::constant;
            e.type_text.clear();
        }
        for (expr& child : e.children)
            normalize(child);
    }

    void check_integer(const expr& e, const std::string& subject)
    {
        // An integer is rendered as its digits alone. Two integers of equal value and different
        // type would become one Maude term, so types other than `int` are refused.
        if (e.type_text != "int")
            refuse(e.where, subject,
                   "the integer " + quoted(std::to_string(e.integer) + ":" + e.type_text) +
                       " is of type " + e.type_text + ", and Maude's integers have no types");
    }

    // False tells the caller to leave the arguments alone, so that one bad head does not bring a
    // row of further refusals.
    bool check_head(const expr& application, const std::string& subject)
    {
        // Child 0 of an application is its head and the arguments start at 1. Loops over arguments
        // in this class therefore begin at 1, and arities are children.size() - 1.
        const expr& head = application.children[0];
        if (head.kind == expr_kind::constant)
            return true;
        std::string shown;
        switch (head.kind) {
        case expr_kind::variable:
            shown = "the variable " + quoted(head.name);
            break;
        case expr_kind::application:
            shown = "an application";
            break;
        case expr_kind::integer:
            shown = "an integer";
            break;
        case expr_kind::symbol:
            shown = "the symbol " + quoted("#" + head.name + ":" + head.type_text);
            break;
        default:
            shown = "not a constant";
            break;
        }
        refuse(head.where, subject,
               "an application whose head is " + shown + " has no Maude operator");
        return false;
    }

    // The empty name is a variable without a class and passes. A user class is checked through its
    // own definition, and refusals found there carry the class as their subject, not the rule.
    void check_class_name(const std::string& name, ast::position where, const std::string& subject)
    {
        if (name == "variable")
            refuse(where, subject,
                   "the class `variable` holds variables, which Maude's terms do not have");
        else if (name == "abstraction")
            refuse(where, subject,
                   "the class `abstraction` holds abstractions, which Maude's terms do not have");
        else if (!name.empty() && !is_builtin_class(name))
            check_class(name);
    }

    // Checks a user class at its first use. The name is pushed after its alternatives have been
    // looked at, so a class they refer to comes before it in used_classes_.
    void check_class(const std::string& name)
    {
        if (used_class_set_.count(name) != 0 || refused_classes_.count(name) != 0)
            return;
        const auto found = classes_.find(name);
        // A name without a definition is passed over without a refusal here.
        if (found == classes_.end())
            return;
        const ast::class_def& c = *found->second;
        // Comparing the count before and after tells whether the alternatives, or a class checked
        // on their behalf, added a refusal.
        const std::size_t before = refusals_.size();
        const std::string subject = "class " + quoted(name);
        for (const expr& alternative : c.alternatives) {
            // A bare reference to another class is not a pattern node, so it goes by its name;
            // other alternatives are checked like patterns, without the rule on sequence
            // variables.
            if (alternative.kind == expr_kind::class_ref)
                check_class_name(alternative.name, alternative.where, subject);
            else
                check_match(alternative, subject, false);
        }
        if (refusals_.size() != before) {
            refused_classes_.insert(name);
            return;
        }
        used_class_set_.insert(name);
        used_classes_.push_back(name);
    }

    // A pattern, or a class alternative (`shape`: whether argument runs must
    // have the forms the rule compiler takes apart); `part` names it.
    void check_match(const expr& e, const std::string& subject, bool shape,
                     const char* part = "its pattern")
    {
        switch (e.kind) {
        case expr_kind::integer:
            check_integer(e, subject);
            return;
        case expr_kind::variable:
            // Both the restriction on variables and the flags for the helper predicates are
            // handled here, because a pattern is where a variable has a class.
            check_class_name(e.class_name, e.where, subject);
            if (e.class_name == "constant")
                uses_constant_class_ = true;
            else if (e.class_name == "application")
                uses_application_class_ = true;
            return;
        case expr_kind::abstraction:
            refuse(e.where, subject, std::string(part) + " matches abstractions");
            return;
        case expr_kind::application: {
            if (!check_head(e, subject))
                return;
            // The refusal does not end the check: the arguments are still gone through, so their
            // own problems are reported as well.
            if (shape && !run_has_a_form(e))
                refuse(e.where, subject,
                       "this argument list has a form the rule compiler cannot take apart: "
                       "between two sequence variables there must be at least one argument");
            for (std::size_t i = 1; i < e.children.size(); ++i)
                check_match(e.children[i], subject, shape, part);
            return;
        }
        // Constants, symbols and sequence variables have a Maude form as they are.
        default:
            return;
        }
    }

    // No two sequence variables side by side: between them a window of one
    // argument or more, matched at its leftmost place.
    static bool run_has_a_form(const expr& application)
    {
        // Starts at 2 because child 1 is the first argument and has no argument before it.
        // `f(S..., T...)` fails, `f(S..., x, T...)` passes.
        for (std::size_t i = 2; i < application.children.size(); ++i)
            if (application.children[i].kind == expr_kind::sequence &&
                application.children[i - 1].kind == expr_kind::sequence)
                return false;
        return true;
    }

    // A template, or a side of a condition (`part` names it).
    void check_template(const expr& e, const std::string& subject,
                        const char* part = "its template")
    {
        // Text of a rule that gets built: binders, fresh variables and host code are refused,
        // since equations cannot make them. The walk otherwise mirrors check_match.
        const std::string its = part;
        switch (e.kind) {
        case expr_kind::integer:
            check_integer(e, subject);
            return;
        case expr_kind::abstraction:
            refuse(e.where, subject, its + " builds an abstraction");
            return;
        case expr_kind::fresh:
            refuse(e.where, subject,
                   its + " makes the fresh variable " + quoted(e.name + ":" + e.type_text));
            return;
        case expr_kind::bound:
            refuse(e.where, subject, its + " uses the bound variable " + quoted(e.name));
            return;
        case expr_kind::builder: {
            // Tested ahead of the list of built-in builders so that it gets a reason of its own.
            if (e.name == "apply") {
                refuse(e.where, subject,
                       its + " calls @apply, which reduces an abstraction applied to arguments, "
                             "and Maude's terms have no abstractions");
                return;
            }
            const bool builtin =
                std::any_of(std::begin(ast::builtin_builders), std::end(ast::builtin_builders),
                            [&e](const ast::builtin_builder& b) { return e.name == b.name; });
            if (!builtin) {
                refuse(e.where, subject,
                       its + " calls the user builder " + quoted("@" + e.name) +
                           ", which Maude does not have");
                return;
            }
            // A builder's children are all arguments, with its name held in the node, so this loop
            // starts at the first child.
            for (const expr& child : e.children)
                check_template(child, subject, part);
            return;
        }
        case expr_kind::application:
            if (!check_head(e, subject))
                return;
            for (std::size_t i = 1; i < e.children.size(); ++i)
                check_template(e.children[i], subject, part);
            return;
        default:
            return;
        }
    }

    // Adds to `into` without clearing it, and callers use that to join the variables of several
    // terms. Sequence variables and plain ones share one set of names.
    static void collect_variables(const expr& e, std::set<std::string>& into)
    {
        if (e.kind == expr_kind::variable || e.kind == expr_kind::sequence)
            into.insert(e.name);
        for (const expr& child : e.children)
            collect_variables(child, into);
    }

    void check_rules()
    {
        for (const ast::rule& r : program_.rules) {
            const std::string subject = "rule " + quoted(r.name);
            for (const ast::rule_case& c : r.cases) {
                check_match(c.pattern, subject, true);
                check_template(c.replacement, subject);
                for (const ast::condition& condition : c.conditions) {
                    // The left side of a `:=` condition is a pattern that binds; the left side of
                    // the other kinds, and the right side of all, are terms to be built.
                    if (condition.kind == ast::condition_kind::match)
                        check_match(condition.left, subject, true, "its condition's pattern");
                    else
                        check_template(condition.left, subject, "its condition");
                    check_template(condition.right, subject, "its condition");
                }
            }
            if (r.each && r.cases.size() == 1 && !repeated_variables(r.cases[0].pattern).empty())
                refuse(r.cases[0].where, subject, "an `each` rule cannot repeat a variable");
            // In an `each` rule, child 2 of the pattern and of the template is the item that is
            // rewritten, with a run on either side of it.
            if (r.each && r.cases.size() == 1) {
                const ast::rule_case& c = r.cases[0];
                // write_case renders the item's template with a renderer that knows the variables
                // of the item's pattern alone. A variable bound outside it would have no token
                // there, so it is refused here.
                std::set<std::string> own;
                collect_variables(c.pattern.children[2], own);
                std::set<std::string> used;
                collect_variables(c.replacement.children[2], used);
                for (const std::string& name : used)
                    if (own.count(name) == 0)
                        refuse(c.replacement.children[2].where, subject,
                               "its `each` template uses " + quoted(name + "...") +
                                   " of the outer pattern");
            }
        }
    }

    // An `each` rule after a case with conditions or a repeated variable
    // that may match the same terms: the rule compiler cannot copy it into
    // that case's fall-through.
    void check_each_after_conditions()
    {
        // A flat list in file order, so that `earlier` below simply means a smaller index, across
        // rules as well as within one.
        struct written {
            const ast::rule* rule;
            const ast::rule_case* c;
        };
        std::vector<written> cases;
        for (const ast::rule& r : program_.rules)
            for (const ast::rule_case& c : r.cases)
                cases.push_back({&r, &c});
        for (std::size_t k = 0; k < cases.size(); ++k) {
            if (!cases[k].rule->each)
                continue;
            for (std::size_t j = 0; j < k; ++j) {
                const ast::rule_case& earlier = *cases[j].c;
                // An earlier case without conditions and repeated variables applies wherever its
                // pattern matches, so it has no fall-through to care about. One that cannot meet
                // the `each` pattern does not matter either.
                if ((earlier.conditions.empty() && repeated_variables(earlier.pattern).empty()) ||
                    !overlap(earlier.pattern, cases[k].c->pattern))
                    continue;
                refuse(cases[k].c->where, "rule " + quoted(cases[k].rule->name),
                       "an `each` rule cannot come after a rule with conditions or repeated "
                       "variables that may match the same terms (line " +
                           std::to_string(earlier.where.line) + ")");
                // The first such case is enough: one refusal for the `each` rule, with that case's
                // line in it.
                break;
            }
        }
    }

    // ---- the signature

    void note_op(const std::string& name)
    {
        // The order is noted on first sight alone; the subscript below then creates an empty entry
        // if there is none, so a declared name is known even before a use fills it in.
        if (ops_.count(name) == 0)
            op_order_.push_back(name);
        ops_[name];
    }

    // Adds what one term needs from the module: its ops with the ways they are applied, its
    // symbols, and the flags for INT and the helpers.
    void note_uses(const expr& e)
    {
        switch (e.kind) {
        case expr_kind::constant:
            note_op(e.name);
            ops_[e.name].bare = true;
            return;
        case expr_kind::integer:
            uses_integers_ = true;
            return;
        case expr_kind::symbol: {
            const std::pair<std::string, std::string> symbol{e.name, e.type_text};
            // A linear search in a vector rather than a set, which keeps the order in which
            // symbols were met for the declarations.
            if (std::find(symbols_.begin(), symbols_.end(), symbol) == symbols_.end())
                symbols_.push_back(symbol);
            return;
        }
        case expr_kind::variable:
            if (is_builtin_integer_class(e.class_name))
                uses_integers_ = true;
            return;
        // check_match is not called for a bare class reference, so the flags for `constant` and
        // `application` are set here for that form.
        case expr_kind::class_ref:
            if (is_builtin_integer_class(e.name))
                uses_integers_ = true;
            else if (e.name == "constant")
                uses_constant_class_ = true;
            else if (e.name == "application")
                uses_application_class_ = true;
            return;
        // A quotient needs wrapping as well as sums and products: -9223372036854775808 quo -1 is
        // 9223372036854775808, one above the largest 64-bit value.
        case expr_kind::builder:
            uses_integers_ = true;
            if (e.name == "sign")
                uses_sign_ = true;
            else if (e.name != "rem") // a remainder is never out of range
                uses_wrap_ = true;
            for (const expr& child : e.children)
                note_uses(child);
            return;
        case expr_kind::application: {
            // The head's name is read without looking at its kind, which check_head has settled.
            // The head is not passed to note_uses, so applying a name does not make it `bare`.
            const std::string& name = e.children[0].name;
            note_op(name);
            const bool sequence =
                std::any_of(e.children.begin() + 1, e.children.end(),
                            [](const expr& child) { return child.kind == expr_kind::sequence; });
            // An application without arguments counts as variadic too: it is written over the
            // empty list, as `f(nil$)`.
            if (sequence || e.children.size() == 1)
                ops_[name].variadic = true;
            else
                ops_[name].arities.insert(e.children.size() - 1);
            for (std::size_t i = 1; i < e.children.size(); ++i)
                note_uses(e.children[i]);
            return;
        }
        default:
            return;
        }
    }

    void collect_signature()
    {
        // Declared constants go first, so they lead the op declarations in the order of the rule
        // file.
        for (const ast::constant_decl& c : program_.constants)
            note_op(c.name);
        for (const ast::rule& r : program_.rules)
            for (const ast::rule_case& c : r.cases) {
                note_uses(c.pattern);
                note_uses(c.replacement);
                for (const ast::condition& condition : c.conditions) {
                    note_uses(condition.left);
                    note_uses(condition.right);
                    // Set even where both sides are plain variables, because the comparison
                    // operators themselves come from INT.
                    if (condition.kind == ast::condition_kind::compare)
                        uses_integers_ = true;
                }
            }
        // Just the classes that rules reach are looked at, so an unused class adds no ops to the
        // module.
        for (const std::string& name : used_classes_)
            for (const expr& alternative : classes_.at(name)->alternatives)
                note_uses(alternative);
        // Runs after the uses are known, because a constant declared without a type takes its form
        // from them and becomes `bare` if there are none.
        for (const ast::constant_decl& c : program_.constants) {
            op_uses& uses = ops_[c.name];
            if (c.typed) {
                // A declared function type gives an applied form, with arity 0 standing for a list
                // of any length; any other type makes the name a plain constant.
                const bool fun = c.declared.name == "fun" && !c.declared.arguments.empty();
                if (!fun)
                    uses.bare = true;
                else if (c.arity == 0)
                    uses.variadic = true;
                else
                    uses.arities.insert(static_cast<std::size_t>(c.arity));
            } else if (!uses.bare && !uses.variadic && uses.arities.empty()) {
                uses.bare = true;
            }
        }
        // Where `_,_` exists, f(a, b) could also be a unary f of the list
        // `a, b`: a name of several arities then takes one list.
        const bool lists = any_variadic();
        // With lists in the module, a name used as f(a) and f(a, b) ends up as one op over
        // TermList. Without lists it keeps two ops, since no list could then be confused with two
        // arguments.
        for (auto& [name, uses] : ops_) {
            if (lists && uses.arities.size() > 1)
                uses.variadic = true;
            // The list form takes applications of any length, so fixed arities beside it would
            // declare the same terms twice.
            if (uses.variadic)
                uses.arities.clear();
        }
    }

    // Final once collect_signature has ended. A name without an entry counts as not variadic.
    bool variadic(const std::string& name) const
    {
        const auto found = ops_.find(name);
        return found != ops_.end() && found->second.variadic;
    }

    bool any_variadic() const
    {
        return std::any_of(ops_.begin(), ops_.end(),
                           [](const auto& entry) { return entry.second.variadic; });
    }

    // ---- classes as sets of terms

    const ast::class_def* user_class(const std::string& name) const
    {
        // Null means that the rule file does not define the class, which is the case for built-in
        // names unless it defines one of them.
        const auto found = classes_.find(name);
        return found == classes_.end() ? nullptr : found->second;
    }

    // True when all alternatives are integers, directly or through other classes, so that a
    // variable of the class can have the sort Int. `1 | natural` qualifies; with a named constant
    // added, the class falls back to Term.
    bool integer_class(const std::string& name) const
    {
        if (is_builtin_integer_class(name))
            return true;
        const ast::class_def* c = user_class(name);
        // A class without alternatives would pass the loop below untested, so it is turned away
        // first.
        if (!c || c->alternatives.empty())
            return false;
        for (const expr& alternative : c->alternatives) {
            if (alternative.kind == expr_kind::integer)
                continue;
            if (alternative.kind == expr_kind::class_ref && integer_class(alternative.name))
                continue;
            if (alternative.kind == expr_kind::variable && !alternative.class_name.empty() &&
                integer_class(alternative.class_name))
                continue;
            return false;
        }
        return true;
    }

    // Whether a term of class `name` ("" for any) may match `e` (a pattern
    // node, or a variable with its class). True where unsure.
    bool class_meets(const std::string& name, const expr& e) const
    {
        if (name.empty())
            return true;
        if (e.kind == expr_kind::variable)
            return classes_meet(name, e.class_name);
        if (is_builtin_integer_class(name)) {
            if (e.kind != expr_kind::integer)
                return false;
            // For `zero` and the integer 3 the range is 0 to 0, so they do not meet and no order
            // has to be kept between them.
            const int_range r = range_of(name);
            return e.integer >= r.low && e.integer <= r.high;
        }
        // Integers and typed symbols belong to `constant` as well as named constants, in line with
        // the equations that write gives for is$constant.
        if (name == "constant")
            return e.kind == expr_kind::integer || e.kind == expr_kind::constant ||
                   e.kind == expr_kind::symbol;
        if (name == "application")
            return e.kind == expr_kind::application;
        if (name == "variable" || name == "abstraction")
            return false;
        const ast::class_def* c = user_class(name);
        // An unknown class may hold anything. Answering true costs a needless condition at worst;
        // false could lose the order of two cases.
        if (!c)
            return true;
        for (const expr& alternative : c->alternatives) {
            if (alternative.kind == expr_kind::class_ref) {
                if (class_meets(alternative.name, e))
                    return true;
            } else if (overlap(alternative, e)) {
                return true;
            }
        }
        return false;
    }

    bool classes_meet(const std::string& a, const std::string& b) const
    {
        if (a.empty() || b.empty())
            return true;
        // Takes a user class apart if either side is one, `a` first, and returns from within that
        // turn. The loop ends normally when both names are built in.
        for (int turn = 0; turn < 2; ++turn) {
            const std::string& one = turn == 0 ? a : b;
            const std::string& other = turn == 0 ? b : a;
            if (is_builtin_class(one))
                continue;
            const ast::class_def* c = user_class(one);
            if (!c)
                return true;
            for (const expr& alternative : c->alternatives) {
                // The sides are swapped for a pattern alternative: the question becomes whether a
                // term of the other class may match it.
                const bool meets = alternative.kind == expr_kind::class_ref
                                       ? classes_meet(alternative.name, other)
                                       : class_meets(other, alternative);
                if (meets)
                    return true;
            }
            return false;
        }
        // Two built-in classes.
        const bool a_int = is_builtin_integer_class(a);
        const bool b_int = is_builtin_integer_class(b);
        if (a_int && b_int) {
            const int_range x = range_of(a);
            const int_range y = range_of(b);
            // Two ranges share a number when the larger low end is not above the smaller high end.
            // `natural` and `negative` give 0 and -1, so they are apart; `natural` and `zero` give
            // 0 and 0, so they meet.
            return std::max(x.low, y.low) <= std::min(x.high, y.high);
        }
        if (a == "variable" || a == "abstraction" || b == "variable" || b == "abstraction")
            return false;
        // What remains is `constant`, `application` and the integer classes, which lie within
        // `constant`. They meet when both are on the same side of that divide.
        const bool a_constant = a_int || a == "constant";
        const bool b_constant = b_int || b == "constant";
        return a_constant == b_constant;
    }

    // Whether some term matches both patterns (linear, their variables
    // apart). True where unsure.
    bool overlap(const expr& a, const expr& b) const
    {
        // Variables come before the comparison of kinds, since a variable can meet a node of
        // another kind. Repeated variables are not compared: f(x, x) and f(1, 2) count as
        // overlapping, which errs on the side of keeping the order.
        if (a.kind == expr_kind::variable)
            return class_meets(a.class_name, b);
        if (b.kind == expr_kind::variable)
            return class_meets(b.class_name, a);
        if (a.kind != b.kind)
            return false;
        switch (a.kind) {
        case expr_kind::integer:
            return a.integer == b.integer && a.type_text == b.type_text;
        case expr_kind::constant:
            return a.name == b.name;
        case expr_kind::symbol:
            return a.name == b.name && a.type_text == b.type_text;
        case expr_kind::application:
            // Different constant heads settle the matter without a look at the arguments.
            if (a.children[0].kind == expr_kind::constant &&
                b.children[0].kind == expr_kind::constant &&
                a.children[0].name != b.children[0].name)
                return false;
            return lists_overlap(a, b);
        default:
            return true;
        }
    }

    // The argument lists of two applications, a sequence variable taking
    // any run of the other's items.
    bool lists_overlap(const expr& a, const expr& b) const
    {
        // The heads are left out of both counts; item_a and item_b add the 1 back.
        const std::size_t n = a.children.size() - 1;
        const std::size_t m = b.children.size() - 1;
        const auto item_a = [&a](std::size_t i) -> const expr& { return a.children[i + 1]; };
        const auto item_b = [&b](std::size_t j) -> const expr& { return b.children[j + 1]; };
        // ok[i][j]: a's items from i and b's from j can meet.
        std::vector<char> ok((n + 1) * (m + 1), 0);
        const auto at = [&ok, m](std::size_t i, std::size_t j) -> char& {
            return ok[i * (m + 1) + j];
        };
        // Filled from the ends of both lists towards their starts, because an entry depends on
        // those with a larger i or j. The last entry, i = n and j = m, is two empty remainders,
        // which meet.
        for (std::size_t i = n + 1; i-- > 0;)
            for (std::size_t j = m + 1; j-- > 0;) {
                bool meets = false;
                // A sequence variable either ends here, and the rest of its list goes on against
                // the same item, or takes the other list's next item and stays. So f(S..., 1)
                // meets f(2, 1), with S taking 2, but not f(2).
                if (i < n && item_a(i).kind == expr_kind::sequence)
                    meets = at(i + 1, j) || (j < m && at(i, j + 1));
                else if (j < m && item_b(j).kind == expr_kind::sequence)
                    meets = at(i, j + 1) || (i < n && at(i + 1, j));
                else if (i < n && j < m)
                    meets = at(i + 1, j + 1) && overlap(item_a(i), item_b(j));
                else
                    meets = i == n && j == m;
                // Saving the answer keeps the work to one step for a pair of positions, where
                // plain recursion would try the same remainders again for different splits.
                at(i, j) = meets ? 1 : 0;
            }
        return at(0, 0) != 0;
    }

    // ---- priority

    static bool has_sequences(const expr& e)
    {
        if (e.kind == expr_kind::sequence)
            return true;
        return std::any_of(e.children.begin(), e.children.end(), has_sequences);
    }

    // Two patterns without sequence variables, unified: each variable of
    // side s stands for a node of the other side.
    struct unifier {
        // bound[0] is for the earlier case's variables and bound[1] for the later one's. The int
        // beside the node says from which side the node comes, hence in which map its own
        // variables are looked up.
        std::map<std::string, std::pair<const expr*, int>> bound[2];

        bool unify(const expr& a, const expr& b)
        {
            // The class of a variable is not looked at: the question is what the templates give
            // where both patterns match, and overlap has dealt with whether they can.
            if (a.kind == expr_kind::variable) {
                bound[0][a.name] = {&b, 1};
                return true;
            }
            if (b.kind == expr_kind::variable) {
                bound[1][b.name] = {&a, 0};
                return true;
            }
            if (a.kind != b.kind || a.children.size() != b.children.size())
                return false;
            switch (a.kind) {
            case expr_kind::integer:
                if (a.integer != b.integer || a.type_text != b.type_text)
                    return false;
                break;
            case expr_kind::constant:
                if (a.name != b.name)
                    return false;
                break;
            case expr_kind::symbol:
                if (a.name != b.name || a.type_text != b.type_text)
                    return false;
                break;
            // Nothing to compare for the node itself; the head is a child and is unified with the
            // arguments.
            case expr_kind::application:
                break;
            default:
                return false;
            }
            for (std::size_t i = 0; i < a.children.size(); ++i)
                if (!unify(a.children[i], b.children[i]))
                    return false;
            return true;
        }

        // A template of side s with the unifier applied, as a key.
        void key(const expr& e, int side, std::string& out) const
        {
            switch (e.kind) {
            case expr_kind::variable: {
                const auto found = bound[side].find(e.name);
                if (found != bound[side].end()) {
                    // A variable is replaced by what it stands for, and the key goes on in the
                    // other side's variables.
                    key(*found->second.first, found->second.second, out);
                } else {
                    // The side is part of the text, so that an `x` of one rule and an unrelated
                    // `x` of the other do not look equal.
                    out += side == 0 ? "v0 " : "v1 ";
                    out += e.name;
                    out += ';';
                }
                return;
            }
            case expr_kind::integer:
                out += "i" + std::to_string(e.integer) + ":" + e.type_text + ";";
                return;
            case expr_kind::constant:
                out += "c" + e.name + ";";
                return;
            case expr_kind::symbol:
                out += "s" + e.name + ":" + e.type_text + ";";
                return;
            case expr_kind::application:
            case expr_kind::builder:
                out += e.kind == expr_kind::builder ? "@" + e.name + "(" : std::string("(");
                for (const expr& child : e.children)
                    key(child, side, out);
                out += ")";
                return;
            default:
                // Marks a node that has no key. same_results takes any `?` in a key as a no, so
                // two unknown nodes are not held to be equal.
                out += "?";
                return;
            }
        }
    };

    // Whether two cases give the same term wherever both match: their
    // templates are the same once their patterns are unified. Not for a case
    // with conditions: the engine tries the earlier one's first (and counts
    // the rewrites they take), and Maude must not try the later one instead.
    static bool same_results(const case_info& earlier, const case_info& later)
    {
        // Cases with sequence variables stay out because the unifier pairs children one to one,
        // and a run has no single partner.
        if (earlier.rule->each || later.rule->each || has_sequences(earlier.c->pattern) ||
            has_sequences(later.c->pattern) || !earlier.c->conditions.empty() ||
            !later.c->conditions.empty())
            return false;
        // For f(x, 0) -> x and f(0, y) -> y, x stands for the later 0 and y for the earlier one.
        // Both templates get the key of the integer 0, so the two cases need no order.
        unifier u;
        if (!u.unify(earlier.c->pattern, later.c->pattern))
            return false;
        std::string a;
        std::string b;
        u.key(earlier.c->replacement, 0, a);
        u.key(later.c->replacement, 1, b);
        return a == b && a.find('?') == std::string::npos;
    }

    std::string op_key(const expr& application) const
    {
        const std::string& name = application.children[0].name;
        return name + "/" +
               (variadic(name) ? std::string("*")
                               : std::to_string(application.children.size() - 1));
    }

    void analyze_priority()
    {
        // cases_ gets the file order, and an index in it stands for a case's priority in all that
        // follows.
        for (const ast::rule& r : program_.rules)
            for (std::size_t i = 0; i < r.cases.size(); ++i) {
                case_info info;
                info.rule = &r;
                info.index = i;
                info.c = &r.cases[i];
                info.key = op_key(r.cases[i].pattern);
                // The number is added where a rule has several cases, so that their predicates get
                // different names.
                info.match_name = "match$" + maude_name(r.name) +
                                  (r.cases.size() > 1 ? "$" + std::to_string(i + 1) : "");
                cases_.push_back(std::move(info));
            }
        std::map<std::string, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < cases_.size(); ++i)
            groups[cases_[i].key].push_back(i);
        for (const auto& [key, members] : groups) {
            for (std::size_t k = 0; k < members.size(); ++k) {
                case_info& later = cases_[members[k]];
                // Just the cases above this one are compared, so `before` holds smaller indices,
                // and the first case of a group has none.
                for (std::size_t l = 0; l < k; ++l) {
                    const case_info& earlier = cases_[members[l]];
                    if (overlap(earlier.c->pattern, later.c->pattern) &&
                        !same_results(earlier, later))
                        later.before.push_back(members[l]);
                }
            }
            // [owise] keeps the order when no case both follows and precedes
            // another one that it overlaps.
            bool owise = true;
            // Maude does not order [owise] equations among themselves. With f(0), f(x:natural) and
            // f(x), all of different results, the second comes after the first and before the
            // third, so [owise] on both could not tell them apart and the group gets match$
            // conditions.
            for (const std::size_t i : members)
                for (const std::size_t j : cases_[i].before)
                    if (!cases_[j].before.empty())
                        owise = false;
            // The choice is made for the group as a whole. Where conditions are needed, the cases
            // named in them must also write their match$ predicates, which matched_later asks for.
            for (const std::size_t i : members) {
                case_info& info = cases_[i];
                if (info.before.empty())
                    continue;
                if (owise) {
                    info.owise = true;
                } else {
                    for (const std::size_t j : info.before)
                        cases_[j].matched_later = true;
                }
            }
        }
    }

    // ---- rendering

    // A variable of a pattern. Again in the same equation it is the same
    // token (a part equal to the first); restricted to another class there,
    // a token of its own that must equal the first.
    std::string variable_token(const std::string& name, const std::string& class_name,
                               renderer& r) const
    {
        // Stays empty unless the variable was met before under another class; then it holds the
        // earlier token, to be compared with the new one.
        std::string first;
        if (!r.fresh) {
            const auto found = r.tokens.find(name);
            if (found != r.tokens.end()) {
                // A place without a class adds no restriction, so the first token will do there
                // even if that one is restricted.
                if (class_name.empty() || class_name == r.classes[name])
                    return found->second;
                first = found->second;
            }
        }
        // The second token needs a name of its own, because Maude takes one name with two sorts
        // for two unrelated variables. The counter goes on through the whole renderer, so v$1 and
        // v$2 do not clash.
        const std::string var = r.fresh || !first.empty() ? "v$" + std::to_string(++r.next)
                                                          : maude_name(name);
        const std::string token = var + ":" + sort_of_class(class_name, integer_class(class_name));
        // Adds what the sort could not say. The four other integer classes need no condition; a
        // user class gets its predicate even where its sort is Int, since it may hold a few
        // integers only.
        if (class_name == "negative")
            r.conditions.push_back(token + " < 0");
        else if (class_name == "constant")
            r.conditions.push_back("is$constant(" + token + ")");
        else if (class_name == "application")
            r.conditions.push_back("is$application(" + token + ")");
        else if (!class_name.empty() && !is_builtin_class(class_name))
            r.conditions.push_back("is$" + maude_name(class_name) + "(" + token + ")");
        // The new token has to be the same term as the first. Only a first token is stored, so
        // templates use that one.
        if (!first.empty()) {
            r.conditions.push_back(token + " = " + first);
        } else if (!r.fresh) {
            r.tokens[name] = token;
            r.classes[name] = class_name;
        }
        return token;
    }

    // An empty text is a run known to hold nothing. It is left out with its comma, so `f(S..., x)`
    // with such an S becomes `f(x)`.
    static void append_argument(std::string& list, const std::string& argument)
    {
        if (argument.empty())
            return;
        if (!list.empty())
            list += ", ";
        list += argument;
    }

    // An empty argument list must be written out as `nil$`, because a Maude op with arguments
    // cannot be called with empty parentheses.
    static std::string call(const std::string& op, const std::string& arguments)
    {
        return op + "(" + (arguments.empty() ? std::string("nil$") : arguments) + ")";
    }

    static std::string application_text(const std::string& head, const std::string& arguments)
    {
        return call(maude_name(head), arguments);
    }

    // Writes a pattern and, in passing, binds its variables in `r` and adds their conditions to
    // r.conditions. The order of the walk decides which place of a repeated variable counts as the
    // first.
    std::string render_match(const expr& e, renderer& r) const
    {
        switch (e.kind) {
        case expr_kind::constant:
            return maude_name(e.name);
        case expr_kind::integer:
            return std::to_string(e.integer);
        case expr_kind::symbol:
            return symbol_token(e.name, e.type_text);
        case expr_kind::variable:
            return variable_token(e.name, e.class_name, r);
        case expr_kind::sequence: {
            // Asked before the tokens: a run that analyze_scans found empty gets no variable at
            // all.
            if (r.empty.count(e.name) != 0)
                return "";
            if (!r.fresh && r.tokens.count(e.name) != 0)
                return r.tokens.at(e.name);
            const std::string token =
                (r.fresh ? "v$" + std::to_string(++r.next) : maude_name(e.name)) + ":TermList";
            if (!r.fresh)
                r.tokens[e.name] = token;
            return token;
        }
        case expr_kind::application:
            return application_text(e.children[0].name, render_arguments(e, r));
        default:
            return "?";
        }
    }

    std::string render_arguments(const expr& application, renderer& r) const
    {
        std::string arguments;
        for (std::size_t i = 1; i < application.children.size(); ++i)
            append_argument(arguments, render_match(application.children[i], r));
        return arguments;
    }

    // Takes the renderer as const: a template reads the tokens and binds none, so the patterns
    // must have gone through render_match before.
    std::string render_template(const expr& e, const renderer& r) const
    {
        switch (e.kind) {
        case expr_kind::constant:
            return maude_name(e.name);
        case expr_kind::integer:
            return std::to_string(e.integer);
        case expr_kind::symbol:
            return symbol_token(e.name, e.type_text);
        case expr_kind::variable:
        case expr_kind::sequence: {
            if (r.empty.count(e.name) != 0)
                return "";
            const auto found = r.tokens.find(e.name);
            // A `?` would show a variable that no rendered pattern binds.
            return found == r.tokens.end() ? std::string("?") : found->second;
        }
        case expr_kind::application: {
            std::string arguments;
            for (std::size_t i = 1; i < e.children.size(); ++i)
                append_argument(arguments, render_template(e.children[i], r));
            return application_text(e.children[0].name, arguments);
        }
        // The arguments are rendered first and then placed by the builder's name. `at` would throw
        // on a missing argument instead of reading past the end.
        case expr_kind::builder: {
            std::vector<std::string> a;
            for (const expr& child : e.children)
                a.push_back(render_template(child, r));
            if (e.name == "sign")
                return "sign$(" + a.at(0) + ")";
            if (e.name == "neg")
                return "wrap$(- " + a.at(0) + ")";
            // INT's quo and rem truncate as C++'s / and % do.
            if (e.name == "rem")
                return "(" + a.at(0) + " rem " + a.at(1) + ")";
            const char* op = e.name == "add"   ? " + "
                             : e.name == "sub" ? " - "
                             : e.name == "quo" ? " quo "
                                               : " * ";
            // INT's numbers have no upper limit and the engine's have 64 bits, so the result is
            // brought back into range at each step: 9223372036854775807 + 1 becomes
            // -9223372036854775808.
            return "wrap$(" + a.at(0) + op + a.at(1) + ")";
        }
        default:
            return "?";
        }
    }

    // The runs S p1 .. pk of the applications in a pattern (below the top one
    // of an `each` rule): a sequence variable followed by unrestricted
    // variables only is bound to no argument; the others are kept leftmost by
    // conditions where `used` (what the template and the conditions read, and
    // the variables that occur twice) has a variable of their list.
    void analyze_scans(const expr& e, bool each_top, const std::set<std::string>& used,
                       std::set<std::string>& empty, std::vector<scan>& scans) const
    {
        if (e.kind != expr_kind::application)
            return;
        // The two runs around an `each` item are not searched for a leftmost place, because each$
        // goes over all the items; what lies inside the item is still analyzed by the recursion
        // below.
        if (!each_top) {
            std::vector<std::size_t> sequences;
            for (std::size_t i = 1; i < e.children.size(); ++i)
                if (e.children[i].kind == expr_kind::sequence)
                    sequences.push_back(i);
            std::vector<scan> found;
            std::set<std::string> region;
            // The last sequence variable is left out: the items after it are counted from the end
            // of the list, so they have one possible place.
            for (std::size_t k = 0; k + 1 < sequences.size(); ++k) {
                scan s{e.children[sequences[k]].name, {}};
                region.insert(s.sequence);
                bool unrestricted = true;
                for (std::size_t i = sequences[k] + 1; i < sequences[k + 1]; ++i) {
                    const expr& p = e.children[i];
                    s.window.push_back(&p);
                    collect_variables(p, region);
                    unrestricted =
                        unrestricted && p.kind == expr_kind::variable && p.class_name.empty();
                }
                // A window of plain variables matches at the first place there is. In f(S..., x,
                // T...), x is the first argument and S holds nothing, whatever follows; in f(S...,
                // 0, T...) the 0 has to be looked for. This does not depend on `used`.
                if (unrestricted)
                    empty.insert(s.sequence);
                else
                    found.push_back(std::move(s));
            }
            if (!sequences.empty())
                region.insert(e.children[sequences.back()].name);
            // One variable that is read is enough to keep all the windows of this list leftmost,
            // since the place of one window decides what the runs and windows beside it hold. If
            // none is read, any match gives the same result and no condition is needed.
            const bool needed =
                std::any_of(region.begin(), region.end(), [&](const std::string& v) {
                    return used.count(v) != 0 && empty.count(v) == 0;
                });
            if (needed)
                scans.insert(scans.end(), found.begin(), found.end());
        }
        for (std::size_t i = 1; i < e.children.size(); ++i)
            analyze_scans(e.children[i], false, used, empty, scans);
    }

    // The has$ predicate of a window p1 .. pk: whether k items in a row of a
    // list match it.
    std::string has_predicate(const std::vector<const expr*>& window)
    {
        // With fresh variables the text depends on the window's form and not on the rule's names,
        // so the same window elsewhere gives the same key.
        renderer r;
        r.fresh = true;
        std::string items;
        for (const expr* p : window)
            append_argument(items, render_match(*p, r));
        // The conditions belong to the key: two user classes may both have the sort Term, and the
        // items alone would then look alike.
        std::string key = items;
        for (const std::string& c : r.conditions)
            key += " /\\ " + c;
        const auto found = has_names_.find(key);
        if (found != has_names_.end())
            return found->second;
        const std::string name = "has$" + std::to_string(has_names_.size() + 1);
        has_names_.emplace(key, name);
        // The empty list has no match, a list that begins with the window has one, and otherwise
        // the first item is dropped and the rest is tried. The lines wait in has_lines_ until
        // write_case puts them out.
        has_lines_.push_back("  op " + name + " : TermList -> Bool .");
        has_lines_.push_back("  eq " + name + "(nil$) = false .");
        has_lines_.push_back(
            "  " + equation(name + "(" + items + ", l$:TermList)", "true", r.conditions, false));
        has_lines_.push_back("  eq " + name + "(x$:Term, l$:TermList) = " + name +
                             "(l$:TermList) [owise] .");
        return name;
    }

    // The condition that no place before the one taken matches the window
    // of `s`: a place that begins in the run S ends before the last item
    // taken, so the run and the items taken but the last hold it.
    std::string scan_condition(const scan& s, const renderer& r)
    {
        // For f(S..., 0, 1, T...) the list tested is `S, 0`. With the final 1 added, the window
        // would find itself there and the condition would fail for the right match too.
        std::string list = r.tokens.at(s.sequence);
        for (std::size_t i = 0; i + 1 < s.window.size(); ++i)
            append_argument(list, render_template(*s.window[i], r));
        return has_predicate(s.window) + "(" + list + ") = false";
    }

    static std::string equation(const std::string& lhs, const std::string& rhs,
                                const std::vector<std::string>& conditions, bool owise)
    {
        std::string out = conditions.empty() ? "eq " : "ceq ";
        out += lhs + " = " + rhs;
        for (std::size_t i = 0; i < conditions.size(); ++i)
            out += (i == 0 ? " if " : " /\\ ") + conditions[i];
        if (owise)
            out += " [owise]";
        return out + " .";
    }

    std::string argument_sorts(const std::string& key) const
    {
        // The last slash is the one op_key put in; a name may hold slashes of its own. `f/2` gives
        // `Term Term`.
        const std::size_t slash = key.rfind('/');
        const std::string arity = key.substr(slash + 1);
        if (arity == "*")
            return "TermList";
        std::string sorts;
        for (std::size_t i = 0, n = std::stoul(arity); i < n; ++i)
            sorts += i == 0 ? "Term" : " Term";
        return sorts;
    }

    std::string default_arguments(const std::string& key) const
    {
        // Variables for a left side that matches any arguments: `x$1:Term, x$2:Term` for `f/2`.
        // The names differ, so the arguments are not compared with one another.
        const std::size_t slash = key.rfind('/');
        const std::string arity = key.substr(slash + 1);
        if (arity == "*")
            return "l$:TermList";
        std::string out;
        for (std::size_t i = 0, n = std::stoul(arity); i < n; ++i)
            out += (i == 0 ? "x$" : ", x$") + std::to_string(i + 1) + ":Term";
        return out;
    }

    static std::string comment_text(const std::string& text)
    {
        // A line feed would end the `---` comment and leave the rest of the text as Maude code.
        // The cast keeps bytes of 0x80 and above, which may be negative as char, from being taken
        // for control characters.
        std::string out;
        for (const char c : text)
            out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        return out;
    }

    static void count_variables(const expr& e, std::map<std::string, int>& counts)
    {
        if (e.kind == expr_kind::variable || e.kind == expr_kind::sequence)
            ++counts[e.name];
        for (const expr& child : e.children)
            count_variables(child, counts);
    }

    // The variables that occur more than once in a pattern.
    static std::set<std::string> repeated_variables(const expr& pattern)
    {
        // Counts places, not classes: a variable written once with a class and once without is
        // repeated as well.
        std::map<std::string, int> counts;
        count_variables(pattern, counts);
        std::set<std::string> repeated;
        for (const auto& [name, count] : counts)
            if (count > 1)
                repeated.insert(name);
        return repeated;
    }

    void append_scan_conditions(const std::vector<scan>& scans, const renderer& r,
                                std::vector<std::string>& into)
    {
        // Needs the pattern rendered in `r` already, because the condition is made of the tokens
        // found there.
        for (const scan& s : scans)
            if (r.empty.count(s.sequence) == 0) // else nothing comes before the window
                into.push_back(scan_condition(s, r));
    }

    // A case's conditions as Maude's, in their order, binding in `r` what
    // their matches bind. `==` is an equational condition: Maude reduces both
    // sides to normal form and compares them as terms (modulo `_,_`'s
    // associativity, which our argument lists do not see), our meaning, at no
    // rewrite of its own (a Bool test with `_==_` would count one). `!=` has
    // no equational form: the Bool test `_=/=_` on both normal forms. The
    // comparisons are INT's, exact. `P := T` is Maude's matching condition,
    // which tries every match of P; where P's sequence variables leave a
    // choice that what follows can see, has$ conditions after it keep the
    // leftmost, the one match the engine takes.
    std::vector<std::string> render_conditions(const ast::rule_case& c, const expr& body,
                                               renderer& r)
    {
        // Goes in the written order with one renderer, so a condition sees what the pattern and
        // the `:=` conditions before it have bound.
        std::vector<std::string> out;
        for (std::size_t i = 0; i < c.conditions.size(); ++i) {
            const ast::condition& condition = c.conditions[i];
            switch (condition.kind) {
            case ast::condition_kind::equal:
                out.push_back(render_template(condition.left, r) + " = " +
                              render_template(condition.right, r));
                break;
            case ast::condition_kind::differ:
                out.push_back(render_template(condition.left, r) + " =/= " +
                              render_template(condition.right, r));
                break;
            case ast::condition_kind::compare: {
                const std::string& k = condition.comparison;
                // These are Bool terms, where the equality of the `equal` kind is a condition of
                // its own form. A comparison named none of the first five is written as `=/=`.
                const char* op = k == "lt"   ? " < "
                                 : k == "le" ? " <= "
                                 : k == "gt" ? " > "
                                 : k == "ge" ? " >= "
                                 : k == "eq" ? " == "
                                             : " =/= ";
                out.push_back(render_template(condition.left, r) + op +
                              render_template(condition.right, r));
                break;
            }
            case ast::condition_kind::match: {
                const expr& p = condition.left;
                // Rendered before the pattern, so that it can use just what was bound before this
                // condition.
                const std::string term = render_template(condition.right, r);
                // What could tell P's matches apart: the variables read
                // after it, those it shares with what is bound already, and
                // those it repeats.
                std::set<std::string> used = repeated_variables(p);
                collect_variables(body, used);
                // Starts at i + 1: conditions already passed cannot read what this pattern binds.
                for (std::size_t j = i + 1; j < c.conditions.size(); ++j) {
                    collect_variables(c.conditions[j].left, used);
                    collect_variables(c.conditions[j].right, used);
                }
                std::set<std::string> own;
                collect_variables(p, own);
                // A variable bound earlier is compared with this match, so a different place could
                // make the condition fail; it counts as read.
                for (const std::string& v : own)
                    if (r.tokens.count(v) != 0 || r.empty.count(v) != 0)
                        used.insert(v);
                std::set<std::string> empty;
                std::vector<scan> scans;
                analyze_scans(p, false, used, empty, scans);
                // A run bound before that P binds to no argument must be empty.
                std::vector<std::string> empty_runs;
                for (const std::string& v : empty) {
                    // Such a variable keeps its token in the pattern, and the added condition
                    // demands that it be empty. One not seen before goes into r.empty and is not
                    // written at all.
                    if (r.tokens.count(v) != 0)
                        empty_runs.push_back(r.tokens.at(v) + " = nil$");
                    else
                        r.empty.insert(v);
                }
                // Cleared before and after, so that the conditions found in this pattern are added
                // once and stay out of the next.
                r.conditions.clear();
                out.push_back(render_match(p, r) + " := " + term);
                // Class conditions follow the `:=` since they read the variables it binds; the
                // has$ conditions come last for the same reason.
                out.insert(out.end(), r.conditions.begin(), r.conditions.end());
                r.conditions.clear();
                out.insert(out.end(), empty_runs.begin(), empty_runs.end());
                append_scan_conditions(scans, r, out);
                break;
            }
            }
        }
        return out;
    }

    void write_case(const case_info& info, std::string& out)
    {
        const ast::rule& rule = *info.rule;
        const ast::rule_case& c = *info.c;
        out += "\n  --- " + comment_text(rule.name);
        if (rule.cases.size() > 1)
            out += " (case " + std::to_string(info.index + 1) + ")";
        out += rule.each ? " each: " : ": ";
        out += comment_text(c.source_text) + "\n";

        const expr& pattern = c.pattern;
        // For an `each` rule the template that matters is the one for the item; the application
        // around it is rebuilt from each$.
        const expr& body = rule.each ? c.replacement.children[2] : c.replacement;
        // Which matches of sequence variables must be the leftmost: where the
        // template reads them, and, for the case to apply at all (its match$
        // predicate too), where the conditions read them or a repeated
        // variable compares them.
        std::set<std::string> decisive = repeated_variables(pattern);
        for (const ast::condition& condition : c.conditions) {
            collect_variables(condition.left, decisive);
            collect_variables(condition.right, decisive);
        }
        // `used` adds what the template reads. A scan needed for the result alone is not needed to
        // decide whether the case applies.
        std::set<std::string> used = decisive;
        collect_variables(body, used);
        renderer r;
        std::vector<scan> scans;
        analyze_scans(pattern, rule.each, used, r.empty, scans);
        std::vector<scan> match_scans;
        if (info.matched_later) {
            // A set to be thrown away: the empty runs are the same as those already in r.empty,
            // because they do not depend on which variables are read.
            std::set<std::string> empty;
            analyze_scans(pattern, rule.each, decisive, empty, match_scans);
        }
        // Binds the pattern's variables in `r`, so it comes before anything that renders
        // conditions or the template. The same text serves for the left side and for the match$
        // calls.
        const std::string arguments = render_arguments(pattern, r);
        const std::string lhs = application_text(pattern.children[0].name, arguments);
        // Set aside and cleared because render_conditions uses the same list for its own patterns.
        const std::vector<std::string> pattern_conditions = r.conditions;
        r.conditions.clear();

        // These say when the case applies at all: the classes, the places that are compared, then
        // the written conditions. They are put together even if no later case asks for them.
        std::vector<std::string> match_conditions = pattern_conditions;
        append_scan_conditions(match_scans, r, match_conditions);
        const std::vector<std::string> own_conditions = render_conditions(c, body, r);
        match_conditions.insert(match_conditions.end(), own_conditions.begin(),
                                own_conditions.end());

        std::vector<std::string> priority_conditions;
        // The earlier cases are asked about these very arguments. With [owise] Maude itself sees
        // to it that they come first.
        if (!info.owise)
            for (const std::size_t j : info.before)
                priority_conditions.push_back(call(cases_[j].match_name, arguments) + " = false");
        std::vector<std::string> conditions = pattern_conditions;

        if (rule.each) {
            const std::string each = "each$" + maude_name(rule.name);
            // each$ gets its equations in its own variables, apart from those of the outer
            // pattern. Its scans all lie within the item, as the top list was skipped, so their
            // tokens are found in this renderer.
            renderer inner;
            inner.empty = r.empty;
            const std::string p = render_match(pattern.children[2], inner);
            std::vector<std::string> inner_conditions = inner.conditions;
            append_scan_conditions(scans, inner, inner_conditions);
            std::string rewritten = render_template(body, inner);
            // The rewritten item is followed by the call for the rest of the list, so the whole
            // run is gone through in one rewrite of the outer term.
            append_argument(rewritten, each + "(l$:TermList)");
            // Put out after the last call that can queue has$ lines for this branch, then cleared
            // so that a shared predicate is declared once.
            for (const std::string& line : has_lines_)
                out += line + "\n";
            has_lines_.clear();
            out += "  op " + each + " : TermList -> TermList .\n";
            out += "  eq " + each + "(nil$) = nil$ .\n";
            out += "  " +
                   equation(each + "(" + p + ", l$:TermList)", rewritten, inner_conditions, false) +
                   "\n";
            // An item that the pattern does not match stays as it is, and the walk goes on behind
            // it.
            out += "  eq " + each + "(x$:Term, l$:TermList) = x$:Term, " + each +
                   "(l$:TermList) [owise] .\n";
            conditions.insert(conditions.end(), priority_conditions.begin(),
                              priority_conditions.end());
            // The left side keeps the full pattern, so the rule applies when at least one item
            // matches; each$ then gets all the arguments and not just the one that was found.
            out += "  " +
                   equation(lhs, application_text(pattern.children[0].name, call(each, arguments)),
                            conditions, info.owise) +
                   "\n";
        } else {
            append_scan_conditions(scans, r, conditions);
            for (const std::string& line : has_lines_)
                out += line + "\n";
            has_lines_.clear();
            // The conditions for earlier cases stand before the written ones, so the case's own
            // conditions are tried once the earlier cases are known not to apply.
            conditions.insert(conditions.end(), priority_conditions.begin(),
                              priority_conditions.end());
            conditions.insert(conditions.end(), own_conditions.begin(), own_conditions.end());
            out += "  " + equation(lhs, render_template(body, r), conditions, info.owise) + "\n";
        }

        // Gives true under the conditions of this case and false for other arguments, by way of
        // [owise]. The sorts come from the key, so the predicate takes as many arguments as the op
        // it is about.
        if (info.matched_later) {
            out += "  op " + info.match_name + " : " + argument_sorts(info.key) + " -> Bool .\n";
            out += "  " +
                   equation(call(info.match_name, arguments), "true", match_conditions, false) +
                   "\n";
            out += "  eq " + info.match_name + "(" + default_arguments(info.key) +
                   ") = false [owise] .\n";
        }
    }

    void write_class(const std::string& name, std::string& out) const
    {
        const ast::class_def& c = *classes_.at(name);
        const std::string predicate = "is$" + maude_name(name);
        out += "\n  --- class " + comment_text(name) + "\n";
        out += "  op " + predicate + " : Term -> Bool .\n";
        for (const expr& alternative : c.alternatives) {
            // A new renderer for each alternative, so the variables start again at v$1 and nothing
            // is carried over.
            renderer r;
            r.fresh = true;
            std::string argument;
            // A reference to a class becomes a variable of that class. The empty name does no
            // harm, since a fresh renderer does not look at it.
            if (alternative.kind == expr_kind::class_ref)
                argument = variable_token("", alternative.name, r);
            else
                argument = render_match(alternative, r);
            out += "  " + equation(predicate + "(" + argument + ")", "true", r.conditions, false) +
                   "\n";
        }
        out += "  eq " + predicate + "(x$:Term) = false [owise] .\n";
    }

    void write(std::string& out)
    {
        const bool lists = any_variadic();
        // INT has the successor op `s_`. If the rules have a name `s`, INT's op is renamed on
        // import to keep the two apart.
        const bool rename_s = uses_integers_ && ops_.count("s") != 0;
        out += "--- The rules of " + comment_text(program_.file) + " as equations.\n";
        out += "fmod " + module_name(program_.file) + " is\n";
        if (uses_integers_)
            out += rename_s ? "  protecting INT * (op s_ : Nat -> NzNat to s$_) .\n"
                            : "  protecting INT .\n";
        out += lists ? "  sorts Term TermList .\n" : "  sort Term .\n";
        if (uses_integers_)
            out += "  subsort Int < Term .\n";
        // Term lies below TermList, so one item is a list as well, and nil$ as the identity lets a
        // sequence variable take no items.
        if (lists) {
            out += "  subsort Term < TermList .\n";
            out += "  op nil$ : -> TermList .\n";
            out += "  op _,_ : TermList TermList -> TermList [assoc id: nil$] .\n";
        }
        out += "\n";
        // A name can get several declarations here, for example as a plain constant and as an op
        // over arguments.
        for (const std::string& name : op_order_) {
            const op_uses& uses = ops_.at(name);
            const std::string op = "  op " + maude_name(name) + " : ";
            if (uses.bare)
                out += op + "-> Term .\n";
            if (uses.variadic)
                out += op + "TermList -> Term .\n";
            for (const std::size_t arity : uses.arities) {
                std::string sorts;
                for (std::size_t i = 0; i < arity; ++i)
                    sorts += "Term ";
                out += op + sorts + "-> Term .\n";
            }
        }
        for (const auto& [name, type] : symbols_)
            out += "  op " + symbol_token(name, type) + " : -> Term .\n";

        if (uses_wrap_) {
            out += "\n  --- 64-bit two's complement\n";
            out += "  op wrap$ : Int -> Int .\n";
            // Out of range, the sum is cut to 64 bits and shifted back: 9223372036854775808 +
            // 9223372036854775808 is 2^64, which the mask turns into 0, and 0 -
            // 9223372036854775808 is the wrapped value.
            out += "  eq wrap$(i$:Int) = if -9223372036854775808 <= i$:Int and i$:Int <= "
                   "9223372036854775807 then i$:Int else ((i$:Int + 9223372036854775808) & "
                   "18446744073709551615) - 9223372036854775808 fi .\n";
        }
        if (uses_sign_) {
            out += "  op sign$ : Int -> Int .\n";
            out += "  eq sign$(i$:Int) = if i$:Int > 0 then 1 else if i$:Int < 0 then -1 else 0 fi "
                   "fi .\n";
        }
        if (uses_constant_class_) {
            out += "\n  --- class `constant`\n";
            out += "  op is$constant : Term -> Bool .\n";
            // Integers are recognized by their sort, in one equation; named constants and symbols
            // need one each.
            if (uses_integers_)
                out += "  eq is$constant(i$:Int) = true .\n";
            for (const std::string& name : op_order_)
                if (ops_.at(name).bare)
                    out += "  eq is$constant(" + maude_name(name) + ") = true .\n";
            for (const auto& [name, type] : symbols_)
                out += "  eq is$constant(" + symbol_token(name, type) + ") = true .\n";
            out += "  eq is$constant(x$:Term) = false [owise] .\n";
        }
        if (uses_application_class_) {
            out += "\n  --- class `application`\n";
            out += "  op is$application : Term -> Bool .\n";
            // The same name may be constant here and application there. Its op over arguments
            // makes it an application, while its bare form falls to the [owise] equation and gives
            // false.
            for (const std::string& name : op_order_) {
                const op_uses& uses = ops_.at(name);
                if (uses.variadic)
                    out += "  eq is$application(" + maude_name(name) + "(l$:TermList)) = true .\n";
                for (const std::size_t arity : uses.arities)
                    out += "  eq is$application(" + maude_name(name) + "(" +
                           default_arguments(name + "/" + std::to_string(arity)) + ")) = true .\n";
            }
            out += "  eq is$application(x$:Term) = false [owise] .\n";
        }
        // In the order of used_classes_, so a predicate stands after those its own conditions
        // call.
        for (const std::string& name : used_classes_)
            write_class(name, out);
        for (const case_info& info : cases_)
            write_case(info, out);
        out += "endfm\n";
    }
};

// The names of the builders a text calls (@NAME), so that the front end
// takes a user builder and the emitter can say why it refuses it.
std::vector<std::string> called_builders(std::string_view source)
{
    std::vector<std::string> names;
    // A scan of the raw text, since it has to be done before parsing. An `@` inside a comment or a
    // quoted name is taken as a call too.
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '@')
            continue;
        // Blanks and line ends may stand between `@` and the name.
        std::size_t j = i + 1;
        while (j < source.size() && (source[j] == ' ' || source[j] == '\t' || source[j] == '\n' ||
                                     source[j] == '\r' || source[j] == '\f' || source[j] == '\v'))
            ++j;
        std::string name;
        if (j < source.size() && source[j] == '`') {
            // Inside backquotes a doubled one stands for the character itself, so the quoted form
            // of a, backquote, b is read as those three characters. A name that is not closed runs
            // to the end of the text.
            for (++j; j < source.size(); ++j) {
                if (source[j] == '`') {
                    if (j + 1 < source.size() && source[j + 1] == '`') {
                        name += '`';
                        ++j;
                        continue;
                    }
                    break;
                }
                name += source[j];
            }
        } else {
            while (j < source.size() && is_name_char(source[j]))
                name += source[j++];
        }
        const bool builtin =
            name == "apply" ||
            std::any_of(std::begin(ast::builtin_builders), std::end(ast::builtin_builders),
                        [&name](const ast::builtin_builder& b) { return name == b.name; });
        // An `@` with no name after it gives an empty string, which is dropped; a name called more
        // than once is listed once.
        if (!name.empty() && !builtin && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

} // namespace

// On failure `module` keeps what it held and the reasons are in `diagnostics`.
bool emit_maude(std::string_view source, const std::string& file, std::string& module,
                std::vector<diagnostic>& diagnostics)
{
    // The tree belongs to this call, so the emitter is free to change it, and its pointers into
    // the tree stay valid until the text is done.
    ast::program program;
    if (!parse_rules(source, file, called_builders(source), program, diagnostics))
        return false;
    std::string text;
    if (!emitter(program, diagnostics).run(text))
        return false;
    module = std::move(text);
    return true;
}

} // namespace xfc
