// lower.h - lowering: a checked program (ast.h) whose cases have conditions
// or repeat a variable in, the same program with rules of one pattern and one
// template each out, which the matching model and every back end run as
// they run any rule file.
//
// A case `P => T if C1 and ... and Cn` (a variable that occurs twice in P is
// an equality condition put first) becomes a chain of steps. The case's own
// record turns P into `c1(E1, V...)`, where E1 computes the first condition
// (1 when it holds, 0 when not; for a match, the term to match) and V are
// the variables bound so far. Step k has two rules: `ck(1, V...)` (or
// `ck(PATTERN, V...)` for a match) goes on to the next step, the last one to
// T, and `ck(_, V...)` gives up. Giving up makes `fall(H, A1..Am)` of the
// pattern's head and arguments, whose rules are copies of the cases that
// come after the one that gave up, in order, and last `fall(H, A...)` =>
// the term H(A...) as it stands (a builder gives it its PID and applies no
// rule). So a case whose conditions fail leaves the term to the cases after
// it, as if it were not there, and a term that no case rewrites keeps its
// PID.
//
// Every lowered rule is marked `lowered`: the model lets those win over
// the written ones (a written rule with a variable head must not rewrite a
// step), and no report shows them. Counting stays the written rule's: the
// rule that leads to a case's template counts for it, the steps for nobody.
#pragma once

#include <vector>

#include <xfc/diagnostic.h>

#include "ast.h"

namespace xfc
{

// Lowers `program` in place; false (with an error in `diagnostics`) for
// what cannot be lowered.
bool lower_rules(ast::program& program, std::vector<diagnostic>& diagnostics);

} // namespace xfc
