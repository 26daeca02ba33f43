// automaton.cpp - the argument automaton: takes the predicates and gives the
// states and the leaves, computed together to a fixed point (run drives every
// step of the model), and the arcs of the numbered states.
#include "builder.h"

#include <algorithm>

namespace xfc::model::detail
{

namespace
{

const char* const integer_classes[] = {"integer", "negative", "zero", "positive", "natural"};

bool is_integer_class(const std::string& name)
{
    for (const char* c : integer_classes)
        if (name == c)
            return true;
    return false;
}

} // namespace

void builder::close(positions& set) const
{
    for (size_t i = 0; i < set.size(); ++i) {
        const auto [a, pos] = set[i];
        const predicate& p = m_.predicates[static_cast<size_t>(a)];
        if (pos < p.items.size() && p.items[pos].sequence)
            set.emplace_back(a, pos + 1);
    }
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
}

builder::positions builder::step(const positions& from, uint32_t leaf) const
{
    positions to;
    for (const auto& [a, pos] : from) {
        const predicate& p = m_.predicates[static_cast<size_t>(a)];
        if (pos >= p.items.size())
            continue;
        const item& it = p.items[pos];
        if (it.sequence)
            to.emplace_back(a, pos);
        else if (it.predicate == any || bit(leaf, it.predicate))
            to.emplace_back(a, pos + 1);
    }
    close(to);
    return to;
}

uint32_t builder::next_state(uint32_t s, uint32_t leaf)
{
    if (!dstates_[s].asked_known) {
        std::vector<int32_t> asked;
        for (const auto& [a, pos] : dstates_[s].set) {
            const predicate& p = m_.predicates[static_cast<size_t>(a)];
            if (pos < p.items.size() && !p.items[pos].sequence && p.items[pos].predicate != any)
                asked.push_back(p.items[pos].predicate);
        }
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        dstates_[s].asked = std::move(asked);
        dstates_[s].asked_known = true;
    }
    std::string key(dstates_[s].asked.size(), '0');
    for (size_t i = 0; i < key.size(); ++i)
        if (bit(leaf, dstates_[s].asked[i]))
            key[i] = '1';
    auto found = dstates_[s].next_by_key.find(key);
    if (found != dstates_[s].next_by_key.end())
        return found->second;
    // state_for may add states, which moves dstates_: no references across it.
    const uint32_t t = state_for(step(dstates_[s].set, leaf), false);
    dstates_[s].next_by_key.emplace(std::move(key), t);
    return t;
}

uint32_t builder::state_for(positions set, bool start)
{
    positions key = set;
    if (start)
        key.emplace(key.begin(), -1, 0); // the start state is never another state
    auto found = dstate_index_.find(key);
    if (found != dstate_index_.end())
        return found->second;
    dstate d;
    d.set = std::move(set);
    d.start = start;
    for (const auto& [a, pos] : d.set)
        if (pos == m_.predicates[static_cast<size_t>(a)].items.size())
            d.accepted.push_back(a);
    std::sort(d.accepted.begin(), d.accepted.end());
    const uint32_t index = static_cast<uint32_t>(dstates_.size());
    dstate_index_.emplace(std::move(key), index);
    dstates_.push_back(std::move(d));
    // The signature of an application whose run ends here.
    term_facts facts;
    facts.kind = term_kind::application;
    facts.accepted = &dstates_[index].accepted;
    dstates_[index].leaf = leaf_for(facts);
    return index;
}

bool builder::run()
{
    // Every rule case's pattern, and the predicates beneath it.
    for (uint32_t r = 0; r < program_.rules.size(); ++r) {
        const ast::rule& rule = program_.rules[r];
        for (uint32_t c = 0; c < rule.cases.size(); ++c) {
            rule_case rc;
            rc.rule = r;
            rc.index = c;
            rc.predicate = intern(rule.cases[c].pattern);
            rule_of_predicate_.resize(m_.predicates.size(), r);
            m_.cases.push_back(rc);
        }
    }
    // Constants named in templates get classifier entries only when a
    // predicate names them; they still need a constant index for the
    // records, which the record builder adds.

    // What is asked: single items, abstraction bodies.
    std::vector<bool> asked(m_.predicates.size(), false);
    for (const predicate& p : m_.predicates) {
        if (p.k == predicate::kind::application) {
            for (const item& it : p.items)
                if (!it.sequence && it.predicate != any)
                    asked[static_cast<size_t>(it.predicate)] = true;
        } else if (p.k == predicate::kind::abstraction && p.body != any) {
            asked[static_cast<size_t>(p.body)] = true;
        }
    }
    for (uint32_t p = 0; p < m_.predicates.size(); ++p) {
        m_.predicates[p].asked = asked[p];
        if (asked[p])
            asked_.push_back(p);
        if (m_.predicates[p].k == predicate::kind::application)
            application_predicates_.push_back(p);
    }
    cases_of_predicate_.resize(m_.predicates.size());
    for (uint32_t i = 0; i < m_.cases.size(); ++i)
        cases_of_predicate_[static_cast<size_t>(m_.cases[i].predicate)].push_back(i);

    // The leaves every term falls into before any application: each listed
    // constant, the other constants (by sign when a class asks for it), a
    // variable, an abstraction whose body says nothing.
    for (const predicate& p : m_.predicates)
        if (p.k == predicate::kind::builtin_class && is_integer_class(p.class_name))
            by_sign_ = true;
    for (uint32_t c = 0; c < m_.constants.size(); ++c) {
        term_facts f;
        f.constant = static_cast<int32_t>(c);
        leaf_for(f);
    }
    {
        term_facts f;
        m_.constant_default_pid = leaf_for(f);
    }
    if (by_sign_) {
        for (int32_t s = -1; s <= 1; ++s) {
            term_facts f;
            f.sign = s;
            m_.integer_sign_pid[s + 1] = leaf_for(f);
        }
    }
    {
        term_facts f;
        f.kind = term_kind::variable;
        m_.variable_pid = leaf_for(f);
    }
    {
        term_facts f;
        f.kind = term_kind::application;
        static const std::vector<int32_t> none;
        f.accepted = &none;
        m_.application_default_pid = leaf_for(f);
    }

    // An abstraction whose body's PID the abstraction table does not know.
    {
        term_facts f;
        f.kind = term_kind::abstraction;
        const std::vector<uint64_t> nothing((m_.predicates.size() + 63) / 64, 0);
        f.body = &nothing;
        m_.abstraction_default_pid = leaf_for(f);
    }

    // The automaton and the leaves, to a fixed point: every leaf is read in
    // every state, every state's accepted set is a leaf, and every leaf is
    // the body of an abstraction leaf.
    positions start;
    for (uint32_t a : application_predicates_)
        start.emplace_back(static_cast<int32_t>(a), 0u);
    close(start);
    start_ = static_cast<int32_t>(state_for(std::move(start), true));
    state_for({}, false); // the dead state
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t l = 0; l < m_.leaves.size(); ++l) {
            if (abstraction_of_leaf_[l] >= 0)
                continue;
            term_facts f;
            f.kind = term_kind::abstraction;
            const std::vector<uint64_t> body = leaf_bits_[l];
            f.body = &body;
            const uint32_t a = leaf_for(f);
            abstraction_of_leaf_[l] = static_cast<int32_t>(a);
            changed = true;
        }
        for (uint32_t s = 0; s < dstates_.size(); ++s) {
            if (!tables_fit(dstates_.size(), m_.leaves.size()))
                return false;
            for (uint32_t l = 0; l < m_.leaves.size(); ++l) {
                if (dstates_[s].next.size() <= l)
                    dstates_[s].next.resize(m_.leaves.size(), -1);
                if (dstates_[s].next[l] >= 0)
                    continue;
                const uint32_t t = next_state(s, l);
                dstates_[s].next[l] = static_cast<int32_t>(t);
                changed = true;
            }
        }
    }

    number_pids();
    number_states();
    if (m_.states.size() > 65536) {
        out_.push_back({diagnostic::severity::error, program_.file, 1, 1,
                        "the automaton has " + std::to_string(m_.states.size()) +
                            " states, more than the step tables hold (65536)"});
        return false;
    }
    make_arcs();
    warn_unfired();
    return true;
}

// The next-state tables take a cell (4 bytes) for every state and leaf
// before the automaton is minimized; past these bounds (1 GiB of cells; four
// times the 65,536 states the step tables hold) the file is refused as they
// reach them, instead of after many gigabytes.
constexpr std::size_t building_state_limit = 4 * 65536;
constexpr std::size_t building_cell_limit = std::size_t{1} << 28;

bool builder::tables_fit(std::size_t states, std::size_t leaves)
{
    if (states <= building_state_limit && states * leaves <= building_cell_limit)
        return true;
    // The rules whose positions the most states hold: where the states multiply.
    std::vector<std::size_t> held(program_.rules.size(), 0);
    for (const dstate& d : dstates_) {
        std::vector<bool> seen(program_.rules.size(), false);
        for (const auto& [p, pos] : d.set) {
            const std::size_t r = static_cast<std::size_t>(p) < rule_of_predicate_.size()
                                      ? rule_of_predicate_[static_cast<std::size_t>(p)]
                                      : program_.rules.size();
            if (r < held.size() && !seen[r] && !program_.rules[r].lowered) {
                seen[r] = true;
                ++held[r];
            }
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t r = 0; r < held.size(); ++r)
        if (held[r] != 0)
            order.push_back(r);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return held[a] > held[b]; });
    if (order.size() > 4)
        order.resize(4);
    std::string message = "the automaton grows past " + std::to_string(states) + " states by " +
                          std::to_string(leaves) + " PIDs while it is built (more than " +
                          std::to_string(building_state_limit) + " states or " +
                          std::to_string(building_cell_limit) + " next-state cells)";
    ast::position where{1, 1};
    if (!order.empty()) {
        where = program_.rules[order[0]].where;
        message += "; the rules whose patterns multiply its states:";
        const char* separator = " ";
        for (std::size_t r : order) {
            message += separator;
            message += "`" + program_.rules[r].name + "` (line " + std::to_string(program_.rules[r].where.line) +
                       ", in " + std::to_string(held[r]) + " states)";
            separator = ", ";
        }
    }
    out_.push_back({diagnostic::severity::error, program_.file, where.line, where.column, message});
    return false;
}

void builder::make_arcs()
{
    const uint32_t start = m_.start_state();
    const uint32_t leaves = m_.leaf_count();
    m_.arcs.assign(start + 1, {});
    std::vector<const group*> groups;
    for (const group& g : m_.groups)
        groups.push_back(&g);
    std::stable_sort(groups.begin(), groups.end(),
                     [](const group* a, const group* b) { return a->leaves.size() > b->leaves.size(); });
    std::vector<uint32_t> tally(start + 1, 0);
    std::vector<uint32_t> touched;
    for (uint32_t s = 1; s <= start; ++s) {
        const std::vector<uint32_t>& next = m_.states[s].next;
        std::vector<uint32_t> count(start + 1, 0);
        bool some_dead = false;
        for (uint32_t t : next) {
            ++count[t];
            some_dead = some_dead || t == 0;
        }
        // The most frequent next state goes on an arc from TOP, unless some
        // leaf dies here: spreading cannot leave a PID dead below TOP.
        uint32_t common = 0;
        if (!some_dead)
            for (uint32_t t = 1; t <= start; ++t)
                if (count[t] > (common == 0 ? 0 : count[common]))
                    common = t;
        std::vector<bool> owned(leaves + 1, false);
        auto& arcs = m_.arcs[s];
        // A group whose leaves mostly go to one state gets one arc, after
        // arcs of their own for the few that go elsewhere (the first arc
        // that reaches a PID owns it). A leaf that dies here cannot be
        // excepted, so its groups get no arc.
        for (const group* g : groups) {
            // How many of the group's unowned leaves go to each state
            // (counted in `tally`, cleared again through `touched`).
            bool dead_leaf = false;
            touched.clear();
            for (uint32_t pid : g->leaves) {
                if (owned[pid])
                    continue;
                const uint32_t t = next[pid - 1];
                if (t == 0) {
                    dead_leaf = true;
                    break;
                }
                if (tally[t]++ == 0)
                    touched.push_back(t);
            }
            uint32_t target = 0;
            uint32_t most = 0;
            for (uint32_t t : touched) {
                if (tally[t] > most || (tally[t] == most && t < target)) {
                    target = t;
                    most = tally[t];
                }
                tally[t] = 0;
            }
            if (dead_leaf || touched.empty())
                continue;
            if (most < 2 || target == common || most * 2 <= static_cast<uint32_t>(g->leaves.size()))
                continue;
            for (uint32_t pid : g->leaves) {
                if (!owned[pid] && next[pid - 1] != target) {
                    arcs.emplace_back(pid, next[pid - 1]);
                    owned[pid] = true;
                }
            }
            arcs.emplace_back(g->pid, target);
            for (uint32_t pid : g->leaves)
                owned[pid] = true;
        }
        for (uint32_t pid = 1; pid <= leaves; ++pid) {
            const uint32_t t = next[pid - 1];
            if (!owned[pid] && t != 0 && t != common)
                arcs.emplace_back(pid, t);
        }
        if (common != 0)
            arcs.emplace_back(m_.top_pid, common);
    }
}

} // namespace xfc::model::detail
