// lower.cpp - conditions and repeated variables lowered to plain rules
// (lower.h): the written program in, the same program with every case of
// one pattern and one template out, the rules that lowering made appended.
#include "lower.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace xfc
{

namespace
{

using ast::expr;
using ast::expr_kind;

expr constant_expr(const std::string& name)
{
    expr e;
    e.kind = expr_kind::constant;
    e.name = name;
    return e;
}

expr integer_expr(int64_t value)
{
    expr e;
    e.kind = expr_kind::integer;
    e.integer = value;
    e.type_text = "int";
    return e;
}

expr variable_expr(const std::string& name, bool sequence)
{
    expr e;
    e.kind = sequence ? expr_kind::sequence : expr_kind::variable;
    e.name = name;
    return e;
}

expr application_expr(expr head, std::vector<expr> arguments)
{
    expr e;
    e.kind = expr_kind::application;
    e.where = head.where;
    e.children.reserve(arguments.size() + 1);
    e.children.push_back(std::move(head));
    for (expr& a : arguments)
        e.children.push_back(std::move(a));
    return e;
}

expr builder_expr(const std::string& name, std::vector<expr> arguments)
{
    expr e;
    e.kind = expr_kind::builder;
    e.name = name;
    e.children = std::move(arguments);
    return e;
}

// A variable bound on the way through a case: by its pattern or a match.
struct bound_variable {
    std::string name;
    bool sequence = false;
};

// One step of a chain: what it computes and what it waits for.
struct step {
    std::string builder;  // a test ("equal?", "lt?", ...); "" for a match
    std::vector<expr> operands; // the test's operands; a match: the term
    expr pattern;         // a match: its pattern (repeats renamed)
    std::vector<bound_variable> bound; // bound before the step
    bool restore_on_fail = false;      // a rule-set test: failing, nothing fires
    ast::position where;
};

// A case as the chain builder takes it.
struct chain_case {
    std::string name;
    expr pattern;            // repeats renamed
    std::vector<step> steps; // in order
    expr replacement;
    int32_t counts_as = -1;
    std::vector<bound_variable> bound; // by the pattern
    bool copy = false; // a copy in a fall-through: the pattern's first argument is the head
};

class lowering
{
  public:
    lowering(ast::program& p, std::vector<diagnostic>& out) : p_(p), out_(out) {}
    bool run();

  private:
    struct written_case {
        uint32_t rule;
        uint32_t index;
        ast::rule_case source; // as written
    };

    ast::program& p_;
    std::vector<diagnostic>& out_;
    bool ok_ = true;
    std::set<std::string> constant_names_;
    uint32_t serial_ = 0;
    std::vector<written_case> written_;
    std::map<uint32_t, std::string> fall_heads_; // written case -> head of its fall-through
    std::vector<uint32_t> pending_falls_;
    std::string holds_, fails_, list_head_;
    bool variable_heads_ = false;

    void error(const ast::position& where, const std::string& message)
    {
        out_.push_back({diagnostic::severity::error, p_.file, where.line, where.column, message});
        ok_ = false;
    }
    std::string new_constant(const std::string& base);
    std::string fall_head(uint32_t written_case);
    bool may_follow(uint32_t j, uint32_t k) const;
    std::string unique_variable(const std::string& base, const std::set<std::string>& taken);

    void rename_repeats(expr& e, std::set<std::string>& seen, std::set<std::string>& all,
                        std::vector<bound_variable>& bound,
                        std::vector<std::pair<std::string, std::string>>& repeats);
    static void collect_names(const expr& e, std::set<std::string>& into);
    expr as_template(const expr& pattern) const;
    expr wrapped(const bound_variable& v) const;
    std::vector<expr> pass(const std::vector<bound_variable>& bound) const;
    expr equality(const bound_variable& first, const std::string& again) const;

    bool needs_chain(const ast::rule_case& c, uint32_t sets) const;
    chain_case prepare(const std::string& name, const expr& pattern, const ast::rule_case& c,
                       uint32_t sets, int32_t counts_as);
    expr fail_term(const chain_case& cc, bool restore, const std::string& fall) const;
    expr build_chain(chain_case& cc, const std::string& fall);
    void add_rule(const std::string& name, expr pattern, expr replacement, int32_t counts_as);
    void lower_fall(uint32_t j);
};

// `base` itself when the file has no constant of that name, else base
// with a number.
std::string lowering::new_constant(const std::string& base)
{
    std::string name = base;
    for (uint32_t n = 2; constant_names_.count(name) != 0; ++n)
        name = base + "'" + std::to_string(n);
    constant_names_.insert(name);
    ast::constant_decl d;
    d.name = name;
    p_.constants.push_back(std::move(d));
    return name;
}

// Whether some term may match both patterns: false only where they
// disagree for sure (different constants, applications of different
// lengths without sequence variables, an application against a constant).
// Variables, classes and sequences may match anything.
bool may_overlap(const expr& a, const expr& b)
{
    std::vector<std::pair<const expr*, const expr*>> work{{&a, &b}};
    const auto open = [](const expr& e) {
        return e.kind == expr_kind::variable || e.kind == expr_kind::sequence ||
               e.kind == expr_kind::class_ref;
    };
    const auto has_sequence = [](const expr& e) {
        for (const expr& c : e.children)
            if (c.kind == expr_kind::sequence)
                return true;
        return false;
    };
    while (!work.empty()) {
        const auto [x, y] = work.back();
        work.pop_back();
        if (open(*x) || open(*y))
            continue;
        if (x->kind != y->kind)
            return false;
        switch (x->kind) {
        case expr_kind::constant:
        case expr_kind::symbol:
            if (x->name != y->name || x->type_text != y->type_text)
                return false;
            break;
        case expr_kind::integer:
            if (x->integer != y->integer || x->type_text != y->type_text)
                return false;
            break;
        case expr_kind::application:
            if (has_sequence(*x) || has_sequence(*y)) {
                if (!x->children.empty() && !y->children.empty())
                    work.emplace_back(&x->children[0], &y->children[0]);
                break;
            }
            if (x->children.size() != y->children.size())
                return false;
            for (std::size_t i = 0; i < x->children.size(); ++i)
                work.emplace_back(&x->children[i], &y->children[i]);
            break;
        case expr_kind::abstraction:
            if (!x->children.empty() && !y->children.empty())
                work.emplace_back(&x->children[0], &y->children[0]);
            break;
        default:
            break;
        }
    }
    return true;
}

// Whether written case k may match a term that written case j matched.
bool lowering::may_follow(uint32_t j, uint32_t k) const
{
    return may_overlap(written_[j].source.pattern, written_[k].source.pattern);
}

// The head of the fall-through of written case j; "" when no case after it
// can match what it matches, so that giving up leaves the term as it is.
std::string lowering::fall_head(uint32_t j)
{
    const auto found = fall_heads_.find(j);
    if (found != fall_heads_.end())
        return found->second;
    bool later = false;
    for (uint32_t k = j + 1; k < written_.size() && !later; ++k)
        later = may_follow(j, k);
    if (!later)
        return {};
    const std::string name = new_constant(p_.rules[written_[j].rule].name + "?fall");
    fall_heads_.emplace(j, name);
    pending_falls_.push_back(j);
    return name;
}

std::string lowering::unique_variable(const std::string& base, const std::set<std::string>& taken)
{
    std::string name;
    do
        name = base + "?" + std::to_string(++serial_);
    while (taken.count(name) != 0);
    return name;
}

// Every variable name a term uses, binders included.
void lowering::collect_names(const expr& e, std::set<std::string>& into)
{
    std::vector<const expr*> work{&e};
    while (!work.empty()) {
        const expr* x = work.back();
        work.pop_back();
        if (x->kind == expr_kind::variable || x->kind == expr_kind::sequence ||
            x->kind == expr_kind::bound || x->kind == expr_kind::fresh)
            into.insert(x->name);
        for (const ast::binder& b : x->binders)
            into.insert(b.name);
        for (const expr& c : x->children)
            work.push_back(&c);
    }
}

// Walks a pattern in order: the first occurrence of a variable binds it;
// a later one is renamed and noted, to be tested equal to the first. (A
// pattern never names the variables its abstractions bind: the front end
// refuses that.)
void lowering::rename_repeats(expr& e, std::set<std::string>& seen, std::set<std::string>& all,
                              std::vector<bound_variable>& bound,
                              std::vector<std::pair<std::string, std::string>>& repeats)
{
    if (e.kind == expr_kind::variable || e.kind == expr_kind::sequence) {
        if (seen.insert(e.name).second) {
            bound.push_back({e.name, e.kind == expr_kind::sequence});
            return;
        }
        const std::string again = unique_variable(e.name, all);
        all.insert(again);
        repeats.emplace_back(e.name, again);
        e.name = again;
        bound.push_back({again, e.kind == expr_kind::sequence});
        return;
    }
    for (expr& c : e.children)
        rename_repeats(c, seen, all, bound, repeats);
}

// The term a pattern matched, rebuilt from its bindings.
expr lowering::as_template(const expr& pattern) const
{
    expr out;
    out.where = pattern.where;
    out.kind = pattern.kind;
    out.name = pattern.name;
    out.integer = pattern.integer;
    out.type_text = pattern.type_text;
    out.binders = pattern.binders;
    for (const expr& c : pattern.children) {
        out.children.push_back(as_template(c));
        // The parts were normal forms: they are made again as they were,
        // with their PIDs, and no rule tried on them again.
        expr& part = out.children.back();
        if (part.kind == expr_kind::application) {
            part.kind = expr_kind::builder;
            part.name = "restore?";
        }
    }
    return out;
}

// A bound variable as one argument of a step: a sequence variable goes in
// a list of its own when there are several.
expr lowering::wrapped(const bound_variable& v) const
{
    if (!v.sequence)
        return variable_expr(v.name, false);
    return application_expr(constant_expr(list_head_), {variable_expr(v.name, true)});
}

// The arguments that carry `bound` from one step to the next: single
// variables in order, then one sequence variable as it is or several
// each in a list.
std::vector<expr> lowering::pass(const std::vector<bound_variable>& bound) const
{
    std::vector<expr> out;
    uint32_t sequences = 0;
    for (const bound_variable& v : bound)
        sequences += v.sequence ? 1 : 0;
    for (const bound_variable& v : bound)
        if (!v.sequence)
            out.push_back(variable_expr(v.name, false));
    for (const bound_variable& v : bound)
        if (v.sequence)
            out.push_back(sequences == 1 ? variable_expr(v.name, true) : wrapped(v));
    return out;
}

// The test that a repeated variable's two parts are equal.
expr lowering::equality(const bound_variable& first, const std::string& again) const
{
    std::vector<expr> operands;
    if (first.sequence) {
        operands.push_back(application_expr(constant_expr(list_head_), {variable_expr(first.name, true)}));
        operands.push_back(application_expr(constant_expr(list_head_), {variable_expr(again, true)}));
    } else {
        operands.push_back(variable_expr(first.name, false));
        operands.push_back(variable_expr(again, false));
    }
    return builder_expr("equal?", std::move(operands));
}

bool lowering::needs_chain(const ast::rule_case& c, uint32_t sets) const
{
    if (!c.conditions.empty() || sets != 0)
        return true;
    std::set<std::string> seen;
    std::vector<const expr*> work{&c.pattern};
    while (!work.empty()) {
        const expr* x = work.back();
        work.pop_back();
        if ((x->kind == expr_kind::variable || x->kind == expr_kind::sequence) &&
            !seen.insert(x->name).second)
            return true;
        for (const expr& ch : x->children)
            work.push_back(&ch);
    }
    return false;
}

// The steps of a case: the rule-set test (for a copy whose rule is in
// sets), the equalities of the pattern's repeats, then the conditions in
// order, each match followed by the equalities of its own repeats.
chain_case lowering::prepare(const std::string& name, const expr& pattern, const ast::rule_case& c,
                             uint32_t sets, int32_t counts_as)
{
    chain_case cc;
    cc.name = name;
    cc.pattern = pattern;
    cc.replacement = c.replacement;
    cc.counts_as = counts_as;
    std::set<std::string> all;
    collect_names(cc.pattern, all);
    collect_names(c.replacement, all);
    for (const ast::condition& k : c.conditions) {
        collect_names(k.left, all);
        collect_names(k.right, all);
    }
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::string>> repeats;
    rename_repeats(cc.pattern, seen, all, cc.bound, repeats);
    std::vector<bound_variable> bound = cc.bound;
    const auto kind_of = [&bound](const std::string& n) {
        for (const bound_variable& v : bound)
            if (v.name == n)
                return v;
        return bound_variable{n, false};
    };
    if (sets != 0) {
        step s;
        s.builder = "enabled?";
        s.operands.push_back(integer_expr(static_cast<int64_t>(sets)));
        s.bound = bound;
        s.restore_on_fail = true;
        s.where = c.where;
        cc.steps.push_back(std::move(s));
    }
    const auto add_equalities = [&](const ast::position& where) {
        for (const auto& [first, again] : repeats) {
            step s;
            expr test = equality(kind_of(first), again);
            s.builder = test.name;
            s.operands = std::move(test.children);
            s.bound = bound;
            s.where = where;
            cc.steps.push_back(std::move(s));
        }
        repeats.clear();
    };
    add_equalities(c.where);
    for (const ast::condition& k : c.conditions) {
        step s;
        s.where = k.where;
        s.bound = bound;
        switch (k.kind) {
        case ast::condition_kind::equal:
            s.builder = "equal?";
            s.operands = {k.left, k.right};
            break;
        case ast::condition_kind::differ:
            s.builder = "differ?";
            s.operands = {k.left, k.right};
            break;
        case ast::condition_kind::compare:
            s.builder = k.comparison + "?";
            s.operands = {k.left, k.right};
            break;
        case ast::condition_kind::match: {
            s.operands = {k.right};
            s.pattern = k.left;
            rename_repeats(s.pattern, seen, all, bound, repeats);
            break;
        }
        }
        cc.steps.push_back(std::move(s));
        add_equalities(k.where);
    }
    return cc;
}

// What giving up makes: the pattern's term again, for the cases after
// this one (`fall`), or as it stands when nothing may fire on it.
expr lowering::fail_term(const chain_case& cc, bool restore, const std::string& fall) const
{
    expr term = as_template(cc.pattern);
    if (cc.copy)
        term.children.erase(term.children.begin());
    if (restore)
        return builder_expr("restore?", std::move(term.children));
    return application_expr(constant_expr(fall), std::move(term.children));
}

void lowering::add_rule(const std::string& name, expr pattern, expr replacement, int32_t counts_as)
{
    ast::rule r;
    r.name = name;
    r.where = pattern.where;
    r.lowered = true;
    ast::rule_case c;
    c.where = pattern.where;
    c.pattern = std::move(pattern);
    c.replacement = std::move(replacement);
    c.counts_as = counts_as;
    c.source_text = name;
    r.cases.push_back(std::move(c));
    p_.rules.push_back(std::move(r));
}

// The first abstraction in a pattern, or null.
const expr* first_abstraction(const expr& pattern)
{
    std::vector<const expr*> work{&pattern};
    while (!work.empty()) {
        const expr* x = work.back();
        work.pop_back();
        if (x->kind == expr_kind::abstraction)
            return x;
        for (auto c = x->children.rbegin(); c != x->children.rend(); ++c)
            work.push_back(&*c);
    }
    return nullptr;
}

// The rules of a chain; gives the template that starts it.
expr lowering::build_chain(chain_case& cc, const std::string& fall)
{
    if (cc.steps.empty())
        return cc.replacement;
    // Giving up makes the matched term again from its parts; an abstraction
    // made again would bind new variables, not those its body holds.
    if (const expr* abstraction = first_abstraction(cc.pattern)) {
        error(abstraction->where, "a case with conditions, a repeated variable or a rule set that a "
                                  "conditional case before it leaves to it cannot take an abstraction "
                                  "apart (the term could not be given back when a condition fails)");
        return cc.replacement;
    }
    std::vector<std::string> heads;
    for (std::size_t k = 0; k < cc.steps.size(); ++k)
        heads.push_back(new_constant(cc.name + "?" + std::to_string(k + 1)));
    const auto start = [&](std::size_t k) {
        step& s = cc.steps[k];
        std::vector<expr> arguments;
        if (s.builder.empty()) {
            arguments.push_back(s.operands[0]);
        } else {
            std::vector<expr> operands = s.operands;
            operands.push_back(constant_expr(holds_));
            operands.push_back(constant_expr(fails_));
            arguments.push_back(builder_expr(s.builder, std::move(operands)));
            arguments.back().where = s.where;
        }
        for (expr& a : pass(s.bound))
            arguments.push_back(std::move(a));
        expr e = application_expr(constant_expr(heads[k]), std::move(arguments));
        e.where = s.where;
        return e;
    };
    const std::string& name = cc.name;
    for (std::size_t k = 0; k < cc.steps.size(); ++k) {
        step& s = cc.steps[k];
        const bool last = k + 1 == cc.steps.size();
        // The step that holds goes on.
        std::vector<expr> arguments;
        arguments.push_back(s.builder.empty() ? s.pattern : constant_expr(holds_));
        for (expr& a : pass(s.bound))
            arguments.push_back(std::move(a));
        // The last step is the rule firing: it has the rule's name.
        add_rule(last ? name : name + "?" + std::to_string(k + 1) + " holds",
                 application_expr(constant_expr(heads[k]), std::move(arguments)),
                 last ? cc.replacement : start(k + 1), last ? cc.counts_as : -1);
        // Anything else gives up.
        std::set<std::string> taken;
        for (const bound_variable& v : s.bound)
            taken.insert(v.name);
        arguments.clear();
        arguments.push_back(variable_expr(unique_variable("other", taken), false));
        for (expr& a : pass(s.bound))
            arguments.push_back(std::move(a));
        add_rule(name + "?" + std::to_string(k + 1) + " fails",
                 application_expr(constant_expr(heads[k]), std::move(arguments)),
                 fail_term(cc, s.restore_on_fail || fall.empty(), fall), -1);
    }
    return start(0);
}

// The rules of the fall-through of written case j: copies of the cases
// after it whose heads may be the same, then the term as it stands.
void lowering::lower_fall(uint32_t j)
{
    const std::string head = fall_heads_.at(j);
    for (uint32_t k = j + 1; k < written_.size(); ++k) {
        const written_case& w = written_[k];
        // Copies: appending rules moves the program's rules.
        const std::string name = p_.rules[w.rule].name;
        const std::vector<std::string> rule_sets = p_.rules[w.rule].sets;
        if (!may_follow(j, k))
            continue;
        if (p_.rules[w.rule].each) {
            error(w.source.where, "an `each` rule cannot come after a rule with conditions or repeated "
                                  "variables that may match the same terms (line " +
                                      std::to_string(written_[j].source.where.line) + ")");
            continue;
        }
        expr pattern = application_expr(constant_expr(head), w.source.pattern.children);
        pattern.where = w.source.pattern.where;
        uint32_t sets = 0;
        for (const std::string& set : rule_sets)
            for (std::size_t b = 0; b < p_.rule_sets.size(); ++b)
                if (p_.rule_sets[b] == set)
                    sets |= uint32_t{1} << b;
        const int32_t counts_as = static_cast<int32_t>(w.rule);
        if (!needs_chain(w.source, sets)) {
            add_rule(name, std::move(pattern), w.source.replacement, counts_as);
            continue;
        }
        chain_case cc = prepare(name, pattern, w.source, sets, counts_as);
        cc.copy = true;
        const std::string next = fall_head(k);
        expr start = build_chain(cc, next);
        add_rule(name + " if", std::move(cc.pattern), std::move(start), -1);
    }
    std::set<std::string> none;
    const std::string h = unique_variable("head", none);
    const std::string xs = unique_variable("arguments", none);
    add_rule("no rule applies",
             application_expr(constant_expr(head), {variable_expr(h, false), variable_expr(xs, true)}),
             builder_expr("restore?", {variable_expr(h, false), variable_expr(xs, true)}), -1);
}

bool lowering::run()
{
    for (const ast::constant_decl& d : p_.constants)
        constant_names_.insert(d.name);
    bool any = false;
    for (uint32_t ri = 0; ri < p_.written_rules; ++ri) {
        const ast::rule& r = p_.rules[ri];
        for (uint32_t ci = 0; ci < r.cases.size(); ++ci) {
            written_.push_back({ri, ci, r.cases[ci]});
            const expr& head = r.cases[ci].pattern.children.empty() ? r.cases[ci].pattern
                                                                    : r.cases[ci].pattern.children[0];
            variable_heads_ = variable_heads_ || head.kind != expr_kind::constant;
            any = any || needs_chain(r.cases[ci], 0);
        }
    }
    if (!any)
        return true;
    holds_ = new_constant("holds?");
    fails_ = new_constant("fails?");
    list_head_ = new_constant("list?");
    for (uint32_t w = 0; w < written_.size(); ++w) {
        const written_case& wc = written_[w];
        if (!needs_chain(wc.source, 0))
            continue;
        if (p_.rules[wc.rule].each) {
            error(wc.source.where, "an `each` rule cannot repeat a variable");
            continue;
        }
        const std::string name = p_.rules[wc.rule].name;
        chain_case cc = prepare(name, wc.source.pattern, wc.source, 0, static_cast<int32_t>(wc.rule));
        expr start = build_chain(cc, fall_head(w));
        // Rules appended above may have moved the rules: look the case up again.
        ast::rule_case& c = p_.rules[wc.rule].cases[wc.index];
        c.pattern = std::move(cc.pattern);
        c.replacement = std::move(start);
        c.conditions.clear();
        c.counts_as = -1;
    }
    while (!pending_falls_.empty()) {
        const uint32_t j = pending_falls_.back();
        pending_falls_.pop_back();
        lower_fall(j);
    }
    // A rule with a variable head could take a list of a step apart:
    // lists go back as they are, ahead of it.
    if (variable_heads_) {
        std::set<std::string> none;
        const std::string xs = unique_variable("items", none);
        add_rule("no rule applies", application_expr(constant_expr(list_head_), {variable_expr(xs, true)}),
                 builder_expr("restore?", {constant_expr(list_head_), variable_expr(xs, true)}), -1);
    }
    return ok_;
}

} // namespace

bool lower_rules(ast::program& program, std::vector<diagnostic>& diagnostics)
{
    return lowering(program, diagnostics).run();
}

} // namespace xfc
