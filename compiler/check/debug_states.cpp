// debug_states.cpp - the debug states against the evaluator: findings for each
// count, rule or rule index that differs.
#include "checker.h"

#include <cstring>

namespace xfc::checks
{

// Relies on states_ok_, which check_evaluator sets, so it belongs after that check. The plain
// count comparisons need no such guard and run first.
void checker::check_debug_states()
{
    const _xf_debug_states* debug = state_.xfdbg;
    const _xf_evaluator* e = state_.xfe;
    if (debug == nullptr || e == nullptr)
        return;
    if (debug->evaluator != e)
        add("debug_states.evaluator", -1, "not the state's evaluator");
    if (debug->top_level_final_count != e->top_level_final_count)
        add("debug_states.top_level_final_count", -1,
            cat(debug->top_level_final_count, " top-level final states, the evaluator has ",
                e->top_level_final_count));
    if (debug->rule_count > 0 && debug->rule_names == nullptr)
        add("debug_states.rule_names", -1, cat(debug->rule_count, " rules without names"));
    // When the state numbers are inconsistent, top_level_final_count is no bound to index the
    // tables by, so the walk per state is skipped.
    if (!states_ok_ || e->top_level_final_count == 0 || e->state_rules == nullptr)
        return;
    if (debug->state_rule_index == nullptr) {
        add("debug_states.state_rule_index", -1,
            "no rule index for the top-level final states");
        return;
    }
    // The two tables are offset by one: state_rules is indexed by the state itself,
    // state_rule_index by the state less one. State 1 therefore reads state_rules[1] and
    // state_rule_index[0].
    for (uint32_t s = 1; s <= e->top_level_final_count; ++s) {
        const _xf_rule* rule = e->state_rules[s];
        if (debug->state_rules != nullptr && debug->state_rules[s] != rule)
            add("debug_states.state_rules", s,
                "not the rule that the evaluator gives the state");
        const uint32_t index = debug->state_rule_index[s - 1];
        if (index > debug->rule_count) {
            add("debug_states.state_rule_index", s,
                cat("rule index ", index, " is beyond rule_count ", debug->rule_count));
            continue;
        }
        // Index rule_count is legal: the state's applications are not counted.
        if (index == debug->rule_count || rule == nullptr || debug->rule_names == nullptr)
            continue;
        // Names are compared by content, since equal names may be stored at different addresses.
        // The test above has already dropped null rules, which rule_name in the finding would
        // dereference.
        const char* name = debug->rule_names[index];
        if (name == nullptr || rule->name == nullptr || std::strcmp(name, rule->name) != 0)
            add("evaluator.state_rules", s,
                cat("state_rules out of order: state ", s, " carries ", rule_name(rule),
                    ", its rule index names ", name != nullptr ? name : "(unnamed)"));
    }
}

} // namespace xfc::checks
