// records.cpp - rule records, parser words and row tables, and the tables of
// the records, from the matching model; the start-up sequence.
#include "records.h"

#include <algorithm>
#include <map>
#include <set>

#include "builders.h"

namespace xfc
{

namespace
{

constexpr uint64_t fixed_word = ~uint64_t{0};
constexpr uint64_t template_word = ~uint64_t{0};

enum : uint32_t { accept_action = 0, reduce_action = 1, alternative_action = 2, new_list_action = 3,
                  append_action = 4 };

_xf_dfa_entry test_entry(uint32_t pid, uint32_t next)
{
    return {static_cast<int64_t>(pid) << 1, next, 0};
}

_xf_dfa_entry action_entry(uint32_t code, uint32_t argument, uint32_t next)
{
    return {(static_cast<int64_t>(argument) << 4) | (static_cast<int64_t>(code) << 1) | 1, next, 0};
}

// A key for a ground application (no variables anywhere), "" otherwise.
std::string ground_key(const ast::expr& e)
{
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol:
        return model::constant_text(e);
    case ast::expr_kind::application: {
        std::string key = "(";
        for (const ast::expr& child : e.children) {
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

bool is_ground_application(const ast::expr& e)
{
    return e.kind == ast::expr_kind::application && !ground_key(e).empty();
}

void count_ground(const ast::expr& e, std::map<std::string, uint32_t>& counts)
{
    if (is_ground_application(e))
        ++counts[ground_key(e)];
    for (const ast::expr& child : e.children)
        count_ground(child, counts);
}

// The PID a parser test asks for to tell whether an argument matches the
// pattern `e`: TOP for a plain variable (or a pattern the model never saw).
uint32_t parser_test_pid(const model::matching_model& m, const ast::expr& e)
{
    if (e.kind == ast::expr_kind::variable && e.class_name.empty())
        return m.top_pid;
    const int32_t p = model::pattern_predicate(m, e);
    return p < 0 ? m.top_pid : m.test_pid[static_cast<size_t>(p)];
}

// Builds the records of one rule (a case, or a nested rule of an `each` rule).
class rule_builder
{
  public:
    rule_builder(transformer::impl& t, std::vector<diagnostic>& out) : t_(t), out_(out) {}

    // Fresh variables first: they take the first binding indices.
    void declare(const ast::expr& replacement) { declare_walk(replacement); next_ = static_cast<uint32_t>(declarations_.size()); }

    const _xf_node* pattern_term(const ast::expr& e, bool root);
    const _xf_list_node* pattern_arguments(const ast::expr& application, uint64_t* word);
    const _xf_node* template_term(const ast::expr& e, bool root);
    const _xf_list_node* template_arguments(const std::vector<ast::expr>& items, size_t first);
    const _xf_list_node* template_list(const ast::expr& e);
    uint32_t new_binding() { return next_++; }
    void prepare_ground(const ast::expr& replacement) { count_ground(replacement, wanted_ground_); }
    _xf_scope finish();
    bool ok() const { return ok_; }

  private:
    void declare_walk(const ast::expr& e);
    uint32_t type_index(const std::string& text);
    uint32_t take(uint32_t binding);
    void error(const ast::position& where, const std::string& message)
    {
        out_.push_back({diagnostic::severity::error, t_.program.file, where.line, where.column, message});
        ok_ = false;
    }
    _xf_node* node()
    {
        t_.nodes.emplace_back();
        return &t_.nodes.back();
    }
    _xf_list_node* list_node()
    {
        t_.list_nodes.emplace_back();
        return &t_.list_nodes.back();
    }
    const _xf_term_ref* ref(int32_t constant, uint32_t binding)
    {
        t_.refs.push_back({constant, binding});
        return &t_.refs.back();
    }
    const _xf_list_node* single(const _xf_node* element)
    {
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_SINGLE;
        n->element = element;
        return n;
    }
    const _xf_list_node* list_variable(uint32_t binding)
    {
        t_.list_vars.push_back({0, nullptr, binding});
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_VARIABLE;
        n->list_var = &t_.list_vars.back();
        return n;
    }
    const _xf_list_node* sequence(std::vector<const _xf_list_node*> items)
    {
        if (items.size() == 1)
            return items[0];
        t_.item_arrays.push_back(std::move(items));
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_SEQUENCE;
        n->items = t_.item_arrays.back().data();
        n->item_count = static_cast<uint32_t>(t_.item_arrays.back().size());
        return n;
    }
    uint64_t row_table(const std::vector<const ast::expr*>& items, std::vector<const _xf_list_node*>& out_items,
                       const ast::expr& application);
    uint32_t test_pid(const ast::expr& e);

    transformer::impl& t_;
    std::vector<diagnostic>& out_;
    bool ok_ = true;
    uint32_t next_ = 0;
    std::vector<_xf_var_decl> declarations_;
    std::vector<std::pair<std::string, uint32_t>> fresh_; // fresh variable -> binding
    uint32_t binder_counter_ = 0;
    std::vector<std::pair<std::string, uint32_t>> scope_;  // binders in the template walk
    std::map<std::string, uint32_t> variables_;           // pattern variables -> binding
    std::set<uint32_t> pattern_bindings_;
    std::set<uint32_t> taken_;
    std::vector<std::pair<int32_t, uint32_t>> pattern_constants_; // (constant, binding)
    std::map<std::string, uint32_t> wanted_ground_;
    std::multimap<std::string, uint32_t> ground_bindings_;
    std::vector<const _xf_term_ref*> new_constants_;
    std::vector<_xf_copy> copies_;
};

uint32_t rule_builder::type_index(const std::string& text)
{
    for (uint32_t i = 0; i < t_.type_strings.size(); ++i)
        if (text == t_.type_strings[i])
            return i;
    t_.type_strings.push_back(t_.keep(text));
    return static_cast<uint32_t>(t_.type_strings.size() - 1);
}

void rule_builder::declare_walk(const ast::expr& e)
{
    if (e.kind == ast::expr_kind::abstraction) {
        for (const ast::binder& b : e.binders)
            declarations_.push_back({t_.keep(b.name), type_index(b.type_text.empty() ? "int" : b.type_text)});
    } else if (e.kind == ast::expr_kind::fresh) {
        bool known = false;
        for (const auto& f : fresh_)
            known = known || f.first == e.name;
        if (!known) {
            fresh_.emplace_back(e.name, static_cast<uint32_t>(declarations_.size()));
            declarations_.push_back({t_.keep(e.name), type_index(e.type_text.empty() ? "int" : e.type_text)});
        }
    }
    for (const ast::expr& child : e.children)
        declare_walk(child);
}

uint32_t rule_builder::test_pid(const ast::expr& e)
{
    return parser_test_pid(t_.model, e);
}

const _xf_node* rule_builder::pattern_term(const ast::expr& e, bool root)
{
    _xf_node* n = node();
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol: {
        const int32_t c = t_.model.constant_index.at(model::constant_text(e));
        const uint32_t b = new_binding();
        n->kind = XF_NODE_TERM_VARIABLE;
        n->term_ref = ref(c, b);
        pattern_constants_.emplace_back(c, b);
        pattern_bindings_.insert(b);
        return n;
    }
    case ast::expr_kind::variable: {
        const uint32_t b = new_binding();
        n->kind = XF_NODE_TERM_VARIABLE;
        n->term_ref = ref(-1, b);
        variables_[e.name] = b;
        pattern_bindings_.insert(b);
        return n;
    }
    case ast::expr_kind::abstraction:
        n->kind = XF_NODE_ABSTRACTION;
        n->body = pattern_term(e.children.at(0), false);
        return n;
    case ast::expr_kind::application: {
        if (!root && is_ground_application(e)) {
            auto wanted = wanted_ground_.find(ground_key(e));
            if (wanted != wanted_ground_.end() && wanted->second > 0) {
                --wanted->second;
                const uint32_t b = new_binding();
                n->kind = XF_NODE_TERM_VARIABLE;
                n->term_ref = ref(-1, b);
                ground_bindings_.emplace(ground_key(e), b);
                pattern_bindings_.insert(b);
                return n;
            }
        }
        n->kind = XF_NODE_APPLICATION;
        n->info_slot = root ? 1 : 0;
        n->head = pattern_term(e.children.at(0), false);
        uint64_t word = fixed_word;
        n->arguments = pattern_arguments(e, &word);
        n->automaton = word;
        return n;
    }
    default:
        error(e.where, "this cannot be put into a pattern record");
        n->kind = XF_NODE_VARIABLE_TERM;
        return n;
    }
}

const _xf_list_node* rule_builder::pattern_arguments(const ast::expr& application, uint64_t* word)
{
    std::vector<const ast::expr*> items;
    for (size_t i = 1; i < application.children.size(); ++i)
        items.push_back(&application.children[i]);
    std::vector<size_t> sequences;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i]->kind == ast::expr_kind::sequence)
            sequences.push_back(i);
    std::vector<const _xf_list_node*> out;
    if (sequences.empty()) {
        *word = fixed_word;
        t_.parser_stack = std::max(t_.parser_stack, static_cast<uint32_t>(items.size()));
        for (const ast::expr* item : items)
            out.push_back(single(pattern_term(*item, false)));
        return sequence(std::move(out));
    }
    if (sequences.size() == 1 && sequences[0] == items.size() - 1) {
        const uint32_t n = static_cast<uint32_t>(items.size() - 1);
        *word = (uint64_t{n} << 1) | 1u;
        t_.parser_stack = std::max(t_.parser_stack, n + 1);
        for (uint32_t i = 0; i < n; ++i)
            out.push_back(single(pattern_term(*items[i], false)));
        const uint32_t b = new_binding();
        variables_[items[n]->name] = b;
        pattern_bindings_.insert(b);
        out.push_back(list_variable(b));
        return sequence(std::move(out));
    }
    *word = row_table(items, out, application);
    return sequence(std::move(out));
}

// The row table of an argument run with sequence variables. The run reads
// as P0 S1 p1 S2 p2 ... Sm T: singles P0 each in its place, each p_i the
// first argument after S_i that satisfies it (leftmost), and the tail T
// the last arguments: Sm and T are built as one left-nested node
// seq(seq(seq(list, t1), t2) ...), whose last children are the tail.
uint64_t rule_builder::row_table(const std::vector<const ast::expr*>& items,
                                 std::vector<const _xf_list_node*>& out, const ast::expr& application)
{
    std::vector<std::vector<_xf_dfa_entry>> rows;
    const auto new_row = [&rows]() {
        rows.emplace_back();
        return static_cast<uint32_t>(rows.size() - 1);
    };
    uint32_t current = new_row();
    uint32_t depth = 0;
    uint32_t deepest = 0;
    size_t i = 0;
    for (; i < items.size() && items[i]->kind != ast::expr_kind::sequence; ++i) {
        const uint32_t next = new_row();
        rows[current].push_back(test_entry(t_.model.top_pid, next));
        rows[current].push_back(action_entry(accept_action, 0, 0));
        out.push_back(single(pattern_term(*items[i], false)));
        current = next;
        deepest = std::max(deepest, ++depth);
    }
    size_t last_sequence = items.size();
    for (size_t k = items.size(); k-- > 0;)
        if (items[k]->kind == ast::expr_kind::sequence) {
            last_sequence = k;
            break;
        }
    while (i < last_sequence) {
        // S_i p_i
        const ast::expr& s = *items[i];
        if (items[i + 1]->kind == ast::expr_kind::sequence ||
            items[i + 2]->kind != ast::expr_kind::sequence) {
            error(application.where, "this argument list has a form the parser cannot take apart: between two "
                                     "sequence variables there must be exactly one argument");
            // Its variables are still bound, so that the template raises no
            // errors of its own about them.
            for (; i < items.size(); ++i) {
                if (items[i]->kind == ast::expr_kind::sequence)
                    variables_[items[i]->name] = new_binding();
                else
                    pattern_term(*items[i], false);
            }
            return fixed_word;
        }
        const ast::expr& p = *items[i + 1];
        const uint32_t scan = new_row();
        const uint32_t append = new_row();
        const uint32_t got = new_row();
        rows[current].push_back(action_entry(new_list_action, 0, scan));
        const uint32_t pid = test_pid(p);
        rows[scan].push_back(test_entry(pid, got));
        if (pid != t_.model.top_pid)
            rows[scan].push_back(test_entry(t_.model.top_pid, append));
        rows[scan].push_back(action_entry(accept_action, 0, 0));
        rows[append].push_back(action_entry(append_action, 0, scan));
        deepest = std::max(deepest, depth + 2);
        const uint32_t b = new_binding();
        variables_[s.name] = b;
        pattern_bindings_.insert(b);
        out.push_back(list_variable(b));
        out.push_back(single(pattern_term(p, false)));
        depth += 2;
        current = got;
        i += 2;
    }
    // Sm and the tail.
    const ast::expr& s = *items[last_sequence];
    const size_t tail = items.size() - last_sequence - 1;
    const uint32_t loop = new_row();
    const uint32_t grow = new_row();
    const uint32_t done = new_row();
    rows[current].push_back(action_entry(new_list_action, 0, loop));
    rows[loop].push_back(test_entry(t_.model.top_pid, grow));
    ++depth;
    if (depth >= 2)
        rows[loop].push_back(action_entry(reduce_action, depth, done));
    else
        rows[loop].push_back(action_entry(accept_action, 0, 0));
    rows[grow].push_back(action_entry(tail == 0 ? append_action : reduce_action, tail == 0 ? 0 : 2, loop));
    rows[done].push_back(action_entry(accept_action, 0, 0));
    deepest = std::max(deepest, depth + 1);
    const uint32_t b = new_binding();
    variables_[s.name] = b;
    pattern_bindings_.insert(b);
    const _xf_list_node* nest = list_variable(b);
    for (size_t k = last_sequence + 1; k < items.size(); ++k) {
        std::vector<const _xf_list_node*> pair = {nest, single(pattern_term(*items[k], false))};
        t_.item_arrays.push_back(std::move(pair));
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_SEQUENCE;
        n->items = t_.item_arrays.back().data();
        n->item_count = 2;
        nest = n;
    }
    out.push_back(nest);
    t_.parser_stack = std::max(t_.parser_stack, deepest + 1);

    // The table is made last: the patterns of the arguments may have made
    // row tables of their own meanwhile.
    for (auto& row : rows)
        t_.rows.push_back(std::move(row));
    t_.row_tables.emplace_back();
    std::vector<const _xf_dfa_entry*>& table = t_.row_tables.back();
    const size_t first = t_.rows.size() - rows.size();
    for (size_t r = first; r < t_.rows.size(); ++r)
        table.push_back(t_.rows[r].data());
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(table.data()));
}

uint32_t rule_builder::take(uint32_t binding)
{
    if (taken_.insert(binding).second)
        return binding;
    const uint32_t copy = new_binding();
    copies_.push_back({binding, copy});
    taken_.insert(copy);
    return copy;
}

const _xf_node* rule_builder::template_term(const ast::expr& e, bool root)
{
    _xf_node* n = node();
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol: {
        const std::string text = model::constant_text(e);
        auto found = t_.model.constant_index.find(text);
        int32_t c = found == t_.model.constant_index.end() ? -1 : found->second;
        if (c < 0) {
            model::constant k;
            k.text = text;
            k.display = e.kind == ast::expr_kind::constant ? e.name : text;
            c = static_cast<int32_t>(t_.model.constants.size());
            t_.model.constants.push_back(k);
            t_.model.constant_index.emplace(text, c);
        }
        n->kind = XF_NODE_TERM_VARIABLE;
        for (const auto& [constant, binding] : pattern_constants_) {
            if (constant == c && taken_.count(binding) == 0) {
                taken_.insert(binding);
                n->term_ref = ref(c, binding);
                return n;
            }
        }
        const uint32_t b = new_binding();
        taken_.insert(b);
        n->term_ref = ref(c, b);
        new_constants_.push_back(n->term_ref);
        return n;
    }
    case ast::expr_kind::variable: {
        auto found = variables_.find(e.name);
        if (found == variables_.end()) {
            error(e.where, "`" + e.name + "` is not bound by this pattern");
            n->kind = XF_NODE_VARIABLE_TERM;
            return n;
        }
        n->kind = XF_NODE_TERM_VARIABLE;
        n->term_ref = ref(-1, take(found->second));
        return n;
    }
    case ast::expr_kind::bound:
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
            if (it->first == e.name) {
                n->kind = XF_NODE_VARIABLE_TERM;
                n->variable = it->second;
                return n;
            }
        }
        error(e.where, "`" + e.name + "` is not bound here");
        n->kind = XF_NODE_VARIABLE_TERM;
        return n;
    case ast::expr_kind::fresh:
        n->kind = XF_NODE_VARIABLE_TERM;
        for (const auto& f : fresh_)
            if (f.first == e.name)
                n->variable = f.second;
        return n;
    case ast::expr_kind::abstraction: {
        std::vector<uint32_t> bound;
        for (const ast::binder& b : e.binders) {
            // Binders were declared in walk order, abstraction by abstraction.
            uint32_t index = 0;
            uint32_t seen = 0;
            for (uint32_t d = 0; d < declarations_.size(); ++d) {
                bool is_fresh = false;
                for (const auto& f : fresh_)
                    is_fresh = is_fresh || f.second == d;
                if (is_fresh)
                    continue;
                if (seen++ == binder_counter_) {
                    index = d;
                    break;
                }
            }
            ++binder_counter_;
            bound.push_back(index);
            scope_.emplace_back(b.name, index);
        }
        const _xf_node* body = template_term(e.children.at(0), false);
        scope_.resize(scope_.size() - e.binders.size());
        t_.index_arrays.push_back(std::move(bound));
        n->kind = XF_NODE_ABSTRACTION;
        n->info_slot = root ? 1 : 0;
        n->bound_variables = t_.index_arrays.back().data();
        n->bound_variable_count = static_cast<uint32_t>(t_.index_arrays.back().size());
        n->body = body;
        return n;
    }
    case ast::expr_kind::application: {
        if (is_ground_application(e)) {
            auto found = ground_bindings_.find(ground_key(e));
            if (found != ground_bindings_.end()) {
                const uint32_t b = found->second;
                ground_bindings_.erase(found);
                taken_.insert(b);
                n->kind = XF_NODE_TERM_VARIABLE;
                n->term_ref = ref(-1, b);
                return n;
            }
        }
        n->kind = XF_NODE_APPLICATION;
        n->info_slot = root ? 1 : 0;
        n->head = template_term(e.children.at(0), false);
        n->arguments = template_arguments(e.children, 1);
        n->automaton = template_word;
        return n;
    }
    case ast::expr_kind::builder: {
        n->kind = XF_NODE_BUILDER;
        n->builder = builder_record(t_, e.name);
        n->builder_input = template_arguments(e.children, 0);
        return n;
    }
    default:
        error(e.where, "this cannot be put into a template record");
        n->kind = XF_NODE_VARIABLE_TERM;
        return n;
    }
}

const _xf_list_node* rule_builder::template_list(const ast::expr& e)
{
    if (e.kind != ast::expr_kind::sequence)
        return single(template_term(e, false));
    auto found = variables_.find(e.name);
    if (found == variables_.end()) {
        error(e.where, "`" + e.name + "...` is not bound by this pattern");
        return list_variable(0);
    }
    return list_variable(take(found->second));
}

const _xf_list_node* rule_builder::template_arguments(const std::vector<ast::expr>& items, size_t first)
{
    std::vector<const _xf_list_node*> out;
    for (size_t i = first; i < items.size(); ++i)
        out.push_back(template_list(items[i]));
    return sequence(std::move(out));
}

_xf_scope rule_builder::finish()
{
    std::vector<uint32_t> deletions;
    for (uint32_t b : pattern_bindings_)
        if (taken_.count(b) == 0)
            deletions.push_back(b);
    _xf_scope scope{};
    if (!declarations_.empty()) {
        t_.declaration_arrays.push_back(declarations_);
        scope.declarations = t_.declaration_arrays.back().data();
        scope.declaration_count = static_cast<uint32_t>(declarations_.size());
    }
    if (!new_constants_.empty()) {
        t_.ref_arrays.push_back(new_constants_);
        scope.new_constants = t_.ref_arrays.back().data();
        scope.new_constant_count = static_cast<uint32_t>(new_constants_.size());
    }
    if (!copies_.empty()) {
        t_.copy_arrays.push_back(copies_);
        scope.copies = t_.copy_arrays.back().data();
        scope.copy_count = static_cast<uint32_t>(copies_.size());
    }
    if (!deletions.empty()) {
        t_.index_arrays.push_back(std::move(deletions));
        scope.deletions = t_.index_arrays.back().data();
        scope.deletion_count = static_cast<uint32_t>(t_.index_arrays.back().size());
    }
    scope.binding_count = next_;
    return scope;
}

uint32_t rule_sets_of(const transformer::impl& t, const ast::rule& r)
{
    uint32_t bits = 0;
    for (const std::string& set : r.sets)
        for (uint32_t i = 0; i < t.program.rule_sets.size(); ++i)
            if (t.program.rule_sets[i] == set)
                bits |= 1u << i;
    return bits;
}

// An `each` rule f(xs..., P, zs...) => f(xs..., T, zs...): the arguments are
// parsed into a list of alternatives (0: P holds, 1: anything else) and mapped
// by a nested rule that rewrites the first kind by T and keeps the others.
bool build_each(transformer::impl& t, const ast::rule& r, _xf_rule& record, std::vector<diagnostic>& out)
{
    const ast::rule_case& c = r.cases.at(0);
    const ast::expr& pattern = c.pattern;
    const ast::expr& p = pattern.children.at(2);
    const ast::expr& rewritten = c.replacement.children.at(2);

    // Rewrites an argument that P matches.
    rule_builder match(t, out);
    match.declare(rewritten);
    match.prepare_ground(rewritten);
    _xf_list_node* match_pattern = nullptr;
    {
        t.list_nodes.emplace_back();
        match_pattern = &t.list_nodes.back();
        match_pattern->kind = XF_LIST_SINGLE;
        match_pattern->element = match.pattern_term(p, false);
    }
    const _xf_list_node* match_template = match.template_list(rewritten);
    t.nested_rules.push_back({t.keep(r.name + ".match"), xf_list_word(match_pattern),
                              xf_list_word(match_template), match.finish(), 0});
    const _xf_rule* match_rule = &t.nested_rules.back();

    // Keeps any other argument.
    t.refs.push_back({-1, 0});
    t.nodes.emplace_back();
    _xf_node* kept = &t.nodes.back();
    kept->kind = XF_NODE_TERM_VARIABLE;
    kept->term_ref = &t.refs.back();
    t.list_nodes.emplace_back();
    _xf_list_node* keep_list = &t.list_nodes.back();
    keep_list->kind = XF_LIST_SINGLE;
    keep_list->element = kept;
    _xf_scope keep_scope{};
    keep_scope.binding_count = 1;
    t.nested_rules.push_back({t.keep(r.name + ".keep"), xf_list_word(keep_list), xf_list_word(keep_list),
                              keep_scope, 0});
    const _xf_rule* keep_rule = &t.nested_rules.back();

    // Chooses between the two by the parser's alternative.
    const uint32_t p_pid = parser_test_pid(t.model, p);
    t.index_arrays.push_back({p_pid, t.model.top_pid});
    t.rule_arrays.push_back({match_rule, keep_rule});
    t.alternatives.push_back({t.index_arrays.back().data(), t.rule_arrays.back().data(), 2, 0, 0});
    t.list_nodes.emplace_back();
    _xf_list_node* choose = &t.list_nodes.back();
    choose->kind = XF_LIST_ALTERNATIVES;
    choose->alternatives = &t.alternatives.back();
    _xf_scope each_scope{};
    each_scope.binding_count = 1;
    t.nested_rules.push_back({t.keep(r.name + ".each"), xf_list_word(choose), xf_list_word(choose), each_scope, 0});
    const _xf_rule* each_rule = &t.nested_rules.back();

    // The top rule: f(mapped...) => f(mapped...).
    const int32_t f = t.model.constant_index.at(model::constant_text(pattern.children.at(0)));
    t.refs.push_back({f, 0});
    t.nodes.emplace_back();
    _xf_node* head = &t.nodes.back();
    head->kind = XF_NODE_TERM_VARIABLE;
    head->term_ref = &t.refs.back();
    t.list_vars.push_back({1, each_rule, 1});
    t.list_nodes.emplace_back();
    _xf_list_node* mapped = &t.list_nodes.back();
    mapped->kind = XF_LIST_VARIABLE;
    mapped->list_var = &t.list_vars.back();

    t.rows.push_back({action_entry(new_list_action, 0, 1)});
    t.rows.push_back({test_entry(p_pid, 2), test_entry(t.model.top_pid, 3), action_entry(accept_action, 0, 0)});
    t.rows.push_back({action_entry(alternative_action, 0, 4)});
    t.rows.push_back({action_entry(alternative_action, 1, 4)});
    t.rows.push_back({action_entry(append_action, 0, 1)});
    t.row_tables.emplace_back();
    for (size_t i = t.rows.size() - 5; i < t.rows.size(); ++i)
        t.row_tables.back().push_back(t.rows[i].data());
    t.parser_stack = std::max(t.parser_stack, 3u);

    t.nodes.emplace_back();
    _xf_node* top_pattern = &t.nodes.back();
    top_pattern->kind = XF_NODE_APPLICATION;
    top_pattern->info_slot = 1;
    top_pattern->head = head;
    top_pattern->arguments = mapped;
    top_pattern->automaton = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.row_tables.back().data()));
    t.nodes.emplace_back();
    _xf_node* top_template = &t.nodes.back();
    top_template->kind = XF_NODE_APPLICATION;
    top_template->info_slot = 1;
    top_template->head = head;
    top_template->arguments = mapped;
    top_template->automaton = template_word;
    _xf_scope top_scope{};
    top_scope.binding_count = 2;
    record = {t.keep(r.name), xf_term_word(top_pattern), xf_term_word(top_template), top_scope,
              rule_sets_of(t, r)};
    return match.ok();
}

} // namespace

const char* transformer::impl::keep(std::string text)
{
    strings.push_back(std::move(text));
    return strings.back().c_str();
}

bool transformer::impl::build(std::vector<diagnostic>& out, step_table step, std::size_t dense_limit)
{
    const model::matching_model& m = model;
    bool ok = true;

    // Rule records, one per case, contiguous.
    size_t case_count = 0;
    for (const ast::rule& r : program.rules)
        case_count += r.cases.size();
    cases.resize(case_count);
    size_t next_case = 0;
    for (uint32_t ri = 0; ri < program.rules.size(); ++ri) {
        const ast::rule& r = program.rules[ri];
        for (uint32_t ci = 0; ci < r.cases.size(); ++ci) {
            const ast::rule_case& c = r.cases[ci];
            _xf_rule& record = cases[next_case++];
            rule_of_case.push_back(ri);
            case_source.push_back(c.source_text);
            if (r.each) {
                ok = build_each(*this, r, record, out) && ok;
                continue;
            }
            rule_builder b(*this, out);
            b.declare(c.replacement);
            b.prepare_ground(c.replacement);
            const _xf_node* pattern = b.pattern_term(c.pattern, true);
            const _xf_node* replacement = b.template_term(c.replacement, true);
            // A rule's cases share its name, as they share its counter.
            record = {keep(r.name), xf_term_word(pattern), xf_term_word(replacement), b.finish(),
                      rule_sets_of(*this, r)};
            ok = b.ok() && ok;
        }
    }
    if (!ok)
        return false;
    for (const ast::rule& r : program.rules) {
        rule_names.push_back(keep(r.name));
        rule_name_strings.push_back(r.name);
    }
    rule_set_strings = program.rule_sets;
    counts.assign(program.rules.size(), 0);
    records = cases.data();
    record_count = static_cast<uint32_t>(cases.size());
    record_rule = rule_of_case.data();
    top = m.top_pid;

    // PIDs and the hierarchy.
    for (const std::string& name : m.pid_names)
        pid_names.push_back(keep(name));
    descendant_lists = m.descendants;
    for (auto& list : descendant_lists)
        list.push_back(0);
    for (const auto& list : descendant_lists)
        descendants.push_back(list.data());

    // The automaton's tables.
    const uint32_t start = m.start_state();
    for (const model::state& s : m.states)
        state_names.push_back(keep(s.name));
    state_rules.assign(m.top_level_final_count + 1, nullptr);
    state_rule_index.assign(m.top_level_final_count, 0);
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s) {
        const int32_t c = m.states[s].rule_case;
        state_rules[s] = &cases[static_cast<size_t>(c)];
        state_rule_index[s - 1] = rule_of_case[static_cast<size_t>(c)];
    }
    for (uint32_t s = 1; s <= m.final_count; ++s)
        final_pids.push_back(m.states[s].leaf_pid);
    arc_lists.assign(start + 1, {});
    for (uint32_t s = 1; s <= start; ++s) {
        for (const auto& [pid, next] : m.arcs[s])
            arc_lists[s].push_back({pid, next});
        arc_lists[s].push_back({0, 0});
    }
    arc_lists[0].push_back({0, 0});
    for (const auto& list : arc_lists)
        arcs.push_back(list.data());
    for (const auto& [body, abstraction] : m.abstraction_pairs)
        abstraction_pairs.push_back({body, abstraction});

    const uint32_t columns = m.leaf_count() + 1;
    const std::size_t entries = static_cast<std::size_t>(start + 1) * columns;
    is_dense = step == step_table::dense ||
               (step == step_table::automatic && entries <= dense_limit);
    if (is_dense && start > 65535) {
        out.push_back({diagnostic::severity::error, program.file, 1, 1,
                       "the automaton's " + std::to_string(start + 1) +
                           " states do not fit a dense step table (65536 at most)"});
        return false;
    }
    if (!is_dense && (m.top_pid + 1 > 65535 || start > 65535)) {
        out.push_back({diagnostic::severity::error, program.file, 1, 1,
                       "the automaton (" + std::to_string(start + 1) + " states, " +
                           std::to_string(m.top_pid + 1) + " PIDs) does not fit a hashed step table"});
        return false;
    }
    if (is_dense) {
        matrix.assign(entries, 0);
        for (uint32_t s = 0; s <= start; ++s)
            for (uint32_t l = 0; l < m.leaf_count(); ++l)
                matrix[static_cast<std::size_t>(s) * columns + l] = static_cast<uint16_t>(m.states[s].next[l]);
    }

    // The classifier: every constant a predicate names, by its text; integers
    // by sign when a class asks for it.
    for (const model::leaf& l : m.leaves)
        if (l.kind == model::term_kind::constant && l.constant >= 0)
            classified.push_back({l.pid, keep(m.constants[static_cast<size_t>(l.constant)].text)});
    if (m.integer_sign_pid[0] != 0) {
        for (int i = 0; i < 3; ++i)
            sign_pids[i] = m.integer_sign_pid[i];
        sign_chooser.choose = &choose_by_sign;
        sign_chooser.pids = sign_pids;
        type_entries.push_back({"int", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&sign_chooser))});
    }

    // The transformer record's tables.
    for (const model::constant& c : m.constants) {
        constant_strings.push_back(keep(c.text));
        constant_names.push_back(keep(c.display));
    }
    for (const ast::constant_decl& d : program.constants)
        names.push_back(keep(d.name));
    for (uint32_t i = 0; i < program.rule_sets.size(); ++i) {
        rule_set_bits.push_back(1u << i);
        rule_set_names.push_back(keep(program.rule_sets[i]));
    }
    builder_names = builder_name_table(*this);
    return true;
}

void transformer::impl::start()
{
    _xf_state* st = &state;
    _ir_context* ir = h.ir();
    kir_environment* environment = h.environment();
    _memory_context* memory = ir->transformer_memory;
    started = true;
    struct stop_guard {
        impl* self;
        bool armed = true;
        ~stop_guard()
        {
            if (armed)
                self->stop();
        }
    } stop_on_failure{this};

    kst_xfst_initialize(st);

    _xf_pid* pid = &st->xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names.data(), pid_names.size(), descendants.data(), 0, nullptr, 0,
                         0, model.top_pid);
    st->xfpid = pid;

    _xf_constant_pid* cpid = &st->xfcpid_storage;
    cpid->default_pid = model.constant_default_pid;
    cpid->classifier_context = 0;
    kst_xfcpid_initialize(cpid, environment, static_cast<uint32_t>(classified.size()), classified.data(),
                          static_cast<uint32_t>(type_entries.size()), type_entries.data());
    st->xfcpid = cpid;
    pid->type_pid_pair_count = cpid->type_pid_pair_count;
    pid->type_pid_pairs = cpid->type_pid_pairs;

    void* step_context = nullptr;
    xf_step_fn step = nullptr;
    if (is_dense) {
        columns.pid = pid;
        columns.leaves = model.leaf_count();
        dense.columns = model.leaf_count() + 1;
        dense.table = matrix.data();
        dense.column_context = &columns;
        dense.column = &dense_column;
        kst_xf2ds_initialize(&dense);
        step_context = &dense;
        step = reinterpret_cast<xf_step_fn>(dense.step);
    } else {
        hashed.state_count = model.start_state();
        hashed.column_count = model.top_pid + 1;
        hashed.column_context = pid;
        hashed.column = reinterpret_cast<uint32_t (*)(void*, term_node*)>(pid->get_pid);
        hashed_started = true;
        kst_xfhs_initialize(&hashed, memory, arcs.data(), descendants.data(), cpid->type_pid_pair_count,
                            cpid->type_pid_pairs, 0, 0, 0);
        step_context = &hashed;
        step = reinterpret_cast<xf_step_fn>(hashed.step);
    }

    _dfa_parser_context* parser = &st->parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, memory, parser_stack + 1);
    st->parser = parser;

    _xf_evaluator* evaluator = &st->xfe_storage;
    evaluator->memory = memory;
    evaluator->start_state = model.start_state();
    evaluator->top_level_final_count = model.top_level_final_count;
    evaluator->final_count = model.final_count;
    evaluator->variable_pid = model.variable_pid;
    evaluator->abstraction_default_pid = model.abstraction_default_pid;
    evaluator->application_default_pid = model.application_default_pid;
    evaluator->abstraction_pair_count = static_cast<uint32_t>(abstraction_pairs.size());
    evaluator->abstraction_pairs = abstraction_pairs.data();
    evaluator->state_rules = state_rules.data();
    evaluator->final_pids = final_pids.data();
    evaluator->enabled_rule_sets = 0;
    for (uint32_t bit : rule_set_bits)
        evaluator->enabled_rule_sets |= bit;
    evaluator->rule_set_count = static_cast<uint32_t>(rule_set_bits.size());
    evaluator->rule_set_bits = rule_set_bits.data();
    evaluator->pid_context = pid;
    evaluator->step_context = step_context;
    evaluator->constant_context = cpid;
    evaluator->debug_context = nullptr;
    evaluator->debug_step = nullptr;
    evaluator->step = step;
    evaluator->classify_constant = reinterpret_cast<xf_classify_constant_fn>(cpid->classify);
    evaluator->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    evaluator->set_pid = reinterpret_cast<xf_set_pid_fn>(pid->set_pid);
    evaluator->get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid->get_descendants);
    kst_xfe_initialize(evaluator);
    st->xfe = evaluator;

    _xf_transformer_* xft = &st->xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    xft->builder_context = this;
    xft->parser = parser;
    xft->parse = parser->parse;
    xft->for_each_leaf = parser->for_each_leaf;
    xft->alternative = parser->alternative;
    xft->child_count = parser->child_count;
    xft->child = parser->child;
    xft->free_tree = parser->free_tree;
    xft->leaf = parser->leaf;
    const kir_text type_text = {model::name_type_text, std::char_traits<char>::length(model::name_type_text) + 1};
    name_type = kst_parse_type(environment, &type_text);
    kst_xft_initialize(xft, h.names(), ir, environment, type_strings.size(), type_strings.data(), name_type,
                       names.size(), names.data(), constant_strings.size(), constant_strings.data(), 1);
    st->xft = xft;
    evaluator->apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft->apply_rule);
    evaluator->rule_context = xft;
    attach();

    _xf_debug_states* debug = &st->xfdbg_storage;
    debug->evaluator = evaluator;
    debug->pid_context = pid;
    debug->top_level_final_count = model.top_level_final_count;
    debug->rule_count = static_cast<uint32_t>(program.rules.size());
    debug->state_rules = state_rules.data();
    debug->state_rule_index = state_rule_index.data();
    debug->rule_names = rule_names.data();
    debug->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    kst_xfdbg_initialize(debug, memory, state_names.data(), pid_names.data());
    st->xfdbg = debug;

    stop_on_failure.armed = false;
}

void transformer::impl::attach()
{
    _xf_evaluator* evaluator = live->xfe;
    // Compiled rules count for themselves, without a step in front.
    if (generated != nullptr && generated->compiled != 0 && generated->count_into != nullptr) {
        generated->count_into(generated_records.get(), counts.empty() ? nullptr : counts.data());
        return;
    }
    apply_rule = evaluator->apply_rule;
    rule_context = evaluator->rule_context;
    evaluator->apply_rule = &impl::count_and_apply;
    evaluator->rule_context = this;
}

void transformer::impl::adopt(const xfc_generated_tables& tables)
{
    generated = &tables;
    generated_records.reset(new unsigned char[tables.records_size]());
    tables.start(generated_records.get(), h.environment(), h.names());
    started = true;
    live = tables.state(generated_records.get());
    for (uint32_t pid = 0; pid < tables.pid_count; ++pid)
        pid_names.push_back(tables.pid_names[pid]);
    for (uint32_t pid = 0; pid < tables.pid_count; ++pid)
        descendants.push_back(tables.descendants[pid]);
    const uint32_t start = live->xfe->start_state;
    for (uint32_t s = 0; s <= start; ++s)
        arcs.push_back(tables.arcs[s]);
    records = tables.rule_records;
    record_count = tables.rule_record_count;
    record_rule = tables.rule_of_record;
    for (uint32_t r = 0; r < tables.rule_count; ++r)
        rule_name_strings.push_back(tables.rule_names[r]);
    for (uint32_t r = 0; r < tables.rule_set_count; ++r) {
        rule_set_strings.push_back(tables.rule_set_names[r]);
        rule_set_names.push_back(tables.rule_set_names[r]);
    }
    for (uint32_t c = 0; c < tables.constant_count; ++c)
        constant_names.push_back(tables.constant_names[c]);
    for (uint32_t b = 0; b < tables.builder_name_count; ++b)
        builder_names.push_back(tables.builder_names[b]);
    top = tables.top_pid;
    is_dense = tables.dense != 0;
    counts.assign(tables.rule_count, 0);
    attach();
}

void transformer::impl::stop()
{
    if (!started)
        return;
    started = false;
    if (generated != nullptr) {
        generated->stop(generated_records.get());
        return;
    }
    kst_xfst_clear(&state);
    if (is_dense)
        kst_xf2ds_clear(&dense);
    else if (hashed_started)
        kst_xfhs_clear(&hashed);
    hashed_started = false;
    if (name_type != nullptr) {
        kst_delete_type(h.ir(), name_type);
        name_type = nullptr;
    }
}

transformer::impl::~impl()
{
    stop();
}

void transformer::impl::count_and_apply(void* self, term_node** slot, const _xf_rule* rule,
                                        uint32_t enabled)
{
    auto* t = static_cast<impl*>(self);
    // The same test by which apply_rule decides whether the rule fires.
    if ((rule->rule_sets & ~enabled) == 0) {
        const std::size_t index = static_cast<std::size_t>(rule - t->records);
        if (index < t->record_count)
            ++t->counts[t->record_rule[index]];
    }
    t->apply_rule(t->rule_context, slot, rule, enabled);
}

} // namespace xfc
