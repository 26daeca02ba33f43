// step_bench.cpp - the step of the dense and the hashed step table on the same
// automaton (1,000 states over 200 PIDs, and larger), and the cost of
// building the hashed table.
//
// The automaton: a bushy PID hierarchy under a top PID 1, a block of
// complement PIDs and some type PID pairs; each state has one to four arcs on
// specific PIDs, some states an arc on a PID high in the hierarchy, and some
// a last arc on the top PID (a live default with exceptions). The dense
// matrix is the hashed table's expansion, so both answer every step alike.
//
// The step runs replay one fixed walk: each step's state is the previous
// step's result (a chain, as the evaluator runs an application's
// arguments); half the arguments are PIDs the current state has an arc for,
// half are drawn from all PIDs; a dead state restarts at a random state.
// The runs come in two kinds: with a column function that reads the PID
// from the fake argument itself (the cost of the table alone), and with the
// PID read through the PID record from real terms, as the evaluator runs
// it. After the runs, the hashed/dense ratios and the growth of the build
// are printed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <ir_xfmr/pid.h>
#include <ir_xfmr/step_2d.h>
#include <ir_xfmr/step_hashed.h>
#include <k_ir/k_ir.h>

#include "bench_memory.h"

// ---- every heap allocation of the process is counted -------------------------

// GCC pairs the replaced operators below with the library's own when it
// inlines them and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace
{
std::atomic<size_t> heap_allocations{0};
}

void* operator new(size_t size)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}

namespace
{

// ---- the automaton -----------------------------------------------------------

struct automaton {
    uint32_t states = 0;
    uint32_t pids = 0;
    std::vector<std::vector<uint32_t>> below; // descendant lists, each ended by 0
    std::vector<const uint32_t*> descendants;
    std::vector<std::vector<_xf_arc>> arc_lists; // index 0 unused
    std::vector<const _xf_arc*> arcs;
    std::vector<_xf_type_pid_pair> pairs;
    uint32_t base_origin = 0;
    uint32_t complement_origin = 0;
    uint32_t complement_end = 0;
};

automaton make_automaton(uint32_t states, uint32_t pids, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto below = [&](uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
    };

    automaton a;
    a.states = states;
    a.pids = pids;
    a.below.assign(pids, {});
    // parents lean towards the top: a bushy hierarchy a few levels deep
    for (uint32_t p = 2; p < pids; ++p) {
        const double u = unit(random);
        a.below[1 + static_cast<uint32_t>((p - 1) * u * u)].push_back(p);
    }
    for (auto& list : a.below) {
        list.push_back(0);
        a.descendants.push_back(list.data());
    }
    // ten complement PIDs over ten base PIDs near the end of the range
    a.base_origin = pids - 40;
    a.complement_origin = pids - 20;
    a.complement_end = a.complement_origin + 10;
    for (int i = 0; i < 20; ++i)
        a.pairs.push_back({2 + below(pids - 2), 2 + below(10)});

    a.arc_lists.resize(states + 1);
    for (uint32_t s = 1; s <= states; ++s) {
        auto& list = a.arc_lists[s];
        const uint32_t specific = 1 + below(4);
        for (uint32_t i = 0; i < specific; ++i)
            list.push_back({2 + below(pids - 2), 1 + below(states)});
        if (below(100) < 15)
            list.push_back({2 + below(8), 1 + below(states)}); // a PID high up
        if (below(100) < 10)
            list.push_back({1, 1 + below(states)}); // everything else
        list.push_back({0, 0});
    }
    a.arcs.push_back(nullptr);
    for (uint32_t s = 1; s <= states; ++s)
        a.arcs.push_back(a.arc_lists[s].data());
    return a;
}

uint32_t pid_of(void*, term_node* term)
{
    return term->id;
}
uint32_t pid_plus_one(void*, term_node* term)
{
    return term->id + 1;
}
uint32_t recorded_pid(void* pids, term_node* term)
{
    auto* rec = static_cast<_xf_pid*>(pids);
    return rec->get_pid(rec, term);
}
uint32_t recorded_pid_plus_one(void* pids, term_node* term)
{
    auto* rec = static_cast<_xf_pid*>(pids);
    return rec->get_pid(rec, term) + 1;
}

void build_hashed(_xf_hstep& rec, const automaton& a, _memory_context* memory)
{
    rec.state_count = a.states;
    rec.column_count = a.pids;
    rec.column_context = nullptr;
    rec.column = &pid_of;
    kst_xfhs_initialize(&rec, memory, a.arcs.data(), a.descendants.data(),
                        static_cast<uint32_t>(a.pairs.size()), a.pairs.data(), a.base_origin,
                        a.complement_origin, a.complement_end);
}

// ---- the fixture shared by the step runs ---------------------------------------

struct step_fixture {
    explicit step_fixture(uint32_t states, uint32_t pids) : a(make_automaton(states, pids, 42))
    {
        build_hashed(hashed, a, memory);

        terms.resize(pids);
        for (uint32_t p = 0; p < pids; ++p)
            terms[p].id = p;

        // real terms, one integer constant per PID, labelled by a PID record
        ut_heap_context_initialize(&heap, nullptr);
        ir = kst_new_ir_context(&heap.base);
        environment = kst_new_environment(ir);
        kst_xfpid_initialize(&pid_record, ir, nullptr, 0, a.descendants.data(),
                             static_cast<uint32_t>(a.pairs.size()), a.pairs.data(), a.base_origin,
                             a.complement_origin, 1);
        for (uint32_t p = 0; p < pids; ++p) {
            const std::string text = std::to_string(p);
            const kir_text span{text.data(), text.size()};
            real_terms.push_back(kst_parse_term(environment, &span, nullptr, 0));
            pid_record.set_pid(&pid_record, real_terms.back(), p);
        }

        // the dense matrix: one row per state, row 0 dead, column = PID + 1
        term_node term{};
        matrix.assign(size_t{states + 1} * pids, 0);
        for (uint32_t s = 1; s <= states; ++s)
            for (uint32_t p = 0; p < pids; ++p) {
                term.id = p;
                matrix[size_t{s} * pids + p] =
                    static_cast<uint16_t>(hashed.step(&hashed, s, &term));
            }
        dense.reserved = 0;
        dense.columns = pids;
        dense.table = matrix.data();
        dense.column_context = nullptr;
        dense.column = &pid_plus_one;
        kst_xf2ds_initialize(&dense);

        // the walk
        std::mt19937 random(7);
        auto below = [&](uint32_t n) {
            return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
        };
        uint32_t state = 1 + below(states);
        first_state = state;
        std::vector<uint32_t> live;
        for (size_t i = 0; i < walk_length; ++i) {
            live.clear();
            for (uint32_t p = 0; p < pids; ++p)
                if (matrix[size_t{state} * pids + p] != 0)
                    live.push_back(p);
            const uint32_t pid =
                !live.empty() && below(2) == 0 ? live[below(live.size())] : below(pids);
            walk.push_back({&terms[pid], 1 + below(states)});
            real_walk.push_back({real_terms[pid], walk.back().restart});
            state = matrix[size_t{state} * pids + pid];
            if (state == 0)
                state = walk.back().restart;
            else
                ++live_steps;
        }
    }
    ~step_fixture()
    {
        kst_xfhs_clear(&hashed);
        for (term_node* t : real_terms)
            kst_delete_term_recursively(ir, t);
        kst_xfpid_clear(&pid_record);
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        ut_heap_context_destroy(&heap);
    }

    struct move {
        term_node* term;
        uint32_t restart; // the state to go on from when this step is dead
    };
    static constexpr size_t walk_length = 1 << 14;

    // Points the column functions at the fake or at the real terms and
    // returns the walk over them.
    const std::vector<move>& use(bool real)
    {
        hashed.column = real ? &recorded_pid : &pid_of;
        hashed.column_context = real ? &pid_record : nullptr;
        dense.column = real ? &recorded_pid_plus_one : &pid_plus_one;
        dense.column_context = real ? &pid_record : nullptr;
        return real ? real_walk : walk;
    }

    automaton a;
    xf_bench::counting_memory memory;
    _xf_hstep hashed{};
    _xf_2dstep dense{};
    std::vector<uint16_t> matrix;
    std::vector<term_node> terms;
    std::vector<move> walk;
    ut_heap_context heap{};
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
    _xf_pid pid_record{};
    std::vector<term_node*> real_terms;
    std::vector<move> real_walk;
    size_t live_steps = 0;
    uint32_t first_state = 1;
};

step_fixture& fixture_for(uint32_t states, uint32_t pids)
{
    // built once for every run of that size
    static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<step_fixture>> fixtures;
    std::unique_ptr<step_fixture>& f = fixtures[{states, pids}];
    if (f == nullptr)
        f = std::make_unique<step_fixture>(states, pids);
    return *f;
}

template <class Record>
uint64_t replay(Record& rec, const std::vector<step_fixture::move>& walk, uint32_t first_state)
{
    uint64_t checksum = 0;
    uint32_t state = first_state;
    for (const auto& m : walk) {
        state = rec.step(&rec, state, m.term);
        checksum += state;
        if (state == 0)
            state = m.restart;
    }
    return checksum;
}

// Arguments: states, PIDs, and 1 to read PIDs through the PID record.
template <class Record> void run_steps(benchmark::State& st, Record step_fixture::*which)
{
    step_fixture& f =
        fixture_for(static_cast<uint32_t>(st.range(0)), static_cast<uint32_t>(st.range(1)));
    const uint64_t expected = replay(f.hashed, f.use(false), f.first_state);
    const auto& walk = f.use(st.range(2) != 0);
    if (replay(f.hashed, walk, f.first_state) != expected ||
        replay(f.dense, walk, f.first_state) != expected) {
        st.SkipWithError("the two tables disagree");
        return;
    }
    Record& rec = f.*which;
    const size_t heap_before = heap_allocations.load();
    const size_t memory_before = f.memory.allocations();
    for (auto _ : st)
        benchmark::DoNotOptimize(replay(rec, walk, f.first_state));
    st.counters["allocations"] = static_cast<double>(heap_allocations.load() - heap_before +
                                                     f.memory.allocations() - memory_before);
    st.counters["per_step"] = benchmark::Counter(static_cast<double>(walk.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
    st.counters["live_share"] =
        static_cast<double>(f.live_steps) / static_cast<double>(walk.size());
    st.counters["exceptions"] = static_cast<double>(f.hashed.table->count);
}

void BM_dense_step(benchmark::State& st)
{
    run_steps(st, &step_fixture::dense);
}
void BM_hashed_step(benchmark::State& st)
{
    run_steps(st, &step_fixture::hashed);
}

void BM_hashed_initialize(benchmark::State& st)
{
    const automaton a =
        make_automaton(static_cast<uint32_t>(st.range(0)), static_cast<uint32_t>(st.range(1)), 42);
    xf_bench::counting_memory memory;
    size_t table_bytes = 0;
    size_t peak_bytes = 0;
    size_t allocations = 0;
    size_t exceptions = 0;
    for (auto _ : st) {
        _xf_hstep rec{};
        memory.reset_peak();
        const size_t before = memory.allocations();
        build_hashed(rec, a, memory);
        st.PauseTiming();
        table_bytes = memory.live_bytes();
        peak_bytes = memory.peak_bytes();
        allocations = memory.allocations() - before;
        exceptions = rec.table->count;
        kst_xfhs_clear(&rec);
        st.ResumeTiming();
    }
    st.counters["table_bytes"] = static_cast<double>(table_bytes);
    st.counters["peak_bytes"] = static_cast<double>(peak_bytes);
    st.counters["allocations"] = static_cast<double>(allocations);
    st.counters["exceptions"] = static_cast<double>(exceptions);
}

BENCHMARK(BM_dense_step)->Args({1000, 200, 0})->Args({4000, 800, 0})->Args({1000, 200, 1});
BENCHMARK(BM_hashed_step)->Args({1000, 200, 0})->Args({4000, 800, 0})->Args({1000, 200, 1});
BENCHMARK(BM_hashed_initialize)
    ->Args({1000, 200})
    ->Args({2000, 200})
    ->Args({1000, 400})
    ->Args({2000, 400})
    ->Args({4000, 800})
    ->Unit(benchmark::kMillisecond);

// ---- the summary -------------------------------------------------------------

// Keeps the time per iteration and the counters of every run, and prints the
// ratios that the step and the build are judged by.
class summary_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // with repetitions, the median stands for the run
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration && medians_.count(run.run_name.str()) == 0) {
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
                bytes_[run.run_name.str()] = counter(run, "table_bytes");
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_.insert(run.run_name.str());
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
                bytes_[run.run_name.str()] = counter(run, "table_bytes");
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_summary() const
    {
        std::printf("\n");
        for (const char* run : {"1000/200/0", "4000/800/0", "1000/200/1"}) {
            const double dense = time_of(std::string("BM_dense_step/") + run);
            const double hashed = time_of(std::string("BM_hashed_step/") + run);
            if (dense > 0 && hashed > 0)
                std::printf("step %-11s hashed/dense = %.2f (goal: at most 3)\n", run,
                            hashed / dense);
        }
        const std::string base = "BM_hashed_initialize/1000/200";
        for (const char* size : {"2000/200", "1000/400", "2000/400", "4000/800"}) {
            const std::string name = std::string("BM_hashed_initialize/") + size;
            if (time_of(base) > 0 && time_of(name) > 0)
                std::printf("initialize %-9s vs 1000/200: time x%.2f, table bytes x%.2f\n", size,
                            time_of(name) / time_of(base), bytes_of(name) / bytes_of(base));
        }
    }

  private:
    static double counter(const Run& run, const char* name)
    {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
    }
    double time_of(const std::string& name) const
    {
        const auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    double bytes_of(const std::string& name) const
    {
        const auto it = bytes_.find(name);
        return it == bytes_.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> times_;
    std::map<std::string, double> bytes_;
    std::set<std::string> medians_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    summary_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    benchmark::Shutdown();
    return 0;
}
