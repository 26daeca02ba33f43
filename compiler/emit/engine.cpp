// engine.cpp - the rewriting engine's back end: the matching model's
// automaton as one dense table, and each rule case as instructions
// (xfc/engine_program.h).
//
// The automaton has already decided that a case's pattern matches when its
// state is reached, so a case only takes the pattern's variables out of the
// matched term (part), then builds its template bottom up, left to right, as
// the records build it: constants, applications (each labelled and
// rewritten at once), built-in builders and those of lowered conditions
// (restore? an application labelled and not rewritten). Equal subterms of a template are
// one register, built once; a ground application that the pattern holds too
// is taken from the matched term, as the records take it.
//
// A sequence variable, one at most in an argument list, binds the run of
// arguments between the items before it (counted from the left) and those
// after it (counted from the end); a template splices the run in.
//
// What the engine does not run yet (two sequence variables in one argument
// list, abstractions in rules, template binders and fresh variables, user
// builders, `each` rules) is named in `unsupported`, and the whole file then
// runs in the library.
#include "engine.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "front/ast.h"
#include "model/model.h"
#include "records/rules.h"

namespace xfc
{
namespace
{

using ast::expr;
using ast::expr_kind;

// The builders the engine runs itself: the built-in ones and those of
// lowered conditions; restore? is an instruction of its own.
constexpr int restore_builder = -2;

int builtin_index(const std::string& name)
{
    static const struct {
        const char* name;
        int index;
    } builders[] = {
        {"add", engine_code::builtin_add},       {"sub", engine_code::builtin_sub},
        {"mul", engine_code::builtin_mul},       {"neg", engine_code::builtin_neg},
        {"sign", engine_code::builtin_sign},     {"quo", engine_code::builtin_quo},
        {"rem", engine_code::builtin_rem},       {"equal?", engine_code::builtin_equal},
        {"differ?", engine_code::builtin_differ}, {"lt?", engine_code::builtin_lt},
        {"le?", engine_code::builtin_le},        {"gt?", engine_code::builtin_gt},
        {"ge?", engine_code::builtin_ge},        {"eq?", engine_code::builtin_eq},
        {"ne?", engine_code::builtin_ne},        {"enabled?", engine_code::builtin_enabled},
        {"restore?", restore_builder},
    };
    for (const auto& b : builders)
        if (name == b.name)
            return b.index;
    return -1;
}

// Compiles one rule case. The terms a rule's result is made of are chosen
// as the records choose them, so that their info fields are the library's:
//   - a template constant takes the matched term's node of the same
//     constant, the first not yet taken in the pattern's order (head
//     first, then the arguments, depth first), or else the program's own;
//   - a ground application of the template takes the matched term's node
//     of the same application (the pattern's ones that the template
//     repeats, in the pattern's order), or else is built;
//   - a variable is the matched term's node, however often it is used.
// The pattern's parts are taken out first (part), then the template is
// built bottom up, left to right; equal template applications are one
// register.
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
        count_grounds(c.replacement);
        if (!walk_pattern(c.pattern, {}, true))
            return why_;
        choose(c.replacement);
        if (!why_.empty())
            return why_;
        // The parts the template uses, out of the matched term.
        for (const auto& [name, path] : variables_)
            if (used_variables_.count(name) != 0)
                bound_.push_back(register_at(path));
        const uint32_t result = build(c.replacement);
        if (!why_.empty())
            return why_;
        out.registers = registers_;
        out.result = result;
        out.count = static_cast<uint32_t>(p_.code.size()) - out.first;
        out.bound = std::move(bound_);
        out.root_application = c.replacement.kind == expr_kind::application &&
                               taken_ground_.count(&c.replacement) == 0;
        return "";
    }

    ast::position where() const { return where_; }

  private:
    // A place in the matched term: argument indices from the root, each
    // counted from the end when from_end is set in it (after a sequence
    // variable).
    using path = std::vector<uint32_t>;
    static constexpr uint32_t from_end = 0x80000000u;

    // A sequence variable: the application it lies in and its run there.
    struct sequence_place {
        path at;
        uint32_t first = 0;
        uint32_t last_from_end = 0;
    };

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

    // The register of the matched term's part at `at`, taken out once;
    // `constant` is the index of the constant the pattern has there, or -1.
    uint32_t register_at(const path& at, int32_t constant = -1)
    {
        if (at.empty())
            return 0;
        const auto known = at_.find(at);
        if (known != at_.end())
            return known->second;
        const uint32_t parent = register_at(path(at.begin(), at.end() - 1));
        const uint32_t r = fresh();
        const bool end = (at.back() & from_end) != 0;
        emit({engine_code::opcode::part, r, parent, at.back() & ~from_end, static_cast<uint32_t>(constant + 1),
              end ? 1u : 0u});
        at_.emplace(at, r);
        return r;
    }

    // How often each ground application occurs in the template, nested
    // ones included.
    void count_grounds(const expr& e)
    {
        if (e.kind == expr_kind::application && !ground_key(e).empty())
            ++wanted_[ground_key(e)];
        for (const expr& child : e.children)
            count_grounds(child);
    }

    // The pattern in the records' order: its variables, its constants, and
    // the ground applications the template repeats (not looked into).
    bool walk_pattern(const expr& e, const path& at, bool root)
    {
        switch (e.kind) {
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol:
            pattern_constants_.push_back({model::constant_text(e), at, false});
            return true;
        case expr_kind::variable:
            variables_[e.name] = at;
            return true;
        case expr_kind::application: {
            if (!root && !ground_key(e).empty()) {
                auto wanted = wanted_.find(ground_key(e));
                if (wanted != wanted_.end() && wanted->second > 0) {
                    --wanted->second;
                    pattern_grounds_.insert({ground_key(e), at});
                    return true;
                }
            }
            // One sequence variable at most: the items before it counted
            // from the left, those after it from the end.
            std::size_t sequence = 0;
            for (std::size_t i = 1; i < e.children.size(); ++i) {
                if (e.children[i].kind != expr_kind::sequence)
                    continue;
                if (sequence != 0)
                    return refuse("has two sequence variables in one argument list", e.children[i].where);
                sequence = i;
            }
            const auto count = static_cast<uint32_t>(e.children.size());
            for (uint32_t i = 0; i < count; ++i) {
                if (sequence != 0 && i == sequence) {
                    sequences_[e.children[i].name] = {at, i, count - 1 - i};
                    continue;
                }
                path child = at;
                child.push_back(sequence != 0 && i > sequence ? from_end | (count - i) : i);
                if (!walk_pattern(e.children[i], child, false))
                    return false;
            }
            return true;
        }
        case expr_kind::sequence:
            return refuse("has a sequence variable", e.where);
        case expr_kind::abstraction:
            return refuse("matches an abstraction", e.where);
        default:
            return refuse("has a pattern the engine does not run", e.where);
        }
    }

    // The template in the records' order (head first, then the arguments,
    // depth first): which matched node each constant and ground
    // application takes, and which variables it uses.
    void choose(const expr& e)
    {
        switch (e.kind) {
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol: {
            const std::string text = model::constant_text(e);
            for (pattern_constant& k : pattern_constants_) {
                if (!k.taken && k.text == text) {
                    k.taken = true;
                    taken_constant_[&e] = k.at;
                    return;
                }
            }
            return;
        }
        case expr_kind::variable:
            used_variables_.insert(e.name);
            return;
        case expr_kind::application: {
            if (!ground_key(e).empty()) {
                const auto found = pattern_grounds_.lower_bound(ground_key(e));
                if (found != pattern_grounds_.end() && found->first == ground_key(e)) {
                    taken_ground_[&e] = found->second;
                    pattern_grounds_.erase(found);
                    return;
                }
            }
            for (const expr& child : e.children)
                choose(child);
            return;
        }
        default:
            for (const expr& child : e.children)
                choose(child);
            return;
        }
    }

    // The register of template term `e`, built (once for equal applications).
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
            return register_at(found->second);
        }
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol: {
            const std::string text = model::constant_text(e);
            const auto found = t_.model.constant_index.find(text);
            if (found == t_.model.constant_index.end()) {
                refuse("has a constant without a record", e.where);
                return 0;
            }
            const auto taken = taken_constant_.find(&e);
            if (taken != taken_constant_.end()) {
                const uint32_t r = register_at(taken->second, found->second);
                bound_.push_back(r);
                return r;
            }
            const uint32_t r = fresh();
            emit({engine_code::opcode::constant, r, 0, static_cast<uint32_t>(found->second), 0, 0});
            return r;
        }
        case expr_kind::application:
        case expr_kind::builder: {
            const auto ground = taken_ground_.find(&e);
            if (ground != taken_ground_.end()) {
                const uint32_t r = register_at(ground->second);
                bound_.push_back(r);
                return r;
            }
            const std::string key = template_key(e);
            const auto known = built_.find(key);
            if (!key.empty() && known != built_.end())
                return known->second;
            int builtin = -1;
            if (e.kind == expr_kind::builder) {
                builtin = builtin_index(e.name);
                if (builtin == -1) {
                    refuse(e.name == "apply" ? std::string("calls @apply (the engine holds no substitution)")
                                             : "calls a builder of the host's (@" + e.name + ")",
                           e.where);
                    return 0;
                }
            }
            // An application, and a restored one, splice runs in.
            const bool splices = e.kind == expr_kind::application || builtin == restore_builder;
            std::vector<uint32_t> parts;
            for (const expr& child : e.children) {
                if (child.kind == expr_kind::sequence && splices) {
                    const auto found = sequences_.find(child.name);
                    if (found == sequences_.end()) {
                        refuse("uses a sequence variable the engine does not bind", child.where);
                        return 0;
                    }
                    const uint32_t source = register_at(found->second.at);
                    parts.push_back(engine_code::sequence_operand |
                                    static_cast<uint32_t>(p_.sequences.size()));
                    p_.sequences.push_back({source, found->second.first, found->second.last_from_end});
                    continue;
                }
                parts.push_back(build(child));
            }
            if (!why_.empty())
                return 0;
            const uint32_t first = static_cast<uint32_t>(p_.operands.size());
            p_.operands.insert(p_.operands.end(), parts.begin(), parts.end());
            const uint32_t r = fresh();
            if (builtin >= 0)
                emit({engine_code::opcode::builtin, r, 0, static_cast<uint32_t>(builtin), first,
                      static_cast<uint32_t>(parts.size())});
            else if (builtin == restore_builder)
                emit({engine_code::opcode::restore, r, 0, 0, first, static_cast<uint32_t>(parts.size())});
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

    // A name in a key, by its length first: names in backquotes may hold
    // any character, so no separator could end them.
    static std::string key_part(char kind, const std::string& name)
    {
        return kind + std::to_string(name.size()) + ":" + name;
    }

    // A key of a template subterm by its structure, equal for equal
    // subterms ("" where it cannot be one: the engine refuses those terms
    // anyway). Each is made once and kept short
    // (a number for an application), so that a deep template costs time in
    // its size alone.
    const std::string& template_key(const expr& e)
    {
        const auto known = template_keys_.find(&e);
        if (known != template_keys_.end())
            return known->second;
        std::string key;
        switch (e.kind) {
        case expr_kind::variable:
            key = key_part('v', e.name);
            break;
        case expr_kind::sequence:
            key = key_part('s', e.name);
            break;
        case expr_kind::constant:
        case expr_kind::integer:
        case expr_kind::symbol:
            key = key_part('c', model::constant_text(e));
            break;
        case expr_kind::application:
        case expr_kind::builder: {
            std::string parts = e.kind == expr_kind::builder ? key_part('@', e.name) + "(" : "(";
            bool shared = true;
            for (const expr& child : e.children) {
                const std::string& part = template_key(child);
                if (part.empty()) {
                    shared = false;
                    break;
                }
                parts += part;
            }
            if (shared)
                key = interned_.emplace(std::move(parts), "t" + std::to_string(interned_.size())).first->second;
            break;
        }
        default:
            break;
        }
        return template_keys_.emplace(&e, std::move(key)).first->second;
    }

    struct pattern_constant {
        std::string text;
        path at;
        bool taken;
    };

    const transformer::impl& t_;
    engine_code::program& p_;
    std::string rule_;
    std::string why_;
    ast::position where_;
    uint32_t registers_ = 1;
    std::map<path, uint32_t> at_;
    std::map<std::string, path> variables_;
    std::map<std::string, sequence_place> sequences_;
    std::set<std::string> used_variables_;
    std::map<std::string, uint32_t> wanted_;
    std::vector<pattern_constant> pattern_constants_;
    detail::ground_keys ground_key;
    std::unordered_map<const expr*, std::string> template_keys_;
    std::unordered_map<std::string, std::string> interned_; // a subterm's parts -> its key
    std::multimap<std::string, path> pattern_grounds_;
    std::map<const expr*, path> taken_constant_;
    std::map<const expr*, path> taken_ground_;
    std::map<std::string, uint32_t> built_;
    std::vector<uint32_t> bound_;
};

} // namespace

engine_code::program build_engine_program(const transformer::impl& t, bool next_states)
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
    if (next_states)
        p.next.assign(static_cast<std::size_t>(p.start_state + 1) * p.leaf_count, 0);
    for (uint32_t s = 0; next_states && s <= p.start_state; ++s) {
        const model::state& st = m.states[s];
        const auto row = p.next.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(s) * p.leaf_count);
        std::fill(row, row + p.leaf_count, st.default_next);
        for (const auto& [pid, next] : st.exceptions)
            if (pid - 1 < p.leaf_count)
                row[pid - 1] = next;
    }
    for (uint32_t s = 1; s <= m.final_count; ++s)
        p.final_pids.push_back(m.states[s].leaf_pid);
    p.state_case.assign(p.start_state + 1, -1);
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s)
        p.state_case[s] = m.states[s].rule_case;
    p.rule_count = t.program.written_rules;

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
            // The steps of conditions count in the counter after the rules'.
            const int32_t counts_as = r.cases[ci].counts_as;
            c.rule = counts_as >= 0 ? static_cast<uint32_t>(counts_as) : p.rule_count;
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
