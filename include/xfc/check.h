// check.h - the record checker: validates the records of a started
// transformer against each other (the evaluator, the step table, the PID
// hierarchy, the rules, the debug states, the transformer record, the parser
// context and the constant classifier) and reports every inconsistency it
// finds, without running the transformer.
//
// The checker is meant for records that may be broken: it reads every index
// against the size that the records themselves give before it uses it, does
// not follow a null pointer, and bounds every walk (descendant lists, arc
// lists, row tables, node trees, nested rules), so that a broken table gives
// findings rather than a crash. What it cannot check is an array that is
// shorter than the count beside it says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ir_xfmr/state.h>
#include <ir_xfmr/types.h>

namespace xfc
{

// One inconsistency: the record (and field) it is in, the index concerned
// (-1 when none) and what is wrong.
struct finding {
    // The record and field, such as "evaluator.state_rules", "step_2d.table"
    // or "rule add_succ: scope.binding_count".
    std::string record;
    // The state, PID, entry or binding index the finding names; -1 for none.
    int64_t index = -1;
    std::string message;

    // "RECORD[INDEX]: MESSAGE", without "[INDEX]" when the index is -1.
    std::string text() const;
};

// What the records alone do not reach. Every field may stay null or 0; the
// checks that need one are then left out.
struct check_tables {
    // The argument automaton as arc lists by state, 1 .. start_state (entry
    // 0 is not read), each ended by an arc whose PID is 0. With them the
    // arcs are checked, and the step table is compared with the arcs spread
    // over the PID hierarchy.
    const _xf_arc* const* arcs = nullptr;
    // Every top-level rule, contiguous, `rule_count` of them. With them each
    // of them is checked, also one that no state carries, and every rule
    // that a state carries must be one of them.
    uint32_t rule_count = 0;
    const _xf_rule* rules = nullptr;
    // The evaluator's step is generated code's own over a dense table (the
    // record at step_context), as `xfc emit --compiled` writes it, rather
    // than one that the library's initializers install.
    bool generated_dense_step = false;
};

// Checks the records of `state` and returns the findings, none for a
// consistent transformer. The records are only read, with two exceptions
// that leave nothing behind: a throw-away hashed step table is made and
// cleared to recognize the step operation, and, for a dense step table, a
// throw-away variable term is labelled with each PID to learn its column.
// The PID hierarchy check of the library writes the PIDs that are not
// beneath TOP to the standard error stream.
std::vector<finding> check(const _xf_state& state, const check_tables& tables = {});

} // namespace xfc
