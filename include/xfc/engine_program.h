// engine_program.h - a compiled rule file as the rewriting engine runs it
// (xfc/engine.h): the argument automaton as one dense table, and each rule
// case as a short list of instructions over registers.
//
// libxfc writes it from the same matching model as the records
// (transformer::engine_program), so that the engine labels every node with
// the PID the library gives it and fires the same rule case.
//
// The automaton. States are numbered as the evaluator numbers them: 0 dead,
// 1..top_level_final_count top-level final (a PID and a rule case),
// ..final_count final (a PID), start_state the highest. A run starts in
// start_state and reads the head, then each argument:
//
//       next[state * leaf_count + (pid - 1)]     for a leaf PID 1..leaf_count
//       0 (dead)                                 for any other PID
//
// and the application's PID is final_pids[state - 1] when the run ends in a
// final state, application_default_pid otherwise.
//
// A rule case. Register 0 holds the matched application. The instructions
// run in order; each writes register `target`:
//
//   part     target = argument `index` (0: the head) of register `source`,
//            or, when `count` is 1, the argument `index` places before the
//            end (the last is 1: after a sequence variable); `first` is 1 +
//            the index of the constant the pattern has there (its PID is
//            known before the run), 0 for anything else
//   constant target = the constant term of the transformer record's constant
//            `index` (xfc's constant table: _xf_transformer_::constants)
//   apply    target = the application of registers operands[first ..
//            first + count) (the head first), labelled, and rewritten to its
//            normal form when its run ends in a state whose rule fires; an
//            operand with bit 31 set is a sequence variable's run,
//            sequences[operand & 0x7fffffff], spliced in
//   builtin  target = built-in builder `index` over registers
//            operands[first .. first + count), not rewritten:
//              0 add, 1 sub, 2 mul, 3 neg, 4 sign, 5 quo, 6 rem: a new
//                integer constant of the first argument's type;
//              7 equal?, 8 differ? (A, B, Y, N): Y when A and B are (are
//                not) equal terms, else N;
//              9 lt?, 10 le?, 11 gt?, 12 ge?, 13 eq?, 14 ne? (A, B, Y, N):
//                Y when the integer constants compare so, else N;
//              15 enabled? (M, Y, N): Y when every rule set of the mask M
//                is enabled, else N
//   restore  target = the application of operands[first .. first + count)
//            as `apply` makes it (sequence variables' runs spliced in),
//            labelled, but never rewritten: no rule fires on it, whatever
//            state its run ends in
//
// and the case's result is register `result`. A template's equal subterms
// are one register: built and normalized once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace xfc::engine_code
{

enum class opcode : uint8_t { part, constant, apply, builtin, restore };

// The builtin instruction's builders, by index.
enum builtin : uint32_t {
    builtin_add, builtin_sub, builtin_mul, builtin_neg, builtin_sign, builtin_quo, builtin_rem,
    builtin_equal, builtin_differ, builtin_lt, builtin_le, builtin_gt, builtin_ge, builtin_eq,
    builtin_ne, builtin_enabled,
};

struct instruction {
    opcode op = opcode::part;
    uint32_t target = 0;
    uint32_t source = 0; // part
    uint32_t index = 0;  // part: the argument; constant: the constant; builtin: which
    uint32_t first = 0;  // apply, builtin, restore: the first operand
    uint32_t count = 0;  // apply, builtin, restore: how many operands
};

// The run of arguments that a sequence variable binds: those of the
// application in register `source` from `first` on, all but the last
// `last_from_end` (the items after the variable).
struct sequence {
    uint32_t source = 0;
    uint32_t first = 0;
    uint32_t last_from_end = 0;
};

inline constexpr uint32_t sequence_operand = 0x80000000u;

struct rule_case {
    uint32_t rule = 0;      // the written rule it counts for; rule_count: none
    uint32_t rule_sets = 0; // the sets it belongs to: it fires when all are enabled
    uint32_t registers = 1; // registers the case uses, register 0 included
    uint32_t result = 0;    // the register of the result
    uint32_t first = 0;     // its instructions: code[first .. first + count)
    uint32_t count = 0;
    // Pattern registers whose term leaves its place in the matched term
    // (the variables, and the constants and ground applications the
    // template takes over): what the library gives a fresh annotation field.
    std::vector<uint32_t> bound;
    // The template is an application (built, not taken from the matched
    // term): its normal form takes the info field of the matched term of
    // the rule started last, when its own is 0, as the records' info slot
    // gives it.
    bool root_application = false;
    std::string name; // "rule" or "rule#2" (its second case)
};

struct program {
    // What the engine cannot run, in words ("rule `r` has a sequence
    // variable"), and where in the rule file (1-based; 0 when the file has
    // no place for it); empty when it runs the whole file.
    std::string unsupported;
    uint32_t unsupported_line = 0;
    uint32_t unsupported_column = 0;

    uint32_t leaf_count = 0;
    uint32_t start_state = 0;
    uint32_t top_level_final_count = 0;
    uint32_t final_count = 0;
    uint32_t variable_pid = 0;
    uint32_t abstraction_default_pid = 0;
    uint32_t application_default_pid = 0;
    std::vector<uint32_t> next;       // (start_state + 1) * leaf_count entries
    std::vector<uint32_t> final_pids; // by state - 1, final states
    std::vector<int32_t> state_case;  // by state: the rule case that fires there, -1 for none
    std::vector<std::pair<uint32_t, uint32_t>> abstraction_pairs; // body PID -> abstraction PID

    std::vector<rule_case> cases;
    std::vector<instruction> code;
    std::vector<uint32_t> operands;
    std::vector<sequence> sequences;
    uint32_t rule_count = 0;
};

} // namespace xfc::engine_code
