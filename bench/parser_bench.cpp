// parser_bench.cpp - parse time per argument for a run of 1,000 arguments in
// each form of automaton word: fixed, n then list (n 0 and n 2), and a row
// table that gathers the arguments into a list with one test per argument.
// Trees come from the default heap context and are released after each parse
// (outside the timing). Then parse and free_tree of the short runs that
// pattern binding hands the parser on every rewrite (0 to 3 arguments).
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include <ir_xfmr/dfa_parser.h>

namespace
{

constexpr uint32_t argument_count = 1000;

bool always(void*, uint32_t, term_node*)
{
    return true;
}

_xf_dfa_entry test_entry(uint32_t pid, uint32_t next)
{
    return {static_cast<int64_t>(uint64_t{pid} << 1), next, 0};
}
_xf_dfa_entry action(uint32_t code, uint32_t argument, uint32_t next)
{
    return {static_cast<int64_t>((uint64_t{argument} << 4) | (uint64_t{code} << 1) | 1), next, 0};
}

// state 0: new list; state 1: a term of PID 5 goes to 2, else accept;
// state 2: append, back to 1
const _xf_dfa_entry row_0[] = {action(3, 0, 1)};
const _xf_dfa_entry row_1[] = {test_entry(5, 2), action(0, 0, 0)};
const _xf_dfa_entry row_2[] = {action(4, 0, 1)};
const _xf_dfa_entry* const list_rows[] = {row_0, row_1, row_2};

enum form : int64_t { fixed = 0, list_alone = 1, two_then_list = 2, row_table = 3 };

uint64_t word_of(int64_t f)
{
    switch (f) {
    case fixed:
        return 0xFFFFFFFFu;
    case list_alone:
        return 1;
    case two_then_list:
        return 5;
    default:
        return reinterpret_cast<uint64_t>(list_rows);
    }
}

void BM_parse(benchmark::State& st)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    _dfa_parser_context context{};
    kst_initialize_dfa_parser_context(&context, &heap.base, argument_count + 1);
    context.test_context = nullptr;
    context.test = &always;

    std::vector<term_node> terms(argument_count);
    std::vector<term_node*> slots;
    for (auto& t : terms)
        slots.push_back(&t);
    const uint64_t word = word_of(st.range(0));

    for (auto _ : st) {
        _xtype_parse_tree* tree = context.parse(&context, word, argument_count, slots.data());
        benchmark::DoNotOptimize(tree);
        st.PauseTiming();
        context.free_tree(&heap.base, tree);
        st.ResumeTiming();
    }
    st.counters["per_argument"] =
        benchmark::Counter(argument_count, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
    kst_clear_dfa_parser_context(&context);
    ut_heap_context_destroy(&heap);
}

BENCHMARK(BM_parse)
    ->ArgName("form")
    ->Arg(fixed)
    ->Arg(list_alone)
    ->Arg(two_then_list)
    ->Arg(row_table);

// The same with the release of the tree timed too: what a pattern binder
// pays for a tree from parse to free_tree.
void BM_parse_and_free(benchmark::State& st)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    _dfa_parser_context context{};
    kst_initialize_dfa_parser_context(&context, &heap.base, argument_count + 1);
    context.test = &always;
    std::vector<term_node> terms(argument_count);
    std::vector<term_node*> slots;
    for (auto& t : terms)
        slots.push_back(&t);
    const uint64_t word = word_of(st.range(0));
    for (auto _ : st)
        context.free_tree(&heap.base, context.parse(&context, word, argument_count, slots.data()));
    st.counters["per_argument"] =
        benchmark::Counter(argument_count, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
    kst_clear_dfa_parser_context(&context);
    ut_heap_context_destroy(&heap);
}

BENCHMARK(BM_parse_and_free)
    ->ArgName("form")
    ->Arg(fixed)
    ->Arg(list_alone)
    ->Arg(two_then_list)
    ->Arg(row_table);

// Parse and free_tree of one short run: what pattern binding pays per
// application it takes apart (argument runs of a term rewriting system are
// mostly one or two arguments long).
void BM_short_run(benchmark::State& st)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    _dfa_parser_context context{};
    kst_initialize_dfa_parser_context(&context, &heap.base, 8);
    context.test = &always;
    term_node terms[3]{};
    term_node* slots[3] = {&terms[0], &terms[1], &terms[2]};
    const uint64_t word = word_of(st.range(0));
    const auto count = static_cast<uint32_t>(st.range(1));
    for (auto _ : st)
        context.free_tree(&heap.base, context.parse(&context, word, count, slots));
    kst_clear_dfa_parser_context(&context);
    ut_heap_context_destroy(&heap);
}

BENCHMARK(BM_short_run)
    ->ArgNames({"form", "count"})
    ->Args({fixed, 0})
    ->Args({fixed, 1})
    ->Args({fixed, 2})
    ->Args({fixed, 3})
    ->Args({list_alone, 2})
    ->Args({two_then_list, 3})
    ->Args({row_table, 2});

} // namespace

BENCHMARK_MAIN();
