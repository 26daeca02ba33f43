// peano_generated.cpp - the Peano transformer, in the form the rule compiler
// emits: static tables and rule records, and one start-up function that
// fills the records, calls their initializers in order and copies the
// operations between them.
//
// Source rules (constants 0, s, add, mul, fib):
//
//   add_zero   add(x, 0)       => x
//   add_succ   add(x, s(y))    => s(add(x, y))
//   mul_zero   mul(x, 0)       => 0
//   mul_succ   mul(x, s(y))    => add(mul(x, y), x)
//   fib_zero   fib(0)          => 0
//   fib_one    fib(s(0))       => s(0)
//   fib_succ   fib(s(s(x)))    => add(fib(s(x)), fib(x))
//
// A term that no rule applies to keeps its shape and gets a PID of its own
// (an unclassified constant, a variable, an abstraction, an application).
#include "peano/peano_generated.h"

#include "common/guard.h"

namespace
{

// ------------------------------------------------------------------ PIDs
//
//   TOP
//    +-- zero  s  add  mul  fib          the listed constants
//    +-- succ                            s(_) applications
//    |    +-- succ_zero                  s(0)
//    |    +-- succ_succ                  s(s(_))
//    |    +-- succ_other                 s(anything else)
//    +-- constant                        any other constant
//    +-- variable  abstraction  application
enum : uint32_t {
    PID_NONE = 0,
    PID_ZERO = 1,
    PID_S = 2,
    PID_ADD = 3,
    PID_MUL = 4,
    PID_FIB = 5,
    PID_SUCC_ZERO = 6,
    PID_SUCC_SUCC = 7,
    PID_SUCC_OTHER = 8,
    PID_SUCC = 9,
    PID_CONSTANT = 10,
    PID_VARIABLE = 11,
    PID_ABSTRACTION = 12,
    PID_APPLICATION = 13,
    PID_TOP = 14,
    PID_COUNT = 15
};

const char* const pid_names[PID_COUNT] = {
    "none",     "zero",      "s",           "add",         "mul",
    "fib",      "succ_zero", "succ_succ",   "succ_other",  "succ",
    "constant", "variable",  "abstraction", "application", "TOP",
};

const uint32_t no_descendants[] = {0};
const uint32_t succ_descendants[] = {PID_SUCC_ZERO, PID_SUCC_SUCC, PID_SUCC_OTHER, 0};
const uint32_t top_descendants[] = {
    PID_ZERO,     PID_S,        PID_ADD,         PID_MUL,         PID_FIB, PID_SUCC,
    PID_CONSTANT, PID_VARIABLE, PID_ABSTRACTION, PID_APPLICATION, 0};

const uint32_t* const descendants[PID_COUNT] = {
    no_descendants,   // none
    no_descendants,   // zero
    no_descendants,   // s
    no_descendants,   // add
    no_descendants,   // mul
    no_descendants,   // fib
    no_descendants,   // succ_zero
    no_descendants,   // succ_succ
    no_descendants,   // succ_other
    succ_descendants, // succ
    no_descendants,   // constant
    no_descendants,   // variable
    no_descendants,   // abstraction
    no_descendants,   // application
    top_descendants,  // TOP
};

// ------------------------------------------------- constant classification
//
// The constant texts are typed symbols, so that the classifier can be
// built before the transformer record makes the named constants: a named
// constant is the symbol of its name with the name type.
const char name_type_text[] = "sym";

const _xf_constant_list_entry classified_constants[] = {
    {PID_ZERO, "0"},      {PID_S, "s:sym"},     {PID_ADD, "add:sym"},
    {PID_MUL, "mul:sym"}, {PID_FIB, "fib:sym"},
};

// ------------------------------------------------------- the automaton
//
// States: 0 dead; 1-7 top-level final (one rule each); 8-10 final;
// 11-16 on the way; 17 the start state. The run reads the head first.
enum : uint32_t {
    ST_DEAD = 0,
    ST_ADD_X_ZERO = 1, // add(x, 0)
    ST_ADD_X_SUCC = 2, // add(x, s(_))
    ST_MUL_X_ZERO = 3, // mul(x, 0)
    ST_MUL_X_SUCC = 4, // mul(x, s(_))
    ST_FIB_ZERO = 5,   // fib(0)
    ST_FIB_ONE = 6,    // fib(s(0))
    ST_FIB_SUCC = 7,   // fib(s(s(_)))
    ST_S_ZERO = 8,     // s(0)
    ST_S_SUCC = 9,     // s(s(_))
    ST_S_OTHER = 10,   // s(anything else)
    ST_ADD = 11,       // add(
    ST_ADD_X = 12,     // add(x,
    ST_MUL = 13,       // mul(
    ST_MUL_X = 14,     // mul(x,
    ST_FIB = 15,       // fib(
    ST_S = 16,         // s(
    ST_START = 17,
    STATE_COUNT = 18
};
constexpr uint32_t TOP_LEVEL_FINAL_COUNT = 7;
constexpr uint32_t FINAL_COUNT = 10;

const char* const state_names[STATE_COUNT] = {
    "dead", "add_x_0", "add_x_s", "mul_x_0", "mul_x_s", "fib_0", "fib_s0", "fib_ss", "s_0",
    "s_s",  "s_other", "add",     "add_x",   "mul",     "mul_x", "fib",    "s",      "start",
};

// PID of each final state, by state - 1. A top-level final state's term is
// replaced by its rule at once; it counts as an application meanwhile.
const uint32_t final_pids[FINAL_COUNT] = {
    PID_APPLICATION, PID_APPLICATION, PID_APPLICATION, PID_APPLICATION, PID_APPLICATION,
    PID_APPLICATION, PID_APPLICATION, PID_SUCC_ZERO,   PID_SUCC_SUCC,   PID_SUCC_OTHER,
};

// The arcs, by state, each list ended by {0, 0}. The dense table below is
// these arcs spread over the PID hierarchy; the coverage reports read them.
const _xf_arc no_arcs[] = {{0, 0}};
const _xf_arc start_arcs[] = {
    {PID_S, ST_S}, {PID_ADD, ST_ADD}, {PID_MUL, ST_MUL}, {PID_FIB, ST_FIB}, {0, 0}};
const _xf_arc add_arcs[] = {{PID_TOP, ST_ADD_X}, {0, 0}};
const _xf_arc add_x_arcs[] = {{PID_ZERO, ST_ADD_X_ZERO}, {PID_SUCC, ST_ADD_X_SUCC}, {0, 0}};
const _xf_arc mul_arcs[] = {{PID_TOP, ST_MUL_X}, {0, 0}};
const _xf_arc mul_x_arcs[] = {{PID_ZERO, ST_MUL_X_ZERO}, {PID_SUCC, ST_MUL_X_SUCC}, {0, 0}};
const _xf_arc fib_arcs[] = {
    {PID_ZERO, ST_FIB_ZERO}, {PID_SUCC_ZERO, ST_FIB_ONE}, {PID_SUCC_SUCC, ST_FIB_SUCC}, {0, 0}};
const _xf_arc s_arcs[] = {
    {PID_ZERO, ST_S_ZERO}, {PID_SUCC, ST_S_SUCC}, {PID_TOP, ST_S_OTHER}, {0, 0}};

const _xf_arc* const arcs[STATE_COUNT] = {
    no_arcs, no_arcs, no_arcs,  no_arcs,    no_arcs,  no_arcs,    no_arcs,  no_arcs, no_arcs,
    no_arcs, no_arcs, add_arcs, add_x_arcs, mul_arcs, mul_x_arcs, fib_arcs, s_arcs,  start_arcs,
};

// Columns of the dense table, counted from 1: one per class of argument
// that some state tells apart, and one for everything else.
enum : uint32_t {
    COL_ZERO = 1,
    COL_S = 2,
    COL_ADD = 3,
    COL_MUL = 4,
    COL_FIB = 5,
    COL_SUCC_ZERO = 6,
    COL_SUCC_SUCC = 7,
    COL_SUCC_OTHER = 8,
    COL_OTHER = 9,
    COLUMN_COUNT = 9
};

const uint8_t pid_columns[PID_COUNT] = {
    COL_OTHER, // none (an unlabelled term)
    COL_ZERO,  COL_S,         COL_ADD,       COL_MUL,
    COL_FIB,   COL_SUCC_ZERO, COL_SUCC_SUCC, COL_SUCC_OTHER,
    COL_OTHER, // succ (no term carries it)
    COL_OTHER, COL_OTHER,     COL_OTHER,     COL_OTHER,
    COL_OTHER, // TOP
};

//                    zero  s   add mul fib s0  ss  so  other
const uint16_t step_matrix[uint32_t{STATE_COUNT} * uint32_t{COLUMN_COUNT}] = {
    /*  0 dead    */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  1 add_x_0 */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  2 add_x_s */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  3 mul_x_0 */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  4 mul_x_s */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  5 fib_0   */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  6 fib_s0  */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  7 fib_ss  */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  8 s_0     */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /*  9 s_s     */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /* 10 s_other */ 0,  0,  0,  0,  0,  0,  0,  0,  0,
    /* 11 add     */ 12, 12, 12, 12, 12, 12, 12, 12, 12,
    /* 12 add_x   */ 1,  0,  0,  0,  0,  2,  2,  2,  0,
    /* 13 mul     */ 14, 14, 14, 14, 14, 14, 14, 14, 14,
    /* 14 mul_x   */ 3,  0,  0,  0,  0,  4,  4,  4,  0,
    /* 15 fib     */ 5,  0,  0,  0,  0,  6,  7,  0,  0,
    /* 16 s       */ 8,  10, 10, 10, 10, 9,  9,  9,  10,
    /* 17 start   */ 0,  16, 11, 13, 15, 0,  0,  0,  0,
};

// The column of an argument: its PID's column. The context is the PID record.
uint32_t argument_column(void* context, term_node* term)
{
    auto* pid = static_cast<_xf_pid*>(context);
    return pid_columns[pid->get_pid(pid, term)];
}

// ---------------------------------------------------------------- rules
//
// Constants of the transformer record, by constant index.
enum : int32_t { C_ZERO = 0, C_S = 1, C_ADD = 2, C_MUL = 3, C_FIB = 4, CONSTANT_COUNT = 5 };
const char* const constant_strings[CONSTANT_COUNT] = {"0", "s", "add", "mul", "fib"};
const char* const names[] = {"s", "add", "mul", "fib"};

// Every pattern application here has a fixed number of arguments.
constexpr uint64_t FIXED = ~uint64_t{0};
// A template application carries no automaton.
constexpr uint64_t TEMPLATE = ~uint64_t{0};

// Node makers: every field not named is 0 or null.
constexpr _xf_node term_variable(const _xf_term_ref* ref)
{
    _xf_node node{};
    node.kind = XF_NODE_TERM_VARIABLE;
    node.term_ref = ref;
    return node;
}
constexpr _xf_node application(const _xf_node* head, const _xf_list_node* arguments,
                               uint64_t automaton)
{
    _xf_node node{};
    node.info_slot = 0;
    node.kind = XF_NODE_APPLICATION;
    node.head = head;
    node.arguments = arguments;
    node.automaton = automaton;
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

// add_zero: add(x, 0) => x
//   0 add   1 x   2 the 0
const _xf_term_ref add_zero_add = {C_ADD, 0};
const _xf_term_ref add_zero_x = {-1, 1};
const _xf_term_ref add_zero_0 = {C_ZERO, 2};
const _xf_node add_zero_head = term_variable(&add_zero_add);
const _xf_node add_zero_xv = term_variable(&add_zero_x);
const _xf_node add_zero_0v = term_variable(&add_zero_0);
const _xf_list_node add_zero_a1 = single(&add_zero_xv);
const _xf_list_node add_zero_a2 = single(&add_zero_0v);
const _xf_list_node* const add_zero_items[] = {&add_zero_a1, &add_zero_a2};
const _xf_list_node add_zero_args = sequence(add_zero_items, 2);
const _xf_node add_zero_pattern = application(&add_zero_head, &add_zero_args, FIXED);
const uint32_t add_zero_deletions[] = {0, 2};

// add_succ: add(x, s(y)) => s(add(x, y))
//   0 add   1 x   2 s   3 y
const _xf_term_ref add_succ_add = {C_ADD, 0};
const _xf_term_ref add_succ_x = {-1, 1};
const _xf_term_ref add_succ_s = {C_S, 2};
const _xf_term_ref add_succ_y = {-1, 3};
const _xf_node add_succ_addv = term_variable(&add_succ_add);
const _xf_node add_succ_xv = term_variable(&add_succ_x);
const _xf_node add_succ_sv = term_variable(&add_succ_s);
const _xf_node add_succ_yv = term_variable(&add_succ_y);
const _xf_list_node add_succ_x1 = single(&add_succ_xv);
const _xf_list_node add_succ_y1 = single(&add_succ_yv);
const _xf_node add_succ_sy = application(&add_succ_sv, &add_succ_y1, FIXED);
const _xf_list_node add_succ_sy1 = single(&add_succ_sy);
const _xf_list_node* const add_succ_p_items[] = {&add_succ_x1, &add_succ_sy1};
const _xf_list_node add_succ_p_args = sequence(add_succ_p_items, 2);
const _xf_node add_succ_pattern = application(&add_succ_addv, &add_succ_p_args, FIXED);
const _xf_list_node* const add_succ_t_items[] = {&add_succ_x1, &add_succ_y1};
const _xf_list_node add_succ_t_args = sequence(add_succ_t_items, 2);
const _xf_node add_succ_inner = application(&add_succ_addv, &add_succ_t_args, TEMPLATE);
const _xf_list_node add_succ_inner1 = single(&add_succ_inner);
const _xf_node add_succ_template = application(&add_succ_sv, &add_succ_inner1, TEMPLATE);

// mul_zero: mul(x, 0) => 0
//   0 mul   1 x   2 the 0
const _xf_term_ref mul_zero_mul = {C_MUL, 0};
const _xf_term_ref mul_zero_x = {-1, 1};
const _xf_term_ref mul_zero_0 = {C_ZERO, 2};
const _xf_node mul_zero_head = term_variable(&mul_zero_mul);
const _xf_node mul_zero_xv = term_variable(&mul_zero_x);
const _xf_node mul_zero_0v = term_variable(&mul_zero_0);
const _xf_list_node mul_zero_a1 = single(&mul_zero_xv);
const _xf_list_node mul_zero_a2 = single(&mul_zero_0v);
const _xf_list_node* const mul_zero_items[] = {&mul_zero_a1, &mul_zero_a2};
const _xf_list_node mul_zero_args = sequence(mul_zero_items, 2);
const _xf_node mul_zero_pattern = application(&mul_zero_head, &mul_zero_args, FIXED);
const uint32_t mul_zero_deletions[] = {0, 1};

// mul_succ: mul(x, s(y)) => add(mul(x, y), x)
//   0 mul   1 x   2 s   3 y   4 add (made)   5 x (copied)
const _xf_term_ref mul_succ_mul = {C_MUL, 0};
const _xf_term_ref mul_succ_x = {-1, 1};
const _xf_term_ref mul_succ_s = {C_S, 2};
const _xf_term_ref mul_succ_y = {-1, 3};
const _xf_term_ref mul_succ_add = {C_ADD, 4};
const _xf_term_ref mul_succ_x2 = {-1, 5};
const _xf_node mul_succ_mulv = term_variable(&mul_succ_mul);
const _xf_node mul_succ_xv = term_variable(&mul_succ_x);
const _xf_node mul_succ_sv = term_variable(&mul_succ_s);
const _xf_node mul_succ_yv = term_variable(&mul_succ_y);
const _xf_node mul_succ_addv = term_variable(&mul_succ_add);
const _xf_node mul_succ_x2v = term_variable(&mul_succ_x2);
const _xf_list_node mul_succ_x1 = single(&mul_succ_xv);
const _xf_list_node mul_succ_y1 = single(&mul_succ_yv);
const _xf_list_node mul_succ_x21 = single(&mul_succ_x2v);
const _xf_node mul_succ_sy = application(&mul_succ_sv, &mul_succ_y1, FIXED);
const _xf_list_node mul_succ_sy1 = single(&mul_succ_sy);
const _xf_list_node* const mul_succ_p_items[] = {&mul_succ_x1, &mul_succ_sy1};
const _xf_list_node mul_succ_p_args = sequence(mul_succ_p_items, 2);
const _xf_node mul_succ_pattern = application(&mul_succ_mulv, &mul_succ_p_args, FIXED);
const _xf_list_node* const mul_succ_m_items[] = {&mul_succ_x1, &mul_succ_y1};
const _xf_list_node mul_succ_m_args = sequence(mul_succ_m_items, 2);
const _xf_node mul_succ_inner = application(&mul_succ_mulv, &mul_succ_m_args, TEMPLATE);
const _xf_list_node mul_succ_inner1 = single(&mul_succ_inner);
const _xf_list_node* const mul_succ_t_items[] = {&mul_succ_inner1, &mul_succ_x21};
const _xf_list_node mul_succ_t_args = sequence(mul_succ_t_items, 2);
const _xf_node mul_succ_template = application(&mul_succ_addv, &mul_succ_t_args, TEMPLATE);
const _xf_term_ref* const mul_succ_new_constants[] = {&mul_succ_add};
const _xf_copy mul_succ_copies[] = {{1, 5}};
const uint32_t mul_succ_deletions[] = {2};

// fib_zero: fib(0) => 0
//   0 fib   1 the 0
const _xf_term_ref fib_zero_fib = {C_FIB, 0};
const _xf_term_ref fib_zero_0 = {C_ZERO, 1};
const _xf_node fib_zero_head = term_variable(&fib_zero_fib);
const _xf_node fib_zero_0v = term_variable(&fib_zero_0);
const _xf_list_node fib_zero_args = single(&fib_zero_0v);
const _xf_node fib_zero_pattern = application(&fib_zero_head, &fib_zero_args, FIXED);
const uint32_t fib_zero_deletions[] = {0};

// fib_one: fib(s(0)) => s(0); the argument is taken whole.
//   0 fib   1 s(0)
const _xf_term_ref fib_one_fib = {C_FIB, 0};
const _xf_term_ref fib_one_one = {-1, 1};
const _xf_node fib_one_head = term_variable(&fib_one_fib);
const _xf_node fib_one_onev = term_variable(&fib_one_one);
const _xf_list_node fib_one_args = single(&fib_one_onev);
const _xf_node fib_one_pattern = application(&fib_one_head, &fib_one_args, FIXED);
const uint32_t fib_one_deletions[] = {0};

// fib_succ: fib(s(s(x))) => add(fib(s(x)), fib(x))
//   0 fib   1 outer s   2 inner s   3 x   4 add (made)   5 fib (made)   6 x (copied)
const _xf_term_ref fib_succ_fib = {C_FIB, 0};
const _xf_term_ref fib_succ_s1 = {C_S, 1};
const _xf_term_ref fib_succ_s2 = {C_S, 2};
const _xf_term_ref fib_succ_x = {-1, 3};
const _xf_term_ref fib_succ_add = {C_ADD, 4};
const _xf_term_ref fib_succ_fib2 = {C_FIB, 5};
const _xf_term_ref fib_succ_x2 = {-1, 6};
const _xf_node fib_succ_fibv = term_variable(&fib_succ_fib);
const _xf_node fib_succ_s1v = term_variable(&fib_succ_s1);
const _xf_node fib_succ_s2v = term_variable(&fib_succ_s2);
const _xf_node fib_succ_xv = term_variable(&fib_succ_x);
const _xf_node fib_succ_addv = term_variable(&fib_succ_add);
const _xf_node fib_succ_fib2v = term_variable(&fib_succ_fib2);
const _xf_node fib_succ_x2v = term_variable(&fib_succ_x2);
const _xf_list_node fib_succ_x1 = single(&fib_succ_xv);
const _xf_list_node fib_succ_x21 = single(&fib_succ_x2v);
const _xf_node fib_succ_sx = application(&fib_succ_s2v, &fib_succ_x1, FIXED);
const _xf_list_node fib_succ_sx1 = single(&fib_succ_sx);
const _xf_node fib_succ_ssx = application(&fib_succ_s1v, &fib_succ_sx1, FIXED);
const _xf_list_node fib_succ_ssx1 = single(&fib_succ_ssx);
const _xf_node fib_succ_pattern = application(&fib_succ_fibv, &fib_succ_ssx1, FIXED);
const _xf_node fib_succ_t_sx = application(&fib_succ_s1v, &fib_succ_x1, TEMPLATE);
const _xf_list_node fib_succ_t_sx1 = single(&fib_succ_t_sx);
const _xf_node fib_succ_t_fib1 = application(&fib_succ_fibv, &fib_succ_t_sx1, TEMPLATE);
const _xf_node fib_succ_t_fib2 = application(&fib_succ_fib2v, &fib_succ_x21, TEMPLATE);
const _xf_list_node fib_succ_t_fib11 = single(&fib_succ_t_fib1);
const _xf_list_node fib_succ_t_fib21 = single(&fib_succ_t_fib2);
const _xf_list_node* const fib_succ_t_items[] = {&fib_succ_t_fib11, &fib_succ_t_fib21};
const _xf_list_node fib_succ_t_args = sequence(fib_succ_t_items, 2);
const _xf_node fib_succ_template = application(&fib_succ_addv, &fib_succ_t_args, TEMPLATE);
const _xf_term_ref* const fib_succ_new_constants[] = {&fib_succ_add, &fib_succ_fib2};
const _xf_copy fib_succ_copies[] = {{3, 6}};
const uint32_t fib_succ_deletions[] = {2};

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

inline uint64_t word(const _xf_node* node)
{
    return xf_term_word(node);
}

// The top-level rules, by rule index (state s carries rule s - 1).
const _xf_rule rules[TOP_LEVEL_FINAL_COUNT] = {
    {"add_zero", word(&add_zero_pattern), word(&add_zero_xv), scope(3, add_zero_deletions, 2), 0},
    {"add_succ", word(&add_succ_pattern), word(&add_succ_template), scope(4), 0},
    {"mul_zero", word(&mul_zero_pattern), word(&mul_zero_0v), scope(3, mul_zero_deletions, 2), 0},
    {"mul_succ", word(&mul_succ_pattern), word(&mul_succ_template),
     scope(6, mul_succ_deletions, 1, mul_succ_new_constants, 1, mul_succ_copies, 1), 0},
    {"fib_zero", word(&fib_zero_pattern), word(&fib_zero_0v), scope(2, fib_zero_deletions, 1), 0},
    {"fib_one", word(&fib_one_pattern), word(&fib_one_onev), scope(2, fib_one_deletions, 1), 0},
    {"fib_succ", word(&fib_succ_pattern), word(&fib_succ_template),
     scope(7, fib_succ_deletions, 1, fib_succ_new_constants, 2, fib_succ_copies, 1), 0},
};

const char* const rule_names[TOP_LEVEL_FINAL_COUNT] = {
    "add_zero", "add_succ", "mul_zero", "mul_succ", "fib_zero", "fib_one", "fib_succ",
};

// The rule of each top-level final state, by state (entry 0 is not read).
const _xf_rule* const state_rules[TOP_LEVEL_FINAL_COUNT + 1] = {
    nullptr, &rules[0], &rules[1], &rules[2], &rules[3], &rules[4], &rules[5], &rules[6],
};
const uint32_t state_rule_index[TOP_LEVEL_FINAL_COUNT] = {0, 1, 2, 3, 4, 5, 6};

// Fixed-arity patterns of at most two arguments.
constexpr uint32_t PARSER_STACK = 4;

const char* const sample[] = {
    "add(s(s(0)), s(s(s(0))))", "mul(s(s(0)), s(s(s(0))))",   "fib(s(s(s(s(s(s(0)))))))",
    "add(x:int, s(0))",         "mul(s(s(0)), add(s(0), 0))", "fib(y:int)",
};

} // namespace

const xf_examples::transformer_tables peano_tables = {
    .name = "peano",
    .pid_count = PID_COUNT,
    .pid_names = pid_names,
    .descendants = descendants,
    .top_pid = PID_TOP,
    .base_origin = 0,
    .complement_origin = 0,
    .complement_end = 0,
    .arcs = arcs,
    .rule_count = TOP_LEVEL_FINAL_COUNT,
    .rules = rules,
    .constant_count = CONSTANT_COUNT,
    .constant_names = constant_strings,
    .builder_name_count = 0,
    .builder_names = nullptr,
    .rule_set_count = 0,
    .rule_set_names = nullptr,
    .sample_count = sizeof sample / sizeof sample[0],
    .sample = sample,
};

void peano_start(peano_records* records, kir_environment* environment, ut_namehash* names_hash)
{
    _xf_state* state = &records->state;
    _ir_context* ir = environment->ir;
    _memory_context* memory = ir->transformer_memory;
    records->environment = environment;
    xf_examples::guard stop_on_failure([records] { peano_stop(records); });

    kst_xfst_initialize(state);

    // The PID record.
    _xf_pid* pid = &state->xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names, PID_COUNT, descendants, 0, nullptr, 0, 0, PID_TOP);
    state->xfpid = pid;

    // The constant classifier: the listed constants only; its type PID pairs
    // (none here) become the PID record's.
    _xf_constant_pid* cpid = &state->xfcpid_storage;
    cpid->default_pid = PID_CONSTANT;
    cpid->classifier_context = 0;
    kst_xfcpid_initialize(cpid, environment,
                          sizeof classified_constants / sizeof classified_constants[0],
                          classified_constants, 0, nullptr);
    state->xfcpid = cpid;
    pid->type_pid_pair_count = cpid->type_pid_pair_count;
    pid->type_pid_pairs = cpid->type_pid_pairs;

    // The dense step table.
    _xf_2dstep* step = &records->step;
    step->columns = COLUMN_COUNT;
    step->table = step_matrix;
    step->column_context = pid;
    step->column = &argument_column;
    kst_xf2ds_initialize(step);

    // The parser context; its PID test is the PID record's term_is_beneath.
    _dfa_parser_context* parser = &state->parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, memory, PARSER_STACK);
    state->parser = parser;

    // The evaluator, with the PID methods, the classifier and the step.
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
    evaluator->enabled_rule_sets = 0;
    evaluator->rule_set_count = 0;
    evaluator->rule_set_bits = nullptr;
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

    // The transformer record, with the parser's operations; its apply_rule
    // goes into the evaluator.
    _xf_transformer_* xft = &state->xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    xft->builder_context = nullptr;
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
    kst_xft_initialize(xft, names_hash, ir, environment, 0, nullptr, records->name_type,
                       sizeof names / sizeof names[0], names, CONSTANT_COUNT, constant_strings, 0);
    state->xft = xft;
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

void peano_stop(peano_records* records)
{
    kst_xfst_clear(&records->state);
    kst_xf2ds_clear(&records->step);
    if (records->name_type != nullptr) {
        kst_delete_type(records->environment->ir, records->name_type);
        records->name_type = nullptr;
    }
}
