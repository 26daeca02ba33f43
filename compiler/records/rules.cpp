// rules.cpp - rule records: takes a rule case's pattern and template (or an
// `each` rule) and gives its _xf_rule with the nodes, lists, parser row
// tables and scope it points to, kept in the transformer's storage.
#include "rules.h"

#include <algorithm>

#include "builders.h"

namespace xfc::detail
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

bool is_ground_application(const ast::expr& e)
{
    return e.kind == ast::expr_kind::application && !ground_key(e).empty();
}

} // namespace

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

void count_ground(const ast::expr& e, std::map<std::string, uint32_t>& counts)
{
    if (is_ground_application(e))
        ++counts[ground_key(e)];
    for (const ast::expr& child : e.children)
        count_ground(child, counts);
}

namespace
{

// The PID a parser test asks for to tell whether an argument matches the
// pattern `e`: TOP for a plain variable (or a pattern the model never saw).
uint32_t parser_test_pid(const model::matching_model& m, const ast::expr& e)
{
    if (e.kind == ast::expr_kind::variable && e.class_name.empty())
        return m.top_pid;
    const int32_t p = model::pattern_predicate(m, e);
    return p < 0 ? m.top_pid : m.test_pid[static_cast<size_t>(p)];
}

} // namespace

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
        if (n->builder == nullptr)
            error(e.where, "no builder is called @" + e.name);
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

} // namespace xfc::detail
