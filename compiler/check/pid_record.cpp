// pid_record.cpp - the PID record: the PID count, the descendant table (complete,
// in range, acyclic), the complement span, the type PID pairs and the PIDs
// beneath TOP; findings for each, and the PID count and a hierarchy that can
// be walked for the checks after it.
#include "checker.h"

#include <exception>
#include <utility>
#include <vector>

namespace xfc::checks
{

namespace
{

// Bounds of the walks over tables whose ends the records do not give.
constexpr uint64_t pid_limit = uint64_t{1} << 22; // PIDs (rows are spread into arrays of them)

} // namespace

// Settles the PID count first, because every later step indexes or compares with it, then checks
// the tables and at last the hierarchy. An early return leaves hierarchy_ok_ unset by this call,
// while the count may already be published for checks that need nothing else.
void checker::check_pid_record()
{
    const _xf_pid* pid = state_.xfpid;
    if (pid == nullptr) {
        add("state.xfpid", -1, "no PID record");
        return;
    }
    if (pid->pid_name_count > 0 && pid->pid_names == nullptr)
        add("pid.pid_names", -1,
            cat("pid_name_count is ", pid->pid_name_count, " but there are no names"));
    // Without names the count follows from TOP, so a top_pid of 11 gives 12 PIDs, 0 to 11. The
    // value is widened before the addition, so the largest 32-bit PID does not wrap to a count of
    // 0.
    const uint64_t count = pid->pid_names != nullptr && pid->pid_name_count > 0
                               ? pid->pid_name_count
                               : uint64_t{pid->top_pid} + 1;
    // The count sizes the marks array and bounds the descendant loop, so an absurd one ends the
    // check before it is stored.
    if (count > pid_limit) {
        add("pid.pid_name_count", -1, cat("a PID count of ", count, " is implausible"));
        return;
    }
    // Stored before the descendant table is looked at: PIDs elsewhere can be range-checked even
    // when the hierarchy turns out to be broken.
    pid_count_ = count;
    pid_count_known_ = true;

    bool usable = true;
    if (pid->top_pid >= count) {
        add("pid.top_pid", pid->top_pid, cat("TOP is beyond the PID count ", count));
        usable = false;
    }
    if (pid->descendants == nullptr) {
        add("pid.descendants", -1, "no descendant table");
        return;
    }
    // The call stands to the left of && so that it runs even when usable is already false. With
    // the operands swapped, an earlier failure would suppress the findings of the later checks.
    usable = check_descendant_lists(*pid) && usable;
    usable = check_complements(*pid) && usable;
    usable = check_type_pid_pairs(*pid) && usable;
    hierarchy_ok_ = usable;
    // The library's hierarchy check follows the same lists, so it is given them only after they
    // proved complete, in range and free of cycles.
    if (usable)
        check_beneath_top(*pid);
}

// Every list present, ended within bounds and in range; then no cycle.
bool checker::check_descendant_lists(const _xf_pid& pid)
{
    bool complete = true;
    for (uint64_t p = 0; p < pid_count_; ++p) {
        const uint32_t* list = pid.descendants[p];
        if (list == nullptr) {
            add("pid.descendants", static_cast<int64_t>(p), "missing descendant list");
            complete = false;
            continue;
        }
        // A 0 ends a list, so i stays declared outside the loop to tell an ended list from one
        // that ran into list_limit. Out-of-range entries do not stop the scan; each gets its own
        // finding.
        uint64_t i = 0;
        for (; i < list_limit && list[i] != 0; ++i)
            if (list[i] >= pid_count_) {
                add("pid.descendants", static_cast<int64_t>(p),
                    cat("descendant ", list[i], " is beyond the PID count ", pid_count_));
                complete = false;
            }
        if (i == list_limit) {
            add("pid.descendants", static_cast<int64_t>(p),
                cat("the descendant list has no end within ", list_limit, " entries"));
            complete = false;
        }
    }
    // check_acyclic uses list entries as indices without testing them, so it must not run on
    // incomplete or out-of-range lists.
    return complete && check_acyclic(pid);
}

// A depth-first walk from every PID, with its own stack: a PID met again
// while it is being walked lies beneath itself.
bool checker::check_acyclic(const _xf_pid& pid)
{
    // A PID is open while it is on the stack and done once its whole list has been followed. Done
    // PIDs are not entered again, so each list is followed once however many parents share it.
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> marks(pid_count_, unseen);
    std::vector<std::pair<uint32_t, uint64_t>> stack; // PID, next position in its list
    bool acyclic = true;
    for (uint64_t root = 0; root < pid_count_; ++root) {
        if (marks[root] != unseen)
            continue;
        marks[root] = open;
        stack.push_back({static_cast<uint32_t>(root), 0});
        while (!stack.empty()) {
            // These are references into the top of the stack, so advancing position is remembered
            // when the walk returns to this PID.
            auto& [current, position] = stack.back();
            const uint32_t below = pid.descendants[current][position];
            if (below == 0) {
                marks[current] = done;
                stack.pop_back();
                continue;
            }
            // Advance before the push below, which may reallocate the stack and leave both
            // references dangling.
            ++position;
            // If 3 lists 5 and 5 lists 3, a walk that enters at 3 opens 5 and there finds 3 still
            // open. The open PID is reported but not pushed again, so the walk ends even on a
            // cyclic table.
            if (marks[below] == open) {
                add("pid.descendants", below,
                    cat("PID ", pid_label(below),
                        " lies beneath itself: the descendant table has a cycle"));
                acyclic = false;
            } else if (marks[below] == unseen) {
                marks[below] = open;
                stack.push_back({below, 0});
            }
        }
    }
    return acyclic;
}

bool checker::check_complements(const _xf_pid& pid)
{
    // An origin of 0 stands for a hierarchy without complements, which leaves nothing to check.
    if (pid.complement_origin == 0)
        return true;
    // TOP is the complement end.
    if (pid.complement_origin >= pid.top_pid) {
        add("pid.complement_origin", pid.complement_origin,
            "the complement origin is not below TOP");
        return false;
    }
    // The test above guarantees a span of at least 1. With origin 10, TOP 13 and base origin 4 the
    // span is 3 and the last member is 4 + 3 - 1 = 6, which must be below the PID count.
    const uint64_t span = pid.top_pid - pid.complement_origin;
    const uint64_t last_member = uint64_t{pid.base_origin} + span - 1;
    if (span > 1 && last_member >= pid_count_) {
        add("pid.base_origin", pid.base_origin,
            cat("complement members reach PID ", last_member, ", beyond the PID count ",
                pid_count_));
        return false;
    }
    return true;
}

bool checker::check_type_pid_pairs(const _xf_pid& pid)
{
    if (pid.type_pid_pair_count == 0)
        return true;
    if (pid.type_pid_pairs == nullptr) {
        add("pid.type_pid_pairs", -1,
            cat("type_pid_pair_count is ", pid.type_pid_pair_count, " but there are no pairs"));
        return false;
    }
    // The loop goes on after a bad pair so that each one is reported, and the result only records
    // that there was one.
    bool in_range = true;
    for (uint32_t i = 0; i < pid.type_pid_pair_count; ++i) {
        const _xf_type_pid_pair& pair = pid.type_pid_pairs[i];
        if (pair.pid >= pid_count_ || pair.type_pid >= pid_count_) {
            add("pid.type_pid_pairs", i,
                cat("the pair {", pair.pid, ", ", pair.type_pid, "} is beyond the PID count ",
                    pid_count_));
            in_range = false;
        }
    }
    return in_range;
}

void checker::check_beneath_top(const _xf_pid& pid)
{
    _memory_context* memory =
        pid.ir_context != nullptr ? pid.ir_context->transformer_memory : nullptr;
    if (memory == nullptr) {
        add("pid.ir_context", -1, "no IR context to check the hierarchy with");
        return;
    }
    // An exception from the library becomes a finding, so the checks after this one still run.
    try {
        // The complement end is TOP when there is an origin; with no complements both ends are
        // passed as 0.
        const uint32_t outside = kst_xf_validate_pid_descendants(
            memory, pid.top_pid, 0, pid.descendants, pid.base_origin, pid.complement_origin,
            pid.complement_origin != 0 ? pid.top_pid : 0, pid.pid_names);
        if (outside != 0)
            add("pid.descendants", -1, cat(outside, " PIDs are not beneath TOP"));
    } catch (const std::exception& error) {
        add("pid.descendants", -1, cat("the hierarchy check failed: ", error.what()));
    }
}

} // namespace xfc::checks
