// Labelling a large term with evaluate_term, against a plain walk that only
// reads each node's kind.
//
// The term has about 10^6 nodes of every kind and is wide rather than deep
// (evaluate_term recurses on the C stack): a root application over many small
// subterms
//   g(c, x, \y. y)      application, constant, variables, abstraction
//   \y. g(y, c)         abstraction over an application
//   c                   constant
// labelled through the real PID record (k_ir annotation table) and constant
// classifier, with a dense step table of this benchmark's own.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <benchmark/benchmark.h>

#include "ir_xfmr/constant_pid.h"
#include "ir_xfmr/evaluator.h"
#include "ir_xfmr/pid.h"

namespace
{

// PIDs: 1 TOP, 2 constant, 3 variable, 4 abstraction of a variable body,
// 5 application, 6 other abstraction, 7 dead application.
constexpr uint32_t pid_limit = 8;
constexpr uint32_t state_count = 4; // 1 final (PID 5), 2 and 3 running, 4 start

struct dense_step {
    _xf_pid* pids;
    uint32_t next[state_count + 1][pid_limit];
};

uint32_t step(void* context, uint32_t state, term_node* term)
{
    auto* table = static_cast<dense_step*>(context);
    const uint32_t pid = table->pids->get_pid(table->pids, term);
    return table->next[state][pid < pid_limit ? pid : 0];
}

void apply_no_rule(void*, term_node**, const _xf_rule*, uint32_t) {}

struct big_term {
    ut_heap_context heap{};
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    term_node* root = nullptr;
    uint64_t nodes = 0;

    _xf_pid pids{};
    _xf_constant_pid constants{};
    _xf_evaluator evaluator{};
    dense_step steps{};
    std::vector<const uint32_t*> descendants;

    explicit big_term(uint64_t target_nodes);
    ~big_term();

    term_node* variable_term(variable_node* v)
    {
        ++nodes;
        return kst_new_variable_term(ir, 0, v);
    }
    term_node* constant_term(constant_node* c)
    {
        ++nodes;
        return kst_new_constant_term(ir, 0, c);
    }
    term_node* abstraction(variable_node* v, term_node* body)
    {
        ++nodes;
        return kst_new_abstraction(ir, 0, 1, &v, body);
    }
    term_node* application(term_node* head, std::initializer_list<term_node*> arguments)
    {
        ++nodes;
        _term_list* list = kst_new_term_list(ir, static_cast<uint32_t>(arguments.size()));
        for (term_node* a : arguments)
            kst_fill_term_list(ir, list, a);
        return kst_new_application_consume_term_list(ir, 0, head, list);
    }
};

const uint32_t empty_list[] = {0};
const uint32_t top_list[] = {2, 3, 4, 5, 6, 7, 0};
const _xf_abstraction_pair abstraction_pairs[] = {{3, 4}, {5, 6}};
const _xf_type_list_entry type_entries[] = {{"int", (uint64_t{2} << 1) | 1}};

big_term::big_term(uint64_t target_nodes)
{
    ut_heap_context_initialize(&heap, nullptr);
    ir = kst_new_ir_context(&heap.base);
    environment = kst_new_environment(ir);

    const kir_text int_text{"int", 3};
    type_node* int_type = kst_parse_type(environment, &int_text);
    const int64_t seven = 7;
    constant_node* c = kst_new_constant(ir, int_type, &seven);
    variable_node* g = kst_new_variable_with_annotation(ir, int_type, "g");
    variable_node* x = kst_new_variable_with_annotation(ir, int_type, "x");
    variable_node* y = kst_new_variable_with_annotation(ir, int_type, "y");

    _term_list* children = kst_new_term_list(ir, 0);
    nodes = 2; // the root and its head
    for (uint64_t i = 0; nodes < target_nodes; ++i) {
        switch (i % 3) {
        case 0:
            kst_fill_term_list(ir, children,
                               application(variable_term(g), {constant_term(c), variable_term(x),
                                                              abstraction(y, variable_term(y))}));
            break;
        case 1:
            kst_fill_term_list(ir, children,
                               abstraction(y, application(variable_term(g),
                                                          {variable_term(y), constant_term(c)})));
            break;
        default:
            kst_fill_term_list(ir, children, constant_term(c));
            break;
        }
    }
    root = kst_new_application_consume_term_list(ir, 0, kst_new_variable_term(ir, 0, g), children);
    kst_delete_constant(ir, c);
    kst_delete_type(ir, int_type);

    descendants.assign(pid_limit, empty_list);
    descendants[1] = top_list;
    kst_xfpid_initialize(&pids, ir, nullptr, 0, descendants.data(), 0, nullptr, 0, 0, 1);
    constants.default_pid = 2;
    kst_xfcpid_initialize(&constants, environment, 0, nullptr, 1, type_entries);

    // Applications: the head (a variable) starts the run. g(c, x, \y. y) ends
    // in the final state 1 (PID 5); g(y, c) and the root's long run end in 3,
    // which is not final (PID 7).
    steps.pids = &pids;
    steps.next[4][3] = 2;
    for (uint32_t pid = 2; pid < pid_limit; ++pid) {
        steps.next[2][pid] = 1;
        steps.next[1][pid] = 1;
        steps.next[3][pid] = 3;
    }
    steps.next[1][2] = 3; // a constant argument after the head's second
    steps.next[1][4] = 1;

    evaluator.memory = &heap.base;
    evaluator.start_state = 4;
    evaluator.top_level_final_count = 0;
    evaluator.final_count = 1;
    evaluator.variable_pid = 3;
    evaluator.abstraction_default_pid = 6;
    evaluator.application_default_pid = 7;
    evaluator.abstraction_pair_count = 2;
    evaluator.abstraction_pairs = abstraction_pairs;
    static const uint32_t final_pids[] = {5};
    evaluator.final_pids = final_pids;
    evaluator.pid_context = &pids;
    evaluator.step_context = &steps;
    evaluator.constant_context = &constants;
    evaluator.step = &step;
    evaluator.apply_rule = &apply_no_rule;
    evaluator.classify_constant = reinterpret_cast<xf_classify_constant_fn>(constants.classify);
    evaluator.get_pid = reinterpret_cast<xf_get_pid_fn>(pids.get_pid);
    evaluator.set_pid = reinterpret_cast<xf_set_pid_fn>(pids.set_pid);
    evaluator.get_descendants = reinterpret_cast<xf_get_descendants_fn>(pids.get_descendants);
    kst_xfe_initialize(&evaluator);
}

big_term::~big_term()
{
    kst_xfe_clear(&evaluator);
    kst_xfcpid_clear(&constants);
    kst_xfpid_clear(&pids);
    kst_delete_term_recursively(ir, root);
    kst_delete_environment(environment);
    kst_delete_ir_context(ir);
    ut_heap_context_destroy(&heap);
}

big_term& shared_term()
{
    static big_term term(1000000);
    return term;
}

uint64_t sum_kinds(const term_node* term)
{
    uint64_t sum = kir_kind(term);
    switch (kir_kind(term)) {
    case KIR_ABSTRACTION:
        sum += sum_kinds(*kir_body_slot(const_cast<term_node*>(term)));
        break;
    case KIR_APPLICATION: {
        term_node* const* arguments = kir_argument_slots(const_cast<term_node*>(term));
        for (uint32_t i = 0, n = kir_argument_count(term); i < n; ++i)
            sum += sum_kinds(arguments[i]);
        break;
    }
    default:
        break;
    }
    return sum;
}

void per_node(benchmark::State& state, uint64_t nodes)
{
    state.counters["nodes"] = static_cast<double>(nodes);
    // Seconds per node, printed with an SI prefix (n for nanoseconds).
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(nodes),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void evaluate_term_labels_a_large_term(benchmark::State& state)
{
    big_term& t = shared_term();
    for (auto _ : state) {
        t.evaluator.evaluate_term(&t.evaluator, &t.root);
        benchmark::ClobberMemory();
    }
    per_node(state, t.nodes);
}
BENCHMARK(evaluate_term_labels_a_large_term)->Unit(benchmark::kMillisecond);

void walk_reading_kinds(benchmark::State& state)
{
    big_term& t = shared_term();
    for (auto _ : state)
        benchmark::DoNotOptimize(sum_kinds(t.root));
    per_node(state, t.nodes);
}
BENCHMARK(walk_reading_kinds)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
