// arcs.cpp - the arc lists by state against the PID count and the start state:
// findings for each arc out of range, and the lists that the step table may be
// compared with.
#include "checker.h"

namespace xfc::checks
{

void checker::check_arcs()
{
    if (tables_.arcs == nullptr || !states_ok_)
        return;
    arcs_ok_.assign(size_t{start_state_} + 1, false);
    for (uint32_t s = 1; s <= start_state_; ++s) {
        const _xf_arc* list = tables_.arcs[s];
        if (list == nullptr) {
            add("arcs", s, "missing arc list");
            continue;
        }
        bool ok = true;
        uint64_t i = 0;
        for (; i < list_limit && list[i].pid != 0; ++i) {
            if (pid_beyond(list[i].pid)) {
                add("arcs", s,
                    cat("arc ", i, ": PID ", list[i].pid, " is beyond the PID count ",
                        pid_count_));
                ok = false;
            }
            if (list[i].next_state > start_state_) {
                add("arcs", s,
                    cat("arc ", i, ": next state ", list[i].next_state,
                        " is beyond the start state ", start_state_));
                ok = false;
            }
        }
        if (i == list_limit) {
            add("arcs", s, cat("the arc list has no end within ", list_limit, " arcs"));
            ok = false;
        }
        arcs_ok_[s] = ok;
    }
}

bool checker::arcs_usable(uint32_t state) const
{
    return tables_.arcs != nullptr && state < arcs_ok_.size() && arcs_ok_[state];
}

} // namespace xfc::checks
