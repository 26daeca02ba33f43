// rules_bench.cpp - the rule-file suite of bench/rules/: classic rewriting
// programs (Peano arithmetic and Fibonacci, naive reverse, merge sort, quick
// sort, insertion sort, Towers of Hanoi, expression trees evaluated two ways,
// sums over full binary trees, lists of shared numerals, a template that
// repeats a subterm, large intermediate terms and garbage; and with
// conditions and repeated variables a quick sort of integers, the sieve of
// Eratosthenes, Takeuchi's function, an expression evaluator with
// environments and duplicates dropped from a list) at each size their files
// give (bench/rules/suite.h says how), in four forms:
//
//   interpreted/<workload>/<n>  the rule file compiled by libxfc at run time,
//                               its records run by the library
//   emitted/<workload>/<n>      the same file emitted as C++ at build time
//                               (ir_xfmr_add_transformer) and adopted
//   compiled/<workload>/<n>     the same, emitted with compiled rules
//   engine/<workload>/<n>       the file compiled at run time and run by
//                               xfc::engine (include/xfc/engine.h)
//
// Only the evaluate call is timed (manual time): the input is parsed before
// and the result printed, checked and deleted after. Every run checks its
// number of rule applications, and its first run its normal form, against a
// reference run of the interpreted form: the forms must agree. The engine
// builds equal subterms of a template once, so its count may be lower, but
// only in a program whose templates repeat a subterm (template_repeats);
// elsewhere it must be the same, and its normal form always is. Counters:
// rewrites (per run, the form's own) and rewrites_per_second (over the
// timed part only).
//
//   rules_bench --normal_forms
//
// runs every workload at every size once in every form instead, and prints
// one line for each: NAME SIZE REWRITES NORMAL-FORM, the normal form as text
// when it is short and as a hash otherwise (xf_suite::digest), then the
// engine's line, engine/NAME SIZE REWRITES NORMAL-FORM; the exit status is 1
// when the forms disagree anywhere (a normal form, or a count other than the
// engine's lower one where a template repeats a subterm). bench/compare
// compares these lines with Maude's normal forms, with the help of more
// modes:
//
//   rules_bench --maude_terms   every workload's input at every size as Maude
//                               reads it in the module that xfc::emit_maude
//                               writes: FILE NAME SIZE TERM, one line each
//   rules_bench --text_terms    the same inputs in the text form (no spaces)
//   rules_bench --from_maude    Maude's output on standard input: for each
//                               `result SORT: TERM` line the normal form in
//                               the text form (xfc::from_maude_result), one
//                               line each, as --normal_forms prints it
//   rules_bench --digests       xfmr's output on standard input: for each
//                               line its normal form (the line without the
//                               PID in brackets that ends it), as
//                               --normal_forms prints it
//
// from_maude_result reads terms nested at most 10,000 deep; a deeper result
// (a numeral of fib(25), a list of moves of Hanoi) is read by a reader of its
// own here, which takes the same names and separators without recursion and
// refuses everything else. Where both read a result, they must agree.
//
// Everything runs on a thread with a 4 GiB stack: evaluation recurses once
// per level of a term and nests rule runs as deep as the rewrites go.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <xfc/emit.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "bench_stack.h"
#include "rules/suite.h"
#include "rules_bench_programs.h"

namespace
{

using clock_type = std::chrono::steady_clock;

constexpr size_t main_stack = size_t{4} << 30;

enum class form { interpreted, emitted, compiled, engine };

const char* form_name(form f)
{
    switch (f) {
    case form::interpreted:
        return "interpreted";
    case form::emitted:
        return "emitted";
    case form::compiled:
        return "compiled";
    case form::engine:
        return "engine";
    }
    return "?";
}

// Whether a template of the rule file `source` holds a subterm twice that
// rules may rewrite: an application (`h(n, a)` in `res(f(h(n, a)), g(h(n,
// a)))`), or a constant that is some case's whole pattern. Read from the
// tokens: comments are skipped, `#name` is a symbol, a case is PATTERN =>
// TEMPLATE and cases are separated by `|` outside brackets; a subterm is
// compared by its tokens.
bool template_repeats(std::string_view source)
{
    const auto name_start = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    const auto name_char = [&](char c) {
        return name_start(c) || (c >= '0' && c <= '9') || c == '\'';
    };
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < source.size();) {
        const char c = source[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '#' && (i + 1 >= source.size() ||
                                !(name_start(source[i + 1]) || source[i + 1] == '`'))) {
            while (i < source.size() && source[i] != '\n')
                ++i;
        } else if (c == '`' || c == '#') {
            std::size_t end = i + (c == '#' ? 1 : 0);
            if (end < source.size() && source[end] == '`') {
                for (++end; end < source.size(); ++end)
                    if (source[end] == '`') {
                        if (end + 1 < source.size() && source[end + 1] == '`')
                            ++end;
                        else
                            break;
                    }
                ++end;
            }
            while (end < source.size() && name_char(source[end]))
                ++end;
            tokens.emplace_back(source.substr(i, end - i));
            i = end;
        } else if (name_start(c) || (c >= '0' && c <= '9') ||
                   (c == '-' && i + 1 < source.size() && source[i + 1] >= '0' &&
                    source[i + 1] <= '9')) {
            std::size_t end = i + 1;
            while (end < source.size() && name_char(source[end]))
                ++end;
            if (source.substr(end, 3) == "...")
                end += 3;
            tokens.emplace_back(source.substr(i, end - i));
            i = end;
        } else if (source.substr(i, 2) == "=>") {
            tokens.emplace_back("=>");
            i += 2;
        } else {
            tokens.emplace_back(1, c);
            ++i;
        }
    }
    const auto keyword = [&](std::size_t i) {
        return tokens[i] == "constant" || tokens[i] == "class" || tokens[i] == "rule";
    };
    // The cases of every rule, each as its pattern's and its template's tokens.
    struct rule_case {
        std::vector<std::string> pattern, result;
    };
    std::vector<rule_case> cases;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i] != "rule")
            continue;
        std::size_t at = i + 1;
        while (at < tokens.size() && tokens[at] != ":" && !keyword(at))
            ++at;
        int depth = 0;
        rule_case current;
        bool in_template = false;
        for (++at; at < tokens.size() && !keyword(at); ++at) {
            const std::string& t = tokens[at];
            if (t == "(" || t == "[")
                ++depth;
            else if (t == ")" || t == "]")
                --depth;
            if (depth == 0 && t == "|") {
                cases.push_back(current);
                current = {};
                in_template = false;
            } else if (depth == 0 && t == "=>") {
                in_template = true;
            } else {
                (in_template ? current.result : current.pattern).push_back(t);
            }
        }
        cases.push_back(current);
        i = at - 1;
    }
    std::vector<std::string> rewritten_constants;
    for (const rule_case& c : cases)
        if (c.pattern.size() == 1)
            rewritten_constants.push_back(c.pattern[0]);
    for (const rule_case& c : cases) {
        std::map<std::string, int> seen;
        const std::vector<std::string>& t = c.result;
        for (std::size_t i = 0; i < t.size(); ++i) {
            std::string key;
            if (i + 1 < t.size() && t[i + 1] == "(" && t[i] != "(" && t[i] != ")" && t[i] != ",") {
                int depth = 0;
                for (std::size_t j = i; j < t.size(); ++j) {
                    key += t[j] + " ";
                    if (t[j] == "(")
                        ++depth;
                    else if (t[j] == ")" && --depth == 0)
                        break;
                }
            } else if (std::find(rewritten_constants.begin(), rewritten_constants.end(), t[i]) !=
                       rewritten_constants.end()) {
                key = t[i];
            }
            if (!key.empty() && ++seen[key] == 2)
                return true;
        }
    }
    return false;
}

// A program of the suite: its rule file, read at start-up, and its emitted tables.
struct program {
    std::string file;
    std::string source;
    const xfc_generated_tables* tables = nullptr;
    const xfc_generated_tables* compiled = nullptr;
    std::vector<xf_suite::workload> workloads;
    bool repeats = false; // template_repeats(source)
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
        p.repeats = template_repeats(p.source);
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
        if (f == form::interpreted || f == form::engine) {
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
        if (f == form::engine) {
            engine_ = std::make_unique<xfc::engine>(*transformer_);
            if (!engine_->runs_rules())
                throw std::runtime_error("the engine does not run " + p.file + ": " +
                                         engine_->unsupported());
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
        if (engine_)
            engine_->reset_counts();
        const clock_type::time_point start = clock_type::now();
        if (engine_)
            engine_->evaluate(&term);
        else
            transformer_->evaluate(&term);
        const clock_type::time_point end = clock_type::now();
        result r;
        r.seconds = std::chrono::duration<double>(end - start).count();
        r.rewrites = engine_ ? engine_->rule_applications() : transformer_->rule_applications();
        if (print)
            r.text = host_.print(term);
        host_.release(term);
        return r;
    }

  private:
    xfc::host host_;
    std::unique_ptr<xfc::transformer> transformer_;
    std::unique_ptr<xfc::engine> engine_; // the engine form's, over transformer_
};

// Whether a count of the engine's is right against the library's: the same,
// or lower in a program whose templates repeat a subterm.
bool engine_count_fits(const program& p, uint64_t engine, uint64_t library)
{
    return engine == library || (p.repeats && engine < library);
}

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
        uint64_t rewrites = 0; // the first run's
        double seconds = 0;
        bool first = true;
        for (auto _ : state) {
            const runner::result result = r.run(input, first);
            if (first)
                rewrites = result.rewrites;
            if (f == form::engine ? !engine_count_fits(*p, result.rewrites, expected.rewrites) ||
                                        result.rewrites != rewrites
                                  : result.rewrites != expected.rewrites) {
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
        state.counters["rewrites"] = static_cast<double>(rewrites);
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
                for (const form f :
                     {form::interpreted, form::emitted, form::compiled, form::engine})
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
        runner engine(p, form::engine);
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
                const runner::result e = engine.run(input, true);
                const std::string engine_digest = xf_suite::digest(e.text);
                std::printf("engine/%s %llu %llu %s\n", w.name.c_str(),
                            static_cast<unsigned long long>(n),
                            static_cast<unsigned long long>(e.rewrites), engine_digest.c_str());
                if (e.text != a.text) {
                    std::fprintf(
                        stderr, "rules_bench: %s at %llu: the engine's normal form is %s\n",
                        w.name.c_str(), static_cast<unsigned long long>(n), engine_digest.c_str());
                    status = 1;
                }
                if (!engine_count_fits(p, e.rewrites, a.rewrites)) {
                    std::fprintf(stderr,
                                 "rules_bench: %s at %llu: the engine gives %llu rewrites, the "
                                 "library %llu%s\n",
                                 w.name.c_str(), static_cast<unsigned long long>(n),
                                 static_cast<unsigned long long>(e.rewrites),
                                 static_cast<unsigned long long>(a.rewrites),
                                 p.repeats ? "" : " (no template repeats a subterm)");
                    status = 1;
                }
                std::fflush(stdout);
            }
    }
    return status;
}

// --maude_terms: every workload's input at every size in Maude's syntax;
// --text_terms: the same in the text form.
int print_terms(const std::vector<program>& programs, bool maude)
{
    for (const program& p : programs)
        for (const xf_suite::workload& w : p.workloads)
            for (const uint64_t n : w.sizes) {
                const std::string text = xf_suite::input_text(w.term, n);
                std::printf("%s %s %llu %s\n", p.file.c_str(), w.name.c_str(),
                            static_cast<unsigned long long>(n),
                            (maude ? xfc::maude_term(text) : text).c_str());
            }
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

// --digests: each line of xfmr's output, `NORMAL-FORM  [PID]`, as a digest
// of its normal form.
int print_digests()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t pid = line.rfind("  [");
        if (pid != std::string::npos && !line.empty() && line.back() == ']')
            line.resize(pid);
        std::printf("%s\n", xf_suite::digest(line).c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    enum class mode {
        benchmarks,
        normal_forms,
        maude_terms,
        text_terms,
        from_maude,
        digests
    } m = mode::benchmarks;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--normal_forms") == 0)
            m = mode::normal_forms;
        else if (std::strcmp(argv[i], "--maude_terms") == 0)
            m = mode::maude_terms;
        else if (std::strcmp(argv[i], "--text_terms") == 0)
            m = mode::text_terms;
        else if (std::strcmp(argv[i], "--from_maude") == 0)
            m = mode::from_maude;
        else if (std::strcmp(argv[i], "--digests") == 0)
            m = mode::digests;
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
            if (m == mode::digests) {
                status = print_digests();
                return;
            }
            static const std::vector<program> programs = load_programs();
            if (m == mode::normal_forms) {
                status = print_normal_forms(programs);
                return;
            } else if (m == mode::maude_terms || m == mode::text_terms) {
                status = print_terms(programs, m == mode::maude_terms);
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
