// rules_bench.cpp - the rule-file suite of bench/rules/: classic rewriting
// programs (Peano arithmetic and Fibonacci, naive reverse, merge sort, quick
// sort, Towers of Hanoi, expression trees evaluated two ways, sums over full
// binary trees, large intermediate terms) at each size their files give
// (bench/rules/suite.h says how), in two forms:
//
//   compiled/<workload>/<n>  the rule file compiled by libxfc at run time
//   emitted/<workload>/<n>   the same file emitted as C++ at build time
//                            (ir_xfmr_add_transformer) and adopted
//
// Only the evaluate call is timed (manual time): the input is parsed before
// and the result printed, checked and deleted after. Every run checks its
// number of rule applications, and its first run its normal form, against a
// reference run of the compiled form: the two forms must agree. Counters:
// rewrites (per run) and rewrites_per_second (over the timed part only).
//
//   rules_bench --normal_forms
//
// runs every workload at every size once in both forms instead, and prints
// one line for each: NAME SIZE REWRITES NORMAL-FORM, the normal form as text
// when it is short and as a hash otherwise (xf_suite::digest); the exit
// status is 1 when the two forms disagree anywhere. bench/compare compares
// these lines with Maude's normal forms.
//
// Everything runs on a thread with a 4 GiB stack: evaluation recurses once
// per level of a term and nests rule runs as deep as the rewrites go.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xfc/xfc.h>

#include "bench_stack.h"
#include "rules/suite.h"
#include "rules_bench_programs.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr size_t main_stack = size_t{4} << 30;

enum class form { compiled, emitted };

const char* form_name(form f)
{
    return f == form::compiled ? "compiled" : "emitted";
}

// A program of the suite: its rule file, read at start-up, and its emitted tables.
struct program {
    std::string file;
    std::string source;
    const xfc_generated_tables* tables = nullptr;
    std::vector<xf_suite::workload> workloads;
};

std::vector<program> load_programs()
{
    std::vector<program> programs;
    for (size_t i = 0; i < suite_program_count; ++i) {
        program p;
        p.file = suite_programs[i].file;
        p.tables = suite_programs[i].tables;
        std::string error;
        if (!xf_suite::read_file(p.file, &p.source))
            throw std::runtime_error(p.file + ": cannot read the rule file");
        if (!xf_suite::read_workloads(p.source, &p.workloads, &error))
            throw std::runtime_error(p.file + ": " + error);
        programs.push_back(std::move(p));
    }
    return programs;
}

// One form of a program, running over a host of its own.
class runner
{
  public:
    runner(const program& p, form f)
    {
        if (f == form::compiled) {
            std::vector<xfc::diagnostic> diagnostics;
            xfc::options options;
            options.file = p.file;
            transformer_ = xfc::transformer::compile(host_, p.source, options, diagnostics);
            if (!transformer_) {
                std::string text = p.file + " does not compile";
                for (const xfc::diagnostic& d : diagnostics)
                    if (d.level == xfc::diagnostic::severity::error) {
                        text = d.text();
                        break;
                    }
                throw std::runtime_error(text);
            }
        } else {
            transformer_ = xfc::transformer::adopt(host_, *p.tables);
        }
    }

    // The normal form of `input`, its text and the rule applications, with
    // the time of the evaluate call alone.
    struct result {
        std::string text;
        uint64_t rewrites = 0;
        double seconds = 0;
    };
    result run(const std::string& input, bool print)
    {
        term_node* term = host_.parse(input);
        transformer_->reset_counts();
        const clock_type::time_point start = clock_type::now();
        transformer_->evaluate(&term);
        const clock_type::time_point end = clock_type::now();
        result r;
        r.seconds = std::chrono::duration<double>(end - start).count();
        r.rewrites = transformer_->rule_applications();
        if (print)
            r.text = host_.print(term);
        host_.release(term);
        return r;
    }

  private:
    xfc::host host_;
    std::unique_ptr<xfc::transformer> transformer_;
};

struct reference {
    uint64_t rewrites = 0;
    std::string digest;
};

// The compiled form's result for each workload and size, computed once.
std::map<std::string, reference>& references()
{
    static std::map<std::string, reference> cache;
    return cache;
}

const reference& reference_for(const program& p, const xf_suite::workload& w, uint64_t n,
                               const std::string& input)
{
    const std::string key = w.name + "/" + std::to_string(n);
    auto found = references().find(key);
    if (found == references().end()) {
        runner compiled(p, form::compiled);
        const runner::result r = compiled.run(input, true);
        found = references().emplace(key, reference{r.rewrites, xf_suite::digest(r.text)}).first;
    }
    return found->second;
}

void run_workload(benchmark::State& state, const program* p, const xf_suite::workload* w,
                  uint64_t n, form f)
{
    try {
        const std::string input = xf_suite::input_text(w->term, n);
        if (input.empty())
            throw std::runtime_error("the term of " + w->name +
                                     " has a placeholder it cannot expand");
        const reference& expected = reference_for(*p, *w, n, input);
        runner r(*p, f);
        uint64_t total = 0;
        double seconds = 0;
        bool first = true;
        for (auto _ : state) {
            const runner::result result = r.run(input, first);
            if (result.rewrites != expected.rewrites) {
                state.SkipWithError("the rule applications differ from the reference run's");
                return;
            }
            if (first && xf_suite::digest(result.text) != expected.digest) {
                state.SkipWithError("the normal form differs from the reference run's");
                return;
            }
            first = false;
            state.SetIterationTime(result.seconds);
            seconds += result.seconds;
            total += result.rewrites;
        }
        state.counters["rewrites"] = static_cast<double>(expected.rewrites);
        state.counters["rewrites_per_second"] =
            seconds > 0 ? static_cast<double>(total) / seconds : 0.0;
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

void register_benchmarks(const std::vector<program>& programs)
{
    for (const program& p : programs)
        for (const xf_suite::workload& w : p.workloads)
            for (const uint64_t n : w.sizes)
                for (const form f : {form::compiled, form::emitted})
                    benchmark::RegisterBenchmark(
                        (std::string(form_name(f)) + "/" + w.name + "/" + std::to_string(n))
                            .c_str(),
                        &run_workload, &p, &w, n, f)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
}

// --normal_forms: every workload at every size in both forms, one line each.
int print_normal_forms(const std::vector<program>& programs)
{
    int status = 0;
    for (const program& p : programs) {
        runner compiled(p, form::compiled);
        runner emitted(p, form::emitted);
        for (const xf_suite::workload& w : p.workloads)
            for (const uint64_t n : w.sizes) {
                const std::string input = xf_suite::input_text(w.term, n);
                const runner::result a = compiled.run(input, true);
                const runner::result b = emitted.run(input, true);
                const std::string digest = xf_suite::digest(a.text);
                std::printf("%s %llu %llu %s\n", w.name.c_str(), static_cast<unsigned long long>(n),
                            static_cast<unsigned long long>(a.rewrites), digest.c_str());
                if (b.rewrites != a.rewrites || b.text != a.text) {
                    std::fprintf(
                        stderr,
                        "rules_bench: %s at %llu: the emitted form gives %llu rewrites and %s\n",
                        w.name.c_str(), static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(b.rewrites),
                        xf_suite::digest(b.text).c_str());
                    status = 1;
                }
                std::fflush(stdout);
            }
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    bool normal_forms = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--normal_forms") == 0)
            normal_forms = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int status = 0;
    xf_bench::run_with_stack(main_stack, [&] {
        try {
            static const std::vector<program> programs = load_programs();
            if (normal_forms) {
                status = print_normal_forms(programs);
                return;
            }
            register_benchmarks(programs);
            benchmark::RunSpecifiedBenchmarks();
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "rules_bench: %s\n", failure.what());
            status = 1;
        }
    });
    benchmark::Shutdown();
    return status;
}
