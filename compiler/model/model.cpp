// model.cpp - predicates, leaves and PIDs, and the argument automaton,
// computed to a fixed point (model.h).
#include "model.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <unordered_map>

namespace xfc::model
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

bool plain_name(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\''))
            return false;
    return true;
}

// What a term is, as far as the predicates can tell: the facts that
// membership is decided on.
struct term_facts {
    term_kind kind = term_kind::constant;
    int32_t constant = -1;          // a listed constant
    int32_t sign = 2;               // an unlisted integer's sign; 2: not an integer
    const std::vector<int32_t>* accepted = nullptr; // application: predicates accepted
    const std::vector<uint64_t>* body = nullptr;    // abstraction: the body's signature bits
};

class builder
{
  public:
    builder(const ast::program& program, matching_model& model, std::vector<diagnostic>& out)
        : program_(program), m_(model), out_(out)
    {
    }

    bool run();

  private:
    // --- predicates
    int32_t add_constant(const ast::expr& e);
    int32_t intern(const ast::expr& e);
    int32_t intern_class(const std::string& name);
    int32_t add_predicate(predicate p, const std::string& key);
    uint32_t node_count(int32_t p) const;

    // --- leaves
    bool holds(int32_t p, const term_facts& facts) const;
    uint32_t leaf_for(const term_facts& facts);
    bool bit(uint32_t leaf, int32_t p) const
    {
        return (leaf_bits_[leaf][static_cast<uint32_t>(p) / 64] >> (static_cast<uint32_t>(p) % 64)) & 1u;
    }

    // --- automaton
    using positions = std::vector<std::pair<int32_t, uint32_t>>;
    void close(positions& set) const;
    uint32_t state_for(positions set, bool start);
    positions step(const positions& from, uint32_t leaf) const;

    void number_pids();
    void number_states();
    void make_arcs();
    void warn_unfired();
    std::string state_name(const positions& set, int32_t winner) const;
    const ast::program& program_;
    matching_model& m_;
    std::vector<diagnostic>& out_;

    std::vector<uint32_t> asked_; // asked predicate indices
    std::vector<std::vector<uint64_t>> leaf_bits_;
    std::map<std::string, uint32_t> leaf_index_;
    std::vector<int32_t> abstraction_of_leaf_;        // leaf -> its abstraction's leaf, -1 unknown

    struct dstate {
        positions set;
        std::vector<int32_t> accepted;
        uint32_t leaf = 0;
        std::vector<int32_t> next; // by leaf; -1 not computed
        bool start = false;
        // The predicates that the single items at this state's positions ask
        // about: a step depends on a leaf only through which of them hold,
        // so leaves that agree on them share one step, found by that key.
        std::vector<int32_t> asked;
        bool asked_known = false;
        std::unordered_map<std::string, uint32_t> next_by_key;
    };
    struct positions_hash {
        size_t operator()(const positions& p) const
        {
            uint64_t h = 1469598103934665603u;
            for (const auto& [a, pos] : p) {
                h = (h ^ static_cast<uint32_t>(a)) * 1099511628211u;
                h = (h ^ pos) * 1099511628211u;
            }
            return static_cast<size_t>(h);
        }
    };
    uint32_t next_state(uint32_t s, uint32_t leaf);
    std::vector<dstate> dstates_;
    std::unordered_map<positions, uint32_t, positions_hash> dstate_index_;
    int32_t start_ = -1;
    bool by_sign_ = false;
    std::vector<std::vector<uint32_t>> cases_of_predicate_;
    std::vector<uint32_t> application_predicates_;
};

int32_t builder::add_predicate(predicate p, const std::string& key)
{
    auto found = m_.predicate_index.find(key);
    if (found != m_.predicate_index.end())
        return found->second;
    const int32_t index = static_cast<int32_t>(m_.predicates.size());
    m_.predicates.push_back(std::move(p));
    m_.predicate_index.emplace(key, index);
    return index;
}

int32_t builder::add_constant(const ast::expr& e)
{
    const std::string text = constant_text(e);
    auto found = m_.constant_index.find(text);
    if (found != m_.constant_index.end())
        return found->second;
    constant c;
    c.text = text;
    switch (e.kind) {
    case ast::expr_kind::integer:
        c.k = constant::kind::integer;
        c.value = e.integer;
        c.type_text = e.type_text.empty() ? "int" : e.type_text;
        c.display = std::to_string(e.integer) + (c.type_text == "int" ? "" : ":" + c.type_text);
        break;
    case ast::expr_kind::symbol:
        c.k = constant::kind::symbol;
        c.name = e.name;
        c.type_text = e.type_text;
        c.display = "#" + quote_name(e.name) + ":" + e.type_text;
        break;
    default:
        c.k = constant::kind::named;
        c.name = e.name;
        c.display = e.name;
        break;
    }
    const int32_t index = static_cast<int32_t>(m_.constants.size());
    m_.constants.push_back(std::move(c));
    m_.constant_index.emplace(text, index);
    return index;
}

int32_t builder::intern_class(const std::string& name)
{
    const std::string key = "k" + name;
    auto found = m_.predicate_index.find(key);
    if (found != m_.predicate_index.end())
        return found->second;
    predicate p;
    p.class_name = name;
    p.text = name;
    const ast::class_def* definition = nullptr;
    for (const ast::class_def& c : program_.classes)
        if (c.name == name)
            definition = &c;
    if (definition == nullptr) {
        p.k = predicate::kind::builtin_class;
        return add_predicate(std::move(p), key);
    }
    p.k = predicate::kind::user_class;
    const int32_t index = add_predicate(std::move(p), key);
    std::vector<int32_t> alternatives;
    for (const ast::expr& alternative : definition->alternatives)
        alternatives.push_back(intern(alternative));
    m_.predicates[static_cast<size_t>(index)].alternatives = std::move(alternatives);
    return index;
}

int32_t builder::intern(const ast::expr& e)
{
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol: {
        predicate p;
        p.k = predicate::kind::constant;
        p.constant = add_constant(e);
        p.text = m_.constants[static_cast<size_t>(p.constant)].display;
        return add_predicate(std::move(p), "c" + constant_text(e));
    }
    case ast::expr_kind::variable:
        return e.class_name.empty() ? any : intern_class(e.class_name);
    case ast::expr_kind::class_ref:
        return intern_class(e.name);
    case ast::expr_kind::application: {
        predicate p;
        p.k = predicate::kind::application;
        std::string key = "a(";
        std::string text;
        for (size_t i = 0; i < e.children.size(); ++i) {
            const ast::expr& child = e.children[i];
            item it;
            if (child.kind == ast::expr_kind::sequence) {
                it.sequence = true;
                key += "...";
            } else {
                it.predicate = intern(child);
                key += it.predicate == any ? std::string("_")
                                           : std::to_string(it.predicate);
            }
            key += ",";
            const std::string part =
                it.sequence ? std::string("...")
                            : it.predicate == any
                                  ? std::string("_")
                                  : m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::application ||
                                        m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::constant ||
                                        m_.predicates[static_cast<size_t>(it.predicate)].k ==
                                            predicate::kind::abstraction
                                        ? m_.predicates[static_cast<size_t>(it.predicate)].text
                                        : "_:" + m_.predicates[static_cast<size_t>(it.predicate)].text;
            if (i == 0)
                text = part + "(";
            else
                text += (i == 1 ? "" : ", ") + part;
            p.items.push_back(it);
        }
        key += ")";
        p.text = text + ")";
        return add_predicate(std::move(p), key);
    }
    case ast::expr_kind::abstraction: {
        predicate p;
        p.k = predicate::kind::abstraction;
        p.body = e.children.empty() ? any : intern(e.children[0]);
        p.text = "\\. " + (p.body == any ? std::string("_")
                                         : m_.predicates[static_cast<size_t>(p.body)].text);
        return add_predicate(std::move(p), "l(" + std::to_string(p.body) + ")");
    }
    default:
        return any;
    }
}

uint32_t builder::node_count(int32_t p) const
{
    if (p == any)
        return 0;
    const predicate& pr = m_.predicates[static_cast<size_t>(p)];
    switch (pr.k) {
    case predicate::kind::application: {
        uint32_t n = 1;
        for (const item& it : pr.items)
            n += it.sequence ? 0 : node_count(it.predicate);
        return n;
    }
    case predicate::kind::abstraction:
        return 1 + node_count(pr.body);
    default:
        return 1;
    }
}

bool builder::holds(int32_t p, const term_facts& f) const
{
    if (p == any)
        return true;
    const predicate& pr = m_.predicates[static_cast<size_t>(p)];
    switch (pr.k) {
    case predicate::kind::constant:
        return f.kind == term_kind::constant && f.constant == pr.constant;
    case predicate::kind::application:
        return f.kind == term_kind::application && f.accepted != nullptr &&
               std::binary_search(f.accepted->begin(), f.accepted->end(), p);
    case predicate::kind::abstraction:
        if (f.kind != term_kind::abstraction)
            return false;
        if (pr.body == any)
            return true;
        return f.body != nullptr &&
               (((*f.body)[static_cast<uint32_t>(pr.body) / 64] >>
                 (static_cast<uint32_t>(pr.body) % 64)) &
                1u) != 0;
    case predicate::kind::user_class:
        for (int32_t alternative : pr.alternatives)
            if (holds(alternative, f))
                return true;
        return false;
    case predicate::kind::builtin_class: {
        const std::string& name = pr.class_name;
        if (name == "constant")
            return f.kind == term_kind::constant;
        if (name == "variable")
            return f.kind == term_kind::variable;
        if (name == "abstraction")
            return f.kind == term_kind::abstraction;
        if (name == "application")
            return f.kind == term_kind::application;
        if (f.kind != term_kind::constant)
            return false;
        int64_t sign = 2;
        if (f.constant >= 0) {
            const constant& c = m_.constants[static_cast<size_t>(f.constant)];
            // The integer classes hold the constants of type int, the
            // literals' own type; 7:nat is in none of them.
            if (!c.integer_type() || c.type_text != "int")
                return false;
            sign = c.value < 0 ? -1 : c.value == 0 ? 0 : 1;
        } else {
            sign = f.sign;
        }
        if (sign == 2)
            return false;
        if (name == "integer")
            return true;
        if (name == "negative")
            return sign < 0;
        if (name == "zero")
            return sign == 0;
        if (name == "positive")
            return sign > 0;
        if (name == "natural")
            return sign >= 0;
        return false;
    }
    }
    return false;
}

uint32_t builder::leaf_for(const term_facts& facts)
{
    std::vector<uint64_t> bits((m_.predicates.size() + 63) / 64, 0);
    std::string key;
    key += static_cast<char>('0' + static_cast<int>(facts.kind));
    key += ":" + std::to_string(facts.constant) + ":" + std::to_string(facts.sign) + ":";
    for (uint32_t p : asked_) {
        if (holds(static_cast<int32_t>(p), facts)) {
            bits[p / 64] |= uint64_t{1} << (p % 64);
            key += std::to_string(p) + ",";
        }
    }
    auto found = leaf_index_.find(key);
    if (found != leaf_index_.end())
        return found->second;
    const uint32_t index = static_cast<uint32_t>(m_.leaves.size());
    leaf l;
    l.kind = facts.kind;
    l.constant = facts.constant;
    l.sign = facts.sign;
    for (uint32_t p : asked_)
        if ((bits[p / 64] >> (p % 64)) & 1u)
            l.signature.push_back(static_cast<int32_t>(p));
    m_.leaves.push_back(std::move(l));
    leaf_bits_.push_back(std::move(bits));
    leaf_index_.emplace(key, index);
    abstraction_of_leaf_.push_back(-1);
    return index;
}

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

void builder::number_pids()
{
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
    std::map<std::vector<uint32_t>, uint32_t> group_of_leaves;
    for (uint32_t p : asked_) {
        std::vector<uint32_t> members;
        for (uint32_t l = 0; l < count; ++l)
            if (bit(l, static_cast<int32_t>(p)))
                members.push_back(pid_of[l]);
        std::sort(members.begin(), members.end());
        if (members.size() == 1) {
            m_.test_pid[p] = members[0];
            continue;
        }
        auto found = group_of_leaves.find(members);
        if (found != group_of_leaves.end()) {
            m_.test_pid[p] = found->second; // a group index for now
            continue;
        }
        group g;
        g.predicate = static_cast<int32_t>(p);
        g.leaves = members;
        const uint32_t index = static_cast<uint32_t>(m_.groups.size());
        group_of_leaves.emplace(std::move(members), index);
        m_.groups.push_back(std::move(g));
        m_.test_pid[p] = index;
    }
    const uint32_t group_base = count + 1;
    for (uint32_t g = 0; g < m_.groups.size(); ++g)
        m_.groups[g].pid = group_base + g;
    m_.top_pid = group_base + static_cast<uint32_t>(m_.groups.size());
    for (uint32_t p : asked_) {
        uint32_t members = 0;
        for (uint32_t l = 0; l < count; ++l)
            members += bit(l, static_cast<int32_t>(p)) ? 1 : 0;
        if (members != 1)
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
    const auto fit = [&](std::string name) {
        for (char& c : name)
            if (c == '~')
                c = '-';
        if (name.size() > 72)
            name = name.substr(0, 69) + "...";
        std::string unique = name;
        for (int n = 2; used.count(unique) != 0; ++n)
            unique = name + "'" + std::to_string(n);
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
    for (uint32_t l = 0; l < count; ++l) {
        leaf& lf = m_.leaves[l];
        std::string name;
        switch (lf.kind) {
        case term_kind::constant:
            if (lf.constant >= 0) {
                // A PID's text that starts like a number reads back as one.
                name = m_.constants[static_cast<size_t>(lf.constant)].display;
                if (!name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-'))
                    name = "=" + name;
            }
            else if (lf.sign == -1)
                name = "integer<0";
            else if (lf.sign == 0)
                name = "integer=0";
            else if (lf.sign == 1)
                name = "integer>0";
            else
                name = "constant";
            break;
        case term_kind::variable:
            name = "variable";
            break;
        case term_kind::abstraction:
        case term_kind::application: {
            const auto wanted = lf.kind == term_kind::abstraction ? predicate::kind::abstraction
                                                                  : predicate::kind::application;
            int32_t best = -1;
            uint32_t best_size = 0;
            for (int32_t p : lf.signature) {
                if (m_.predicates[static_cast<size_t>(p)].k != wanted)
                    continue;
                const uint32_t size = node_count(p);
                if (best < 0 || size > best_size) {
                    best = p;
                    best_size = size;
                }
            }
            name = best >= 0 ? m_.predicates[static_cast<size_t>(best)].text
                             : lf.kind == term_kind::abstraction ? "abstraction" : "application";
            break;
        }
        }
        if (used.count(name) != 0)
            name += " other";
        lf.name = fit(name);
        m_.pid_names[lf.pid] = lf.name;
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

void builder::number_states()
{
    // Winners: the earliest case among the accepted patterns.
    const uint32_t count = static_cast<uint32_t>(dstates_.size());
    std::vector<int32_t> winner(count, -1);
    for (uint32_t s = 0; s < count; ++s) {
        for (int32_t a : dstates_[s].accepted)
            for (uint32_t c : cases_of_predicate_[static_cast<size_t>(a)])
                if (winner[s] < 0 || c < static_cast<uint32_t>(winner[s]))
                    winner[s] = static_cast<int32_t>(c);
        if (winner[s] >= 0)
            m_.cases[static_cast<size_t>(winner[s])].fires = true;
    }
    // One state for each class of equivalent states (partition refinement):
    // states that fire the same rule, give the same PID and go to
    // equivalent states on every leaf. A state equivalent to the dead state
    // is the dead state.
    const uint32_t leaves = static_cast<uint32_t>(m_.leaves.size());
    const auto next_of = [&](uint32_t s, uint32_t l) {
        const int32_t t = l < dstates_[s].next.size() ? dstates_[s].next[l] : -1;
        return t < 0 ? dstate_index_.at({}) : static_cast<uint32_t>(t);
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
    for (;;) {
        std::map<std::vector<uint32_t>, uint32_t> refined;
        std::vector<uint32_t> next_cls(count);
        std::vector<uint32_t> key(leaves + 1);
        for (uint32_t s = 0; s < count; ++s) {
            key[0] = cls[s];
            for (uint32_t l = 0; l < leaves; ++l)
                key[l + 1] = cls[next_of(s, l)];
            next_cls[s] = refined.emplace(key, static_cast<uint32_t>(refined.size())).first->second;
        }
        cls = std::move(next_cls);
        if (refined.size() == classes)
            break;
        classes = static_cast<uint32_t>(refined.size());
    }
    std::vector<int32_t> representative(classes, -1);
    std::vector<std::vector<int32_t>> accepted(classes);
    for (uint32_t s = 0; s < count; ++s) {
        if (representative[cls[s]] < 0)
            representative[cls[s]] = static_cast<int32_t>(s);
        accepted[cls[s]].insert(accepted[cls[s]].end(), dstates_[s].accepted.begin(), dstates_[s].accepted.end());
    }

    // Order: dead, rule states, other final states, the rest, start.
    const uint32_t dead = static_cast<uint32_t>(representative[cls[dstate_index_.at({})]]);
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
        const dstate& d = dstates_[order[i]];
        state& st = m_.states[i];
        st.positions = d.set;
        st.accepted = accepted[cls[order[i]]];
        std::sort(st.accepted.begin(), st.accepted.end());
        st.accepted.erase(std::unique(st.accepted.begin(), st.accepted.end()), st.accepted.end());
        st.leaf_pid = m_.leaves[d.leaf].pid;
        st.rule_case = winner[order[i]];
        st.next.assign(leaves, 0);
        for (uint32_t l = 0; l < leaves; ++l)
            st.next[m_.leaves[l].pid - 1] = number_of_class[cls[next_of(order[i], l)]];
        st.name = i == 0 ? "dead" : order[i] == start ? "start" : state_name(d.set, st.rule_case);
    }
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
            std::map<uint32_t, uint32_t> by_target;
            bool dead_leaf = false;
            for (uint32_t pid : g->leaves) {
                if (owned[pid])
                    continue;
                ++by_target[next[pid - 1]];
                dead_leaf = dead_leaf || next[pid - 1] == 0;
            }
            if (dead_leaf || by_target.empty())
                continue;
            uint32_t target = 0;
            uint32_t most = 0;
            for (const auto& [t, n] : by_target)
                if (n > most) {
                    target = t;
                    most = n;
                }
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

void builder::warn_unfired()
{
    for (const rule_case& rc : m_.cases) {
        if (rc.fires)
            continue;
        const ast::rule& r = program_.rules[rc.rule];
        const ast::rule_case& source = r.cases[rc.index];
        int32_t shadow = -1;
        for (const state& st : m_.states) {
            if (std::binary_search(st.accepted.begin(), st.accepted.end(), rc.predicate) &&
                st.rule_case >= 0) {
                shadow = st.rule_case;
                break;
            }
        }
        const std::string what =
            r.cases.size() > 1 ? "case " + std::to_string(rc.index + 1) + " of rule `" + r.name + "`"
                               : "rule `" + r.name + "`";
        std::string message;
        if (shadow >= 0) {
            const rule_case& other = m_.cases[static_cast<size_t>(shadow)];
            const ast::rule& by = program_.rules[other.rule];
            const std::string shadower =
                by.cases.size() > 1 ? "case " + std::to_string(other.index + 1) + " of rule `" + by.name + "`"
                                    : "rule `" + by.name + "`";
            message = what + " can never fire: " + shadower + " (line " +
                      std::to_string(by.cases[other.index].where.line) + ") comes first wherever it applies";
        } else {
            message = what + " can never fire: no term matches its pattern";
        }
        out_.push_back({diagnostic::severity::warning, program_.file, source.where.line,
                        source.where.column, message});
    }
}

} // namespace

std::string quote_name(const std::string& name)
{
    if (plain_name(name))
        return name;
    std::string quoted = "`";
    for (char c : name) {
        quoted += c;
        if (c == '`')
            quoted += '`';
    }
    return quoted + "`";
}

std::string constant_text(const ast::expr& e)
{
    switch (e.kind) {
    case ast::expr_kind::integer: {
        const std::string type = e.type_text.empty() ? "int" : e.type_text;
        return std::to_string(e.integer) + (type == "int" ? "" : ":" + type);
    }
    case ast::expr_kind::symbol:
        return "#" + quote_name(e.name) + ":" + e.type_text;
    default:
        return quote_name(e.name) + ":" + name_type_text;
    }
}

std::string predicate_key(const matching_model& m, const ast::expr& e, bool* unknown)
{
    const auto lookup = [&](const std::string& key) -> std::string {
        auto found = m.predicate_index.find(key);
        if (found == m.predicate_index.end()) {
            *unknown = true;
            return "?";
        }
        return std::to_string(found->second);
    };
    switch (e.kind) {
    case ast::expr_kind::constant:
    case ast::expr_kind::integer:
    case ast::expr_kind::symbol:
        return lookup("c" + constant_text(e));
    case ast::expr_kind::variable:
        return e.class_name.empty() ? "_" : lookup("k" + e.class_name);
    case ast::expr_kind::class_ref:
        return lookup("k" + e.name);
    case ast::expr_kind::application: {
        std::string key = "a(";
        for (const ast::expr& child : e.children) {
            key += child.kind == ast::expr_kind::sequence ? std::string("...")
                                                          : predicate_key(m, child, unknown);
            key += ",";
        }
        return lookup(key + ")");
    }
    case ast::expr_kind::abstraction: {
        const std::string body =
            e.children.empty() ? std::string("-1") : predicate_key(m, e.children[0], unknown);
        return lookup("l(" + (body == "_" ? std::string("-1") : body) + ")");
    }
    default:
        *unknown = true;
        return "?";
    }
}

int32_t pattern_predicate(const matching_model& model, const ast::expr& pattern)
{
    bool unknown = false;
    const std::string key = predicate_key(model, pattern, &unknown);
    if (unknown)
        return -2;
    if (key == "_")
        return any;
    return static_cast<int32_t>(std::stoi(key));
}

bool build_model(const ast::program& program, matching_model& model,
                 std::vector<diagnostic>& diagnostics)
{
    return builder(program, model, diagnostics).run();
}

} // namespace xfc::model
