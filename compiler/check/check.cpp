// check.cpp - the record checker (xfc/check.h): the order of its checks and
// the helpers they share; each record's checks are in a file of their own.
//
// The checks run in an order in which each one learns what the next may
// trust: the PID record gives the PID count and, when its descendant table is
// complete, in range and acyclic, a hierarchy that can be walked; the
// evaluator gives the state numbers; the arc lists are read against both
// before the step table is compared with them; the rules are walked once
// each, and what they need of the transformer record and the parser context
// is gathered on the way and checked afterwards.
#include <xfc/check.h>

#include <exception>
#include <string>
#include <utility>

#include "checker.h"

namespace xfc
{

std::string finding::text() const
{
    std::string result = record;
    if (index != -1)
        result += "[" + std::to_string(index) + "]";
    return result + ": " + message;
}

namespace checks
{

std::vector<finding> checker::run()
{
    try {
        check_pid_record();
        check_evaluator();
        check_arcs();
        check_step_table();
        check_rules();
        check_debug_states();
        check_transformer();
        check_classifier();
    } catch (const std::exception& error) {
        add("check", -1, cat("stopped: ", error.what()));
    }
    return std::move(findings_);
}

void checker::add(std::string record, int64_t index, std::string message)
{
    if (seen_.emplace(record, index, message).second)
        findings_.push_back({std::move(record), index, std::move(message)});
}

std::string checker::pid_label(uint64_t pid) const
{
    const _xf_pid* pids = state_.xfpid;
    if (pids != nullptr && pids->pid_names != nullptr && pid_count_known_ && pid < pid_count_ &&
        pids->pid_names[pid] != nullptr)
        return cat(pid, " (", pids->pid_names[pid], ")");
    return std::to_string(pid);
}

} // namespace checks

std::vector<finding> check(const _xf_state& state, const check_tables& tables)
{
    return checks::checker(state, tables).run();
}

} // namespace xfc
