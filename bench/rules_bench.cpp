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
// reference run of the interpreted form: the forms must agree. Counters:
// rewrites (per run) and rewrites_per_second (over the timed part only).
//
//   rules_bench --normal_forms
//
// runs every workload at every size once in every form instead, and prints
// one line for each: NAME SIZE REWRITES NORMAL-FORM, the normal form as text
// when it is short and as a hash otherwise (xf_suite::digest); the exit
// status is 1 when the forms disagree anywhere. bench/compare compares
// these lines with Maude's normal forms, with the help of two more modes:
//
//   rules_bench --maude_terms   every workload's input at every size as Maude
//                               reads it in the module that xfc::emit_maude
//                               writes: FILE NAME SIZE TERM, one line each
//   rules_bench --from_maude    Maude's output on standard input: for each
//                               `result SORT: TERM` line the normal form in
//                               the text form (xfc::from_maude_result), one
//                               line each, as --normal_forms prints it
//
// from_maude_result reads terms nested at most 10,000 deep; a deeper result
// (a numeral of fib(25), a list of moves of Hanoi) is read by a reader of its
// own here, which takes the same names and separators without recursion and
// refuses everything else. Where both read a result, they must agree.
//
// Everything runs on a thread with a 4 GiB stack: evaluation recurses once
// per level of a term and nests rule runs as deep as the rewrites go.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xfc/emit.h>
#include <xfc/xfc.h>

#include "bench_stack.h"
#include "rules/suite.h"
#include "rules_bench_programs.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr size_t main_stack = size_t{4} << 30;

enum class form { interpreted, emitted, compiled };

const char* form_name(form f)
{
    return f == form::interpreted ? "interpreted" : f == form::emitted ? "emitted" : "compiled";
}

// A program of the suite: its rule file, read at start-up, and its emitted tables.
struct program {
    std::string file;
    std::string source;
    const xfc_generated_tables* tables = nullptr;
    const xfc_generated_tables* compiled = nullptr;
    std::vector<xf_suite::workload> workloads;
};

std::vector<program> load_programs()
{
    std::vector<program> programs;
    for (size_t i = 0; i < suite_program_count; ++i) {
        program p;
        p.file = suite_programs[i].file;
        p.tables = suite_programs[i].tables;
        p.compiled = suite_programs[i].compiled;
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
        if (f == form::interpreted) {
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
            transformer_ = xfc::transformer::adopt(host_, f == form::emitted ? *p.tables : *p.compiled);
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

// The interpreted form's result for each workload and size, computed once.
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
        runner interpreted(p, form::interpreted);
        const runner::result r = interpreted.run(input, true);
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
                for (const form f : {form::interpreted, form::emitted, form::compiled})
                    benchmark::RegisterBenchmark(
                        (std::string(form_name(f)) + "/" + w.name + "/" + std::to_string(n))
                            .c_str(),
                        &run_workload, &p, &w, n, f)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
}

// --normal_forms: every workload at every size in every form, one line each.
int print_normal_forms(const std::vector<program>& programs)
{
    int status = 0;
    for (const program& p : programs) {
        runner interpreted(p, form::interpreted);
        runner emitted(p, form::emitted);
        runner compiled(p, form::compiled);
        for (const xf_suite::workload& w : p.workloads)
            for (const uint64_t n : w.sizes) {
                const std::string input = xf_suite::input_text(w.term, n);
                const runner::result a = interpreted.run(input, true);
                const std::string digest = xf_suite::digest(a.text);
                std::printf("%s %llu %llu %s\n", w.name.c_str(), static_cast<unsigned long long>(n),
                            static_cast<unsigned long long>(a.rewrites), digest.c_str());
                for (const form f : {form::emitted, form::compiled}) {
                    const runner::result b = (f == form::emitted ? emitted : compiled).run(input, true);
                    if (b.rewrites != a.rewrites || b.text != a.text) {
                        std::fprintf(stderr,
                                     "rules_bench: %s at %llu: the %s form gives %llu rewrites and %s\n",
                                     w.name.c_str(), static_cast<unsigned long long>(n), form_name(f),
                                     static_cast<unsigned long long>(b.rewrites),
                                     xf_suite::digest(b.text).c_str());
                        status = 1;
                    }
                }
                std::fflush(stdout);
            }
    }
    return status;
}

// --maude_terms: every workload's input at every size in Maude's syntax.
int print_maude_terms(const std::vector<program>& programs)
{
    for (const program& p : programs)
        for (const xf_suite::workload& w : p.workloads)
            for (const uint64_t n : w.sizes)
                std::printf("%s %s %llu %s\n", p.file.c_str(), w.name.c_str(),
                            static_cast<unsigned long long>(n),
                            xfc::maude_term(xf_suite::input_text(w.term, n)).c_str());
    return 0;
}

bool plain_name(std::string_view name)
{
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !(letter(name[0]) || name[0] == '_'))
        return false;
    for (const char c : name)
        if (!letter(c) && !digit(c) && c != '_' && c != '\'')
            return false;
    return true;
}

// A result of any depth whose tokens are integers and names (plain names,
// `-` standing for `_`, or `$` and a plain name), in the text form; throws
// std::invalid_argument on anything else (escapes, symbols, nil$, brackets
// around a term).
std::string read_deep_result(std::string_view text)
{
    const std::size_t colon = text.find(": ");
    if (text.substr(0, 7) == "result " && colon != std::string_view::npos)
        text.remove_prefix(colon + 2);
    std::string out;
    out.reserve(text.size());
    std::size_t open = 0; // brackets not closed yet
    bool after_term = false;
    std::size_t i = 0;
    const auto fail = [&](const char* reason) {
        throw std::invalid_argument(std::to_string(i + 1) + ": " + reason);
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(') {
            if (!after_term)
                fail("a bracket that does not follow a head");
            out += '(';
            ++open;
            after_term = false;
            ++i;
        } else if (c == ',' || c == ')') {
            if (open == 0 || !after_term)
                fail("a separator out of place");
            if (c == ',') {
                out += ", ";
                after_term = false;
            } else {
                out += ')';
                --open;
            }
            ++i;
        } else {
            if (after_term)
                fail("two terms in a row");
            std::size_t end = i;
            while (end < text.size() && std::strchr(" \t\n\r(),", text[end]) == nullptr)
                ++end;
            std::string_view token = text.substr(i, end - i);
            const bool integer = token.find_first_not_of("0123456789", token[0] == '-' ? 1 : 0) ==
                                     std::string_view::npos &&
                                 token.size() > (token[0] == '-' ? 1u : 0u);
            if (integer) {
                out.append(token);
            } else {
                if (token[0] == '$')
                    token.remove_prefix(1);
                else if (!plain_name(token.substr(0, 1)) || token[0] == '_')
                    fail("a name that does not begin with a letter");
                std::string name(token);
                for (char& ch : name)
                    ch = ch == '-' ? '_' : ch;
                if (!plain_name(name) || token.find('$') != std::string_view::npos)
                    fail("a token outside the names this reader takes");
                out += name;
            }
            after_term = true;
            i = end;
        }
    }
    if (open != 0 || !after_term)
        fail("an unfinished term");
    return out;
}

// The text form of one `result SORT: TERM` line: from_maude_result's, or
// for a term too deep for it read_deep_result's; the two must agree where
// both read it. False with `error` set when neither reads it or they differ.
bool maude_result_text(const std::string& line, std::string* text, std::string* error)
{
    std::string deep;
    try {
        deep = read_deep_result(line);
    } catch (const std::invalid_argument& failure) {
        *error = failure.what();
        deep.clear();
    }
    try {
        *text = xfc::from_maude_result(line);
    } catch (const std::invalid_argument& refused) {
        if (deep.empty()) {
            *error = std::string(refused.what()) + "; " + *error;
            return false;
        }
        *text = deep;
        return true;
    }
    if (!deep.empty() && deep != *text) {
        *error = "from_maude_result gives " + xf_suite::digest(*text) + ", the deep reader " +
                 xf_suite::digest(deep);
        return false;
    }
    return true;
}

// --from_maude: Maude's results on standard input, in the text form.
int print_maude_results()
{
    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("result ", 0) != 0)
            continue;
        std::string text, error;
        if (!maude_result_text(line, &text, &error)) {
            std::fprintf(stderr, "rules_bench: cannot read a result of Maude's (%s): %s\n",
                         xf_suite::digest(line).c_str(), error.c_str());
            std::printf("#unreadable\n");
            status = 1;
            continue;
        }
        std::printf("%s\n", xf_suite::digest(text).c_str());
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    enum class mode { benchmarks, normal_forms, maude_terms, from_maude } m = mode::benchmarks;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--normal_forms") == 0)
            m = mode::normal_forms;
        else if (std::strcmp(argv[i], "--maude_terms") == 0)
            m = mode::maude_terms;
        else if (std::strcmp(argv[i], "--from_maude") == 0)
            m = mode::from_maude;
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
            if (m == mode::from_maude) {
                status = print_maude_results();
                return;
            }
            static const std::vector<program> programs = load_programs();
            if (m == mode::normal_forms) {
                status = print_normal_forms(programs);
                return;
            } else if (m == mode::maude_terms) {
                status = print_maude_terms(programs);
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
