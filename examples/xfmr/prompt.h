// prompt.h - terms read at a prompt, with line editing and history when
// xfmr is built with a line editor (libedit), and a plain prompt otherwise.
//
//   xfmr> plus(1, 2)
//   3  [integer>0]
//   xfmr> :help
//
// Every line is a term (rewritten and printed as from a file, in the text
// form whatever --format says; a bad one is shown with a caret under the
// place where it goes wrong) or a command:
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
// With a line editor the history is read from and written to
// history_file() (unless --no-history); a history that cannot be read or
// written is left alone without a word.
int run_prompt(session& s, std::FILE* in, const std::string& name);

// Where the prompt keeps its history: ~/.xfmr_history, from $HOME; empty
// when HOME is not set.
std::string history_file();

// The line without the escape sequences that a terminal sends for keys
// such as the arrows, which a prompt without a line editor receives as
// they are (Up is ESC [ A): a CSI sequence (ESC '[', parameter bytes
// 0x30-0x3F, intermediate bytes 0x20-0x2F, a final byte 0x40-0x7E), an SS3
// sequence (ESC 'O' and one byte), ESC and the one byte after it
// (Alt-KEY), and ESC alone. A sequence cut short by a byte that cannot
// continue it ends before that byte.
std::string without_escape_sequences(const std::string& line);

// Reads a line of `in` as the prompt without a line editor does: up to the
// line feed, which is not kept, with its escape sequences dropped; false at
// the end of the input.
bool read_plain_line(std::FILE* in, std::string* line);

} // namespace xfmr
