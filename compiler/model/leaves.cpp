// leaves.cpp - leaves: takes what a term is (term_facts) and gives its leaf,
// the signature of the asked predicates that hold for it, added to the model
// the first time it is met.
#include "builder.h"

#include <algorithm>

namespace xfc::model::detail
{

// Decides one predicate from the facts alone, recursing into the alternatives of a user class.
// `accepted` must be sorted ascending, since an application pattern is found in it by binary
// search; null facts count as not holding.
bool builder::holds(int32_t p, const term_facts& f) const
{
    // `any` is -1, so it must be answered before it is used as an index below.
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
        // An abstraction pattern with a wildcard body holds even when the facts carry no body
        // bits.
        if (pr.body == any)
            return true;
        // The body's predicate is one bit of the body's signature: predicate 70 is bit 6 of word
        // 1.
        return f.body != nullptr &&
               (((*f.body)[static_cast<uint32_t>(pr.body) / 64] >>
                 (static_cast<uint32_t>(pr.body) % 64)) &
                1u) != 0;
    // An alternative may be `any` or another class; a class without alternatives holds for
    // nothing.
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
        // A listed constant's sign comes from its value, an unlisted one's from the facts.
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
        // Sign 2 must leave here: as a number it would pass the tests for `positive` and `natural`
        // below.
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

// Returns an index into `m_.leaves`, not a PID: number_pids gives those later. Equal facts with
// equal holding predicates find the leaf made before.
uint32_t builder::leaf_for(const term_facts& facts)
{
    // The asked predicates that hold, ascending: only those that can hold
    // for a term of this kind are asked (an application holds exactly the
    // application patterns it accepted).
    std::vector<uint32_t> holding;
    const auto consider = [&](uint32_t p) {
        if (holds(static_cast<int32_t>(p), facts))
            holding.push_back(p);
    };
    switch (facts.kind) {
    case term_kind::constant:
        // An unlisted constant (-1) has no list of its own, so only the classes below are asked of
        // it.
        if (facts.constant >= 0 && static_cast<size_t>(facts.constant) < asked_of_constant_.size())
            for (uint32_t p : asked_of_constant_[static_cast<size_t>(facts.constant)])
                consider(p);
        break;
    case term_kind::application:
        // A pattern that was accepted but is not asked stays out of the signature, so it does not
        // tell leaves apart.
        if (facts.accepted != nullptr)
            for (int32_t a : *facts.accepted)
                if (is_asked_[static_cast<size_t>(a)] != 0)
                    holding.push_back(static_cast<uint32_t>(a));
        break;
    case term_kind::abstraction:
        for (uint32_t p : asked_abstractions_)
            consider(p);
        break;
    case term_kind::variable:
        break;
    }
    for (uint32_t p : asked_classes_)
        consider(p);
    // The classes come after the kind's own predicates: 5, 9 and then class 3 must become 3, 5, 9,
    // as the signature is compared in order.
    if (!std::is_sorted(holding.begin(), holding.end()))
        std::sort(holding.begin(), holding.end());
    // A predicate reached through both lists counts once.
    holding.erase(std::unique(holding.begin(), holding.end()), holding.end());

    // The seed's fields do not overlap: sign + 1 is 0 to 3, the constant takes bits 8 to 39, the
    // kind starts at bit 48. The cast to uint32_t keeps a constant of -1 from spreading its sign
    // over the kind.
    const uint64_t key = hash_words(holding.data(), holding.size(),
                                    (static_cast<uint64_t>(facts.kind) << 48) ^
                                        (static_cast<uint64_t>(static_cast<uint32_t>(facts.constant)) << 8) ^
                                        static_cast<uint64_t>(facts.sign + 1));
    // The hash only narrows the search, so everything is compared. Two listed constants with the
    // same signature remain two leaves.
    for (auto [it, end] = leaf_index_.equal_range(key); it != end; ++it) {
        const leaf& l = m_.leaves[it->second];
        if (l.kind == facts.kind && l.constant == facts.constant && l.sign == facts.sign &&
            std::equal(l.signature.begin(), l.signature.end(), holding.begin(), holding.end(),
                       [](int32_t a, uint32_t b) { return static_cast<uint32_t>(a) == b; }))
            return it->second;
    }
    const uint32_t index = static_cast<uint32_t>(m_.leaves.size());
    // Rounded up to whole words: 65 predicates take two.
    std::vector<uint64_t> bits((m_.predicates.size() + 63) / 64, 0);
    members_.resize(m_.predicates.size());
    leaf l;
    l.kind = facts.kind;
    l.constant = facts.constant;
    l.sign = facts.sign;
    // With 65 predicates holding, the leaf gets one entry in `wide_leaves_` instead of 65 in
    // `members_`. Indices grow, so both kinds of list stay ascending.
    const bool wide = holding.size() > wide_signature;
    for (uint32_t p : holding) {
        bits[p / 64] |= uint64_t{1} << (p % 64);
        l.signature.push_back(static_cast<int32_t>(p));
        if (!wide)
            members_[p].push_back(index);
    }
    if (wide)
        wide_leaves_.push_back(index);
    // These vectors grow together, so that one index serves for the leaf, its bits and its
    // abstraction.
    m_.leaves.push_back(std::move(l));
    leaf_bits_.push_back(std::move(bits));
    leaf_index_.emplace(key, index);
    abstraction_of_leaf_.push_back(-1);
    return index;
}

} // namespace xfc::model::detail
