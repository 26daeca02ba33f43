// rewrite_bench.cpp - whole rewrites with the Peano transformer
// (examples/peano): add(n, n) for n = 1,000, 10^5 and 10^6, mul(n, n) for
// n = 100, 300 and 1,000, fib(k) for k = 15, 20, 25 and 30.
//
//   peano/<workload>         the transformer: labelling, automaton runs, rule
//                            application through the binding table, parse
//                            trees and templates (the hand-written tables of
//                            examples/peano/peano_generated.cpp), all run by
//                            the library
//   interpreted/<workload>   the same seven rules compiled from
//                            examples/peano/peano.xfr by libxfc at run time
//                            (dense step table), over an xfc::host: records
//                            run by the library, as above
//   compiled/<workload>      peano.xfr emitted as C++ at build time with
//                            compiled rules (ir_xfmr_add_transformer ...
//                            COMPILED, xfc emit --compiled) and adopted over
//                            an xfc::host: the generated code's own step and
//                            a function for each rule
//   floor/<workload>         the hand-written rewriter of peano_floor.h over
//                            the same term IR, the floor for the above
//   threads/fib/25/<n>       n threads at once, each with its own heap, IR
//                            context and transformer (the hand-written
//                            tables), each rewriting fib(25); a round ends
//                            with its last thread (rewrites_per_second), and
//                            threads_summed adds up each thread's own rate
//
// Only the rewrite is timed (manual time): the input is built before and the
// result checked and deleted after. Every run checks the value and the number
// of rule applications, which equal the equation applications that Maude
// reports for the same terms (bench/compare prints both). Counters:
// rewrites (per run) and rewrites_per_second (over the timed part only).
//
// Labelling alone (evaluate_term over a 10^6-node term, against a walk that
// reads only the kinds) is in evaluator_bench.cpp and label_bench.cpp; the
// step tables are in step_bench.cpp; a row-table parse of 1,000 arguments in
// parser_bench.cpp.
//
// All three transformers run over the shared library (libir_xfmr.so, which
// libxfc links as well; the examples' variant for it), so that peano/ and
// interpreted/ differ in their tables only, and compiled/ in the code the
// build generated for its rules.
//
// Everything runs on a thread with a 4 GiB stack: add of two 10^6 numerals
// nests 10^6 rule runs.
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xfc/xfc.h>

#include "bench_stack.h"
#include "peano_compiled_generated.h"
#include "peano_floor.h"
#include "peano_workloads.h"

namespace
{

using xf_bench::peano_host;
using xf_bench::peano_operation;
using xf_bench::peano_workload;
using clock_type = std::chrono::steady_clock;

constexpr size_t main_stack = size_t{4} << 30;
constexpr size_t worker_stack = size_t{256} << 20;

double seconds_between(clock_type::time_point start, clock_type::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

void report(benchmark::State& state, const peano_workload& w, uint64_t total_rewrites,
            double seconds)
{
    state.counters["rewrites"] = static_cast<double>(xf_bench::expected_rewrites(w));
    state.counters["rewrites_per_second"] =
        seconds > 0 ? static_cast<double>(total_rewrites) / seconds : 0.0;
}

// One rewrite of the workload per iteration, by `rewriter` (the host's
// transformer or the floor): evaluate(slot), applications(), reset(). The host
// builds the input (input(w)) and owns the IR context (ir()).
template <class Host, class Rewriter>
void run_rewrites(benchmark::State& state, const peano_workload& w, Host& host, Rewriter& rewriter)
{
    const uint64_t expected = xf_bench::expected_rewrites(w);
    const auto value = static_cast<int64_t>(xf_bench::expected_value(w));
    uint64_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        term_node* term = host.input(w);
        rewriter.reset();
        state.ResumeTiming();

        const clock_type::time_point start = clock_type::now();
        rewriter.evaluate(&term);
        const clock_type::time_point end = clock_type::now();

        state.PauseTiming();
        const uint64_t rewrites = rewriter.applications();
        const bool right = xf_examples::peano_value(term) == value;
        kst_delete_term_recursively(host.ir(), term);
        state.ResumeTiming();
        if (rewrites != expected || !right) {
            state.SkipWithError(rewrites != expected ? "wrong number of rule applications"
                                                     : "wrong result");
            break;
        }
        state.SetIterationTime(seconds_between(start, end));
        seconds += seconds_between(start, end);
        total += rewrites;
    }
    report(state, w, total, seconds);
}

struct transformer_rewriter {
    xf_examples::transformer& peano;
    void evaluate(term_node** slot) { peano.evaluate(slot); }
    uint64_t applications() const { return peano.rule_applications(); }
    void reset() { peano.reset_counts(); }
};

struct floor_rewriter {
    xf_bench::peano_floor floor;
    void evaluate(term_node** slot) { floor.evaluate(slot); }
    uint64_t applications() const { return floor.applications(); }
    void reset() { floor.reset_count(); }
};

// The Peano rules of examples/peano/peano.xfr over an xfc::host of their own
// (heap, IR context, environment), in one of two forms: compiled by libxfc at
// run time from the file, which is read from the source tree (the build passes
// its path in XF_PEANO_RULES), or the tables the build emitted with compiled
// rules (peano_compiled_generated.cpp), adopted.
enum class xfc_form { interpreted, compiled };

class xfc_peano_host
{
  public:
    explicit xfc_peano_host(xfc_form form)
    {
        if (form == xfc_form::compiled) {
            peano_ = xfc::transformer::adopt(host_, peano_compiled_tables);
        } else {
            std::vector<xfc::diagnostic> diagnostics;
            peano_ = xfc::transformer::compile_file(host_, XF_PEANO_RULES, {}, diagnostics);
            if (!peano_) {
                error_ = "peano.xfr does not compile";
                for (const xfc::diagnostic& d : diagnostics)
                    if (d.level == xfc::diagnostic::severity::error) {
                        error_ = d.text();
                        break;
                    }
                return;
            }
        }
        if (!peano_->sizes().dense)
            error_ = "peano.xfr compiled to a hashed step table";
    }
    xfc_peano_host(const xfc_peano_host&) = delete;
    xfc_peano_host& operator=(const xfc_peano_host&) = delete;

    // Empty when the transformer is running.
    const std::string& error() const { return error_; }
    _ir_context* ir() const { return host_.ir(); }
    xfc::transformer& peano() const { return *peano_; }
    term_node* input(const peano_workload& w) const
    {
        return xf_bench::peano_input(host_.environment(), w);
    }

  private:
    xfc::host host_;
    std::unique_ptr<xfc::transformer> peano_;
    std::string error_;
};

struct xfc_rewriter {
    xfc::transformer& peano;
    void evaluate(term_node** slot) { peano.evaluate(slot); }
    uint64_t applications() const { return peano.rule_applications(); }
    void reset() { peano.reset_counts(); }
};

void xfc_rewrite(benchmark::State& state, peano_workload w, xfc_form form)
{
    xfc_peano_host host(form);
    if (!host.error().empty()) {
        state.SkipWithError(host.error().c_str());
        return;
    }
    xfc_rewriter rewriter{host.peano()};
    run_rewrites(state, w, host, rewriter);
}

void interpreted_rewrite(benchmark::State& state, peano_workload w)
{
    xfc_rewrite(state, w, xfc_form::interpreted);
}

void compiled_rewrite(benchmark::State& state, peano_workload w)
{
    xfc_rewrite(state, w, xfc_form::compiled);
}

void peano_rewrite(benchmark::State& state, peano_workload w)
{
    peano_host host;
    transformer_rewriter rewriter{host.peano()};
    run_rewrites(state, w, host, rewriter);
}

void floor_rewrite(benchmark::State& state, peano_workload w)
{
    peano_host host;
    floor_rewriter rewriter{xf_bench::peano_floor(host.environment())};
    run_rewrites(state, w, host, rewriter);
}

// ---- threads ---------------------------------------------------------------

// `threads` workers, each with its own host, rewrite the workload at once,
// once per iteration. An iteration's time runs from the moment all workers
// are ready to the end of the last rewrite; inputs are built and results
// deleted outside it, and each worker rewrites once before the first round.
// rewrites_per_second is the total over all threads.
void threaded_rewrite(benchmark::State& state, peano_workload w)
{
    const auto threads = static_cast<size_t>(state.range(0));
    const uint64_t expected = xf_bench::expected_rewrites(w);
    const auto value = static_cast<int64_t>(xf_bench::expected_value(w));

    clock_type::time_point start;
    std::barrier ready(static_cast<std::ptrdiff_t>(threads + 1),
                       [&start]() noexcept { start = clock_type::now(); });
    std::barrier done(static_cast<std::ptrdiff_t>(threads + 1));
    std::vector<clock_type::time_point> ends(threads);
    std::vector<char> wrong(threads, 0);
    bool stop = false; // written by this thread between rounds only

    std::vector<std::unique_ptr<xf_bench::stack_thread>> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<xf_bench::stack_thread>(worker_stack, [&, t] {
            peano_host host;
            // One rewrite before the timed rounds, so that they find the
            // stack and the heap's chunks already touched.
            term_node* warm_up = host.input(w);
            host.peano().evaluate(&warm_up);
            kst_delete_term_recursively(host.ir(), warm_up);
            for (;;) {
                term_node* term = host.input(w);
                host.peano().reset_counts();
                ready.arrive_and_wait();
                if (stop) {
                    kst_delete_term_recursively(host.ir(), term);
                    return;
                }
                host.peano().evaluate(&term);
                ends[t] = clock_type::now();
                if (host.peano().rule_applications() != expected ||
                    xf_examples::peano_value(term) != value)
                    wrong[t] = 1;
                kst_delete_term_recursively(host.ir(), term);
                done.arrive_and_wait();
            }
        }));
    }

    uint64_t total = 0;
    double seconds = 0;
    // Each thread's own time from the common start, summed over the rounds.
    std::vector<double> thread_seconds(threads, 0.0);
    bool failed = false;
    for (auto _ : state) {
        ready.arrive_and_wait();
        done.arrive_and_wait();
        clock_type::time_point last = start;
        for (size_t t = 0; t < threads; ++t) {
            last = ends[t] > last ? ends[t] : last;
            thread_seconds[t] += seconds_between(start, ends[t]);
        }
        for (char w_t : wrong)
            failed = failed || w_t != 0;
        state.SetIterationTime(seconds_between(start, last));
        seconds += seconds_between(start, last);
        total += threads * expected;
    }
    stop = true;
    ready.arrive_and_wait();
    for (auto& worker : workers)
        worker->join();
    if (failed) {
        state.SkipWithError("wrong result or number of rule applications");
        return;
    }
    report(state, w, total, seconds);
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["per_thread"] =
        seconds > 0 ? static_cast<double>(total) / seconds / static_cast<double>(threads) : 0.0;
    // The threads' own rates added up: what they did together when no
    // round waits for its slowest thread.
    double summed = 0;
    for (size_t t = 0; t < threads; ++t)
        summed += thread_seconds[t] > 0 ? static_cast<double>(total / threads) / thread_seconds[t] : 0.0;
    state.counters["threads_summed"] = summed;
}

void register_benchmarks()
{
    for (const peano_workload& w : xf_bench::peano_workloads)
        benchmark::RegisterBenchmark(("peano/" + xf_bench::workload_name(w)).c_str(),
                                     &peano_rewrite, w)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const peano_workload& w : xf_bench::peano_workloads)
        benchmark::RegisterBenchmark(("interpreted/" + xf_bench::workload_name(w)).c_str(),
                                     &interpreted_rewrite, w)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const peano_workload& w : xf_bench::peano_workloads)
        benchmark::RegisterBenchmark(("compiled/" + xf_bench::workload_name(w)).c_str(),
                                     &compiled_rewrite, w)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const peano_workload& w : xf_bench::peano_workloads)
        benchmark::RegisterBenchmark(("floor/" + xf_bench::workload_name(w)).c_str(),
                                     &floor_rewrite, w)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    const peano_workload fib25{peano_operation::fib, 25};
    benchmark::RegisterBenchmark(("threads/" + xf_bench::workload_name(fib25)).c_str(),
                                 &threaded_rewrite, fib25)
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->MinTime(2.0)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_benchmarks();
    xf_bench::run_with_stack(main_stack, [] { benchmark::RunSpecifiedBenchmarks(); });
    benchmark::Shutdown();
    return 0;
}
