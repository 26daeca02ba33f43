// The term IR on large terms, over the default memory context: building and
// deleting a term of 10^6 nodes through the calls a transformer makes (term
// lists that become applications, or applications made from their slots),
// cloning and comparing it, and parsing and printing it.
//
// The term is the numeral s(s(...s(0)...)) with 500000 applications: 10^6 + 1
// nodes (each level an application and the constant term s).
#include <string>

#include <benchmark/benchmark.h>

#include <k_ir/k_ir.h>

namespace
{

constexpr uint32_t depth = 500000;
// Widened before multiplying, so later products with the iteration count stay in 64 bits: 2 *
// 500000 + 1 = 1000001.
constexpr int64_t nodes = 2 * int64_t{depth} + 1;

struct ir_setup {
    ut_heap_context heap;
    _ir_context* ir;
    kir_environment* env;
    constant_node* s;
    constant_node* zero;

    // Order matters: the IR context takes its memory from the heap, the environment sits on the IR
    // context, and both constants need the two of them.
    ir_setup()
    {
        ut_heap_context_initialize(&heap, nullptr);
        ir = kst_new_ir_context(&heap.base);
        env = kst_new_environment(ir);
        // The second field is the length without the terminator: "fun(int, int)" has 13
        // characters.
        const kir_text fun = {"fun(int, int)", 13};
        type_node* type = kst_parse_type(env, &fun);
        const char* name = "s";
        s = kst_new_constant(ir, type, &name);
        // Naming s in the environment lets parse_and_print resolve the "s" in its source text; the
        // setup still holds its own reference, which the destructor deletes.
        kst_new_named_constant(env, name, s);
        kst_delete_type(ir, type);
        const kir_text zero_text = {"0", 1};
        zero = kst_parse_constant(env, &zero_text);
    }
    ~ir_setup()
    {
        // Teardown runs against construction: the constants go while the IR context lives, and the
        // heap goes last.
        kst_delete_constant(ir, zero);
        kst_delete_constant(ir, s);
        kst_delete_environment(env);
        kst_delete_ir_context(ir);
        ut_heap_context_destroy(&heap);
    }

    // s(s(...s(0)...)), built bottom up as template instantiation builds.
    term_node* numeral() const
    {
        // Each round wraps the term so far: 0, then s(0), then s(s(0)). The list takes t and the
        // application consumes the list, so one root owns everything at the end.
        term_node* t = kst_new_constant_term(ir, 0, zero);
        for (uint32_t i = 0; i < depth; ++i) {
            _term_list* args = kst_new_term_list(ir, 1);
            kst_fill_term_list(ir, args, t);
            t = kst_new_application_consume_term_list(ir, 0, kst_new_constant_term(ir, 0, s), args);
        }
        return t;
    }

    // The same numeral, each application made from its slots.
    term_node* numeral_from_slots() const
    {
        term_node* t = kst_new_constant_term(ir, 0, zero);
        for (uint32_t i = 0; i < depth; ++i) {
            // The head takes slot 0, so the count passed is 2 for an application with one
            // argument.
            term_node* const slots[] = {kst_new_constant_term(ir, 0, s), t};
            t = kst_new_application_n(ir, 0, 2, slots);
        }
        return t;
    }
};

void build_and_delete(benchmark::State& state)
{
    ir_setup setup;
    for (auto _ : state) {
        term_node* t = setup.numeral();
        benchmark::DoNotOptimize(t);
        // Deleting inside the timed loop keeps one term alive at a time and makes each iteration
        // pay for both halves.
        kst_delete_term_recursively(setup.ir, t);
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(build_and_delete)->Unit(benchmark::kMillisecond);

void build_from_slots_and_delete(benchmark::State& state)
{
    ir_setup setup;
    for (auto _ : state) {
        term_node* t = setup.numeral_from_slots();
        benchmark::DoNotOptimize(t);
        kst_delete_term_recursively(setup.ir, t);
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(build_from_slots_and_delete)->Unit(benchmark::kMillisecond);

void delete_only(benchmark::State& state)
{
    ir_setup setup;
    for (auto _ : state) {
        // Building the term is kept off the clock, as each deletion needs a fresh one.
        state.PauseTiming();
        term_node* t = setup.numeral();
        state.ResumeTiming();
        kst_delete_term_recursively(setup.ir, t);
    }
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(delete_only)->Unit(benchmark::kMillisecond);

void clone_compare_and_delete(benchmark::State& state)
{
    ir_setup setup;
    // The original is built once and outlives the loop; only its copies are deleted per iteration.
    term_node* t = setup.numeral();
    for (auto _ : state) {
        term_node* copy = kst_clone_term(setup.ir, t);
        // The copy matches the original, so no early mismatch cuts the comparison short.
        benchmark::DoNotOptimize(kst_isomorphic_terms_ignore_annot(setup.ir, t, copy));
        kst_delete_term_recursively(setup.ir, copy);
    }
    // Must precede the end of the function, where setup destroys the IR context.
    kst_delete_term_recursively(setup.ir, t);
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(clone_compare_and_delete)->Unit(benchmark::kMillisecond);

void parse_and_print(benchmark::State& state)
{
    ir_setup setup;
    std::string text;
    for (uint32_t i = 0; i < depth; ++i)
        text += "s(";
    text += "0";
    text.append(depth, ')');
    // Borrows the string's buffer, so text must stay unchanged while the loop runs.
    const kir_text source = {text.data(), text.size()};
    for (auto _ : state) {
        term_node* t = kst_parse_term(setup.env, &source, nullptr, 0);
        std::string printed = kst_term_to_string(setup.env, t);
        benchmark::DoNotOptimize(printed.data());
        kst_delete_term_recursively(setup.ir, t);
    }
    state.SetItemsProcessed(state.iterations() * nodes);
    // The factor 2 counts the text once as parsed and once as printed: 2 * 1500001 bytes per
    // iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * text.size()));
}
BENCHMARK(parse_and_print)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
