// numbering.cpp - numbering: takes the leaves and the automaton's states and
// gives the PIDs (leaves, groups, TOP, their names and hierarchy) and the
// minimized states in the evaluator's order, with their names.
#include "builder.h"

#include <xfc/diagnostic.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <unordered_map>

namespace xfc::model::detail
{

namespace
{

// Room for a name before the PID's reader cuts it.
constexpr size_t name_room = 72;

// A name as a PID's text holds it: on one line (a constant's name may hold
// line breaks), without the text's terminator '~', cut to `name_room`.
std::string pid_text(std::string_view text)
{
    std::string name = one_line(text.substr(0, 4 * name_room));
    for (char& c : name)
        if (c == '~')
            c = '-';
    if (name.size() > name_room)
        name = name.substr(0, name_room - 3) + "...";
    return name;
}

// Appends at most what a PID's text has room for.
void append_part(std::string& name, std::string_view part)
{
    if (name.size() <= 4 * name_room)
        name.append(part.substr(0, 4 * name_room + 1 - name.size()));
}

} // namespace

void builder::list_all_members()
{
    if (wide_leaves_.empty())
        return;
    std::vector<std::size_t> sizes(m_.predicates.size(), 0);
    for (const leaf& l : m_.leaves)
        for (int32_t p : l.signature)
            ++sizes[static_cast<size_t>(p)];
    for (uint32_t p : asked_) {
        members_[p].clear();
        members_[p].reserve(sizes[p]);
    }
    for (uint32_t l = 0; l < m_.leaves.size(); ++l)
        for (int32_t p : m_.leaves[l].signature)
            members_[static_cast<size_t>(p)].push_back(l);
    wide_leaves_.clear();
}

void builder::number_pids()
{
    list_all_members();
    // Leaves in order of kind (constants, variables, abstractions,
    // applications), each kind in the order met.
    const uint32_t count = static_cast<uint32_t>(m_.leaves.size());
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return m_.leaves[a].kind < m_.leaves[b].kind;
    });
    std::vector<uint32_t> pid_of(count);
    for (uint32_t i = 0; i < count; ++i)
        pid_of[order[i]] = i + 1;
    for (uint32_t i = 0; i < count; ++i)
        m_.leaves[i].pid = pid_of[i];

    // Groups: every asked predicate that more than one leaf (or none)
    // satisfies; predicates with the same leaves share a group.
    m_.test_pid.assign(m_.predicates.size(), 0);
    std::unordered_multimap<uint64_t, uint32_t> group_of_leaves; // by the hash of the leaves
    const auto leaves_hash = [](const std::vector<uint32_t>& leaves) {
        return hash_words(leaves.data(), leaves.size(), 0);
    };
    for (uint32_t p : asked_) {
        std::vector<uint32_t> members;
        members.reserve(members_[p].size());
        for (uint32_t l : members_[p])
            members.push_back(pid_of[l]);
        if (!std::is_sorted(members.begin(), members.end()))
            std::sort(members.begin(), members.end());
        if (members.size() == 1) {
            m_.test_pid[p] = members[0];
            continue;
        }
        const uint64_t key = leaves_hash(members);
        int32_t same = -1;
        for (auto [it, end] = group_of_leaves.equal_range(key); it != end && same < 0; ++it)
            if (m_.groups[it->second].leaves == members)
                same = static_cast<int32_t>(it->second);
        if (same >= 0) {
            m_.test_pid[p] = static_cast<uint32_t>(same); // a group index for now
            continue;
        }
        group g;
        g.predicate = static_cast<int32_t>(p);
        g.leaves = std::move(members);
        const uint32_t index = static_cast<uint32_t>(m_.groups.size());
        group_of_leaves.emplace(key, index);
        m_.groups.push_back(std::move(g));
        m_.test_pid[p] = index;
    }
    const uint32_t group_base = count + 1;
    for (uint32_t g = 0; g < m_.groups.size(); ++g)
        m_.groups[g].pid = group_base + g;
    m_.top_pid = group_base + static_cast<uint32_t>(m_.groups.size());
    for (uint32_t p : asked_) {
        if (members_[p].size() != 1)
            m_.test_pid[p] += group_base;
    }

    // The hierarchy.
    m_.descendants.assign(m_.top_pid + 1, {});
    std::vector<bool> grouped(count + 1, false);
    for (const group& g : m_.groups) {
        m_.descendants[g.pid] = g.leaves;
        for (uint32_t l : g.leaves)
            grouped[l] = true;
    }
    for (const group& g : m_.groups)
        m_.descendants[m_.top_pid].push_back(g.pid);
    for (uint32_t pid = 1; pid <= count; ++pid)
        if (!grouped[pid])
            m_.descendants[m_.top_pid].push_back(pid);

    // Names: groups first, then leaves; every name unique, free of the PID
    // text's terminator and short enough for its reader (79 bytes).
    std::set<std::string> used;
    std::map<std::string, int> next_number; // the last 'n given to a name
    const auto fit = [&](const std::string& text) {
        const std::string name = pid_text(text);
        std::string unique = name;
        int& n = next_number[name];
        n = std::max(n, 1); // the first is 'name'2'
        while (used.count(unique) != 0)
            unique = name + "'" + std::to_string(++n);
        used.insert(unique);
        return unique;
    };
    m_.pid_names.assign(m_.top_pid + 1, "");
    m_.pid_names[0] = "none";
    used.insert("none");
    used.insert("TOP");
    m_.pid_names[m_.top_pid] = "TOP";
    for (group& g : m_.groups) {
        g.name = fit(m_.predicates[static_cast<size_t>(g.predicate)].text);
        m_.pid_names[g.pid] = g.name;
    }
    std::set<std::string> group_names(used.begin(), used.end());
    const std::vector<std::string> names = leaf_names(group_names);
    for (uint32_t l = 0; l < count; ++l) {
        m_.leaves[l].name = fit(names[l]);
        m_.pid_names[m_.leaves[l].pid] = m_.leaves[l].name;
    }
    m_.variable_pid = pid_of[m_.variable_pid];
    m_.abstraction_default_pid = pid_of[m_.abstraction_default_pid];
    m_.application_default_pid = pid_of[m_.application_default_pid];
    m_.constant_default_pid = pid_of[m_.constant_default_pid];
    if (by_sign_)
        for (uint32_t& s : m_.integer_sign_pid)
            s = pid_of[s];
    for (uint32_t l = 0; l < count; ++l) {
        const int32_t a = abstraction_of_leaf_[l];
        if (a >= 0 && pid_of[static_cast<uint32_t>(a)] != m_.abstraction_default_pid)
            m_.abstraction_pairs.emplace_back(pid_of[l], pid_of[static_cast<uint32_t>(a)]);
    }
    std::sort(m_.abstraction_pairs.begin(), m_.abstraction_pairs.end());
}

namespace
{

using leaf_set = std::vector<uint64_t>; // a bit for each leaf

bool includes(const leaf_set& a, const leaf_set& b) // a holds every leaf of b
{
    for (size_t w = 0; w < a.size(); ++w)
        if ((b[w] & ~a[w]) != 0)
            return false;
    return true;
}

uint32_t size_of(const leaf_set& a)
{
    uint32_t n = 0;
    for (uint64_t w : a)
        n += static_cast<uint32_t>(__builtin_popcountll(w));
    return n;
}

} // namespace

std::vector<std::string> builder::leaf_names(const std::set<std::string>& taken) const
{
    const uint32_t count = static_cast<uint32_t>(m_.leaves.size());
    const size_t words = (count + 63) / 64;
    std::vector<std::string> names(count);

    // The leaves of each asked predicate, when that is not too much to hold:
    // without them an application is named by its largest pattern alone.
    const bool detailed = asked_.size() * words <= (size_t{1} << 22);
    // Each made the first time it is needed.
    std::vector<leaf_set> member_sets(detailed ? m_.predicates.size() : 0);
    const auto members = [&](int32_t p) -> const leaf_set& {
        leaf_set& set = member_sets[static_cast<size_t>(p)];
        if (set.empty()) {
            set.assign(words, 0);
            for (uint32_t l : members_[static_cast<size_t>(p)])
                set[l / 64] |= uint64_t{1} << (l % 64);
        }
        return set;
    };
    std::vector<uint32_t> member_count(member_sets.size(), 0);
    for (uint32_t p : asked_)
        if (detailed)
            member_count[p] = static_cast<uint32_t>(members_[p].size());
    std::vector<predicate::kind> kinds;
    kinds.reserve(m_.predicates.size());
    for (const predicate& p : m_.predicates)
        kinds.push_back(p.k);
    const auto describes = [&](int32_t p, predicate::kind wanted) {
        const predicate::kind k = kinds[static_cast<size_t>(p)];
        return k == wanted || k == predicate::kind::user_class;
    };
    const auto text = [&](int32_t p) -> const std::string& { return m_.predicates[static_cast<size_t>(p)].text; };

    // An application or abstraction: the most specific pattern or class it
    // satisfies (the one that the fewest leaves satisfy; a pattern before
    // a class, the larger pattern first), and up to two more that hold
    // where that one does not always hold.
    std::vector<leaf_set> described(count);
    std::vector<int32_t> described_by(count, -1); // the predicate whose leaves `described` would be
    for (uint32_t l = 0; l < count; ++l) {
        const leaf& lf = m_.leaves[l];
        std::string& name = names[l];
        switch (lf.kind) {
        case term_kind::constant:
            if (lf.constant >= 0) {
                // A PID's text that starts like a number reads back as one.
                name = m_.constants[static_cast<size_t>(lf.constant)].display;
                if (!name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-'))
                    name = "=" + name;
            } else if (lf.sign == -1) {
                name = "integer<0";
            } else if (lf.sign == 0) {
                name = "integer=0";
            } else if (lf.sign == 1) {
                name = "integer>0";
            } else {
                name = "constant";
            }
            continue;
        case term_kind::variable:
            name = "variable";
            continue;
        case term_kind::abstraction:
        case term_kind::application:
            break;
        }
        const auto wanted = lf.kind == term_kind::abstraction ? predicate::kind::abstraction
                                                              : predicate::kind::application;
        int32_t best = -1;
        uint32_t best_leaves = 0;
        const auto ahead = [&](int32_t p, uint32_t leaves, int32_t than) {
            if (detailed && leaves != best_leaves)
                return leaves < best_leaves;
            const bool pattern = m_.predicates[static_cast<size_t>(p)].k == wanted;
            const bool than_pattern = m_.predicates[static_cast<size_t>(than)].k == wanted;
            if (pattern != than_pattern)
                return pattern;
            return node_count(p) > node_count(than);
        };
        for (int32_t p : lf.signature) {
            if (!describes(p, wanted))
                continue;
            const uint32_t leaves = detailed ? member_count[static_cast<size_t>(p)] : 0;
            if (best < 0 || ahead(p, leaves, best)) {
                best = p;
                best_leaves = leaves;
            }
        }
        if (best < 0) {
            name = lf.kind == term_kind::abstraction ? "abstraction" : "application";
            continue;
        }
        name.clear();
        append_part(name, text(best));
        if (!detailed)
            continue;
        if (name.size() >= name_room) {
            described_by[l] = best; // its leaves, made when needed
            continue;
        }
        leaf_set within = members(best);
        int more = 0;
        for (int32_t p : lf.signature) {
            if (more == 2 || name.size() >= name_room)
                break;
            if (p == best || !describes(p, wanted) || includes(members(p), within))
                continue;
            append_part(name, " & ");
            append_part(name, text(p));
            for (size_t w = 0; w < words; ++w)
                within[w] &= members(p)[w];
            ++more;
        }
        described[l] = std::move(within);
    }

    // A name that a group or another leaf has too: a constant is "=" its
    // name, or "other constant"; an application or abstraction says which
    // patterns and classes of its fellows (the leaves of the same
    // description) it does not satisfy, those that leave out most of them
    // first.
    for (std::string& n : names)
        n = pid_text(n);
    std::map<std::string, uint32_t> times;
    for (const std::string& n : names)
        ++times[n];
    const auto shared = [&](const std::string& n) { return taken.count(n) != 0 || times[n] > 1; };
    size_t work = 0;
    for (uint32_t l = 0; l < count; ++l) {
        const leaf& lf = m_.leaves[l];
        std::string& name = names[l];
        if (!shared(name) || name.size() >= name_room)
            continue;
        if (lf.kind == term_kind::constant) {
            if (lf.constant >= 0 && name[0] != '=')
                name = "=" + name;
            else if (lf.constant < 0 && lf.sign == 2)
                name = "other constant";
            continue;
        }
        if (!detailed || lf.kind == term_kind::variable)
            continue;
        const auto wanted = lf.kind == term_kind::abstraction ? predicate::kind::abstraction
                                                              : predicate::kind::application;
        // The fellows: the other leaves of its kind that its description
        // holds for (every one of its kind where no pattern does).
        leaf_set fellows(words, 0);
        const leaf_set* description = !described[l].empty() ? &described[l]
                                      : described_by[l] >= 0 ? &members(described_by[l])
                                                             : nullptr;
        for (uint32_t o = 0; o < count; ++o)
            if (o != l && m_.leaves[o].kind == lf.kind &&
                (description == nullptr || (((*description)[o / 64] >> (o % 64)) & 1u) != 0))
                fellows[o / 64] |= uint64_t{1} << (o % 64);
        work += asked_.size() * words;
        if (work > (size_t{1} << 26))
            break; // the rest keep their names, told apart by a number
        struct unmet_predicate {
            leaf_set left_out; // the fellows that satisfy it
            uint32_t size;
            int32_t predicate;
        };
        std::vector<unmet_predicate> unmet;
        for (uint32_t p : asked_) {
            const int32_t q = static_cast<int32_t>(p);
            if (bit(l, q) || !describes(q, wanted))
                continue;
            leaf_set left_out = members(q);
            for (size_t w = 0; w < words; ++w)
                left_out[w] &= fellows[w];
            const uint32_t size = size_of(left_out);
            if (size != 0)
                unmet.push_back({std::move(left_out), size, q});
        }
        std::stable_sort(unmet.begin(), unmet.end(),
                         [](const unmet_predicate& a, const unmet_predicate& b) { return a.size > b.size; });
        std::vector<const leaf_set*> said;
        for (const auto& [left_out, size, q] : unmet) {
            if (said.size() == 3 || name.size() >= name_room)
                break;
            bool new_leaves = true;
            for (const leaf_set* earlier : said)
                new_leaves = new_leaves && !includes(*earlier, left_out);
            if (!new_leaves)
                continue;
            append_part(name, " & not ");
            append_part(name, text(q));
            said.push_back(&left_out);
        }
    }
    return names;
}

bool builder::number_states()
{
    // Winners: the earliest case among the accepted patterns, the rules
    // that lowering made ahead of the written ones.
    const uint32_t count = static_cast<uint32_t>(dstates_.size());
    std::vector<int32_t> winner(count, -1);
    const auto ahead = [this](uint32_t c, int32_t w) {
        const bool lowered = program_.rules[m_.cases[c].rule].lowered;
        const bool other = program_.rules[m_.cases[static_cast<size_t>(w)].rule].lowered;
        return lowered != other ? lowered : c < static_cast<uint32_t>(w);
    };
    for (uint32_t s = 0; s < count; ++s) {
        for (int32_t a : dstates_[s].accepted)
            for (uint32_t c : cases_of_predicate_[static_cast<size_t>(a)])
                if (winner[s] < 0 || ahead(c, winner[s]))
                    winner[s] = static_cast<int32_t>(c);
        if (winner[s] >= 0)
            m_.cases[static_cast<size_t>(winner[s])].fires = true;
    }
    // One state for each class of equivalent states (partition refinement):
    // states that fire the same rule, give the same PID and go to
    // equivalent states on every leaf. A state equivalent to the dead state
    // is the dead state.
    const uint32_t leaves = static_cast<uint32_t>(m_.leaves.size());
    const uint32_t dead_state = dead_;
    const auto fallback_of = [&](uint32_t s) {
        const int32_t t = dstates_[s].fallback;
        return t < 0 ? dead_state : static_cast<uint32_t>(t);
    };
    std::vector<uint32_t> cls(count);
    uint32_t classes = 0;
    {
        std::map<std::tuple<int32_t, uint32_t, bool>, uint32_t> initial;
        for (uint32_t s = 0; s < count; ++s) {
            const auto key = std::make_tuple(winner[s], dstates_[s].leaf, static_cast<int32_t>(s) == start_);
            cls[s] = initial.emplace(key, static_cast<uint32_t>(initial.size())).first->second;
        }
        classes = static_cast<uint32_t>(initial.size());
    }
    // A state's row of classes, whatever leaves it asked about, as the
    // class that most leaves go to (the lowest of those that tie) and the
    // leaves that go elsewhere: equal rows give equal keys.
    std::vector<uint32_t> tallied;
    const auto row_key = [&](uint32_t s, std::vector<uint32_t>& key) {
        const dstate& d = dstates_[s];
        const uint32_t plain = leaves - static_cast<uint32_t>(d.exceptions.size());
        const uint32_t plain_class = cls[fallback_of(s)];
        tallied.clear();
        for (const auto& [l, t] : d.exceptions)
            tallied.push_back(cls[t]);
        std::sort(tallied.begin(), tallied.end());
        uint32_t most_class = plain_class;
        uint32_t most = 0;
        for (size_t i = 0; i < tallied.size();) {
            size_t j = i;
            while (j < tallied.size() && tallied[j] == tallied[i])
                ++j;
            const uint32_t n = static_cast<uint32_t>(j - i) + (tallied[i] == plain_class ? plain : 0);
            if (n > most || (n == most && tallied[i] < most_class)) {
                most = n;
                most_class = tallied[i];
            }
            i = j;
        }
        if (plain > most || (plain == most && plain_class < most_class)) {
            most = plain;
            most_class = plain_class;
        }
        key.push_back(most_class);
        if (plain == 0 || plain_class == most_class) {
            for (const auto& [l, t] : d.exceptions)
                if (cls[t] != most_class) {
                    key.push_back(l);
                    key.push_back(cls[t]);
                }
            return;
        }
        // The plain leaves go elsewhere too: every leaf, in order.
        size_t e = 0;
        for (uint32_t l = 0; l < leaves; ++l) {
            uint32_t c = plain_class;
            if (e < d.exceptions.size() && d.exceptions[e].first == l)
                c = cls[d.exceptions[e++].second];
            if (c != most_class) {
                key.push_back(l);
                key.push_back(c);
            }
        }
    };
    struct key_hash {
        size_t operator()(const std::vector<uint32_t>& v) const
        {
            uint64_t h = 1469598103934665603u;
            for (uint32_t x : v)
                h = (h ^ x) * 1099511628211u;
            return static_cast<size_t>(h);
        }
    };
    for (;;) {
        std::unordered_map<std::vector<uint32_t>, uint32_t, key_hash> refined;
        refined.reserve(count);
        std::vector<uint32_t> next_cls(count);
        std::vector<uint32_t> key;
        for (uint32_t s = 0; s < count; ++s) {
            key.clear();
            key.push_back(cls[s]);
            row_key(s, key);
            next_cls[s] = refined.emplace(key, static_cast<uint32_t>(refined.size())).first->second;
        }
        cls = std::move(next_cls);
        if (refined.size() == classes)
            break;
        classes = static_cast<uint32_t>(refined.size());
    }
    if (classes > 65536) {
        refuse_states("the automaton has " + std::to_string(classes) +
                      " states, more than the step tables hold (65536)");
        return false;
    }
    std::vector<int32_t> representative(classes, -1);
    std::vector<std::vector<int32_t>> accepted(classes);
    for (uint32_t s = 0; s < count; ++s) {
        if (representative[cls[s]] < 0)
            representative[cls[s]] = static_cast<int32_t>(s);
        if (accepted[cls[s]].empty())
            accepted[cls[s]] = std::move(dstates_[s].accepted);
        else
            accepted[cls[s]].insert(accepted[cls[s]].end(), dstates_[s].accepted.begin(), dstates_[s].accepted.end());
    }

    // Order: dead, rule states, other final states, the rest, start.
    const uint32_t dead = static_cast<uint32_t>(representative[cls[dead_]]);
    const uint32_t start = static_cast<uint32_t>(representative[cls[static_cast<uint32_t>(start_)]]);
    std::vector<uint32_t> ruled, final, rest;
    for (uint32_t c = 0; c < classes; ++c) {
        const uint32_t s = static_cast<uint32_t>(representative[c]);
        if (s == dead || s == start)
            continue;
        const uint32_t leaf_pid = m_.leaves[dstates_[s].leaf].pid;
        if (winner[s] >= 0)
            ruled.push_back(s);
        else if (leaf_pid != m_.application_default_pid)
            final.push_back(s);
        else
            rest.push_back(s);
    }
    std::vector<uint32_t> order;
    order.push_back(dead);
    order.insert(order.end(), ruled.begin(), ruled.end());
    order.insert(order.end(), final.begin(), final.end());
    order.insert(order.end(), rest.begin(), rest.end());
    order.push_back(start);
    std::vector<uint32_t> number_of_class(classes);
    for (uint32_t i = 0; i < order.size(); ++i)
        number_of_class[cls[order[i]]] = i;
    m_.top_level_final_count = static_cast<uint32_t>(ruled.size());
    m_.final_count = static_cast<uint32_t>(ruled.size() + final.size());

    m_.states.resize(order.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        dstate& d = dstates_[order[i]]; // its positions move to the state
        state& st = m_.states[i];
        st.positions = std::move(d.set);
        st.accepted = std::move(accepted[cls[order[i]]]);
        if (!std::is_sorted(st.accepted.begin(), st.accepted.end()))
            std::sort(st.accepted.begin(), st.accepted.end());
        st.accepted.erase(std::unique(st.accepted.begin(), st.accepted.end()), st.accepted.end());
        st.leaf_pid = m_.leaves[d.leaf].pid;
        st.rule_case = winner[order[i]];
        // The fallback's state is the default; where no leaf takes the
        // fallback, the state that most leaves go to (the lowest that ties).
        std::vector<std::pair<uint32_t, uint32_t>> row;
        row.reserve(d.exceptions.size());
        for (const auto& [l, t] : d.exceptions)
            row.emplace_back(m_.leaves[l].pid, number_of_class[cls[t]]);
        if (d.exceptions.size() < leaves) {
            st.default_next = number_of_class[cls[fallback_of(order[i])]];
        } else {
            std::vector<uint32_t> targets;
            for (const auto& [pid, t] : row)
                targets.push_back(t);
            std::sort(targets.begin(), targets.end());
            uint32_t most = 0;
            for (size_t a = 0; a < targets.size();) {
                size_t b = a;
                while (b < targets.size() && targets[b] == targets[a])
                    ++b;
                if (b - a > most) {
                    most = static_cast<uint32_t>(b - a);
                    st.default_next = targets[a];
                }
                a = b;
            }
        }
        std::sort(row.begin(), row.end());
        st.exceptions.clear();
        for (const auto& entry : row)
            if (entry.second != st.default_next)
                st.exceptions.push_back(entry);
        st.name = i == 0 ? "dead" : order[i] == start ? "start" : state_name(st.positions, st.rule_case);
    }
    return true;
}

std::string builder::state_name(const positions& set, int32_t winner) const
{
    if (winner >= 0) {
        const rule_case& rc = m_.cases[static_cast<size_t>(winner)];
        const ast::rule& r = program_.rules[rc.rule];
        return r.cases.size() > 1 ? r.name + "#" + std::to_string(rc.index + 1) : r.name;
    }
    // The longest run read so far, as a pattern prefix.
    int32_t best = -1;
    uint32_t best_pos = 0;
    for (const auto& [a, pos] : set) {
        const uint32_t length = static_cast<uint32_t>(m_.predicates[static_cast<size_t>(a)].items.size());
        if (pos == length) {
            best = a;
            best_pos = pos;
            break;
        }
        if (pos > best_pos) {
            best = a;
            best_pos = pos;
        }
    }
    if (best < 0)
        return "state";
    const predicate& p = m_.predicates[static_cast<size_t>(best)];
    if (best_pos == p.items.size())
        return p.text;
    std::string text;
    for (uint32_t i = 0; i < best_pos; ++i) {
        const item& it = p.items[i];
        const std::string part =
            it.sequence ? "..." : it.predicate == any ? "_" : m_.predicates[static_cast<size_t>(it.predicate)].text;
        text += i == 0 ? part + "(" : (i == 1 ? "" : ", ") + part;
    }
    return text + (best_pos > 1 ? ", " : "") + "..";
}

} // namespace xfc::model::detail
