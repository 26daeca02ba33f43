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
        if (item_at(a, pos).is == item_is::sequence)
            set.emplace_back(a, pos + 1);
    }
    if (!std::is_sorted(set.begin(), set.end()))
        std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
}

builder::positions builder::step(const positions& from, uint32_t leaf) const
{
    positions to;
    const std::vector<uint64_t>& bits = leaf_bits_[leaf];
    for (const auto& [a, pos] : from) {
        const flat_item& it = item_at(a, pos);
        switch (it.is) {
        case item_is::sequence:
            to.emplace_back(a, pos);
            break;
        case item_is::any:
            to.emplace_back(a, pos + 1);
            break;
        case item_is::single:
            if ((bits[static_cast<uint32_t>(it.predicate) / 64] >> (static_cast<uint32_t>(it.predicate) % 64)) & 1u)
                to.emplace_back(a, pos + 1);
            break;
        case item_is::end:
            break;
        }
    }
    close(to);
    return to;
}

void builder::know_asked(uint32_t s)
{
    dstate& d = dstates_[s];
    if (d.asked_known)
        return;
    std::vector<int32_t> asked;
    for (const auto& [a, pos] : d.set)
        if (item_at(a, pos).is == item_is::single)
            asked.push_back(item_at(a, pos).predicate);
    if (!std::is_sorted(asked.begin(), asked.end()))
        std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    for (int32_t p : asked) {
        const uint32_t word = static_cast<uint32_t>(p) / 64;
        if (d.mask.empty() || d.mask.back().first != word)
            d.mask.emplace_back(word, 0);
        d.mask.back().second |= uint64_t{1} << (static_cast<uint32_t>(p) % 64);
    }
    d.asked = std::move(asked);
    d.asked_known = true;
}

uint32_t builder::next_state(uint32_t s, uint32_t leaf)
{
    know_asked(s);
    const std::vector<uint64_t>& bits = leaf_bits_[leaf];
    uint64_t key = 1469598103934665603u;
    for (const auto& [word, mask] : dstates_[s].mask)
        key = (key ^ (bits[word] & mask)) * 1099511628211u;
    const auto same = [&](uint32_t other) {
        const std::vector<uint64_t>& o = leaf_bits_[other];
        for (const auto& [word, mask] : dstates_[s].mask)
            if (((bits[word] ^ o[word]) & mask) != 0)
                return false;
        return true;
    };
    for (auto [it, end] = dstates_[s].next_by_key.equal_range(key); it != end; ++it)
        if (same(it->second.first))
            return it->second.second;
    // state_for may add states, which moves dstates_: no references across it.
    const uint32_t t = state_for(step(dstates_[s].set, leaf), false);
    dstates_[s].next_by_key.emplace(key, std::make_pair(leaf, t));
    return t;
}

void builder::extend(uint32_t s)
{
    know_asked(s);
    const uint32_t from = dstates_[s].seen;
    const uint32_t to = static_cast<uint32_t>(m_.leaves.size());
    // The new leaves that satisfy an asked predicate: from the predicates'
    // members (and the wide leaves, by their bits) when they have few new
    // ones, else by each new leaf's bits.
    std::vector<uint32_t> hit;
    {
        const dstate& d = dstates_[s];
        const auto test = [&](uint32_t l) {
            for (const auto& [word, mask] : d.mask)
                if ((leaf_bits_[l][word] & mask) != 0) {
                    hit.push_back(l);
                    return;
                }
        };
        const std::size_t by_bits = std::size_t{to - from} * d.mask.size();
        const auto wide_from = std::lower_bound(wide_leaves_.begin(), wide_leaves_.end(), from);
        std::size_t by_members = 0;
        if (by_bits > d.asked.size()) {
            by_members = static_cast<std::size_t>(wide_leaves_.end() - wide_from) * d.mask.size();
            for (int32_t p : d.asked) {
                const std::vector<uint32_t>& m = members_[static_cast<size_t>(p)];
                by_members += static_cast<std::size_t>(m.end() - std::lower_bound(m.begin(), m.end(), from));
            }
        }
        if (d.mask.empty()) {
            // Every new leaf takes the fallback.
        } else if (by_bits <= d.asked.size() || by_bits <= by_members) {
            for (uint32_t l = from; l < to; ++l)
                test(l);
        } else {
            for (int32_t p : d.asked) {
                const std::vector<uint32_t>& m = members_[static_cast<size_t>(p)];
                for (auto it = std::lower_bound(m.begin(), m.end(), from); it != m.end() && *it < to; ++it)
                    hit.push_back(*it);
            }
            for (auto it = wide_from; it != wide_leaves_.end() && *it < to; ++it)
                test(*it);
            std::sort(hit.begin(), hit.end());
            hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
        }
    }
    // In leaf order, as the leaves are read: the first new leaf that
    // satisfies none of them takes the fallback step at its place.
    uint32_t plain = from;
    for (size_t i = 0; i < hit.size() && hit[i] == plain; ++i)
        ++plain;
    bool fallback_done = plain >= to || dstates_[s].fallback >= 0;
    for (uint32_t l : hit) {
        if (!fallback_done && plain < l) {
            dstates_[s].fallback = static_cast<int32_t>(next_state(s, plain));
            ++held_cells_;
            fallback_done = true;
        }
        const uint32_t t = next_state(s, l);
        dstates_[s].exceptions.emplace_back(l, t);
        ++held_cells_;
    }
    if (!fallback_done) {
        dstates_[s].fallback = static_cast<int32_t>(next_state(s, plain));
        ++held_cells_;
    }
    dstates_[s].seen = to;
}

uint32_t builder::state_for(positions set, bool start)
{
    // The start state is never another state.
    const uint64_t key = positions_hash(set, start);
    for (auto [it, end] = dstate_index_.equal_range(key); it != end; ++it)
        if (dstates_[it->second].start == start && dstates_[it->second].set == set)
            return it->second;
    dstate d;
    d.set = std::move(set);
    d.start = start;
    for (const auto& [a, pos] : d.set)
        if (item_at(a, pos).is == item_is::end)
            d.accepted.push_back(a);
    if (!std::is_sorted(d.accepted.begin(), d.accepted.end()))
        std::sort(d.accepted.begin(), d.accepted.end());
    const uint32_t index = static_cast<uint32_t>(dstates_.size());
    dstate_index_.emplace(key, index);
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
    is_asked_.assign(m_.predicates.size(), 0);
    for (uint32_t p = 0; p < m_.predicates.size(); ++p) {
        m_.predicates[p].asked = asked[p];
        is_asked_[p] = asked[p] ? 1 : 0;
        if (asked[p])
            asked_.push_back(p);
        if (m_.predicates[p].k == predicate::kind::application)
            application_predicates_.push_back(p);
    }
    asked_of_constant_.resize(m_.constants.size());
    for (uint32_t p : asked_) {
        const predicate& pr = m_.predicates[p];
        if (pr.k == predicate::kind::constant && pr.constant >= 0)
            asked_of_constant_[static_cast<size_t>(pr.constant)].push_back(p);
        else if (pr.k == predicate::kind::abstraction)
            asked_abstractions_.push_back(p);
        else if (pr.k == predicate::kind::user_class || pr.k == predicate::kind::builtin_class)
            asked_classes_.push_back(p);
    }
    item_start_.assign(m_.predicates.size(), 0);
    flat_items_.emplace_back(); // the end of every predicate without items
    for (uint32_t a : application_predicates_) {
        item_start_[a] = static_cast<uint32_t>(flat_items_.size());
        for (const item& it : m_.predicates[a].items) {
            flat_item f;
            f.predicate = it.predicate;
            f.is = it.sequence ? item_is::sequence : it.predicate == any ? item_is::any : item_is::single;
            flat_items_.push_back(f);
        }
        flat_items_.emplace_back();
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
    dead_ = state_for({}, false);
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
            if (!tables_fit(dstates_.size(), held_cells_))
                return false;
            // Leaves met while s steps are read in s too, in the same pass.
            while (dstates_[s].seen < m_.leaves.size()) {
                extend(s);
                changed = true;
            }
        }
    }

    number_pids();
    if (!number_states())
        return false;
    make_arcs();
    warn_unfired();
    return true;
}

// Every state holds a next-state cell for its fallback and one for each
// leaf that it steps on otherwise; before the automaton is minimized, past
// these bounds (1 GiB of cells; four times the 65,536 states the step tables
// hold) the file is refused as they reach them, instead of after many
// gigabytes.
constexpr std::size_t building_state_limit = 4 * 65536;
constexpr std::size_t building_cell_limit = std::size_t{1} << 27;

bool builder::tables_fit(std::size_t states, std::size_t cells)
{
    if (states <= building_state_limit && cells <= building_cell_limit)
        return true;
    refuse_states("the automaton grows past " + std::to_string(states) + " states and " + std::to_string(cells) +
                  " next-state cells while it is built (more than " + std::to_string(building_state_limit) +
                  " states or " + std::to_string(building_cell_limit) + " next-state cells)");
    return false;
}

void builder::refuse_states(std::string message)
{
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
    // A leaf PID lies in the group of each predicate of its signature:
    // the groups' places in `groups` by predicate, -1 for none.
    std::vector<int32_t> place_of_group_pid(m_.top_pid + 1, -1);
    for (uint32_t g = 0; g < groups.size(); ++g)
        place_of_group_pid[groups[g]->pid] = static_cast<int32_t>(g);
    std::vector<int32_t> group_of_predicate(m_.predicates.size(), -1);
    for (uint32_t p : asked_)
        group_of_predicate[p] = place_of_group_pid[m_.test_pid[p]];
    std::vector<uint32_t> leaf_of_pid(leaves + 1, 0);
    for (uint32_t l = 0; l < leaves; ++l)
        leaf_of_pid[m_.leaves[l].pid] = l;

    // Kept for the state being made (`s` marks the entries it set): a leaf
    // PID's exception, and whether an arc owns it; a group's being a
    // candidate.
    std::vector<uint32_t> excepted_at(leaves + 1, 0), exception_next(leaves + 1, 0), owned_at(leaves + 1, 0);
    std::vector<uint32_t> candidate_at(groups.size(), 0);
    std::vector<uint32_t> candidates;
    std::vector<uint32_t> tally(start + 1, 0), group_tally(start + 1, 0);
    std::vector<uint32_t> touched, group_touched;
    for (uint32_t s = 1; s <= start; ++s) {
        const state& st = m_.states[s];
        const uint32_t fallback = st.default_next;
        const uint32_t plain = leaves - static_cast<uint32_t>(st.exceptions.size());
        const auto next_of = [&](uint32_t pid) { return excepted_at[pid] == s ? exception_next[pid] : fallback; };
        const auto owned = [&](uint32_t pid) { return owned_at[pid] == s; };

        // How many leaves go to each state.
        touched.clear();
        if (plain != 0) {
            tally[fallback] = plain;
            touched.push_back(fallback);
        }
        for (const auto& [pid, t] : st.exceptions) {
            excepted_at[pid] = s;
            exception_next[pid] = t;
            if (tally[t]++ == 0)
                touched.push_back(t);
        }
        const bool some_dead = tally[0] != 0;
        // The most frequent next state (the lowest that ties) goes on an arc
        // from TOP, unless some leaf dies here: spreading cannot leave a PID
        // dead below TOP.
        uint32_t common = 0;
        if (!some_dead)
            for (uint32_t t : touched)
                if (common == 0 || tally[t] > tally[common] || (tally[t] == tally[common] && t < common))
                    common = t;

        // A group whose leaves mostly go to one state gets one arc, after
        // arcs of their own for the few that go elsewhere (the first arc
        // that reaches a PID owns it). A leaf that dies here cannot be
        // excepted, so its groups get no arc. The state of a group's arc is
        // neither dead nor common, and more than half its leaves go there:
        // unless that may be the fallback, only the groups of an exception
        // whose state that many leaves go to can have one.
        auto& arcs = m_.arcs[s];
        const bool plain_groups = plain != 0 && fallback != 0 && fallback != common;
        candidates.clear();
        if (plain_groups) {
            for (uint32_t g = 0; g < groups.size(); ++g)
                candidates.push_back(g);
        } else {
            for (const auto& [pid, t] : st.exceptions) {
                if (t == 0 || t == common || tally[t] < 2)
                    continue;
                for (int32_t p : m_.leaves[leaf_of_pid[pid]].signature) {
                    const int32_t g = group_of_predicate[static_cast<size_t>(p)];
                    if (g < 0 || candidate_at[static_cast<size_t>(g)] == s ||
                        groups[static_cast<size_t>(g)]->leaves.size() >= 2 * std::size_t{tally[t]})
                        continue;
                    candidate_at[static_cast<size_t>(g)] = s;
                    candidates.push_back(static_cast<uint32_t>(g));
                }
            }
            std::sort(candidates.begin(), candidates.end());
        }
        for (uint32_t t : touched)
            tally[t] = 0;
        for (uint32_t g : candidates) {
            const group& gr = *groups[g];
            // How many of the group's unowned leaves go to each state.
            bool dead_leaf = false;
            group_touched.clear();
            for (uint32_t pid : gr.leaves) {
                if (owned(pid))
                    continue;
                const uint32_t t = next_of(pid);
                if (t == 0) {
                    dead_leaf = true;
                    break;
                }
                if (group_tally[t]++ == 0)
                    group_touched.push_back(t);
            }
            uint32_t target = 0;
            uint32_t most = 0;
            for (uint32_t t : group_touched) {
                if (group_tally[t] > most || (group_tally[t] == most && t < target)) {
                    target = t;
                    most = group_tally[t];
                }
                group_tally[t] = 0;
            }
            if (dead_leaf || group_touched.empty())
                continue;
            if (most < 2 || target == common || most * 2 <= static_cast<uint32_t>(gr.leaves.size()))
                continue;
            for (uint32_t pid : gr.leaves) {
                if (!owned(pid) && next_of(pid) != target) {
                    arcs.emplace_back(pid, next_of(pid));
                    owned_at[pid] = s;
                }
            }
            arcs.emplace_back(gr.pid, target);
            for (uint32_t pid : gr.leaves)
                owned_at[pid] = s;
        }
        // The leaves that no arc owns yet; those of the fallback only when
        // it is neither dead nor common.
        if (plain_groups) {
            for (uint32_t pid = 1; pid <= leaves; ++pid) {
                const uint32_t t = next_of(pid);
                if (!owned(pid) && t != 0 && t != common)
                    arcs.emplace_back(pid, t);
            }
        } else {
            for (const auto& [pid, t] : st.exceptions)
                if (!owned(pid) && t != 0 && t != common)
                    arcs.emplace_back(pid, t);
        }
        if (common != 0)
            arcs.emplace_back(m_.top_pid, common);
    }
}

} // namespace xfc::model::detail
