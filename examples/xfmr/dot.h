// dot.h - pictures of a transformer in Graphviz's dot language.
//
//   hierarchy   the PID tree: a box per PID (TOP at the root, PID 0 left
//               out), an arrow from each PID to each PID directly beneath it
//   automaton   the argument automaton: a box per state (number, name; a
//               final state double-framed with its PID, a top-level final
//               state also with the rule it fires), an arrow into the start
//               state, and an arrow per pair of states that arcs join,
//               labelled with the arcs' PIDs. Arcs into the dead state are
//               left out.
//
// With counts (after a run with coverage counting), every arrow carries the
// number of steps taken along it, and every top-level final state the number
// of times its rule fired (in all the states that fire it); arrows never
// taken and rules never fired are drawn in red, dashed.
// Names are written as quoted dot strings: quotes and backslashes escaped,
// control characters and bytes that are not UTF-8 replaced.
#pragma once

#include <string>

#include <xfc/xfc.h>

namespace xfmr
{

std::string hierarchy_dot(const xfc::transformer& transformer);

// `counts`: label with the coverage counters (which must exist: the
// transformer's debug mode is 1 or 2).
std::string automaton_dot(const xfc::transformer& transformer, bool counts);

} // namespace xfmr
