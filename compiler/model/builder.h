// builder.h - the builder of the matching model (model.h): the facts a leaf is
// decided on, and the builder's state, shared by its steps (predicates.cpp,
// leaves.cpp, automaton.cpp, numbering.cpp, model.cpp).
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model.h"

namespace xfc::model::detail
{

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
    void close(positions& set) const;
    uint32_t state_for(positions set, bool start);
    positions step(const positions& from, uint32_t leaf) const;

    void number_pids();
    // Readable names of the leaves: what each stands for; `taken` are the
    // groups' names, which a leaf's name must differ from.
    std::vector<std::string> leaf_names(const std::set<std::string>& taken) const;
    void number_states();
    void make_arcs();
    void warn_unfired();
    std::string state_name(const positions& set, int32_t winner) const;
    const ast::program& program_;
    matching_model& m_;
    std::vector<diagnostic>& out_;

    std::vector<uint32_t> asked_; // asked predicate indices
    std::vector<std::vector<uint64_t>> leaf_bits_;
    mutable std::vector<uint32_t> node_counts_; // by predicate; 0 for not yet known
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
    std::vector<uint32_t> rule_of_predicate_; // the rule whose pattern first made it

    // Whether the automaton being built may grow its next-state tables to
    // `states` by `leaves`; an error naming the rules that multiply its
    // states when not.
    bool tables_fit(std::size_t states, std::size_t leaves);
};

} // namespace xfc::model::detail
