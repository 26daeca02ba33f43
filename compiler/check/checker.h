// checker.h - the record checker's own declarations: the bounds and helpers
// that the checks of more than one record use, and the checker, which takes a
// transformer's records and the tables beside them and gives the findings
// (xfc/check.h). Each record's checks are defined in a file of their own,
// named beside its section below.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <xfc/check.h>

namespace xfc::checks
{

// Bounds of the walks over tables whose ends the records do not give.
constexpr uint64_t list_limit = 1000000;  // entries of an arc or descendant list
constexpr uint32_t state_limit = 0xFFFF;  // next states are 16-bit in both step tables
constexpr uint64_t node_budget = 1000000; // nodes of one pattern or template

template <class... Parts> std::string cat(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Where a rule is used, which decides the kinds of its words.
enum class rule_use { top_level, term_choice, list_choice, mapped };

struct pending_rule {
    const _xf_rule* rule;
    rule_use use;
    uint32_t enclosing_binding_count; // when not top-level
};

// What the walk of one rule's pattern or template keeps.
struct rule_walk {
    std::string label;      // "rule NAME"
    uint32_t binding_count; // the rule's
    bool pattern = true;    // walking the pattern, else the template
    uint64_t budget = node_budget;
    bool runaway = false;
    std::map<uint32_t, uint32_t> takes; // template nodes taking each binding
    std::set<uint32_t> reported;        // bindings already reported beyond the count
    std::unordered_set<const void*> path; // the nodes from the word's root to the one walked

    std::string part() const { return label + (pattern ? ": pattern" : ": replacement"); }
};

// The largest need of some rule, and the rule.
struct largest_need {
    bool any = false;
    uint64_t value = 0;
    std::string label;

    void offer(uint64_t need, const std::string& rule)
    {
        if (!any || need > value)
            *this = {true, need, rule};
    }
};

class checker
{
  public:
    checker(const _xf_state& state, const check_tables& tables) : state_(state), tables_(tables) {}

    std::vector<finding> run();

  private:
    void add(std::string record, int64_t index, std::string message);

    bool pid_beyond(uint64_t pid) const { return pid_count_known_ && pid >= pid_count_; }

    std::string pid_label(uint64_t pid) const;

    // ---- the PID record: pid_record.cpp -------------------------------------

    void check_pid_record();
    bool check_descendant_lists(const _xf_pid& pid);
    bool check_acyclic(const _xf_pid& pid);
    bool check_complements(const _xf_pid& pid);
    bool check_type_pid_pairs(const _xf_pid& pid);
    void check_beneath_top(const _xf_pid& pid);

    // ---- the evaluator: evaluator.cpp ---------------------------------------

    void check_evaluator();
    void check_state_rules(const _xf_evaluator& e);
    bool is_top_level_rule(const _xf_rule* rule) const;
    void check_final_pids(const _xf_evaluator& e);

    // ---- the arc lists: arcs.cpp --------------------------------------------

    void check_arcs();
    bool arcs_usable(uint32_t state) const;

    // ---- the step table: step_table.cpp -------------------------------------

    enum class step_kind { unknown, dense, hashed };

    void check_step_table();
    step_kind step_kind_of(xf_step_fn step);
    void check_dense(const _xf_2dstep& step);
    std::vector<uint32_t> carried_leaves() const;
    std::vector<std::pair<uint32_t, uint32_t>> leaf_columns(const _xf_2dstep& step);
    class mismatches;
    void compare_dense(const _xf_2dstep& step);
    void check_hashed(const _xf_hstep& step);
    void compare_hashed(const _xf_hstep& step);

    // ---- the rules: rules.cpp -----------------------------------------------

    static std::string rule_name(const _xf_rule* rule);
    void check_rules();
    void check_use(const pending_rule& use);
    void check_rule(const pending_rule& use);
    void check_binding(rule_walk& walk, uint32_t binding);
    void take(rule_walk& walk, uint32_t binding);
    void check_constant_index(const std::string& record, int64_t index, int64_t constant);
    void check_scope(rule_walk& walk, const _xf_scope& scope);
    void walk_word(rule_walk& walk, uint64_t word);
    bool enter_node(rule_walk& walk, uint32_t depth);
    bool enter_path(rule_walk& walk, const void* node);
    void walk_term(rule_walk& walk, const _xf_node* node, uint32_t depth);
    void walk_list(rule_walk& walk, const _xf_list_node* node, uint32_t depth);
    void walk_alternatives(rule_walk& walk, const _xf_alternatives& alternatives, bool list);
    void check_automaton(rule_walk& walk, const _xf_node& node);
    void check_rows(rule_walk& walk, const _xf_dfa_entry* const* rows);

    // ---- the debug states: debug_states.cpp ---------------------------------

    void check_debug_states();

    // ---- the transformer record and the parser context: transformer_record.cpp ----

    void check_transformer();
    void check_parser(const _xf_transformer_& xft);

    // ---- the constant classifier: classifier.cpp ----------------------------

    void check_classifier();
    void check_type_entry(uint32_t i, const _xf_type_entry& entry);
    void check_constant_table(const _xf_constant_pid& classifier);

    const _xf_state& state_;
    const check_tables& tables_;
    std::vector<finding> findings_;
    std::set<std::tuple<std::string, int64_t, std::string>> seen_;

    uint64_t pid_count_ = 0;
    bool pid_count_known_ = false;
    bool hierarchy_ok_ = false; // complete, in range, acyclic: it can be spread over
    bool states_ok_ = false;    // start, final and top-level final counts in order
    uint32_t start_state_ = 0;
    std::vector<bool> arcs_ok_; // by state: the list is present, ended and in range

    std::vector<pending_rule> pending_;
    std::set<const _xf_rule*> visited_;
    std::set<const _xf_dfa_entry* const*> checked_rows_;
    uint32_t rule_set_mask_ = 0;
    largest_need fixed_arguments_;
    largest_need single_arguments_;
    largest_need info_slots_;
};

} // namespace xfc::checks
