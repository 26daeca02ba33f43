// model.h - the matching model of a rule file: the classes of terms that the
// patterns tell apart, the PIDs that name them, and the argument automaton.
//
// Every pattern and subpattern is a predicate on terms. A term's PID says
// exactly which of the predicates that the automaton or the parser ask about
// hold for it (its signature): the PIDs are the states of a bottom-up tree
// automaton. A leaf PID is one signature of one kind of term (a listed
// constant gets a leaf of its own); a group PID stands for a predicate that
// several leaves satisfy (the leaves lie directly beneath it), so that arcs
// and parser tests can name a predicate at once. TOP is the highest PID.
//
// The argument automaton reads an application's head and arguments, one PID
// at a time. It is the subset construction over the application predicates
// (a sequence variable reads any run), computed to a fixed point with the
// leaves: an application's signature is what its final state accepted. Its
// states are numbered as the evaluator wants them: those that carry a rule
// first (the earliest accepted rule wins), then the other final states, then
// the rest, the start state last.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <xfc/diagnostic.h>

#include "front/ast.h"

namespace xfc::model
{

// A constant that a pattern or a class names. `text` is what
// kst_parse_constant reads to give the very object terms of it hold.
struct constant {
    enum class kind { named, integer, symbol } k = kind::named;
    std::string name;      // named: the name; symbol: the symbol's name
    int64_t value = 0;     // integer
    std::string type_text; // integer, symbol
    std::string text;      // the classifier's and the transformer record's text
    std::string display;   // how the PID and the rule printer name it
    bool integer_type() const { return k == kind::integer; }
};

inline constexpr int32_t any = -1;

// One item of an application predicate: a single argument (the predicate it
// must satisfy, `any` for a variable) or a sequence variable.
struct item {
    bool sequence = false;
    int32_t predicate = any;
    bool operator==(const item& other) const = default;
};

struct predicate {
    enum class kind { constant, application, abstraction, user_class, builtin_class } k;
    int32_t constant = -1;          // constant
    std::vector<item> items;        // application: the head, then the arguments
    int32_t body = any;             // abstraction
    std::string class_name;         // user_class, builtin_class
    std::vector<int32_t> alternatives; // user_class: predicates (`any` for a wildcard)
    std::string text;               // readable: s(s(_)), sum(..., sum(...), ...)
    bool asked = false;             // an item, an abstraction's body or a parser test
};

// Term kinds, as the term IR numbers them.
enum class term_kind : uint8_t { constant = 0, variable = 1, abstraction = 2, application = 3 };

struct leaf {
    term_kind kind = term_kind::constant;
    int32_t constant = -1;              // a listed constant's leaf
    int32_t sign = 2;                   // unlisted integers: -1, 0, 1; 2 for none
    std::vector<int32_t> signature;     // the asked predicates that hold, ascending
    uint32_t pid = 0;
    std::string name;
};

struct group {
    int32_t predicate = -1;
    std::vector<uint32_t> leaves; // PIDs, ascending
    uint32_t pid = 0;
    std::string name;
};

// One automaton state (numbered as the evaluator numbers them).
struct state {
    std::vector<std::pair<int32_t, uint32_t>> positions; // (application predicate, items read)
    std::vector<int32_t> accepted;  // application predicates whose run ends here
    uint32_t leaf_pid = 0;          // the PID an application ending here gets
    int32_t rule_case = -1;         // the winning case (index into cases), top-level final states
    // The next state by leaf PID: `exceptions` lists the leaf PIDs whose
    // next state is not `default_next` (ascending PID), 0 is dead.
    uint32_t default_next = 0;
    std::vector<std::pair<uint32_t, uint32_t>> exceptions; // (leaf PID, next state)
    std::string name;

    uint32_t next(uint32_t pid) const
    {
        const auto found = std::lower_bound(exceptions.begin(), exceptions.end(), std::make_pair(pid, uint32_t{0}));
        return found != exceptions.end() && found->first == pid ? found->second : default_next;
    }
};

// A rule case as the model sees it: which application predicate its
// pattern is, and where it comes from.
struct rule_case {
    uint32_t rule = 0;     // index into the program's rules
    uint32_t index = 0;    // the case's number within its rule
    int32_t predicate = -1;
    bool fires = false;    // wins in some reachable state
};

struct matching_model {
    std::vector<constant> constants;
    std::map<std::string, int32_t> constant_index; // by text
    std::vector<predicate> predicates;
    std::map<std::string, int32_t> predicate_index; // by structural key
    std::vector<rule_case> cases;

    // PIDs: 0 none, 1..leaves.size() the leaves, then the groups, then TOP.
    std::vector<leaf> leaves;
    std::vector<group> groups;
    uint32_t top_pid = 0;
    std::vector<std::string> pid_names;               // by PID, TOP included
    std::vector<std::vector<uint32_t>> descendants;   // by PID, without the ending 0
    // PID that a parser test asks for a predicate: its group, its one leaf,
    // or TOP for `any`.
    std::vector<uint32_t> test_pid;                   // by predicate

    // Leaves of the kinds that the evaluator and the classifier fall back on.
    uint32_t variable_pid = 0;
    uint32_t abstraction_default_pid = 0;
    uint32_t application_default_pid = 0;
    uint32_t constant_default_pid = 0;
    uint32_t integer_sign_pid[3] = {0, 0, 0}; // negative, zero, positive; 0 when not told apart
    std::vector<std::pair<uint32_t, uint32_t>> abstraction_pairs; // body leaf PID -> abstraction leaf PID

    // The automaton: states[0] is the dead state, states.back() the start.
    std::vector<state> states;
    uint32_t top_level_final_count = 0;
    uint32_t final_count = 0;
    uint32_t start_state() const { return static_cast<uint32_t>(states.size() - 1); }
    uint32_t leaf_count() const { return static_cast<uint32_t>(leaves.size()); }

    // Arc lists by state (1..start), each a list of {PID, next state} whose
    // spreading over the hierarchy gives `next`.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> arcs;
};

// Builds the model of a checked program. Adds warnings (rules that can never
// fire) and errors (an automaton beyond the records' limits) to
// `diagnostics`; returns false on an error.
bool build_model(const ast::program& program, matching_model& model,
                 std::vector<diagnostic>& diagnostics);

// The predicate of a pattern expression (`any` for a plain variable), as
// build_model registered it (-2 for an expression it never saw); for the
// record builder.
int32_t pattern_predicate(const matching_model& model, const ast::expr& pattern);

// The text kst_parse_constant reads for an AST constant (constant, integer
// or symbol expression), and the name the printer shows.
std::string constant_text(const ast::expr& e);
std::string quote_name(const std::string& name);

// The type of every named constant.
inline constexpr const char* name_type_text = "sym";

} // namespace xfc::model
