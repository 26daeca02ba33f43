// engine.cpp - the rewriting engine's back end: the matching model's
// automaton as one dense table, and each rule case as instructions
// (xfc/engine_program.h).
//
// The automaton has already decided that a case's pattern matches when its
// state is reached, so a case only takes the pattern's variables out of the
// matched term (part), then builds its template bottom up, left to right, as
// the records build it: constants, applications (each labelled and
// rewritten at once) and built-in builders. Equal subterms of a template are
// one register, built once; a ground application that the pattern holds too
// is taken from the matched term, as the records take it.
//
// What the engine does not run yet (sequence variables, abstractions in
// rules, template binders and fresh variables, user builders, `each` rules)
// is named in `unsupported`, and the whole file then runs in the library.
#include "engine.h"

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "front/ast.h"
#include "model/model.h"

namespace xfc
{
namespace
{

using ast::expr;
using ast::expr_kind;

// A key for a ground application (no variables anywhere), "" otherwise; the
// same key the records use to take a pattern's ground part into a template.
std::string ground_key(const expr& e)
{
    switch (e.kind) {
    case expr_kind::constant:
    case expr_kind::integer:
    case expr_kind::symbol:
        return model::constant_text(e);
    case expr_kind::application: {
        std::string key = "(";
        for (const expr& child : e.children) {
            const std::string part = ground_key(child);
            if (part.empty())
                return "";
            key += part + ",";
        }
        return key + ")";
    }
    default:
        return "";
    }
}

int builtin_index(const std::string& name)
{
    for (int i = 0; i < static_cast<int>(std::size(ast::builtin_builders)); ++i)
        if (name == ast::builtin_builders[i].name)
            return i;
    return -1;
}

class case_compiler
{
  public:
    case_compiler(const transformer::impl& t, engine_code::program& p, const std::string& rule)
        : t_(t), p_(p), rule_(rule)
    {
    }

    // Compiles one case into p_.code; "" or what the engine cannot run (and
    // where() says where).
    std::string compile(const ast::rule_case& c, engine_code::rule_case& out)
    {
        out.first = static_cast<uint32_t>(p_.code.size());
        grounds_wanted(c.replacement);
        if (!bind_application(c.pattern, 0))
            return why_;
        const uint32_t result = build(c.replacement);
        if (!why_.empty())
            return why_;
        out.registers = registers_;
        out.result = result;
        out.count = static_cast<uint32_t>(p_.code.size()) - out.first;
        out.bound = std::move(bound_);
        return "";
    }

    ast::position where() const { return where_; }

  private:
    bool refuse(const std::string& what, const ast::position& where)
    {
        if (why_.empty()) {
            why_ = "rule `" + rule_ + "` " + what;
            where_ = where;
        }
        return false;
    }

    uint32_t fresh() { return registers_++; }

    void emit(const engine_code::instruction& i) { p_.code.push_back(i); }

    void grounds_wanted(const expr& e)
    {
        if (e.kind == expr_kind::application && !ground_key(e).empty()) {
            wanted_.insert(ground_key(e));
            return;
        }
        for (const expr& child : e.children)
            grounds_wanted(child);
    }

    // The parts of the pattern application in register `r` that the
    // template can use: its variables, and its ground applications that
    // the template repeats.
    bool bind_application(const expr& e, uint32_t r)
    {
        for (uint32_t i = 0; i < e.children.size(); ++i) {
            const expr& child = e.children[i];
            switch (child.kind) {
            case expr_kind::constant:
            case expr_kind::integer:
            case expr_kind::symbol:
                break;
            case expr_kind::variable: {
                const uint32_t v = fresh();
                emit({engine_code::opcode::part, v, r, i, 0, 0});
                variables_[child.name] = v;
                bound_.push_back(v);
                break;
            }
            case expr_kind::application: {
                const std::string key = ground_key(child);
                if (!key.empty()) {
                    if (wanted_.count(key) != 0 && built_.count("g" + key) == 0) {
                        const uint32_t g = fresh();
                        emit({engine_code::opcode::part, g, r, i, 0, 0});
                        built_["g" + key] = g;
                        bound_.push_back(g);
                    }
                    break;
                }
                const uint32_t a = fresh();
                emit({engine_code::opcode::part, a, r, i, 0, 0});
                if (!bind_application(child, a))
                    return false;
                break;
            }
            case expr_kind::sequence:
                return refuse("has a sequence variable", child.where);
            case expr_kind::abstraction:
                return refuse("matches an abstraction", child.where);
            default:
                return refuse("has a pattern the engine does not run", child.where);
            }
        }
        return true;
    }

    // The register of template term `e`, built (once for equal subterms).
    uint32_t build(const expr& e)
    {
        if (!why_.empty())
            return 0;
        switch (e.kind) {
        case expr_kind::variable: {
            const auto found = variables_.find(e.name);
            if (found == variables_.end()) {
                refuse("uses a variable the engine does not bind", e.where);
                return 0;
            }
            return found->second;
        }
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol: {
            const std::string text = model::constant_text(e);
            const std::string key = "c" + text;
            const auto known = built_.find(key);
            if (known != built_.end())
                return known->second;
            const auto found = t_.model.constant_index.find(text);
            if (found == t_.model.constant_index.end()) {
                refuse("has a constant without a record", e.where);
                return 0;
            }
            const uint32_t r = fresh();
            emit({engine_code::opcode::constant, r, 0, static_cast<uint32_t>(found->second), 0, 0});
            built_[key] = r;
            return r;
        }
        case expr_kind::application:
        case expr_kind::builder: {
            const std::string key = template_key(e);
            const auto ground = built_.find("g" + ground_key(e));
            if (e.kind == expr_kind::application && ground != built_.end())
                return ground->second;
            const auto known = built_.find(key);
            if (!key.empty() && known != built_.end())
                return known->second;
            int builtin = -1;
            if (e.kind == expr_kind::builder) {
                builtin = builtin_index(e.name);
                if (builtin < 0) {
                    refuse("calls a builder of the host's (@" + e.name + ")", e.where);
                    return 0;
                }
            }
            std::vector<uint32_t> parts;
            for (const expr& child : e.children)
                parts.push_back(build(child));
            if (!why_.empty())
                return 0;
            const uint32_t first = static_cast<uint32_t>(p_.operands.size());
            p_.operands.insert(p_.operands.end(), parts.begin(), parts.end());
            const uint32_t r = fresh();
            if (builtin >= 0)
                emit({engine_code::opcode::builtin, r, 0, static_cast<uint32_t>(builtin), first,
                      static_cast<uint32_t>(parts.size())});
            else
                emit({engine_code::opcode::apply, r, 0, 0, first, static_cast<uint32_t>(parts.size())});
            if (!key.empty())
                built_[key] = r;
            return r;
        }
        case expr_kind::sequence:
            refuse("has a sequence variable", e.where);
            return 0;
        case expr_kind::abstraction:
        case expr_kind::bound:
            refuse("builds an abstraction", e.where);
            return 0;
        case expr_kind::fresh:
            refuse("makes a fresh variable", e.where);
            return 0;
        default:
            refuse("has a template the engine does not run", e.where);
            return 0;
        }
    }

    // A key of a template subterm by its structure ("" where it cannot be
    // one: the engine refuses those terms anyway).
    static std::string template_key(const expr& e)
    {
        switch (e.kind) {
        case expr_kind::variable:
            return "v" + e.name + ";";
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol:
            return "c" + model::constant_text(e) + ";";
        case expr_kind::application:
        case expr_kind::builder: {
            std::string key = e.kind == expr_kind::builder ? "@" + e.name + "(" : "(";
            for (const expr& child : e.children) {
                const std::string part = template_key(child);
                if (part.empty())
                    return "";
                key += part;
            }
            return key + ")";
        }
        default:
            return "";
        }
    }

    const transformer::impl& t_;
    engine_code::program& p_;
    std::string rule_;
    std::string why_;
    ast::position where_;
    uint32_t registers_ = 1;
    std::map<std::string, uint32_t> variables_;
    std::map<std::string, uint32_t> built_;
    std::set<std::string> wanted_;
    std::vector<uint32_t> bound_;
};

} // namespace

engine_code::program build_engine_program(const transformer::impl& t)
{
    engine_code::program p;
    if (t.generated != nullptr) {
        p.unsupported = "the records of generated code have no rules to compile for the engine";
        return p;
    }
    const model::matching_model& m = t.model;
    p.leaf_count = m.leaf_count();
    p.start_state = m.start_state();
    p.top_level_final_count = m.top_level_final_count;
    p.final_count = m.final_count;
    p.variable_pid = m.variable_pid;
    p.abstraction_default_pid = m.abstraction_default_pid;
    p.application_default_pid = m.application_default_pid;
    p.abstraction_pairs = m.abstraction_pairs;
    p.next.assign(static_cast<std::size_t>(p.start_state + 1) * p.leaf_count, 0);
    for (uint32_t s = 0; s <= p.start_state; ++s)
        for (uint32_t l = 0; l < p.leaf_count && l < m.states[s].next.size(); ++l)
            p.next[static_cast<std::size_t>(s) * p.leaf_count + l] = m.states[s].next[l];
    for (uint32_t s = 1; s <= m.final_count; ++s)
        p.final_pids.push_back(m.states[s].leaf_pid);
    p.state_case.assign(p.start_state + 1, -1);
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s)
        p.state_case[s] = m.states[s].rule_case;
    p.rule_count = static_cast<uint32_t>(t.program.rules.size());

    // The cases in the records' order: every case of every rule, in file order.
    std::vector<bool> fires(t.rule_of_case.size(), false);
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s)
        if (m.states[s].rule_case >= 0)
            fires[static_cast<std::size_t>(m.states[s].rule_case)] = true;
    std::size_t k = 0;
    for (uint32_t ri = 0; ri < t.program.rules.size(); ++ri) {
        const ast::rule& r = t.program.rules[ri];
        for (uint32_t ci = 0; ci < r.cases.size(); ++ci, ++k) {
            engine_code::rule_case c;
            c.rule = ri;
            c.rule_sets = k < t.cases.size() ? t.cases[k].rule_sets : 0;
            c.name = ci == 0 ? r.name : r.name + "#" + std::to_string(ci + 1);
            if (k < fires.size() && fires[k] && p.unsupported.empty()) {
                ast::position where = r.where;
                if (r.each) {
                    p.unsupported = "rule `" + r.name + "` is an `each` rule";
                } else {
                    case_compiler compiler(t, p, r.name);
                    p.unsupported = compiler.compile(r.cases[ci], c);
                    where = compiler.where();
                }
                if (!p.unsupported.empty()) {
                    p.unsupported_line = where.line;
                    p.unsupported_column = where.column;
                }
            }
            p.cases.push_back(std::move(c));
        }
    }
    if (!p.unsupported.empty()) {
        p.cases.clear();
        p.code.clear();
        p.operands.clear();
    }
    return p;
}

} // namespace xfc
