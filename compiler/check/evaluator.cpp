// evaluator.cpp - the evaluator record: its state numbers, the rules and PIDs of
// its final states, its default PIDs, abstraction pairs and operations; findings
// for each, and the state numbers for the checks after it.
#include "checker.h"

#include <utility>

namespace xfc::checks
{

// Findings about the numbers do not end the check: only a missing record does. The tables indexed
// by state are read just when states_ok_ holds, while default PIDs, pairs and operations are
// checked in any case. PIDs are judged against the count that check_pid_record stores, so that
// check has to come first.
void checker::check_evaluator()
{
    const _xf_evaluator* e = state_.xfe;
    if (e == nullptr) {
        add("state.xfe", -1, "no evaluator");
        return;
    }
    if (e->start_state == 0)
        add("evaluator.start_state", -1, "the start state is 0, the dead state");
    else if (e->start_state > state_limit)
        add("evaluator.start_state", -1,
            cat("start state ", e->start_state, " does not fit the 16-bit step tables"));
    if (e->top_level_final_count > e->final_count)
        add("evaluator.top_level_final_count", -1,
            cat(e->top_level_final_count, " top-level final states are more than the ",
                e->final_count, " final states"));
    if (e->start_state != 0 && e->final_count >= e->start_state)
        add("evaluator.final_count", -1,
            cat(e->final_count, " final states leave no room below the start state ",
                e->start_state));
    // Final states are numbered from 1 and must all lie below the start state, with the top-level
    // ones first among them. With start state 5, a final_count of 4 gives final states 1 to 4 and
    // passes, while 5 would make the start state itself final and fails.
    states_ok_ = e->start_state != 0 && e->start_state <= state_limit &&
                 e->final_count < e->start_state && e->top_level_final_count <= e->final_count;
    // start_state_ is handed on, and the tables indexed by state are read, only with consistent
    // numbers; otherwise a wrong count would drive the loops past the tables.
    if (states_ok_) {
        start_state_ = e->start_state;
        check_state_rules(*e);
        check_final_pids(*e);
    }

    const std::pair<const char*, uint32_t> defaults[] = {
        {"evaluator.variable_pid", e->variable_pid},
        {"evaluator.abstraction_default_pid", e->abstraction_default_pid},
        {"evaluator.application_default_pid", e->application_default_pid},
    };
    // The finding carries the PID itself as its index, as there is no table position to give.
    for (const auto& [record, pid] : defaults)
        if (pid_beyond(pid))
            add(record, pid, cat("default PID is beyond the PID count ", pid_count_));

    if (e->rule_set_count > 0 && e->rule_set_bits == nullptr)
        add("evaluator.rule_set_bits", -1,
            cat(e->rule_set_count, " rule sets without their mask bits"));
    if (e->abstraction_pair_count > 0 && e->abstraction_pairs == nullptr)
        add("evaluator.abstraction_pairs", -1,
            cat("abstraction_pair_count is ", e->abstraction_pair_count,
                " but there are no pairs"));
    else
        for (uint32_t i = 0; i < e->abstraction_pair_count; ++i) {
            const _xf_abstraction_pair& pair = e->abstraction_pairs[i];
            if (pid_beyond(pair.body_pid) || pid_beyond(pair.abstraction_pid))
                add("evaluator.abstraction_pairs", i,
                    cat("the pair {", pair.body_pid, ", ", pair.abstraction_pid,
                        "} is beyond the PID count ", pid_count_));
        }

    const std::pair<const char*, bool> operations[] = {
        {"evaluator.step", e->step != nullptr},
        {"evaluator.apply_rule", e->apply_rule != nullptr},
        {"evaluator.classify_constant", e->classify_constant != nullptr},
        {"evaluator.get_pid", e->get_pid != nullptr},
        {"evaluator.set_pid", e->set_pid != nullptr},
        {"evaluator.get_descendants", e->get_descendants != nullptr},
        {"evaluator.evaluate_term", e->evaluate_term != nullptr},
    };
    for (const auto& [record, present] : operations)
        if (!present)
            add(record, -1, "the operation is not set");
}

void checker::check_state_rules(const _xf_evaluator& e)
{
    if (e.top_level_final_count == 0)
        return;
    if (e.state_rules == nullptr) {
        add("evaluator.state_rules", -1, "no rules for the top-level final states");
        return;
    }
    // state_rules is indexed by the state number, so slot 0, the dead state's, is never read here.
    for (uint32_t s = 1; s <= e.top_level_final_count; ++s) {
        const _xf_rule* rule = e.state_rules[s];
        if (rule == nullptr) {
            add("evaluator.state_rules", s, "the top-level final state has no rule");
            continue;
        }
        // Without a top-level rule table there is nothing to compare with, so membership goes
        // untested.
        if (tables_.rules != nullptr && !is_top_level_rule(rule))
            add("evaluator.state_rules", s,
                cat("the rule of the state (", rule_name(rule),
                    ") is not one of the top-level rules"));
    }
}

// Tells by address alone whether the pointer is the start of an element of the rule table, without
// dereferencing it. If a rule took 100 bytes, a table of three would accept offsets 0, 100 and
// 200; 250 fails the remainder test and 300 the size test.
bool checker::is_top_level_rule(const _xf_rule* rule) const
{
    // Integers are used because ordering pointers that may belong to different arrays has no
    // specified result.
    const auto address = reinterpret_cast<uintptr_t>(rule);
    const auto first = reinterpret_cast<uintptr_t>(tables_.rules);
    const uintptr_t size = uintptr_t{tables_.rule_count} * sizeof(_xf_rule);
    // The lower bound comes first: below it the unsigned subtraction would wrap to a large offset.
    return address >= first && address - first < size &&
           (address - first) % sizeof(_xf_rule) == 0;
}

void checker::check_final_pids(const _xf_evaluator& e)
{
    if (e.final_count == 0)
        return;
    if (e.final_pids == nullptr) {
        add("evaluator.final_pids", -1, "no PIDs for the final states");
        return;
    }
    // Unlike state_rules, final_pids has no slot for state 0: the PID of state 1 is at index 0.
    // The loop covers all final states, not just the top-level ones.
    for (uint32_t s = 1; s <= e.final_count; ++s)
        if (pid_beyond(e.final_pids[s - 1]))
            add("evaluator.final_pids", s,
                cat("final PID ", e.final_pids[s - 1], " is beyond the PID count ",
                    pid_count_));
}

} // namespace xfc::checks
