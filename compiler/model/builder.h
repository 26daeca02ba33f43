// builder.h - the builder of the matching model (model.h): the facts a leaf is
// decided on, and the builder's state, shared by its steps (predicates.cpp,
// leaves.cpp, automaton.cpp, numbering.cpp, model.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"

namespace xfc::model::detail
{

// A hash of `n` 32-bit words, seeded: four lanes of two words at a time,
// so that long sets and lists hash at the speed of memory.
inline uint64_t hash_words(const uint32_t* w, std::size_t n, uint64_t seed)
{
    constexpr uint64_t k = 0x9E3779B97F4A7C15u;
    uint64_t lane[4] = {seed ^ n, k, 2 * k, 3 * k};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 4; ++j) {
            const uint64_t v = (uint64_t{w[i + 2 * j]} << 32) | w[i + 2 * j + 1];
            lane[j] = (lane[j] ^ v) * k;
            lane[j] ^= lane[j] >> 29;
        }
    uint64_t h = lane[0] ^ (lane[1] * 3) ^ (lane[2] * 5) ^ (lane[3] * 7);
    for (; i < n; ++i) {
        h = (h ^ w[i]) * k;
        h ^= h >> 29;
    }
    return h;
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
    uint32_t node_count(int32_t p) const; // remembered: deep patterns ask often

    // --- leaves
    bool holds(int32_t p, const term_facts& facts) const;
    uint32_t leaf_for(const term_facts& facts);
    bool bit(uint32_t leaf, int32_t p) const
    {
        return (leaf_bits_[leaf][static_cast<uint32_t>(p) / 64] >> (static_cast<uint32_t>(p) % 64)) & 1u;
    }

    // --- automaton
    using positions = std::vector<std::pair<int32_t, uint32_t>>;
    // The application predicates' items in one array, each predicate's
    // followed by an end: what the steps read at a position.
    enum class item_is : uint8_t { single, any, sequence, end };
    struct flat_item {
        int32_t predicate = any; // a single item's predicate
        item_is is = item_is::end;
    };
    std::vector<flat_item> flat_items_;
    std::vector<uint32_t> item_start_; // by predicate: where its items start in flat_items_
    const flat_item& item_at(int32_t a, uint32_t pos) const
    {
        return flat_items_[item_start_[static_cast<size_t>(a)] + pos];
    }
    void close(positions& set) const;
    uint32_t state_for(positions set, bool start);
    positions step(const positions& from, uint32_t leaf) const;

    void number_pids();
    // Readable names of the leaves: what each stands for; `taken` are the
    // groups' names, which a leaf's name must differ from.
    std::vector<std::string> leaf_names(const std::set<std::string>& taken) const;
    // False, with an error, when the minimized automaton has more states
    // than the step tables hold.
    bool number_states();
    void make_arcs();
    void warn_unfired();
    std::string state_name(const positions& set, int32_t winner) const;
    const ast::program& program_;
    matching_model& m_;
    std::vector<diagnostic>& out_;

    std::vector<uint32_t> asked_; // asked predicate indices
    std::vector<uint8_t> is_asked_; // by predicate
    std::vector<std::vector<uint64_t>> leaf_bits_;
    // By asked predicate, the leaves that satisfy it, ascending. While the
    // automaton is built, a leaf of more than `wide_signature` predicates
    // is listed in `wide_leaves_` instead (ascending): the steps read its
    // bits; number_pids lists every leaf.
    std::vector<std::vector<uint32_t>> members_;
    std::vector<uint32_t> wide_leaves_;
    static constexpr std::size_t wide_signature = 64;
    void list_all_members();
    // What leaf_for asks of a term of each kind besides the applications
    // it accepted: the asked predicates of a listed constant, the asked
    // abstraction patterns, and the asked classes (every kind).
    std::vector<std::vector<uint32_t>> asked_of_constant_;
    std::vector<uint32_t> asked_abstractions_;
    std::vector<uint32_t> asked_classes_;
    std::size_t held_cells_ = 0; // next-state cells held: a fallback per state, the exceptions
    mutable std::vector<uint32_t> node_counts_; // by predicate; 0 for not yet known
    std::unordered_multimap<uint64_t, uint32_t> leaf_index_; // by the hash of what a leaf is
    std::vector<int32_t> abstraction_of_leaf_;        // leaf -> its abstraction's leaf, -1 unknown

    struct dstate {
        positions set;
        std::vector<int32_t> accepted;
        uint32_t leaf = 0;
        bool start = false;
        // The predicates that the single items at this state's positions ask
        // about: a step depends on a leaf only through which of them hold,
        // so leaves that agree on them share one step. `mask` holds them as
        // words of a leaf's bits (word index, bits); `next_by_key` finds a
        // step by the hash of a leaf's masked words, with a leaf that took it.
        std::vector<int32_t> asked;
        std::vector<std::pair<uint32_t, uint64_t>> mask;
        bool asked_known = false;
        std::unordered_multimap<uint64_t, std::pair<uint32_t, uint32_t>> next_by_key; // -> (leaf, next)
        // The next states of the leaves below `seen`: `fallback` for every
        // leaf that satisfies none of `asked` (-1 until one is met), and an
        // exception (leaf, next) for each leaf that satisfies one, ascending.
        uint32_t seen = 0;
        int32_t fallback = -1;
        std::vector<std::pair<uint32_t, uint32_t>> exceptions;
    };
    static uint64_t positions_hash(const positions& p, bool start)
    {
        static_assert(sizeof(p[0]) == 8);
        return hash_words(reinterpret_cast<const uint32_t*>(p.data()), 2 * p.size(), start ? 1 : 0);
    }
    void know_asked(uint32_t s);
    uint32_t next_state(uint32_t s, uint32_t leaf);
    // Steps state s on the leaves from its `seen` to the present leaf count.
    void extend(uint32_t s);
    std::vector<dstate> dstates_;
    std::unordered_multimap<uint64_t, uint32_t> dstate_index_; // by the hash of the positions and start
    uint32_t dead_ = 0; // the state of no positions
    int32_t start_ = -1;
    bool by_sign_ = false;
    std::vector<std::vector<uint32_t>> cases_of_predicate_;
    std::vector<uint32_t> application_predicates_;
    std::vector<uint32_t> rule_of_predicate_; // the rule whose pattern first made it

    // Whether the automaton being built may grow to `states` holding
    // `cells` next-state cells; an error naming the rules that multiply its
    // states when not.
    bool tables_fit(std::size_t states, std::size_t cells);
    // Refuses the automaton with `message`, at the rule whose positions the
    // most states hold, naming the rules that multiply them.
    void refuse_states(std::string message);
};

} // namespace xfc::model::detail
