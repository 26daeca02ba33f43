// prompt.h - terms read at a prompt, with line editing and history when
// xfmr is built with a line editor (libedit), and a plain prompt otherwise.
//
//   xfmr> plus(1, 2)
//   3  [integer>0]
//   xfmr> :help
//
// Every line is a term (rewritten and printed as from a file; a bad one is
// shown with a caret under the place where it goes wrong) or a command:
//   :rules             the rules, their rule sets and how often they fired
//   :sets [LIST]       the rule sets; with a LIST (comma-separated, "all" or
//                      "none"), enable exactly those
//   :trace on|off      the trace of rewrites
//   :stats             the statistics of the session so far
//   :help              the commands
//   :quit              the end (so is the end of the input)
#pragma once

#include <cstdio>
#include <string>

namespace xfmr
{

struct session;

// Reads terms and commands from `in` until :quit or the end of the input;
// `name` names the transformer in the greeting. Returns the exit status.
int run_prompt(session& s, std::FILE* in, const std::string& name);

} // namespace xfmr
