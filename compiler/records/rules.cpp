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

} // namespace

const std::string& ground_keys::operator()(const ast::expr& e)
{
    const auto known = memo_.find(&e);
    if (known != memo_.end())
        return known->second;
    std::string key;
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol:
        key = "c" + model::constant_text(e);
        break;
    case ast::expr_kind::application: {
        std::string parts;
        bool ground = true;
        for (const ast::expr& child : e.children) {
            const std::string& part = (*this)(child);
            if (part.empty()) {
                ground = false;
                break;
            }
            parts += part;
            parts += ',';
        }
        if (ground)
            key = applications_.emplace(std::move(parts), "a" + std::to_string(applications_.size()))
                      .first->second;
        break;
    }
    default:
        break;
    }
    return memo_.emplace(&e, std::move(key)).first->second;
}

void ground_keys::count(const ast::expr& e, std::map<std::string, uint32_t>& counts)
{
    if (e.kind == ast::expr_kind::application && !(*this)(e).empty())
        ++counts[(*this)(e)];
    for (const ast::expr& child : e.children)
        count(child, counts);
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
        if (!root && e.kind == ast::expr_kind::application && !ground_key(e).empty()) {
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

namespace
{

// The test entries of a row that sends an argument whose leaf PID is `pid`
// to targets[pid - 1]. First come groups whose leaves, as far as no earlier
// entry takes them, all go to one state other than the commonest; then
// single leaves for the rest that do not go to the commonest state; then
// TOP, for the commonest. An argument takes the first entry whose PID its
// own lies beneath, so each leaf ends where targets says.
std::vector<_xf_dfa_entry> dispatch(const model::matching_model& m, const std::vector<uint32_t>& targets)
{
    std::map<uint32_t, uint32_t> count;
    for (uint32_t t : targets)
        ++count[t];
    uint32_t common = 0;
    uint32_t most = 0;
    for (const auto& [t, n] : count)
        if (n > most) {
            common = t;
            most = n;
        }
    std::vector<const model::group*> groups;
    for (const model::group& g : m.groups)
        groups.push_back(&g);
    std::stable_sort(groups.begin(), groups.end(), [](const model::group* a, const model::group* b) {
        return a->leaves.size() > b->leaves.size();
    });
    std::vector<_xf_dfa_entry> entries;
    std::vector<bool> taken(targets.size() + 1, false);
    for (bool progress = true; progress;) {
        progress = false;
        for (const model::group* g : groups) {
            uint32_t target = 0;
            bool some = false;
            bool one = true;
            for (uint32_t pid : g->leaves) {
                if (taken[pid])
                    continue;
                if (some && targets[pid - 1] != target)
                    one = false;
                target = targets[pid - 1];
                some = true;
            }
            if (!some || !one || target == common)
                continue;
            entries.push_back(test_entry(g->pid, target));
            for (uint32_t pid : g->leaves)
                taken[pid] = true;
            progress = true;
        }
    }
    for (uint32_t pid = 1; pid <= targets.size(); ++pid)
        if (!taken[pid] && targets[pid - 1] != common)
            entries.push_back(test_entry(pid, targets[pid - 1]));
    entries.push_back(test_entry(m.top_pid, common));
    return entries;
}

// Whether the leaf's terms satisfy `predicate` (an argument pattern's
// predicate, `any` or below for one that matches every term).
bool leaf_satisfies(const model::leaf& l, int32_t predicate)
{
    return predicate < 0 || std::binary_search(l.signature.begin(), l.signature.end(), predicate);
}

constexpr size_t row_limit = 4096;       // rows of one table
constexpr size_t row_entry_limit = 1024; // entries of one row

} // namespace

// The row table of an argument run with sequence variables. The run reads
// as P0 S1 W1 S2 W2 ... Sm T: singles P0 each in its place, each window W_i
// (one or more arguments between two sequence variables) at the leftmost
// place after S_i where each of its arguments satisfies its pattern, and
// the tail T the last arguments: Sm and T are built as one left-nested node
// seq(seq(seq(list, t1), t2) ...), whose last children are the tail.
//
// Taking the leftmost place of each window in turn finds a match whenever
// the term has one, for what follows a window begins with a sequence
// variable, which takes any run: so the rows need not look ahead, and the
// automaton that led the term to the rule has already told that a match
// exists.
uint64_t rule_builder::row_table(const std::vector<const ast::expr*>& items,
                                 std::vector<const _xf_list_node*>& out, const ast::expr& application)
{
    size_t first_sequence = items.size();
    size_t last_sequence = items.size();
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k]->kind == ast::expr_kind::sequence) {
            first_sequence = std::min(first_sequence, k);
            last_sequence = k;
        }
    for (size_t k = first_sequence; k < last_sequence; ++k) {
        if (items[k]->kind == ast::expr_kind::sequence && items[k + 1]->kind == ast::expr_kind::sequence) {
            error(application.where, "this argument list has a form the parser cannot take apart: between two "
                                     "sequence variables there must be at least one argument");
            // Its variables are still bound, so that the template raises no
            // errors of its own about them.
            for (const ast::expr* item : items) {
                if (item->kind == ast::expr_kind::sequence)
                    variables_[item->name] = new_binding();
                else
                    pattern_term(*item, false);
            }
            return fixed_word;
        }
    }

    std::vector<std::vector<_xf_dfa_entry>> rows;
    const auto new_row = [&rows]() {
        rows.emplace_back();
        return static_cast<uint32_t>(rows.size() - 1);
    };
    uint32_t current = new_row();
    uint32_t depth = 0;
    uint32_t deepest = 0;
    size_t i = 0;
    for (; i < first_sequence; ++i) {
        const uint32_t next = new_row();
        rows[current].push_back(test_entry(t_.model.top_pid, next));
        rows[current].push_back(action_entry(accept_action, 0, 0));
        out.push_back(single(pattern_term(*items[i], false)));
        current = next;
        deepest = std::max(deepest, ++depth);
    }
    while (i < last_sequence) {
        const ast::expr& s = *items[i];
        size_t end = i + 1;
        while (items[end]->kind != ast::expr_kind::sequence)
            ++end;
        std::vector<const ast::expr*> window(items.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                             items.begin() + static_cast<std::ptrdiff_t>(end));
        if (window.size() == 1) {
            // S_i p_i: the list, then the first argument that satisfies p_i.
            const ast::expr& p = *window[0];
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
        } else {
            current = window_rows(rows, current, s, window, out);
            deepest = std::max(deepest, depth + 3);
            ++depth;
        }
        i = end;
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
    for (size_t k = last_sequence + 1; k < items.size(); ++k)
        nest = sequence({nest, single(pattern_term(*items[k], false))});
    out.push_back(nest);
    t_.parser_stack = std::max(t_.parser_stack, deepest + 1);
    if (rows.size() > row_limit) {
        error(application.where, "this argument list needs a parser table of " + std::to_string(rows.size()) +
                                     " rows, more than " + std::to_string(row_limit));
        return fixed_word;
    }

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

// The rows of S w1 ... wk (k > 1) from row `from`, whose action they fill;
// gives the row after them, still empty. The window's place is found by a
// scan that reads each argument once: its state is the set of the lengths j
// (0 < j < k) such that the last j arguments read satisfy w1 ... wj, and an
// argument that extends a j of k - 1 ends the scan. That set, not only the
// longest j, is the state: the patterns overlap (a variable satisfies
// anything), so a run that fails part-way may hold the start of the match
// after its first argument. Which state comes next depends only on the
// argument's leaf PID, the PIDs the rows test.
//
// On the stack the scan keeps two nodes: a list L, and above it a list E
// while the state holds no length, else the run since it last held none,
// seq(seq(seq(E, a), b), c), one level for each argument of the run. An
// argument read in the state of no length goes into E; a run that ends
// without the window (its last argument joined to it) goes into L, and a new
// E is begun. When the window is found, its arguments are the last k levels
// of the run, and seq(L, run) is the node of S w1 ... wk. Its list node
//
//   seq(S, seq(seq(...seq(S', w1)..., w_{k-1}), w_k))
//
// binds the arguments before the window as two lists, S from L and S' from
// the rest of the run, which a template splices one after the other.
uint32_t rule_builder::window_rows(std::vector<std::vector<_xf_dfa_entry>>& rows, uint32_t from,
                                   const ast::expr& s, const std::vector<const ast::expr*>& window,
                                   std::vector<const _xf_list_node*>& out)
{
    const auto new_row = [&rows]() {
        rows.emplace_back();
        return static_cast<uint32_t>(rows.size() - 1);
    };
    const uint32_t k = static_cast<uint32_t>(window.size());
    std::vector<int32_t> predicates;
    for (const ast::expr* w : window)
        predicates.push_back(w->kind == ast::expr_kind::variable && w->class_name.empty()
                                 ? model::any
                                 : model::pattern_predicate(t_.model, *w));

    // L and E; then a definite argument goes into E.
    const uint32_t second_list = new_row();
    const uint32_t outside = new_row(); // the state of no length: L, E on the stack
    const uint32_t into_e = new_row();
    rows[from].push_back(action_entry(new_list_action, 0, second_list));
    rows[second_list].push_back(action_entry(new_list_action, 0, outside));
    rows[into_e].push_back(action_entry(append_action, 0, outside));
    // A run that ends: its last argument joins it, the run goes into L, a new E.
    const uint32_t end_run = new_row();
    const uint32_t run_into_l = new_row();
    const uint32_t new_e = new_row();
    rows[end_run].push_back(action_entry(reduce_action, 2, run_into_l));
    rows[run_into_l].push_back(action_entry(append_action, 0, new_e));
    rows[new_e].push_back(action_entry(new_list_action, 0, outside));
    // The window found: its last argument joins the run, then seq(L, run).
    const uint32_t last_in = new_row();
    const uint32_t whole = new_row();
    const uint32_t after = new_row();
    rows[last_in].push_back(action_entry(reduce_action, 2, whole));
    rows[whole].push_back(action_entry(reduce_action, 2, after));

    // The scan's states, by their sets of lengths (0 for the state of none,
    // which the sets leave out), each with its row and the row that joins an
    // argument to the run and goes there.
    struct scan_state {
        std::vector<uint32_t> lengths;
        uint32_t row = 0;
        uint32_t join = 0;
    };
    std::vector<scan_state> states;
    std::map<std::vector<uint32_t>, uint32_t> state_of;
    states.push_back({{}, outside, 0});
    state_of.emplace(std::vector<uint32_t>{}, 0);
    const auto state_for = [&](const std::vector<uint32_t>& lengths) {
        auto found = state_of.find(lengths);
        if (found != state_of.end())
            return found->second;
        scan_state st;
        st.lengths = lengths;
        st.row = new_row();
        st.join = new_row();
        rows[st.join].push_back(action_entry(reduce_action, 2, st.row));
        const uint32_t index = static_cast<uint32_t>(states.size());
        states.push_back(std::move(st));
        state_of.emplace(lengths, index);
        return index;
    };
    const std::vector<model::leaf>& leaves = t_.model.leaves;
    for (uint32_t n = 0; n < states.size() && rows.size() <= row_limit; ++n) {
        std::vector<uint32_t> targets(leaves.size(), 0);
        for (const model::leaf& l : leaves) {
            // The lengths after an argument of this leaf: 1 if it satisfies
            // w1, j + 1 for each j whose next pattern it satisfies.
            std::vector<uint32_t> next;
            bool found = false;
            if (leaf_satisfies(l, predicates[0]))
                next.push_back(1);
            // (a copy: state_for may add states)
            const std::vector<uint32_t> lengths = states[n].lengths;
            for (uint32_t j : lengths) {
                if (!leaf_satisfies(l, predicates[j]))
                    continue;
                if (j + 1 == k)
                    found = true;
                else
                    next.push_back(j + 1);
            }
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
            uint32_t target = 0;
            if (found)
                target = last_in;
            else if (!next.empty())
                target = states[state_for(next)].join;
            else
                target = n == 0 ? into_e : end_run;
            targets[l.pid - 1] = target;
        }
        std::vector<_xf_dfa_entry> row = dispatch(t_.model, targets);
        if (row.size() + 1 > row_entry_limit) {
            error(s.where, "this window needs a parser row of " + std::to_string(row.size() + 1) +
                               " entries, more than " + std::to_string(row_entry_limit));
            row.resize(1);
        }
        row.push_back(action_entry(accept_action, 0, 0));
        rows[states[n].row] = std::move(row);
    }

    const uint32_t before = new_binding();
    const uint32_t run_before = new_binding();
    variables_[s.name] = before;
    second_parts_[s.name] = run_before;
    pattern_bindings_.insert(before);
    pattern_bindings_.insert(run_before);
    const _xf_list_node* nest = list_variable(run_before);
    for (const ast::expr* w : window)
        nest = sequence({nest, single(pattern_term(*w, false))});
    out.push_back(sequence({list_variable(before), nest}));
    return after;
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
        if (e.kind == ast::expr_kind::application && !ground_key(e).empty()) {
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

// The list nodes of one template argument: a single item, or the lists a
// sequence variable bound (two for one before a window).
void rule_builder::template_items(const ast::expr& e, std::vector<const _xf_list_node*>& out)
{
    if (e.kind != ast::expr_kind::sequence) {
        out.push_back(single(template_term(e, false)));
        return;
    }
    auto found = variables_.find(e.name);
    if (found == variables_.end()) {
        error(e.where, "`" + e.name + "...` is not bound by this pattern");
        out.push_back(list_variable(0));
        return;
    }
    out.push_back(list_variable(take(found->second)));
    auto second = second_parts_.find(e.name);
    if (second != second_parts_.end())
        out.push_back(list_variable(take(second->second)));
}

const _xf_list_node* rule_builder::template_list(const ast::expr& e)
{
    std::vector<const _xf_list_node*> out;
    template_items(e, out);
    return sequence(std::move(out));
}

const _xf_list_node* rule_builder::template_arguments(const std::vector<ast::expr>& items, size_t first)
{
    std::vector<const _xf_list_node*> out;
    for (size_t i = first; i < items.size(); ++i)
        template_items(items[i], out);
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
