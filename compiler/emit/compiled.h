// compiled.h - specialized C++ for the rule records of a compiled rule
// file (`xfc emit --compiled`): one function per top-level rule record that
// takes the matched term apart by direct reads and builds the replacement
// with direct term-IR calls, a rule dispatcher for the evaluator's
// apply_rule, and (dense tables) a step function that reads the matrix
// itself. Builders are called by the names the generated file gives them.
#pragma once

#include <string>

#include "records/records.h"

namespace xfc
{

struct compiled_code {
    // Definitions for the generated file's anonymous namespace; they refer to
    // RECORDS, `rules`, RULE_RECORD_COUNT and (dense) step_matrix,
    // COLUMN_COUNT and LEAF_COUNT.
    std::string functions;
    // Statements for the end of the start-up function, which install the
    // functions in the records (`records`, `evaluator` and `step` in scope).
    std::string install;
    // Rule records given a function of their own, and all of them.
    unsigned compiled = 0;
    unsigned total = 0;
};

// `name` is the NAME of the generated file (user builders are NAME_build_B).
compiled_code emit_compiled_rules(const transformer::impl& t, const std::string& name);

} // namespace xfc
