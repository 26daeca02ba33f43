// arith_generated.cpp - the arith transformer, in the form the rule compiler
// emits: static tables and rule records, and one start-up function that
// fills the records, calls their initializers in order and copies the
// operations between them.
//
// Source rules, over typed lambda terms with integer constants:
//
//   rule set fold
//     fold_plus        plus(a, b)       => [a + b]      a, b integer constants
//     fold_times       times(a, b)      => [a * b]      a, b integer constants
//     sign             sign(c)          => 0, 1 or -1   c zero, natural or any integer
//     not              not(b)           => true <-> false
//   rule set simplify
//     plus_zero_right  plus(x, 0)       => x
//     plus_zero_left   plus(0, x)       => x
//     times_zero       times(x, 0)      => 0            (x is deleted)
//     times_one        times(x, 1)      => x
//     flatten_sum      sum(..., sum(ys...), ...) => sum(..., ys..., ...)
//   always
//     twice            twice(f)         => \x:int. f(f(x))
//
// Where both sets could apply (plus(3, 0)), a fold rule is chosen: fold
// takes every application whose operands are integer constants, simplify
// the identities with one symbolic operand. Folding computes in 64-bit two's
// complement; a result that overflows wraps around.
#include "arith/arith_generated.h"

#include "common/guard.h"

namespace
{

// ------------------------------------------------------------------ PIDs
//
//   TOP
//    +-- constant  variable  abstraction  application
//    +-- operator: plus times sum sign not twice
//    +-- boolean: true false
//    +-- integer (base origin): negative zero positive
//    +-- natural: zero positive one          (zero and positive have two parents)
//    +-- flat_sum                            flat sum(...) applications
//    +-- complements (complement origin): nonnegative nonzero nonpositive
//
// `one` is the listed constant 1: beneath natural in the table, and beneath
// positive through the type PID pair that the classifier records for it.
// Complement PID 22 + k stands for every PID but 18 + k. TOP is the
// complement end; PID 22 (a grouping PID no term carries) is the one PID it
// excludes.
enum : uint32_t {
    PID_NONE = 0,
    PID_CONSTANT = 1,
    PID_VARIABLE = 2,
    PID_ABSTRACTION = 3,
    PID_APPLICATION = 4,
    PID_OPERATOR = 5,
    PID_PLUS = 6,
    PID_TIMES = 7,
    PID_SUM = 8,
    PID_SIGN = 9,
    PID_NOT = 10,
    PID_TWICE = 11,
    PID_BOOLEAN = 12,
    PID_TRUE = 13,
    PID_FALSE = 14,
    PID_NATURAL = 15,
    PID_ONE = 16,
    PID_FLAT_SUM = 17,
    PID_INTEGER = 18,
    PID_NEGATIVE = 19,
    PID_ZERO = 20,
    PID_POSITIVE = 21,
    PID_COMPLEMENTS = 22,
    PID_NONNEGATIVE = 23,
    PID_NONZERO = 24,
    PID_NONPOSITIVE = 25,
    PID_TOP = 26,
    PID_COUNT = 27
};
constexpr uint32_t BASE_ORIGIN = PID_INTEGER;
constexpr uint32_t COMPLEMENT_ORIGIN = PID_COMPLEMENTS;
constexpr uint32_t COMPLEMENT_END = PID_TOP;

const char* const pid_names[PID_COUNT] = {
    "none",     "constant",    "variable",    "abstraction", "application", "operator", "plus",
    "times",    "sum",         "sign",        "not",         "twice",       "boolean",  "true",
    "false",    "natural",     "one",         "flat_sum",    "integer",     "negative", "zero",
    "positive", "complements", "nonnegative", "nonzero",     "nonpositive", "TOP",
};

const uint32_t no_descendants[] = {0};
const uint32_t top_descendants[] = {PID_CONSTANT,
                                    PID_VARIABLE,
                                    PID_ABSTRACTION,
                                    PID_APPLICATION,
                                    PID_OPERATOR,
                                    PID_BOOLEAN,
                                    PID_INTEGER,
                                    PID_NATURAL,
                                    PID_FLAT_SUM,
                                    PID_COMPLEMENTS,
                                    0};
const uint32_t operator_descendants[] = {PID_PLUS, PID_TIMES, PID_SUM, PID_SIGN,
                                         PID_NOT,  PID_TWICE, 0};
const uint32_t boolean_descendants[] = {PID_TRUE, PID_FALSE, 0};
const uint32_t natural_descendants[] = {PID_ZERO, PID_POSITIVE, PID_ONE, 0};
const uint32_t integer_descendants[] = {PID_NEGATIVE, PID_ZERO, PID_POSITIVE, 0};
const uint32_t complement_descendants[] = {PID_NONNEGATIVE, PID_NONZERO, PID_NONPOSITIVE, 0};

const uint32_t* const descendants[PID_COUNT] = {
    no_descendants,         // none
    no_descendants,         // constant
    no_descendants,         // variable
    no_descendants,         // abstraction
    no_descendants,         // application
    operator_descendants,   // operator
    no_descendants,         // plus
    no_descendants,         // times
    no_descendants,         // sum
    no_descendants,         // sign
    no_descendants,         // not
    no_descendants,         // twice
    boolean_descendants,    // boolean
    no_descendants,         // true
    no_descendants,         // false
    natural_descendants,    // natural
    no_descendants,         // one
    no_descendants,         // flat_sum
    integer_descendants,    // integer
    no_descendants,         // negative
    no_descendants,         // zero
    no_descendants,         // positive
    complement_descendants, // complements
    no_descendants,         // nonnegative
    no_descendants,         // nonzero
    no_descendants,         // nonpositive
    top_descendants,        // TOP
};

// ------------------------------------------------- constant classification
//
// Integer constants are classified by their sign; the constant 1 and the
// named constants are listed. The texts of the named constants are typed
// symbols, so that the classifier can be built before the transformer record
// makes the named constants.
const char name_type_text[] = "sym";

uint32_t choose_by_sign(uint64_t /*classifier_context*/, const void* value)
{
    const int64_t integer = *static_cast<const int64_t*>(value);
    return integer < 0 ? 0 : integer == 0 ? 1 : 2;
}
const uint32_t sign_pids[] = {PID_NEGATIVE, PID_ZERO, PID_POSITIVE};
const _xf_pid_chooser sign_chooser = {&choose_by_sign, 0, sign_pids};

const _xf_constant_list_entry classified_constants[] = {
    {PID_ONE, "1"},           {PID_PLUS, "plus:sym"}, {PID_TIMES, "times:sym"},
    {PID_SUM, "sum:sym"},     {PID_SIGN, "sign:sym"}, {PID_NOT, "not:sym"},
    {PID_TWICE, "twice:sym"}, {PID_TRUE, "true:sym"}, {PID_FALSE, "false:sym"},
};
const _xf_type_list_entry classified_types[] = {
    {"int", reinterpret_cast<uintptr_t>(&sign_chooser)}, // bit 0 clear: a chooser
};

// ------------------------------------------------------- the automaton
//
// States: 0 dead; 1-10 top-level final (one rule each); 11 final; 12-21 on
// the way; 22 the start state. The run reads the head first.
enum : uint32_t {
    ST_DEAD = 0,
    ST_FOLD_PLUS = 1,  // plus(c, c)
    ST_FOLD_TIMES = 2, // times(c, c)
    ST_SIGN_C = 3,     // sign(c)
    ST_NOT_B = 4,      // not(b)
    ST_PLUS_X_0 = 5,   // plus(x, 0)
    ST_PLUS_0_X = 6,   // plus(0, x)
    ST_TIMES_X_0 = 7,  // times(x, 0)
    ST_TIMES_X_1 = 8,  // times(x, 1)
    ST_SUM_NESTED = 9, // sum(..., sum(...), ...
    ST_TWICE_F = 10,   // twice(f)
    ST_SUM = 11,       // sum(...) with no sum among the arguments
    ST_PLUS = 12,      // plus(
    ST_PLUS_0 = 13,    // plus(0,
    ST_PLUS_C = 14,    // plus(c,      c a non-zero integer
    ST_PLUS_X = 15,    // plus(x,      x not an integer
    ST_TIMES = 16,     // times(
    ST_TIMES_C = 17,   // times(c,
    ST_TIMES_X = 18,   // times(x,
    ST_SIGN = 19,      // sign(
    ST_NOT = 20,       // not(
    ST_TWICE = 21,     // twice(
    ST_START = 22,
    STATE_COUNT = 23
};
constexpr uint32_t TOP_LEVEL_FINAL_COUNT = 10;
constexpr uint32_t FINAL_COUNT = 11;

const char* const state_names[STATE_COUNT] = {
    "dead",      "fold_plus",  "fold_times", "sign_c", "not_b", "plus_x_0", "plus_0_x", "times_x_0",
    "times_x_1", "sum_nested", "twice_f",    "sum",    "plus",  "plus_0",   "plus_c",   "plus_x",
    "times",     "times_c",    "times_x",    "sign",   "not",   "twice",    "start",
};

const uint32_t final_pids[FINAL_COUNT] = {
    PID_APPLICATION, PID_APPLICATION, PID_APPLICATION, PID_APPLICATION,
    PID_APPLICATION, PID_APPLICATION, PID_APPLICATION, PID_APPLICATION,
    PID_APPLICATION, PID_APPLICATION, PID_FLAT_SUM,
};

// The arcs, by state, each list ended by {0, 0}. kst_xfhs_initialize spreads
// them over the hierarchy (the first arc that reaches a PID owns it).
const _xf_arc no_arcs[] = {{0, 0}};
const _xf_arc start_arcs[] = {{PID_PLUS, ST_PLUS},
                              {PID_TIMES, ST_TIMES},
                              {PID_SUM, ST_SUM},
                              {PID_SIGN, ST_SIGN},
                              {PID_NOT, ST_NOT},
                              {PID_TWICE, ST_TWICE},
                              {0, 0}};
const _xf_arc plus_arcs[] = {
    {PID_ZERO, ST_PLUS_0}, {PID_NONZERO, ST_PLUS_C}, {PID_TOP, ST_PLUS_X}, {0, 0}};
const _xf_arc plus_0_arcs[] = {{PID_INTEGER, ST_FOLD_PLUS}, {PID_TOP, ST_PLUS_0_X}, {0, 0}};
const _xf_arc plus_c_arcs[] = {{PID_INTEGER, ST_FOLD_PLUS}, {0, 0}};
const _xf_arc plus_x_arcs[] = {{PID_ZERO, ST_PLUS_X_0}, {0, 0}};
const _xf_arc times_arcs[] = {{PID_INTEGER, ST_TIMES_C}, {PID_TOP, ST_TIMES_X}, {0, 0}};
const _xf_arc times_c_arcs[] = {{PID_INTEGER, ST_FOLD_TIMES}, {0, 0}};
const _xf_arc times_x_arcs[] = {{PID_ZERO, ST_TIMES_X_0}, {PID_ONE, ST_TIMES_X_1}, {0, 0}};
const _xf_arc sign_arcs[] = {{PID_INTEGER, ST_SIGN_C}, {0, 0}};
const _xf_arc not_arcs[] = {{PID_BOOLEAN, ST_NOT_B}, {0, 0}};
const _xf_arc twice_arcs[] = {{PID_TOP, ST_TWICE_F}, {0, 0}};
const _xf_arc sum_arcs[] = {{PID_FLAT_SUM, ST_SUM_NESTED}, {PID_TOP, ST_SUM}, {0, 0}};
const _xf_arc sum_nested_arcs[] = {{PID_TOP, ST_SUM_NESTED}, {0, 0}};

const _xf_arc* const arcs[STATE_COUNT] = {
    no_arcs, // dead (not read)
    no_arcs, // fold_plus
    no_arcs, // fold_times
    no_arcs, // sign_c
    no_arcs, // not_b
    no_arcs, // plus_x_0
    no_arcs, // plus_0_x
    no_arcs, // times_x_0
    no_arcs, // times_x_1
    sum_nested_arcs,
    no_arcs, // twice_f
    sum_arcs,        plus_arcs,    plus_0_arcs, plus_c_arcs, plus_x_arcs, times_arcs,
    times_c_arcs,    times_x_arcs, sign_arcs,   not_arcs,    twice_arcs,  start_arcs,
};

// ---------------------------------------------------------------- rules
//
// Constants of the transformer record, by constant index.
enum : int32_t {
    C_PLUS = 0,
    C_TIMES = 1,
    C_SUM = 2,
    C_SIGN = 3,
    C_NOT = 4,
    C_TWICE = 5,
    C_TRUE = 6,
    C_FALSE = 7,
    C_ZERO = 8,
    C_ONE = 9,
    C_MINUS_ONE = 10,
    CONSTANT_COUNT = 11
};
const char* const constant_strings[CONSTANT_COUNT] = {
    "plus", "times", "sum", "sign", "not", "twice", "true", "false", "0", "1", "-1",
};
const char* const names[] = {"plus", "times", "sum", "sign", "not", "twice", "true", "false"};

// Types of the transformer record, by type index.
enum : uint32_t { T_INT = 0, TYPE_COUNT = 1 };
const char* const type_strings[TYPE_COUNT] = {"int"};

// Rule sets: bit i is rule set i.
enum : uint32_t { RS_FOLD = 1u << 0, RS_SIMPLIFY = 1u << 1 };
const char* const rule_set_names[] = {"fold", "simplify"};
const uint32_t rule_set_bits[] = {RS_FOLD, RS_SIMPLIFY};

// Info slot 1 carries an application's info field (the host keeps source
// positions there) over to its replacement.
constexpr int32_t INFO_SLOT_COUNT = 1;
constexpr int32_t SOURCE = 1;

constexpr uint64_t FIXED = ~uint64_t{0};    // every argument an item of its own
constexpr uint64_t ONE_LIST = 1;            // no single items, then one list of all
constexpr uint64_t TEMPLATE = ~uint64_t{0}; // template applications carry no automaton

// Node makers: every field not named is 0 or null.
constexpr _xf_node term_variable(const _xf_term_ref* ref)
{
    _xf_node node{};
    node.kind = XF_NODE_TERM_VARIABLE;
    node.term_ref = ref;
    return node;
}
constexpr _xf_node alternatives(const _xf_alternatives* choices)
{
    _xf_node node{};
    node.kind = XF_NODE_ALTERNATIVES;
    node.alternatives = choices;
    return node;
}
constexpr _xf_node application(const _xf_node* head, const _xf_list_node* arguments,
                               uint64_t automaton, int32_t info_slot = 0)
{
    _xf_node node{};
    node.info_slot = info_slot;
    node.kind = XF_NODE_APPLICATION;
    node.head = head;
    node.arguments = arguments;
    node.automaton = automaton;
    return node;
}
constexpr _xf_node builder(const _xf_builder* function, const _xf_list_node* input)
{
    _xf_node node{};
    node.kind = XF_NODE_BUILDER;
    node.builder = function;
    node.builder_input = input;
    return node;
}
constexpr _xf_node variable_term(uint32_t binding)
{
    _xf_node node{};
    node.kind = XF_NODE_VARIABLE_TERM;
    node.variable = binding;
    return node;
}
constexpr _xf_node abstraction(const uint32_t* bound, uint32_t count, const _xf_node* body,
                               int32_t info_slot)
{
    _xf_node node{};
    node.info_slot = info_slot;
    node.kind = XF_NODE_ABSTRACTION;
    node.bound_variables = bound;
    node.bound_variable_count = count;
    node.body = body;
    return node;
}
constexpr _xf_list_node single(const _xf_node* element)
{
    _xf_list_node node{};
    node.kind = XF_LIST_SINGLE;
    node.element = element;
    return node;
}
constexpr _xf_list_node sequence(const _xf_list_node* const* items, uint32_t count)
{
    _xf_list_node node{};
    node.kind = XF_LIST_SEQUENCE;
    node.items = items;
    node.item_count = count;
    return node;
}
constexpr _xf_list_node list_variable(const _xf_list_var* variable)
{
    _xf_list_node node{};
    node.kind = XF_LIST_VARIABLE;
    node.list_var = variable;
    return node;
}
constexpr _xf_list_node list_alternatives(const _xf_alternatives* choices)
{
    _xf_list_node node{};
    node.kind = XF_LIST_ALTERNATIVES;
    node.alternatives = choices;
    return node;
}
constexpr _xf_scope scope(uint32_t binding_count, const uint32_t* deletions = nullptr,
                          uint32_t deletion_count = 0,
                          const _xf_term_ref* const* new_constants = nullptr,
                          uint32_t new_constant_count = 0, const _xf_copy* copies = nullptr,
                          uint32_t copy_count = 0)
{
    return _xf_scope{.inherited = nullptr,
                     .inherited_count = 0,
                     .declarations = nullptr,
                     .declaration_count = 0,
                     .new_constants = new_constants,
                     .new_constant_count = new_constant_count,
                     .copies = copies,
                     .copy_count = copy_count,
                     .deletions = deletions,
                     .deletion_count = deletion_count,
                     .binding_count = binding_count};
}
inline uint64_t term_word(const _xf_node* node)
{
    return xf_term_word(node);
}
inline uint64_t list_word(const _xf_list_node* node)
{
    return xf_list_word(node);
}

// ----- the fold builder: [op, a, b] -> the constant a op b
term_node* fold_term(void* context, _term_list* input);
const _xf_builder fold_builder = {0, &fold_term, nullptr};
const _xf_builder_name builder_names[] = {
    {reinterpret_cast<xf_function_address>(&fold_term), "fold"},
};

// fold_plus: plus(a, b) => fold(plus, a, b)
//   0 plus   1 a   2 b
const _xf_term_ref fold_plus_op = {C_PLUS, 0};
const _xf_term_ref fold_plus_a = {-1, 1};
const _xf_term_ref fold_plus_b = {-1, 2};
const _xf_node fold_plus_opv = term_variable(&fold_plus_op);
const _xf_node fold_plus_av = term_variable(&fold_plus_a);
const _xf_node fold_plus_bv = term_variable(&fold_plus_b);
const _xf_list_node fold_plus_op1 = single(&fold_plus_opv);
const _xf_list_node fold_plus_a1 = single(&fold_plus_av);
const _xf_list_node fold_plus_b1 = single(&fold_plus_bv);
const _xf_list_node* const fold_plus_p_items[] = {&fold_plus_a1, &fold_plus_b1};
const _xf_list_node fold_plus_p_args = sequence(fold_plus_p_items, 2);
const _xf_node fold_plus_pattern = application(&fold_plus_opv, &fold_plus_p_args, FIXED);
const _xf_list_node* const fold_plus_input_items[] = {&fold_plus_op1, &fold_plus_a1, &fold_plus_b1};
const _xf_list_node fold_plus_input = sequence(fold_plus_input_items, 3);
const _xf_node fold_plus_template = builder(&fold_builder, &fold_plus_input);

// fold_times: times(a, b) => fold(times, a, b)
//   0 times   1 a   2 b
const _xf_term_ref fold_times_op = {C_TIMES, 0};
const _xf_term_ref fold_times_a = {-1, 1};
const _xf_term_ref fold_times_b = {-1, 2};
const _xf_node fold_times_opv = term_variable(&fold_times_op);
const _xf_node fold_times_av = term_variable(&fold_times_a);
const _xf_node fold_times_bv = term_variable(&fold_times_b);
const _xf_list_node fold_times_op1 = single(&fold_times_opv);
const _xf_list_node fold_times_a1 = single(&fold_times_av);
const _xf_list_node fold_times_b1 = single(&fold_times_bv);
const _xf_list_node* const fold_times_p_items[] = {&fold_times_a1, &fold_times_b1};
const _xf_list_node fold_times_p_args = sequence(fold_times_p_items, 2);
const _xf_node fold_times_pattern = application(&fold_times_opv, &fold_times_p_args, FIXED);
const _xf_list_node* const fold_times_input_items[] = {&fold_times_op1, &fold_times_a1,
                                                       &fold_times_b1};
const _xf_list_node fold_times_input = sequence(fold_times_input_items, 3);
const _xf_node fold_times_template = builder(&fold_builder, &fold_times_input);

// sign: sign(c) => U, where U chooses by the PID of c, first match wins:
//   zero -> sign_zero (c itself), natural -> sign_positive (1),
//   integer -> sign_negative (-1)
//   0 sign   1 U
const _xf_term_ref sign_zero_c = {-1, 0};
const _xf_node sign_zero_cv = term_variable(&sign_zero_c);
const _xf_term_ref sign_positive_c = {-1, 0};
const _xf_term_ref sign_positive_one = {C_ONE, 1};
const _xf_node sign_positive_cv = term_variable(&sign_positive_c);
const _xf_node sign_positive_onev = term_variable(&sign_positive_one);
const _xf_term_ref* const sign_positive_new_constants[] = {&sign_positive_one};
const _xf_term_ref sign_negative_c = {-1, 0};
const _xf_term_ref sign_negative_minus_one = {C_MINUS_ONE, 1};
const _xf_node sign_negative_cv = term_variable(&sign_negative_c);
const _xf_node sign_negative_minus_onev = term_variable(&sign_negative_minus_one);
const _xf_term_ref* const sign_negative_new_constants[] = {&sign_negative_minus_one};
const uint32_t delete_first[] = {0};

const _xf_rule sign_rules[] = {
    {"sign_zero", term_word(&sign_zero_cv), term_word(&sign_zero_cv), scope(1), 0},
    {"sign_positive", term_word(&sign_positive_cv), term_word(&sign_positive_onev),
     scope(2, delete_first, 1, sign_positive_new_constants, 1), 0},
    {"sign_negative", term_word(&sign_negative_cv), term_word(&sign_negative_minus_onev),
     scope(2, delete_first, 1, sign_negative_new_constants, 1), 0},
};
const uint32_t sign_choice_pids[] = {PID_ZERO, PID_NATURAL, PID_INTEGER};
const _xf_rule* const sign_choices[] = {&sign_rules[0], &sign_rules[1], &sign_rules[2]};
const _xf_alternatives sign_alternatives = {sign_choice_pids, sign_choices, 3, 0, 1};
const _xf_term_ref sign_op = {C_SIGN, 0};
const _xf_node sign_opv = term_variable(&sign_op);
const _xf_node sign_u = alternatives(&sign_alternatives);
const _xf_list_node sign_args = single(&sign_u);
const _xf_node sign_pattern = application(&sign_opv, &sign_args, FIXED);

// not: not(b) => U, where U replaces the constant: true -> false, false -> true
//   0 not   1 U
const _xf_constant_pair not_pairs[] = {{C_TRUE, C_FALSE}, {C_FALSE, C_TRUE}};
const _xf_alternatives not_alternatives = {nullptr, not_pairs, 2, 0, 1};
const _xf_term_ref not_op = {C_NOT, 0};
const _xf_node not_opv = term_variable(&not_op);
const _xf_node not_u = alternatives(&not_alternatives);
const _xf_list_node not_args = single(&not_u);
const _xf_node not_pattern = application(&not_opv, &not_args, FIXED);

// plus_zero_right: plus(x, 0) => x
//   0 plus   1 x   2 the 0
const _xf_term_ref plus_zero_right_op = {C_PLUS, 0};
const _xf_term_ref plus_zero_right_x = {-1, 1};
const _xf_term_ref plus_zero_right_zero = {C_ZERO, 2};
const _xf_node plus_zero_right_opv = term_variable(&plus_zero_right_op);
const _xf_node plus_zero_right_xv = term_variable(&plus_zero_right_x);
const _xf_node plus_zero_right_zerov = term_variable(&plus_zero_right_zero);
const _xf_list_node plus_zero_right_x1 = single(&plus_zero_right_xv);
const _xf_list_node plus_zero_right_zero1 = single(&plus_zero_right_zerov);
const _xf_list_node* const plus_zero_right_items[] = {&plus_zero_right_x1, &plus_zero_right_zero1};
const _xf_list_node plus_zero_right_args = sequence(plus_zero_right_items, 2);
const _xf_node plus_zero_right_pattern =
    application(&plus_zero_right_opv, &plus_zero_right_args, FIXED);
const uint32_t delete_op_and_second[] = {0, 2};

// plus_zero_left: plus(0, x) => x
//   0 plus   1 the 0   2 x
const _xf_term_ref plus_zero_left_op = {C_PLUS, 0};
const _xf_term_ref plus_zero_left_zero = {C_ZERO, 1};
const _xf_term_ref plus_zero_left_x = {-1, 2};
const _xf_node plus_zero_left_opv = term_variable(&plus_zero_left_op);
const _xf_node plus_zero_left_zerov = term_variable(&plus_zero_left_zero);
const _xf_node plus_zero_left_xv = term_variable(&plus_zero_left_x);
const _xf_list_node plus_zero_left_zero1 = single(&plus_zero_left_zerov);
const _xf_list_node plus_zero_left_x1 = single(&plus_zero_left_xv);
const _xf_list_node* const plus_zero_left_items[] = {&plus_zero_left_zero1, &plus_zero_left_x1};
const _xf_list_node plus_zero_left_args = sequence(plus_zero_left_items, 2);
const _xf_node plus_zero_left_pattern =
    application(&plus_zero_left_opv, &plus_zero_left_args, FIXED);
const uint32_t delete_op_and_first[] = {0, 1};

// times_zero: times(x, 0) => 0, deleting x
//   0 times   1 x   2 the 0
const _xf_term_ref times_zero_op = {C_TIMES, 0};
const _xf_term_ref times_zero_x = {-1, 1};
const _xf_term_ref times_zero_zero = {C_ZERO, 2};
const _xf_node times_zero_opv = term_variable(&times_zero_op);
const _xf_node times_zero_xv = term_variable(&times_zero_x);
const _xf_node times_zero_zerov = term_variable(&times_zero_zero);
const _xf_list_node times_zero_x1 = single(&times_zero_xv);
const _xf_list_node times_zero_zero1 = single(&times_zero_zerov);
const _xf_list_node* const times_zero_items[] = {&times_zero_x1, &times_zero_zero1};
const _xf_list_node times_zero_args = sequence(times_zero_items, 2);
const _xf_node times_zero_pattern = application(&times_zero_opv, &times_zero_args, FIXED);

// times_one: times(x, 1) => x
//   0 times   1 x   2 the 1
const _xf_term_ref times_one_op = {C_TIMES, 0};
const _xf_term_ref times_one_x = {-1, 1};
const _xf_term_ref times_one_one = {C_ONE, 2};
const _xf_node times_one_opv = term_variable(&times_one_op);
const _xf_node times_one_xv = term_variable(&times_one_x);
const _xf_node times_one_onev = term_variable(&times_one_one);
const _xf_list_node times_one_x1 = single(&times_one_xv);
const _xf_list_node times_one_one1 = single(&times_one_onev);
const _xf_list_node* const times_one_items[] = {&times_one_x1, &times_one_one1};
const _xf_list_node times_one_args = sequence(times_one_items, 2);
const _xf_node times_one_pattern = application(&times_one_opv, &times_one_args, FIXED);

// flatten_sum: sum(args) => sum(the concatenation of each(arg) for every arg)
// The arguments are parsed by a row table into a list of alternatives:
// alternative 0 for a flat sum, alternative 1 for anything else.
//
//   row 0   new list                  -> 1
//   row 1   test 17 (a flat sum)      -> 2
//           test TOP                  -> 3
//           accept
//   row 2   alternative 0             -> 4
//   row 3   alternative 1             -> 4
//   row 4   append                    -> 1
constexpr int64_t test_entry(uint32_t pid)
{
    return static_cast<int64_t>(pid) << 1;
}
constexpr int64_t action_entry(uint32_t code, uint32_t argument)
{
    return (static_cast<int64_t>(argument) << 4) | (static_cast<int64_t>(code) << 1) | 1;
}
enum : uint32_t { ACCEPT = 0, REDUCE = 1, ALTERNATIVE = 2, NEW_LIST = 3, APPEND = 4 };
const _xf_dfa_entry sum_row_0[] = {{action_entry(NEW_LIST, 0), 1, 0}};
const _xf_dfa_entry sum_row_1[] = {
    {test_entry(PID_FLAT_SUM), 2, 0}, {test_entry(PID_TOP), 3, 0}, {action_entry(ACCEPT, 0), 0, 0}};
const _xf_dfa_entry sum_row_2[] = {{action_entry(ALTERNATIVE, 0), 4, 0}};
const _xf_dfa_entry sum_row_3[] = {{action_entry(ALTERNATIVE, 1), 4, 0}};
const _xf_dfa_entry sum_row_4[] = {{action_entry(APPEND, 0), 1, 0}};
const _xf_dfa_entry* const sum_rows[] = {sum_row_0, sum_row_1, sum_row_2, sum_row_3, sum_row_4};

//   each(sum(ys...)) => ys...        sum_splice: 0 sum   1 ys
const _xf_term_ref sum_splice_op = {C_SUM, 0};
const _xf_node sum_splice_opv = term_variable(&sum_splice_op);
const _xf_list_var sum_splice_ys = {0, nullptr, 1};
const _xf_list_node sum_splice_ysl = list_variable(&sum_splice_ys);
const _xf_node sum_splice_inner = application(&sum_splice_opv, &sum_splice_ysl, ONE_LIST);
const _xf_list_node sum_splice_pattern = single(&sum_splice_inner);
//   each(y) => y                     sum_keep: 0 y
const _xf_term_ref sum_keep_y = {-1, 0};
const _xf_node sum_keep_yv = term_variable(&sum_keep_y);
const _xf_list_node sum_keep_list = single(&sum_keep_yv);

const _xf_rule sum_parts[] = {
    {"sum_splice", list_word(&sum_splice_pattern), list_word(&sum_splice_ysl),
     scope(2, delete_first, 1), 0},
    {"sum_keep", list_word(&sum_keep_list), list_word(&sum_keep_list), scope(1), 0},
};
// The parser chose the alternative; the PIDs name what its tests looked for.
const uint32_t sum_each_pids[] = {PID_FLAT_SUM, PID_TOP};
const _xf_rule* const sum_each_choices[] = {&sum_parts[0], &sum_parts[1]};
const _xf_alternatives sum_each_alternatives = {sum_each_pids, sum_each_choices, 2, 0, 0};
const _xf_list_node sum_each_list = list_alternatives(&sum_each_alternatives);
const _xf_rule sum_each = {"sum_each", list_word(&sum_each_list), list_word(&sum_each_list),
                           scope(1), 0};

//   0 sum   1 the mapped arguments
const _xf_term_ref flatten_sum_op = {C_SUM, 0};
const _xf_node flatten_sum_opv = term_variable(&flatten_sum_op);
const _xf_list_var flatten_sum_args = {1, &sum_each, 1};
const _xf_list_node flatten_sum_argsl = list_variable(&flatten_sum_args);
const _xf_node flatten_sum_pattern = application(&flatten_sum_opv, &flatten_sum_argsl,
                                                 reinterpret_cast<uintptr_t>(sum_rows), SOURCE);
const _xf_node flatten_sum_template =
    application(&flatten_sum_opv, &flatten_sum_argsl, TEMPLATE, SOURCE);

// twice: twice(f) => \x:int. f(f(x)), with x a fresh variable
//   0 x (fresh)   1 twice   2 f   3 f (copied)
const _xf_var_decl twice_declarations[] = {{"x", T_INT}};
const _xf_term_ref twice_op = {C_TWICE, 1};
const _xf_term_ref twice_f = {-1, 2};
const _xf_term_ref twice_f2 = {-1, 3};
const _xf_node twice_opv = term_variable(&twice_op);
const _xf_node twice_fv = term_variable(&twice_f);
const _xf_node twice_f2v = term_variable(&twice_f2);
const _xf_list_node twice_f1 = single(&twice_fv);
const _xf_node twice_pattern = application(&twice_opv, &twice_f1, FIXED, SOURCE);
const _xf_node twice_x = variable_term(0);
const _xf_list_node twice_x1 = single(&twice_x);
const _xf_node twice_inner = application(&twice_f2v, &twice_x1, TEMPLATE);
const _xf_list_node twice_inner1 = single(&twice_inner);
const _xf_node twice_body = application(&twice_fv, &twice_inner1, TEMPLATE);
const uint32_t twice_bound[] = {0};
const _xf_node twice_template = abstraction(twice_bound, 1, &twice_body, SOURCE);
const _xf_copy twice_copies[] = {{2, 3}};
const uint32_t twice_deletions[] = {1};
constexpr _xf_scope twice_scope = {.inherited = nullptr,
                                   .inherited_count = 0,
                                   .declarations = twice_declarations,
                                   .declaration_count = 1,
                                   .new_constants = nullptr,
                                   .new_constant_count = 0,
                                   .copies = twice_copies,
                                   .copy_count = 1,
                                   .deletions = twice_deletions,
                                   .deletion_count = 1,
                                   .binding_count = 4};

// The top-level rules, by rule index (state s carries rule s - 1).
const _xf_rule rules[TOP_LEVEL_FINAL_COUNT] = {
    {"fold_plus", term_word(&fold_plus_pattern), term_word(&fold_plus_template), scope(3), RS_FOLD},
    {"fold_times", term_word(&fold_times_pattern), term_word(&fold_times_template), scope(3),
     RS_FOLD},
    {"sign", term_word(&sign_pattern), term_word(&sign_u), scope(2, delete_first, 1), RS_FOLD},
    {"not", term_word(&not_pattern), term_word(&not_u), scope(2, delete_first, 1), RS_FOLD},
    {"plus_zero_right", term_word(&plus_zero_right_pattern), term_word(&plus_zero_right_xv),
     scope(3, delete_op_and_second, 2), RS_SIMPLIFY},
    {"plus_zero_left", term_word(&plus_zero_left_pattern), term_word(&plus_zero_left_xv),
     scope(3, delete_op_and_first, 2), RS_SIMPLIFY},
    {"times_zero", term_word(&times_zero_pattern), term_word(&times_zero_zerov),
     scope(3, delete_op_and_first, 2), RS_SIMPLIFY},
    {"times_one", term_word(&times_one_pattern), term_word(&times_one_xv),
     scope(3, delete_op_and_second, 2), RS_SIMPLIFY},
    {"flatten_sum", term_word(&flatten_sum_pattern), term_word(&flatten_sum_template), scope(2),
     RS_SIMPLIFY},
    {"twice", term_word(&twice_pattern), term_word(&twice_template), twice_scope, 0},
};

const char* const rule_names[TOP_LEVEL_FINAL_COUNT] = {
    "fold_plus",      "fold_times", "sign",      "not",         "plus_zero_right",
    "plus_zero_left", "times_zero", "times_one", "flatten_sum", "twice",
};

// The rule of each top-level final state, by state (entry 0 is not read).
const _xf_rule* const state_rules[TOP_LEVEL_FINAL_COUNT + 1] = {
    nullptr,   &rules[0], &rules[1], &rules[2], &rules[3], &rules[4],
    &rules[5], &rules[6], &rules[7], &rules[8], &rules[9],
};
const uint32_t state_rule_index[TOP_LEVEL_FINAL_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// The deepest parser stack: a list and one leaf (the sums), two leaves (the
// two-argument patterns).
constexpr uint32_t PARSER_STACK = 4;

// ------------------------------------------------------------- builders

struct held_constant {
    _ir_context* ir;
    constant_node* constant;
    held_constant(_ir_context* context, constant_node* held) : ir(context), constant(held) {}
    held_constant(const held_constant&) = delete;
    held_constant& operator=(const held_constant&) = delete;
    ~held_constant() { kst_delete_constant(ir, constant); }
};

// Folds [op, a, b], integer constants a and b, into the constant a + b or
// a * b (64-bit, wrapping on overflow), labelled by the evaluator.
term_node* fold_term(void* context, _term_list* input)
{
    auto* builders = static_cast<arith_builder_context*>(context);
    _xf_transformer_* xft = builders->xft;
    const constant_node* op = kir_constant_of(input->terms[0]);
    const constant_node* a = kir_constant_of(input->terms[1]);
    const constant_node* b = kir_constant_of(input->terms[2]);
    const uint64_t x = static_cast<uint64_t>(a->value.integer);
    const uint64_t y = static_cast<uint64_t>(b->value.integer);
    const int64_t value = static_cast<int64_t>(op == xft->constants[C_PLUS] ? x + y : x * y);

    held_constant result{xft->ir_context, kst_new_constant(xft->ir_context, a->type, &value)};
    term_node* term = kst_new_constant_term(xft->ir_context, 0, result.constant);
    xf_examples::guard drop_term([&] { kst_delete_term_recursively(xft->ir_context, term); });
    xft->evaluator->evaluate_constant(xft->evaluator, &term);
    ++builders->folds;
    drop_term.dismiss();
    return term;
}

void clear_builder_context(void* user_data)
{
    auto* builders = static_cast<arith_builder_context*>(user_data);
    builders->xft = nullptr;
}

const char* const sample[] = {
    "plus(2, 3)",
    "times(plus(1, 2), -4)",
    "plus(x:int, 0)",
    "plus(0, times(y:int, 1))",
    "times(plus(a:int, b:int), 0)",
    "sum(1, sum(2, sum(3, z:int)), sum())",
    "sign(times(-6, 7))",
    "not(not(true))",
    "twice(f:fun(int, int))",
    "\\n:int. plus(n, times(0, 5))",
};

} // namespace

const xf_examples::transformer_tables arith_tables = {
    .name = "arith",
    .pid_count = PID_COUNT,
    .pid_names = pid_names,
    .descendants = descendants,
    .top_pid = PID_TOP,
    .base_origin = BASE_ORIGIN,
    .complement_origin = COMPLEMENT_ORIGIN,
    .complement_end = COMPLEMENT_END,
    .arcs = arcs,
    .rule_count = TOP_LEVEL_FINAL_COUNT,
    .rules = rules,
    .constant_count = CONSTANT_COUNT,
    .constant_names = constant_strings,
    .builder_name_count = sizeof builder_names / sizeof builder_names[0],
    .builder_names = builder_names,
    .rule_set_count = sizeof rule_set_names / sizeof rule_set_names[0],
    .rule_set_names = rule_set_names,
    .sample_count = sizeof sample / sizeof sample[0],
    .sample = sample,
};

void arith_start(arith_records* records, kir_environment* environment, ut_namehash* names_hash)
{
    _xf_state* state = &records->state;
    _ir_context* ir = environment->ir;
    _memory_context* memory = ir->transformer_memory;
    records->environment = environment;
    xf_examples::guard stop_on_failure([records] { arith_stop(records); });

    kst_xfst_initialize(state);

    // The PID record, with complement PIDs.
    _xf_pid* pid = &state->xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names, PID_COUNT, descendants, 0, nullptr, BASE_ORIGIN,
                         COMPLEMENT_ORIGIN, PID_TOP);
    state->xfpid = pid;

    // The constant classifier: the listed constants, then integers by sign.
    // Its type PID pairs give the PID record its extra parents.
    _xf_constant_pid* cpid = &state->xfcpid_storage;
    cpid->default_pid = PID_CONSTANT;
    cpid->classifier_context = 0;
    kst_xfcpid_initialize(cpid, environment,
                          sizeof classified_constants / sizeof classified_constants[0],
                          classified_constants,
                          sizeof classified_types / sizeof classified_types[0], classified_types);
    state->xfcpid = cpid;
    pid->type_pid_pair_count = cpid->type_pid_pair_count;
    pid->type_pid_pairs = cpid->type_pid_pairs;

    // The hashed step table: the arcs spread over the hierarchy, complements
    // and type PID pairs included. The column of an argument is its PID.
    _xf_hstep* step = &records->step;
    step->state_count = STATE_COUNT - 1;
    step->column_count = PID_COUNT;
    step->column_context = pid;
    step->column = reinterpret_cast<uint32_t (*)(void*, term_node*)>(pid->get_pid);
    kst_xfhs_initialize(step, memory, arcs, descendants, cpid->type_pid_pair_count,
                        cpid->type_pid_pairs, BASE_ORIGIN, COMPLEMENT_ORIGIN, COMPLEMENT_END);

    // The parser context; its PID test is the PID record's term_is_beneath.
    _dfa_parser_context* parser = &state->parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, memory, PARSER_STACK);
    state->parser = parser;

    // The evaluator, with the PID methods, the classifier, the step and the
    // rule sets (both enabled to begin with).
    _xf_evaluator* evaluator = &state->xfe_storage;
    evaluator->memory = memory;
    evaluator->start_state = ST_START;
    evaluator->top_level_final_count = TOP_LEVEL_FINAL_COUNT;
    evaluator->final_count = FINAL_COUNT;
    evaluator->variable_pid = PID_VARIABLE;
    evaluator->abstraction_default_pid = PID_ABSTRACTION;
    evaluator->application_default_pid = PID_APPLICATION;
    evaluator->abstraction_pair_count = 0;
    evaluator->abstraction_pairs = nullptr;
    evaluator->state_rules = state_rules;
    evaluator->final_pids = final_pids;
    evaluator->enabled_rule_sets = RS_FOLD | RS_SIMPLIFY;
    evaluator->rule_set_count = sizeof rule_set_bits / sizeof rule_set_bits[0];
    evaluator->rule_set_bits = rule_set_bits;
    evaluator->pid_context = pid;
    evaluator->step_context = step;
    evaluator->constant_context = cpid;
    evaluator->debug_context = nullptr;
    evaluator->debug_step = nullptr;
    evaluator->step = reinterpret_cast<xf_step_fn>(step->step);
    evaluator->classify_constant = reinterpret_cast<xf_classify_constant_fn>(cpid->classify);
    evaluator->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    evaluator->set_pid = reinterpret_cast<xf_set_pid_fn>(pid->set_pid);
    evaluator->get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid->get_descendants);
    kst_xfe_initialize(evaluator);
    state->xfe = evaluator;

    // The builders' context, held as the state's user data.
    auto* builders = static_cast<arith_builder_context*>(
        ut_mem_alloc(ir->memory, sizeof(arith_builder_context)));
    builders->xft = nullptr;
    builders->folds = 0;
    state->user_data = builders;
    state->clear_user_data = &clear_builder_context;

    // The transformer record, with the parser's operations; its apply_rule
    // goes into the evaluator.
    _xf_transformer_* xft = &state->xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    xft->builder_context = builders;
    xft->parser = parser;
    xft->parse = parser->parse;
    xft->for_each_leaf = parser->for_each_leaf;
    xft->alternative = parser->alternative;
    xft->child_count = parser->child_count;
    xft->child = parser->child;
    xft->free_tree = parser->free_tree;
    xft->leaf = parser->leaf;
    const kir_text type_text = {name_type_text, sizeof name_type_text};
    records->name_type = kst_parse_type(environment, &type_text);
    kst_xft_initialize(xft, names_hash, ir, environment, TYPE_COUNT, type_strings,
                       records->name_type, sizeof names / sizeof names[0], names, CONSTANT_COUNT,
                       constant_strings, INFO_SLOT_COUNT);
    state->xft = xft;
    builders->xft = xft;
    evaluator->apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft->apply_rule);
    evaluator->rule_context = xft;

    // The debug states; coverage and tracing stay off until asked for.
    _xf_debug_states* debug = &state->xfdbg_storage;
    debug->evaluator = evaluator;
    debug->pid_context = pid;
    debug->top_level_final_count = TOP_LEVEL_FINAL_COUNT;
    debug->rule_count = TOP_LEVEL_FINAL_COUNT;
    debug->state_rules = state_rules;
    debug->state_rule_index = state_rule_index;
    debug->rule_names = rule_names;
    debug->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    kst_xfdbg_initialize(debug, memory, state_names, pid_names);
    state->xfdbg = debug;

    stop_on_failure.dismiss();
}

void arith_stop(arith_records* records)
{
    kst_xfst_clear(&records->state);
    kst_xfhs_clear(&records->step);
    if (records->name_type != nullptr) {
        kst_delete_type(records->environment->ir, records->name_type);
        records->name_type = nullptr;
    }
}
