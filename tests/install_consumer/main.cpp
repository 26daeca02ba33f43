// A program built against an installed ir_xfmr: a one-rule transformer,
// id(x) => x, filled and started the way generated code does it, run on
// id(id(7)), its rule printed through the unparser, and everything released.
//
// Prints "id(id(7)) => 7  [other]" and the unparsed rule; exits 1 if the
// result differs or memory is left behind.
#include <cstdio>
#include <cstring>
#include <string>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace
{

// PIDs: 1 the constant id, 2 anything else, 3 TOP.
const char* const pid_names[] = {"none", "id", "other", "TOP"};
// Each list ends at its 0, so this one is empty and TOP's holds PIDs 1 and 2.
const uint32_t no_descendants[] = {0};
const uint32_t top_descendants[] = {1, 2, 0};
// Indexed by PID, so its four entries must keep the order of pid_names.
const uint32_t* const descendants[] = {no_descendants, no_descendants, no_descendants,
                                       top_descendants};

// States: 0 dead, 1 id(x) (carries the rule), 2 after the head, 3 start.
// Columns: 1 the constant id, 2 anything else.
const uint16_t matrix[] = {0, 0, /* 1 */ 0, 0, /* 2 */ 1, 1, /* 3 */ 2, 0};
const char* const state_names[] = {"dead", "id_x", "id", "start"};
const uint32_t final_pids[] = {2};

// Columns count from 1 while each matrix row holds two entries, so a step reads matrix[state * 2 +
// column - 1]. From start state 3, the constant id gives matrix[6] = 2; either column then gives
// 1, the state that carries the rule. Anything but id at the start reads matrix[7] = 0, the dead
// state.
uint32_t column(void* context, term_node* term)
{
    auto* pid = static_cast<_xf_pid*>(context);
    return pid->get_pid(pid, term) == 1 ? 1 : 2;
}

// id(x) => x    bindings: 0 id, 1 x
const _xf_term_ref id_ref = {0, 0};
// The second number is the binding index, so x is binding 1. Pattern and replacement share this
// reference, which is how the matched argument becomes the result.
const _xf_term_ref x_ref = {-1, 1};
_xf_node term_variable(const _xf_term_ref* ref)
{
    _xf_node node{};
    node.kind = XF_NODE_TERM_VARIABLE;
    node.term_ref = ref;
    return node;
}
// The nodes from here to the rule point at one another, so they need static storage; within one
// file they are initialized in the order written.
const _xf_node id_node = term_variable(&id_ref);
const _xf_node x_node = term_variable(&x_ref);
_xf_list_node single(const _xf_node* element)
{
    _xf_list_node node{};
    node.kind = XF_LIST_SINGLE;
    node.element = element;
    return node;
}
const _xf_list_node x_list = single(&x_node);
_xf_node application()
{
    _xf_node node{};
    node.kind = XF_NODE_APPLICATION;
    node.head = &id_node;
    node.arguments = &x_list;
    node.automaton = ~uint64_t{0};
    return node;
}
const _xf_node pattern = application();
// Binding 0, the matched head id, does not occur in the replacement, so it is listed for deletion;
// x is carried over and must not be listed.
const uint32_t deletions[] = {0};
_xf_rule make_rule()
{
    _xf_rule rule{};
    rule.name = "id_x";
    rule.pattern = xf_term_word(&pattern);
    rule.replacement = xf_term_word(&x_node);
    rule.scope.deletions = deletions;
    rule.scope.deletion_count = 1;
    rule.scope.binding_count = 2;
    return rule;
}
const _xf_rule rule = make_rule();
// Indexed by state: the dead state has no rule and state 1 has the only one. States 2 and 3 have
// no entry, so the final counts set in main must stay at 1.
const _xf_rule* const state_rules[] = {nullptr, &rule};
const uint32_t state_rule_index[] = {0};
const char* const rule_names[] = {"id_x"};

const _xf_constant_list_entry listed[] = {{1, "id:sym"}};
const char* const names[] = {"id"};
const char* const constant_strings[] = {"id"};

// Passes on the result of fputs, which is negative (EOF) when the write fails.
int print_piece(const char* text, void* out)
{
    return std::fputs(text, static_cast<FILE*>(out));
}

} // namespace

int main()
{
    ut_message_registry registry{};
    _message_context messages{};
    ut_message_context_initialize(&messages, &registry);
    ut_heap_context heap{};
    ut_heap_context_initialize(&heap, &messages);
    _ir_context* ir = kst_new_ir_context(&heap.base);
    kir_environment* environment = kst_new_environment(ir);
    ut_namehash name_hash{};
    ut_namehash_initialize(&name_hash, ir->transformer_memory);

    // Value-initialized, so fields not set below start as zero or null. The records live inside
    // state and point at one another, so it must stay where it is until it is cleared.
    _xf_state state{};
    _xf_2dstep step{};
    kst_xfst_initialize(&state);

    _xf_pid* pid = &state.xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names, 4, descendants, 0, nullptr, 0, 0, 3);
    state.xfpid = pid;

    _xf_constant_pid* cpid = &state.xfcpid_storage;
    // A constant missing from the list gets this PID: 7 is classified as 2, the listed id as 1.
    cpid->default_pid = 2;
    kst_xfcpid_initialize(cpid, environment, 1, listed, 0, nullptr);
    state.xfcpid = cpid;

    step.columns = 2;
    step.table = matrix;
    step.column_context = pid;
    step.column = &column;
    // Fills in step.step, which the evaluator copies further down; copied before this call it
    // would still be null.
    kst_xf2ds_initialize(&step);

    _dfa_parser_context* parser = &state.parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, ir->transformer_memory, 2);
    state.parser = parser;

    _xf_evaluator* evaluator = &state.xfe_storage;
    evaluator->memory = ir->transformer_memory;
    // Has to agree with the matrix, whose last row belongs to state 3.
    evaluator->start_state = 3;
    evaluator->top_level_final_count = 1;
    evaluator->final_count = 1;
    evaluator->variable_pid = 2;
    evaluator->abstraction_default_pid = 2;
    evaluator->application_default_pid = 2;
    evaluator->state_rules = state_rules;
    evaluator->final_pids = final_pids;
    evaluator->pid_context = pid;
    evaluator->step_context = &step;
    evaluator->constant_context = cpid;
    evaluator->step = reinterpret_cast<xf_step_fn>(step.step);
    evaluator->classify_constant = reinterpret_cast<xf_classify_constant_fn>(cpid->classify);
    evaluator->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    evaluator->set_pid = reinterpret_cast<xf_set_pid_fn>(pid->set_pid);
    evaluator->get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid->get_descendants);
    kst_xfe_initialize(evaluator);
    state.xfe = evaluator;

    _xf_transformer_* xft = &state.xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    xft->parser = parser;
    xft->parse = parser->parse;
    xft->for_each_leaf = parser->for_each_leaf;
    xft->alternative = parser->alternative;
    xft->child_count = parser->child_count;
    xft->child = parser->child;
    xft->free_tree = parser->free_tree;
    xft->leaf = parser->leaf;
    const kir_text sym = {"sym", 3};
    // The type is main's to give back, which it does once the transformer that was handed it has
    // been cleared.
    type_node* name_type = kst_parse_type(environment, &sym);
    kst_xft_initialize(xft, &name_hash, ir, environment, 0, nullptr, name_type, 1, names, 1,
                       constant_strings, 0);
    state.xft = xft;
    // Set only now because the two records depend on each other: the transformer needs the
    // evaluator, and apply_rule exists only after kst_xft_initialize.
    evaluator->apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft->apply_rule);
    evaluator->rule_context = xft;

    _xf_debug_states* debug = &state.xfdbg_storage;
    debug->evaluator = evaluator;
    debug->pid_context = pid;
    debug->top_level_final_count = 1;
    debug->rule_count = 1;
    debug->state_rules = state_rules;
    debug->state_rule_index = state_rule_index;
    debug->rule_names = rule_names;
    debug->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    kst_xfdbg_initialize(debug, ir->transformer_memory, state_names, pid_names);
    state.xfdbg = debug;

    const char input[] = "id(id(7))";
    const kir_text text = {input, std::strlen(input)};
    // A bare name parses only if the environment knows it. Nothing in main names id directly, so
    // parsing must wait until the set-up calls are done.
    term_node* term = kst_parse_term(environment, &text, nullptr, 0);
    // Takes the address of term because the root itself is replaced: both applications of id go,
    // and term then points at the constant 7.
    evaluator->evaluate_term(evaluator, &term);
    const std::string result = kst_term_to_string(environment, term);
    // The PID must be read before the term is deleted. The string it selects is static, so the
    // final check can still use it after the teardown.
    const char* result_pid = pid_names[pid->get_pid(pid, term)];
    std::printf("%s => %s  [%s]\n", input, result.c_str(), result_pid);
    kst_xf_unparse_top_level_transformation(ir->transformer_memory, &print_piece, stdout, nullptr,
                                            0, constant_strings, 1, &rule, 0, nullptr);
    std::printf("\n");
    kst_delete_term_recursively(ir, term);

    // Clears the state before step, since its evaluator holds a pointer to step, and both before
    // the name hash, environment and IR context they were built on.
    kst_xfst_clear(&state);
    kst_xf2ds_clear(&step);
    kst_delete_type(ir, name_type);
    ut_namehash_clear(&name_hash);
    kst_delete_environment(environment);
    kst_delete_ir_context(ir);
    // Counted before the heap context is destroyed, because destroying it returns any blocks still
    // live and would hide a leak.
    const size_t left = heap.live_blocks;
    ut_heap_context_destroy(&heap);
    if (left != 0) {
        std::fprintf(stderr, "%zu blocks left\n", left);
        return 1;
    }
    return result == "7" && std::strcmp(result_pid, "other") == 0 ? 0 : 1;
}
