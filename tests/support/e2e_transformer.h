// e2e_transformer.h - a small, complete transformer, put together the way
// generated code puts one together: PID record, constant classifier, dense
// step table, DFA parser, term evaluator and transformer record, held in one
// _xf_state, with rules built from plain records. Its evaluator rewrites
// terms of Peano numbers to their normal form through nested rule runs.
//
// Terms (text form of the term IR; every head is a named constant of type
// "sym", numbers are z, s(z), s(s(z)), ...):
//
//   plus(z, y)          -> y                     plus_zero (the head's info field
//                                                  is saved in info slot 1)
//   plus(s(x), y)       -> s(plus(x, y))         plus_succ (its template fires plus again)
//   times(z, y)         -> z                     times_zero (deletes y and the head)
//   times(s(x), y)      -> plus(y, times(x, y))  times_succ (copies y, makes "plus")
//   double(n)           -> z for n = z           double: PID alternatives [ZERO, NUM]
//                          plus(n, n) otherwise   (double_zero, double_num)
//   not(true), not(false) -> false, true         not: constant alternatives
//   succ_all(x1, ..., xn) -> tuple(s(x1), ..., s(xn))
//                                                succ_all: row-table parse, list variable
//                                                  mapped through succ_map
//   count(x1, ..., xn)  -> n (an int constant)   count: list variable, builder
//   boom(x, y)          -> throws ut_exception("boom") from a builder in the rule
//                          that y's PID alternative [TOP] runs (boom_inner)
//
// Everything else is labelled and left alone: tuple(...) and other
// applications get APP, constants their PID from the classifier (listed
// names, else INT for integers, else SYMBOL).
//
// Use:
//   xf_test::counting_memory memory;
//   xf_test::e2e_transformer fx(memory);
//   EXPECT_EQ(fx.normal_form("times(s(s(z)), s(z))"), "s(s(z))");
//   term_node* t = fx.parse("double(s(z))");   // caller owns t
//   fx.evaluate(&t);                             // evaluator's evaluate_term
//   fx.text(t), fx.text_with_pids(t); kst_delete_term_recursively(fx.ir, t);
//
// For coverage and trace tests: use_debug_states() fills and initializes
// state.xfdbg_storage (state names, PID names, rule names, state rules) and
// sets state.xfdbg; then state.set_debug_mode(&state, 1 or 2). The arcs from
// which the dense table is made are in `arcs` (by state, ended by {0, 0}).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ir_xfmr/constant_pid.h>
#include <ir_xfmr/debug_states.h>
#include <ir_xfmr/dfa_parser.h>
#include <ir_xfmr/evaluator.h>
#include <ir_xfmr/pid.h>
#include <ir_xfmr/rule.h>
#include <ir_xfmr/state.h>
#include <ir_xfmr/step_2d.h>
#include <ir_xfmr/transformer.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "rule_arena.h"

namespace xf_test
{

// PIDs of the transformer; e2e_pid_names gives their names.
namespace e2e_pid
{
enum : uint32_t {
    none,
    top,
    num,  // ZERO or SUCC
    zero, // z
    succ, // s(n) for a number n
    boolean,
    head_s,
    head_plus,
    head_times,
    head_double,
    head_not,
    head_succ_all,
    head_count,
    head_boom,
    symbol,      // any other named constant
    integer,     // an int constant
    variable,    // a variable term
    abstraction, // an abstraction
    application, // any other application
    count
};
}

inline const char* const e2e_pid_names[e2e_pid::count] = {
    "NONE", "TOP",      "NUM",   "ZERO", "SUCC",   "BOOL", "S",   "PLUS", "TIMES", "DOUBLE",
    "NOT",  "SUCC_ALL", "COUNT", "BOOM", "SYMBOL", "INT",  "VAR", "ABS",  "APP"};

// Indices into the transformer's constants.
namespace e2e_constant
{
enum : uint32_t { z, s, plus, tuple, true_, false_, count };
}
// Indices into the transformer's types.
namespace e2e_type
{
enum : uint32_t { integer, symbol, count };
}

// States of the argument automaton: 1..9 top-level final (a rule each), 10
// final, the start state last.
namespace e2e_state
{
enum : uint32_t {
    dead,
    plus_zero,
    plus_succ,
    times_zero,
    times_succ,
    double_number,
    not_boolean,
    succ_all,
    count_all,
    boom_two,
    succ_term, // s(n): PID SUCC, no rule
    after_s,
    after_plus,
    plus_z,
    plus_s,
    after_times,
    times_z,
    times_s,
    after_double,
    after_not,
    after_boom,
    boom_one,
    start,
    count
};
constexpr uint32_t top_level_final_count = boom_two;
constexpr uint32_t final_count = succ_term;
} // namespace e2e_state

class e2e_transformer
{
  public:
    static constexpr int32_t info_slot_count = 4;
    static constexpr uint32_t columns = 12;

    explicit e2e_transformer(_memory_context* memory_context) : memory(memory_context)
    {
        ir = kst_new_ir_context(memory);
        environment = kst_new_environment(ir);
        ut_namehash_initialize(&names, memory);
        kst_xfst_initialize(&state);
        const kir_text sym{"sym", 3};
        name_type = kst_parse_type(environment, &sym);
        build_rules();
        set_up_parser();
        set_up_transformer();
        set_up_classifier();
        set_up_pid_record();
        set_up_step_table();
        set_up_evaluator();
    }
    e2e_transformer(const e2e_transformer&) = delete;
    e2e_transformer& operator=(const e2e_transformer&) = delete;

    ~e2e_transformer()
    {
        kst_xfst_clear(&state);
        kst_delete_type(ir, name_type);
        ut_namehash_clear(&names);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
    }

    // --- the records, as the generated code holds them ---
    _xf_pid& pid() { return state.xfpid_storage; }
    _xf_constant_pid& classifier() { return state.xfcpid_storage; }
    _xf_evaluator& evaluator() { return state.xfe_storage; }
    _dfa_parser_context& parser() { return state.parser_storage; }
    _xf_transformer_& xft() { return state.xft_storage; }

    // --- terms ---

    // A term from its text; the caller owns it. Throws kir_parse_error.
    term_node* parse(const char* text)
    {
        const kir_text span{text, std::strlen(text)};
        return kst_parse_term(environment, &span, nullptr, 0);
    }
    std::string text(const term_node* term) { return kst_term_to_string(environment, term); }
    // The text with each term's PID after '@' ("name~").
    std::string text_with_pids(const term_node* term)
    {
        kir_annotation_table* tables[] = {pid().annotation_table};
        return kst_term_to_string(environment, term, tables, 1);
    }
    // Labels the whole term, firing rules: the evaluator's evaluate_term.
    void evaluate(term_node** slot) { evaluator().evaluate_term(&evaluator(), slot); }
    // Parses, evaluates, prints and deletes.
    std::string normal_form(const char* input, bool with_pids = false)
    {
        term_node* term = parse(input);
        struct deleter {
            _ir_context* ir;
            term_node** slot;
            ~deleter() { kst_delete_term_recursively(ir, *slot); }
        } delete_term{ir, &term};
        evaluate(&term);
        return with_pids ? text_with_pids(term) : this->text(term);
    }
    // A constant of the transformer by index (e2e_constant).
    constant_node* constant(uint32_t index) { return xft().constants[index]; }

    // Fills and initializes the debug states in the state record and sets
    // state.xfdbg (cleared by kst_xfst_clear with the rest).
    void use_debug_states()
    {
        _xf_debug_states& debug = state.xfdbg_storage;
        debug.evaluator = &evaluator();
        debug.pid_context = &pid();
        debug.top_level_final_count = e2e_state::top_level_final_count;
        debug.rule_count = e2e_state::top_level_final_count;
        debug.state_rules = state_rules;
        debug.state_rule_index = state_rule_index;
        debug.rule_names = rule_names;
        debug.get_pid = reinterpret_cast<xf_get_pid_fn>(pid().get_pid);
        kst_xfdbg_initialize(&debug, memory, state_names, e2e_pid_names);
        state.xfdbg = &debug;
    }

    // --- everything the records point to ---
    _memory_context* memory;
    ut_namehash names{};
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    type_node* name_type = nullptr;
    _xf_state state{};
    _xf_2dstep steps{};
    rule_arena arena;

    // The rules (top-level ones by state in state_rules).
    const _xf_rule* plus_zero = nullptr;
    const _xf_rule* plus_succ = nullptr;
    const _xf_rule* times_zero = nullptr;
    const _xf_rule* times_succ = nullptr;
    const _xf_rule* double_zero = nullptr;
    const _xf_rule* double_num = nullptr;
    const _xf_rule* double_rule = nullptr;
    const _xf_rule* not_rule = nullptr;
    const _xf_rule* succ_map = nullptr;
    const _xf_rule* succ_all = nullptr;
    const _xf_rule* count_rule = nullptr;
    const _xf_rule* boom_inner = nullptr;
    const _xf_rule* boom = nullptr;
    const _xf_rule* state_rules[e2e_state::count] = {};
    uint32_t state_rule_index[e2e_state::top_level_final_count] = {};
    const char* rule_names[e2e_state::top_level_final_count] = {};
    uint32_t final_pids[e2e_state::final_count] = {};

    // arcs[state]: {PID, next state} pairs ended by {0, 0}; the dense table
    // is made from them.
    const _xf_arc* arcs[e2e_state::count] = {};
    std::vector<uint16_t> table;
    // The row table of succ_all's arguments: every argument into one list.
    _xf_dfa_entry row_new_list[1] = {};
    _xf_dfa_entry row_read[2] = {};
    _xf_dfa_entry row_append[1] = {};
    const _xf_dfa_entry* rows[3] = {};

    static inline const char* const state_names[e2e_state::count] = {
        "dead",         "plus_zero", "plus_succ",  "times_zero",  "times_succ", "double_number",
        "not_boolean",  "succ_all",  "count_all",  "boom_two",    "succ_term",  "after_s",
        "after_plus",   "plus_z",    "plus_s",     "after_times", "times_z",    "times_s",
        "after_double", "after_not", "after_boom", "boom_one",    "start"};

  private:
    static int64_t action_word(uint32_t code, uint32_t argument)
    {
        return 1 | (int64_t{code} << 1) | (int64_t{argument} << 4);
    }
    static int64_t test_word(uint32_t pid) { return int64_t{pid} << 1; }

    void build_rules()
    {
        using namespace e2e_constant;
        rule_arena& a = arena;
        auto term = [](const _xf_node* n) { return xf_term_word(n); };
        auto list = [](const _xf_list_node* n) { return xf_list_word(n); };

        plus_zero = a.rule("plus_zero",
                           term(a.application(a.term_variable(0, 1),
                                              a.singles({a.term_variable(1), a.term_variable(2)}))),
                           term(a.take(2)), {.binding_count = 3});
        plus_succ = a.rule(
            "plus_succ",
            term(a.application(
                a.term_variable(0),
                a.singles({a.application(a.term_variable(1), a.single(a.term_variable(2))),
                           a.term_variable(3)}))),
            term(a.application(
                a.take(1), a.single(a.application(a.take(0), a.singles({a.take(2), a.take(3)}))))),
            {.binding_count = 4});
        times_zero =
            a.rule("times_zero",
                   term(a.application(a.term_variable(0),
                                      a.singles({a.term_variable(1), a.term_variable(2)}))),
                   term(a.take(1)), {.deletions = {2, 0}, .binding_count = 3});
        times_succ =
            a.rule("times_succ",
                   term(a.application(
                       a.term_variable(0),
                       a.singles({a.application(a.term_variable(1), a.single(a.term_variable(2))),
                                  a.term_variable(3)}))),
                   term(a.application(
                       a.take(4),
                       a.singles({a.take(3),
                                  a.application(a.take(0), a.singles({a.take(2), a.take(5)}))}))),
                   {.new_constants = {{plus, 4}}, .copies = {{3, 5}}, .binding_count = 6});

        double_zero =
            a.rule("double_zero", term(a.term_variable(0)), term(a.take(0)), {.binding_count = 1});
        double_num = a.rule("double_num", term(a.term_variable(0)),
                            term(a.application(a.take(2), a.singles({a.take(0), a.take(1)}))),
                            {.new_constants = {{plus, 2}}, .copies = {{0, 1}}, .binding_count = 3});
        const _xf_alternatives* by_pid =
            a.pid_alternatives({e2e_pid::zero, e2e_pid::num}, {double_zero, double_num}, 1);
        double_rule = a.rule(
            "double", term(a.application(a.term_variable(0), a.single(a.alternatives(by_pid)))),
            term(a.alternatives(by_pid)), {.deletions = {0}, .binding_count = 2});

        const _xf_alternatives* by_constant =
            a.constant_alternatives({{true_, false_}, {false_, true_}}, 1);
        not_rule = a.rule(
            "not", term(a.application(a.term_variable(0), a.single(a.alternatives(by_constant)))),
            term(a.alternatives(by_constant)), {.binding_count = 2});

        succ_map = a.rule("succ_map", list(a.single(a.term_variable(0))),
                          list(a.single(a.application(a.take(1), a.single(a.take(0))))),
                          {.new_constants = {{s, 1}}, .binding_count = 2});
        row_new_list[0] = {action_word(3, 0), 1, 0};
        row_read[0] = {test_word(e2e_pid::top), 2, 0};
        row_read[1] = {action_word(0, 0), 0, 0};
        row_append[0] = {action_word(4, 0), 1, 0};
        rows[0] = row_new_list;
        rows[1] = row_read;
        rows[2] = row_append;
        succ_all = a.rule("succ_all",
                          term(a.application(a.term_variable(0), a.list_variable(1, 1, succ_map),
                                             reinterpret_cast<uint64_t>(rows))),
                          term(a.application(a.take(2), a.take_list(1))),
                          {.new_constants = {{tuple, 2}}, .deletions = {0}, .binding_count = 3});

        count_rule = a.rule(
            "count", term(a.application(a.term_variable(0), a.list_variable(0, 1), n_then_list(0))),
            term(a.builder(a.builder_record(0, &count_builder, nullptr), a.take_list(1))),
            {.deletions = {0}, .binding_count = 2});

        boom_inner = a.rule(
            "boom_inner", term(a.term_variable(0)),
            term(a.builder(a.builder_record(0, &boom_builder, nullptr), a.single(a.take(0)))),
            {.binding_count = 1});
        const _xf_alternatives* boom_choice = a.pid_alternatives({e2e_pid::top}, {boom_inner}, 2);
        boom = a.rule(
            "boom",
            term(a.application(
                a.term_variable(0),
                a.sequence({a.single(a.term_variable(1)), a.single(a.alternatives(boom_choice))}))),
            term(a.application(a.take(0), a.sequence({a.single(a.take(1)),
                                                      a.single(a.alternatives(boom_choice))}))),
            {.binding_count = 3});

        const _xf_rule* by_state[] = {plus_zero, plus_succ, times_zero, times_succ, double_rule,
                                      not_rule,  succ_all,  count_rule, boom};
        for (uint32_t s = 1; s <= e2e_state::top_level_final_count; ++s) {
            state_rules[s] = by_state[s - 1];
            state_rule_index[s - 1] = s - 1;
            rule_names[s - 1] = by_state[s - 1]->name;
            final_pids[s - 1] = e2e_pid::application;
        }
        final_pids[e2e_state::succ_term - 1] = e2e_pid::succ;
    }

    void set_up_parser()
    {
        kst_initialize_dfa_parser_context(&parser(), memory, 16);
        parser().test_context = &pid();
        state.parser = &parser();
    }

    void set_up_transformer()
    {
        static const char* const type_strings[e2e_type::count] = {"int", "sym"};
        static const char* const name_strings[] = {"z",      "s",    "plus",     "times",
                                                   "double", "not",  "succ_all", "count",
                                                   "boom",   "true", "false",    "tuple"};
        static const char* const constant_strings[e2e_constant::count] = {"z",     "s",    "plus",
                                                                          "tuple", "true", "false"};
        _xf_transformer_& x = xft();
        x.evaluator = &evaluator();
        x.pid_record = &pid();
        x.builder_context = this;
        x.parser = &parser();
        x.parse = parser().parse;
        x.for_each_leaf = parser().for_each_leaf;
        x.alternative = parser().alternative;
        x.child_count = parser().child_count;
        x.child = parser().child;
        x.free_tree = parser().free_tree;
        x.leaf = parser().leaf;
        kst_xft_initialize(&x, &names, ir, environment, e2e_type::count, type_strings, name_type,
                           sizeof name_strings / sizeof name_strings[0], name_strings,
                           e2e_constant::count, constant_strings, info_slot_count);
        state.xft = &x;
    }

    void set_up_classifier()
    {
        using namespace e2e_pid;
        static const _xf_constant_list_entry listed[] = {{zero, "z"},
                                                         {head_s, "s"},
                                                         {head_plus, "plus"},
                                                         {head_times, "times"},
                                                         {head_double, "double"},
                                                         {head_not, "not"},
                                                         {head_succ_all, "succ_all"},
                                                         {head_count, "count"},
                                                         {head_boom, "boom"},
                                                         {boolean, "true"},
                                                         {boolean, "false"}};
        static const _xf_type_list_entry types[] = {{"int", (uint64_t{integer} << 1) | 1u}};
        classifier().default_pid = symbol;
        kst_xfcpid_initialize(&classifier(), environment, sizeof listed / sizeof listed[0], listed,
                              1, types);
        state.xfcpid = &classifier();
    }

    void set_up_pid_record()
    {
        using namespace e2e_pid;
        static const uint32_t empty[] = {0};
        static const uint32_t beneath_top[] = {num,        boolean,     head_s,      head_plus,
                                               head_times, head_double, head_not,    head_succ_all,
                                               head_count, head_boom,   symbol,      integer,
                                               variable,   abstraction, application, 0};
        static const uint32_t beneath_num[] = {zero, succ, 0};
        static const uint32_t* descendants[count];
        for (const uint32_t*& list : descendants)
            list = empty;
        descendants[top] = beneath_top;
        descendants[num] = beneath_num;
        kst_xfpid_initialize(&pid(), ir, e2e_pid_names, count, descendants,
                             classifier().type_pid_pair_count, classifier().type_pid_pairs, 0, 0,
                             top);
        parser().test =
            reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid().term_is_beneath);
        state.xfpid = &pid();
    }

    // Column of an argument by its PID: one per head and per number and
    // boolean class, the last for everything else.
    static constexpr uint32_t column_pids[columns] = {
        e2e_pid::head_s,   e2e_pid::head_plus,     e2e_pid::head_times, e2e_pid::head_double,
        e2e_pid::head_not, e2e_pid::head_succ_all, e2e_pid::head_count, e2e_pid::head_boom,
        e2e_pid::zero,     e2e_pid::succ,          e2e_pid::boolean,    e2e_pid::none};

    static uint32_t column_of(void* context, term_node* term)
    {
        auto* self = static_cast<e2e_transformer*>(context);
        const uint32_t pid = self->pid().get_pid(&self->pid(), term);
        for (uint32_t c = 0; c + 1 < columns; ++c)
            if (column_pids[c] == pid)
                return c + 1;
        return columns;
    }

    void set_up_step_table()
    {
        using namespace e2e_state;
        using namespace e2e_pid;
        static const _xf_arc none_arcs[] = {{0, 0}};
        static const _xf_arc start_arcs[] = {{head_s, after_s},
                                             {head_plus, after_plus},
                                             {head_times, after_times},
                                             {head_double, after_double},
                                             {head_not, after_not},
                                             {head_succ_all, e2e_state::succ_all},
                                             {head_count, count_all},
                                             {head_boom, after_boom},
                                             {0, 0}};
        static const _xf_arc after_s_arcs[] = {{num, succ_term}, {0, 0}};
        static const _xf_arc after_plus_arcs[] = {{zero, plus_z}, {succ, plus_s}, {0, 0}};
        static const _xf_arc plus_z_arcs[] = {{num, e2e_state::plus_zero}, {0, 0}};
        static const _xf_arc plus_s_arcs[] = {{num, e2e_state::plus_succ}, {0, 0}};
        static const _xf_arc after_times_arcs[] = {{zero, times_z}, {succ, times_s}, {0, 0}};
        static const _xf_arc times_z_arcs[] = {{num, e2e_state::times_zero}, {0, 0}};
        static const _xf_arc times_s_arcs[] = {{num, e2e_state::times_succ}, {0, 0}};
        static const _xf_arc after_double_arcs[] = {{num, double_number}, {0, 0}};
        static const _xf_arc after_not_arcs[] = {{boolean, not_boolean}, {0, 0}};
        static const _xf_arc succ_all_arcs[] = {{top, e2e_state::succ_all}, {0, 0}};
        static const _xf_arc count_arcs[] = {{top, count_all}, {0, 0}};
        static const _xf_arc after_boom_arcs[] = {{top, boom_one}, {0, 0}};
        static const _xf_arc boom_one_arcs[] = {{top, boom_two}, {0, 0}};
        for (uint32_t s = 1; s < e2e_state::count; ++s)
            arcs[s] = none_arcs;
        arcs[start] = start_arcs;
        arcs[after_s] = after_s_arcs;
        arcs[after_plus] = after_plus_arcs;
        arcs[plus_z] = plus_z_arcs;
        arcs[plus_s] = plus_s_arcs;
        arcs[after_times] = after_times_arcs;
        arcs[times_z] = times_z_arcs;
        arcs[times_s] = times_s_arcs;
        arcs[after_double] = after_double_arcs;
        arcs[after_not] = after_not_arcs;
        arcs[e2e_state::succ_all] = succ_all_arcs;
        arcs[count_all] = count_arcs;
        arcs[after_boom] = after_boom_arcs;
        arcs[boom_one] = boom_one_arcs;

        // A column takes the first arc whose PID its class lies beneath; the
        // last column (everything else) only arcs of TOP.
        table.assign(size_t{e2e_state::count} * columns, 0);
        for (uint32_t s = 1; s < e2e_state::count; ++s) {
            for (const _xf_arc* arc = arcs[s]; arc->pid != 0; ++arc) {
                for (uint32_t c = 0; c < columns; ++c) {
                    uint16_t& entry = table[size_t{s} * columns + c];
                    const bool beneath =
                        arc->pid == top || (column_pids[c] != none &&
                                            pid().pid_is_beneath(&pid(), column_pids[c], arc->pid));
                    if (entry == 0 && beneath)
                        entry = static_cast<uint16_t>(arc->next_state);
                }
            }
        }
        steps.columns = columns;
        steps.table = table.data();
        steps.column_context = this;
        steps.column = &column_of;
        kst_xf2ds_initialize(&steps);
    }

    void set_up_evaluator()
    {
        _xf_evaluator& e = evaluator();
        e.memory = memory;
        e.start_state = e2e_state::start;
        e.top_level_final_count = e2e_state::top_level_final_count;
        e.final_count = e2e_state::final_count;
        e.variable_pid = e2e_pid::variable;
        e.abstraction_default_pid = e2e_pid::abstraction;
        e.application_default_pid = e2e_pid::application;
        e.abstraction_pair_count = 0;
        e.abstraction_pairs = nullptr;
        e.state_rules = state_rules;
        e.final_pids = final_pids;
        e.enabled_rule_sets = 0;
        e.rule_set_count = 0;
        e.rule_set_bits = nullptr;
        e.pid_context = &pid();
        e.rule_context = &xft();
        e.step_context = &steps;
        e.constant_context = &classifier();
        e.debug_context = nullptr;
        e.step = reinterpret_cast<xf_step_fn>(steps.step);
        e.apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft().apply_rule);
        e.classify_constant = reinterpret_cast<xf_classify_constant_fn>(classifier().classify);
        e.get_pid = reinterpret_cast<xf_get_pid_fn>(pid().get_pid);
        e.set_pid = reinterpret_cast<xf_set_pid_fn>(pid().set_pid);
        e.get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid().get_descendants);
        e.debug_step = nullptr;
        kst_xfe_initialize(&e);
        state.xfe = &e;
    }

    // count's builder: the number of terms in its input, as an int constant
    // term carrying its PID. The input is deleted by the library afterwards.
    static term_node* count_builder(void* context, _term_list* input)
    {
        auto* self = static_cast<e2e_transformer*>(context);
        _ir_context* ir = self->ir;
        const int64_t n = input != nullptr ? input->count : 0;
        constant_node* constant = kst_new_constant(ir, self->xft().types[e2e_type::integer], &n);
        struct constant_hold {
            _ir_context* ir;
            constant_node* constant;
            ~constant_hold() { kst_delete_constant(ir, constant); }
        };
        term_node* term = nullptr;
        {
            constant_hold hold{ir, constant};
            term = kst_new_constant_term(ir, 0, constant);
        }
        struct term_hold {
            _ir_context* ir;
            term_node* term;
            ~term_hold() { kst_delete_term_recursively(ir, term); }
        } hold{ir, term};
        self->evaluator().evaluate_constant(&self->evaluator(), &hold.term);
        term_node* result = hold.term;
        hold.term = nullptr;
        return result;
    }

    // boom_inner's builder: always fails.
    [[noreturn]] static term_node* boom_builder(void*, _term_list*) { throw ut_exception("boom"); }
};

} // namespace xf_test
