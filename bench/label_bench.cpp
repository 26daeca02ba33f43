// label_bench.cpp - evaluate_term labelling a term of 10^6 nodes with the
// Peano transformer's PIDs (examples/peano), once with its dense step table
// and once with a hashed step table built from the same arcs, against a plain
// walk that reads each node's kind.
//
// The term is wide, not deep: an application of the constant 0 (a head that
// no arc leaves from, so its run dies at once) over small Peano terms that no
// rule applies to:
//   s(s(0))     numerals: constants and s-applications
//   add(s(0))   add with one argument: the run ends in a state that is not final
//   fib(mul)    fib of a constant that no arc of fib's state takes
// Labelling allocates nothing and applies no rule; both tables must give
// every node the same PID, which the run checks.
//
// evaluator_bench.cpp measures the same labelling on a term of every kind with
// a step table of its own.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <ir_xfmr/ir_xfmr.h>

#include "peano/peano_generated.h"
#include "peano_workloads.h"

namespace
{

using xf_examples::peano_application;
using xf_examples::peano_numeral;

uint32_t pid_column(void* context, term_node* term)
{
    auto* pids = static_cast<_xf_pid*>(context);
    return pids->get_pid(pids, term);
}

struct labelled_term {
    xf_bench::peano_host host;
    term_node* root = nullptr;
    uint64_t nodes = 0;
    _xf_hstep hashed{};
    _xf_evaluator* evaluator = nullptr;
    xf_step_fn dense_step = nullptr;
    void* dense_context = nullptr;

    explicit labelled_term(uint64_t target_nodes)
    {
        kir_environment* env = host.environment();
        _ir_context* ir = host.ir();
        kst_protect_new_term_list children(ir, 0);
        nodes = 2; // the root and its head
        for (uint64_t i = 0; nodes < target_nodes; ++i) {
            switch (i % 3) {
            case 0:
                kst_fill_term_list(ir, children.list, peano_numeral(env, 2));
                nodes += 5;
                break;
            case 1:
                kst_fill_term_list(ir, children.list,
                                   peano_application(env, "add", {peano_numeral(env, 1)}));
                nodes += 5;
                break;
            default:
                kst_fill_term_list(ir, children.list,
                                   peano_application(env, "fib", {constant_term(env, "mul")}));
                nodes += 3;
                break;
            }
        }
        term_node* head = peano_numeral(env, 0);
        root = kst_new_application_consume_term_list(ir, 0, head, children.list);
        children.release();

        _xf_state& state = host.peano().state();
        evaluator = state.xfe;
        dense_step = evaluator->step;
        dense_context = evaluator->step_context;
        const xf_examples::transformer_tables& tables = peano_tables;
        hashed.state_count = evaluator->start_state;
        hashed.column_count = tables.top_pid + 1;
        hashed.column_context = state.xfpid;
        hashed.column = &pid_column;
        kst_xfhs_initialize(&hashed, &host.heap().base, tables.arcs, tables.descendants, 0, nullptr,
                            tables.base_origin, tables.complement_origin, tables.complement_end);
    }
    ~labelled_term()
    {
        use_dense();
        kst_xfhs_clear(&hashed);
        kst_delete_term_recursively(host.ir(), root);
    }

    static term_node* constant_term(kir_environment* env, const char* name)
    {
        const kir_text text{name, std::char_traits<char>::length(name)};
        constant_node* c = kst_parse_constant(env, &text);
        term_node* t = kst_new_constant_term(env->ir, 0, c);
        kst_delete_constant(env->ir, c);
        return t;
    }

    void use_dense()
    {
        evaluator->step = dense_step;
        evaluator->step_context = dense_context;
    }
    void use_hashed()
    {
        evaluator->step = reinterpret_cast<xf_step_fn>(hashed.step);
        evaluator->step_context = &hashed;
    }
    void label() { evaluator->evaluate_term(evaluator, &root); }

    // The PIDs of every node, in walk order, folded into one number.
    uint64_t pid_checksum()
    {
        _xf_pid* pids = host.peano().state().xfpid;
        uint64_t sum = 0;
        std::vector<term_node*> work{root};
        while (!work.empty()) {
            term_node* t = work.back();
            work.pop_back();
            sum = sum * 31 + pids->get_pid(pids, t);
            if (kir_kind(t) == KIR_APPLICATION)
                for (uint32_t i = 0; i < kir_argument_count(t); ++i)
                    work.push_back(kir_argument_slots(t)[i]);
        }
        return sum;
    }
};

labelled_term& shared_term()
{
    static labelled_term term(1000000);
    return term;
}

uint64_t sum_kinds(const term_node* term)
{
    uint64_t sum = kir_kind(term);
    if (kir_kind(term) == KIR_APPLICATION) {
        term_node* const* arguments = kir_argument_slots(const_cast<term_node*>(term));
        for (uint32_t i = 0, n = kir_argument_count(term); i < n; ++i)
            sum += sum_kinds(arguments[i]);
    }
    return sum;
}

void per_node(benchmark::State& state, uint64_t nodes)
{
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(nodes),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void label(benchmark::State& state, bool hashed)
{
    labelled_term& t = shared_term();
    t.use_dense();
    t.label();
    const uint64_t expected = t.pid_checksum();
    if (hashed)
        t.use_hashed();
    for (auto _ : state) {
        t.label();
        benchmark::ClobberMemory();
    }
    const bool same = t.pid_checksum() == expected;
    t.use_dense();
    if (!same) {
        state.SkipWithError("the dense and the hashed table label differently");
        return;
    }
    per_node(state, t.nodes);
}

void label_dense(benchmark::State& state)
{
    label(state, false);
}
BENCHMARK(label_dense)->Unit(benchmark::kMillisecond);

void label_hashed(benchmark::State& state)
{
    label(state, true);
}
BENCHMARK(label_hashed)->Unit(benchmark::kMillisecond);

void walk_reading_kinds(benchmark::State& state)
{
    labelled_term& t = shared_term();
    for (auto _ : state)
        benchmark::DoNotOptimize(sum_kinds(t.root));
    per_node(state, t.nodes);
}
BENCHMARK(walk_reading_kinds)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
