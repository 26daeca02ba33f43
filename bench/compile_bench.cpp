// compile_bench.cpp - libxfc compiling a rule file of 1,000 rules over 200
// constants into a running transformer: front end, matching model (PIDs and
// the argument automaton to its fixed point), records and step table, and the
// start of the transformer on the host's environment.
//
//   compile/generated/R/C    the generated file below with R rules over C
//                            constants, default options (the step table's
//                            form chosen by its size)
//   compile_nested/pattern/N one rule nested N levels below f, in its pattern
//   compile_nested/template/N  or in its ground template
//
// The rule file is generated once, deterministically (a fixed seed and a
// generator whose output the standard fixes), before the timed part:
//
//   constant c0 : fun(int, int)           even constants take one argument,
//   constant c1 : fun(int, int, int)      odd ones two
//   class k3 = 4 | c8(x) | c17(x, 2)      20 classes of literals, shapes and
//                                         earlier classes
//   rule r17: c5(c8(x0), 0) => c12(x0)
//   rule r18: c7(xs1..., x0 : k3) => c3(xs1..., c0(x0))
//       | c7(c9(x0, c4(2)), 9) => 9       now and then a second case
//
// Every case has one particular argument (a literal, an application or a
// variable of a class) so that few cases shadow later ones; the others are
// variables, literals, variables of a class or of the built-in class integer,
// or applications, nested at most two deep below the head. A two-argument
// head now and then has a sequence variable for its other argument, at the
// front or the end. Templates apply constants to the pattern's variables and
// literals.
//
// Only the compile is timed (manual time): destroying the transformer, which
// gives back every record and array and deletes its named constants, happens
// after. `compile_bench --print-rules [RULES [CONSTANTS]]` writes the file out. Counters: the
// sizes of what was compiled (xfc::transformer::sizes()): states (the dead
// state included), pids (0 and TOP included), rules, rule_records, dense (1
// for a dense step table), the file's bytes and peak_MiB, the most that the
// compile held at once (counted by the operator new of xfc_memory_limit,
// which has no bound here).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xfc/xfc.h>

#include "memory_limit.h"

namespace
{

using clock_type = std::chrono::steady_clock;


constexpr uint32_t constant_count = 200;
constexpr uint32_t class_count = 20;
constexpr uint32_t literal_count = 12; // integer literals 0 .. 11
constexpr uint32_t max_depth = 2;      // applications below a pattern's head
constexpr uint32_t generator_seed = 20240611;
constexpr uint32_t generated_rules = 1000;

// A generated rule file: the constants, the classes, then the rules.
class rule_file_generator
{
  public:
    rule_file_generator(uint32_t seed, uint32_t constants) : random_(seed), constant_count_(constants) {}

    std::string generate(uint32_t rules)
    {
        std::string out = "# generated: " + std::to_string(constant_count_) + " constants, " +
                          std::to_string(class_count) + " classes, " + std::to_string(rules) +
                          " rules\n";
        for (uint32_t c = 0; c < constant_count_; ++c)
            out += "constant c" + std::to_string(c) +
                   (arity(c) == 1 ? " : fun(int, int)\n" : " : fun(int, int, int)\n");
        for (uint32_t k = 0; k < class_count; ++k)
            out += "class k" + std::to_string(k) + " = " + class_alternatives(k) + "\n";
        for (uint32_t r = 0; r < rules; ++r)
            out += rule(r);
        return out;
    }

  private:
    static uint32_t arity(uint32_t constant) { return constant % 2 == 0 ? 1 : 2; }

    // 0 .. n - 1. The engine's output is fixed by the standard; the reduction
    // is this file's own, so the text is the same with every library.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    uint32_t any_constant() { return below(constant_count_); }
    std::string literal() { return std::to_string(below(literal_count)); }
    std::string constant_name(uint32_t c) const { return "c" + std::to_string(c); }

    // Two to four alternatives: literals, one-level shapes and, from the
    // third class on, an earlier class (never a cycle).
    std::string class_alternatives(uint32_t k)
    {
        const uint32_t alternatives = 2 + below(3);
        std::string out;
        for (uint32_t i = 0; i < alternatives; ++i) {
            if (i > 0)
                out += " | ";
            const uint32_t pick = below(10);
            if (pick < 4) {
                out += literal();
            } else if (pick < 8) {
                const uint32_t c = any_constant();
                out += constant_name(c) + (arity(c) == 1 ? "(x)" : "(x, " + literal() + ")");
            } else if (k >= 2) {
                out += "k" + std::to_string(below(k));
            } else {
                out += literal();
            }
        }
        return out;
    }

    // x0, x1, ... in each case (the constants are c.., the classes k..).
    std::string fresh_variable()
    {
        variables_.push_back("x" + std::to_string(variables_.size()));
        return variables_.back();
    }

    // An application of a random constant in a pattern, `depth` levels
    // below the rule's head.
    std::string pattern_application(uint32_t depth)
    {
        const uint32_t c = any_constant();
        std::string out = constant_name(c) + "(";
        for (uint32_t i = 0; i < arity(c); ++i)
            out += (i > 0 ? ", " : "") + pattern_argument(depth + 1);
        return out + ")";
    }

    // One argument of a pattern, `depth` levels below the rule's head:
    // applications nest at most `max_depth` levels below it.
    std::string pattern_argument(uint32_t depth)
    {
        const uint32_t pick = below(100);
        if (pick < 30)
            return fresh_variable();
        if (pick < 50)
            return literal();
        if (pick < 62)
            return fresh_variable() + " : k" + std::to_string(below(class_count));
        if (pick < 67)
            return fresh_variable() + " : integer";
        if (depth > max_depth)
            return literal();
        return pattern_application(depth);
    }

    // The argument that makes a case particular (no case of only variables,
    // which would shadow every later case of its head): a literal, an
    // application or a variable of a class.
    std::string particular_argument()
    {
        const uint32_t pick = below(100);
        if (pick < 35)
            return literal();
        if (pick < 80)
            return pattern_application(1);
        return fresh_variable() + " : k" + std::to_string(below(class_count));
    }

    // One argument of a template: a variable of the pattern, a literal or an
    // application of a constant.
    std::string template_argument(uint32_t depth)
    {
        const uint32_t pick = below(100);
        if (pick < 55 && !variables_.empty())
            return variables_[below(static_cast<uint32_t>(variables_.size()))];
        if (pick < 80 || depth >= 1)
            return literal();
        const uint32_t c = any_constant();
        std::string out = constant_name(c) + "(";
        for (uint32_t i = 0; i < arity(c); ++i)
            out += (i > 0 ? ", " : "") + template_argument(depth + 1);
        return out + ")";
    }

    // `head(arguments) => template`, with a sequence variable now and then.
    std::string rule_case(uint32_t head)
    {
        variables_.clear();
        const uint32_t n = arity(head);
        std::string pattern = constant_name(head) + "(";
        std::string sequence;
        // One argument is particular, the others anything. Now and then
        // a sequence variable, at the front or at the end, stands for the
        // argument that a two-argument head has besides the particular one.
        const uint32_t particular = below(n);
        const bool with_sequence = n == 2 && chance(30);
        const bool sequence_first = particular == 1;
        std::vector<std::string> arguments;
        for (uint32_t i = 0; i < n; ++i) {
            if (i == particular)
                arguments.push_back(particular_argument());
            else if (!with_sequence)
                arguments.push_back(pattern_argument(1));
        }
        if (with_sequence) {
            sequence = "xs" + std::to_string(variables_.size()) + "...";
            arguments.insert(sequence_first ? arguments.begin() : arguments.end(), sequence);
        }
        for (std::size_t i = 0; i < arguments.size(); ++i)
            pattern += (i > 0 ? ", " : "") + arguments[i];
        pattern += ")";

        // A template with a sequence variable applies a constant of the same
        // arity, the sequence where the pattern had it.
        uint32_t target = any_constant();
        if (with_sequence)
            target = (target & ~1u) | (head & 1u);
        std::vector<std::string> results;
        const uint32_t results_fixed = with_sequence ? arity(target) - 1 : arity(target);
        for (uint32_t i = 0; i < results_fixed; ++i)
            results.push_back(template_argument(0));
        if (with_sequence)
            results.insert(sequence_first ? results.begin() : results.end(), sequence);
        std::string replacement;
        if (!with_sequence && chance(10)) {
            replacement = template_argument(1); // a variable or a literal alone
        } else {
            replacement = constant_name(target) + "(";
            for (std::size_t i = 0; i < results.size(); ++i)
                replacement += (i > 0 ? ", " : "") + results[i];
            replacement += ")";
        }
        return pattern + " => " + replacement;
    }

    std::string rule(uint32_t r)
    {
        const uint32_t head = any_constant();
        std::string out = "rule r" + std::to_string(r) + ": " + rule_case(head) + "\n";
        if (chance(10))
            out += "    | " + rule_case(head) + "\n";
        return out;
    }

    std::mt19937 random_;
    uint32_t constant_count_;
    std::vector<std::string> variables_;
};

double seconds_between(clock_type::time_point start, clock_type::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

std::string first_error(const std::vector<xfc::diagnostic>& diagnostics)
{
    for (const xfc::diagnostic& d : diagnostics)
        if (d.level == xfc::diagnostic::severity::error)
            return d.text();
    return "the rule file does not compile";
}

void compile_text(benchmark::State& state, const std::string& text);

void compile_generated(benchmark::State& state)
{
    const auto rules = static_cast<uint32_t>(state.range(0));
    const auto constants = static_cast<uint32_t>(state.range(1));
    const std::string text = rule_file_generator(generator_seed, constants).generate(rules);
    compile_text(state, text);
}

// One rule nested `depth` levels deep: in its pattern (a chain of s(...)
// under f, a variable at the bottom) or in its ground template.
void compile_nested(benchmark::State& state, bool in_pattern)
{
    const auto depth = static_cast<size_t>(state.range(0));
    std::string nested;
    nested.reserve(3 * depth + 1);
    for (size_t i = 0; i < depth; ++i)
        nested += "s(";
    nested += in_pattern ? "x" : "0";
    nested.append(depth, ')');
    const std::string text = "constant s, f : fun(int, int)\nrule deep: " +
                             (in_pattern ? "f(" + nested + ") => x\n" : "f(0) => " + nested + "\n");
    compile_text(state, text);
}

void compile_text(benchmark::State& state, const std::string& text)
{
    xfc::host host;
    xfc::options options;
    options.file = "generated.xfr";
    xfc::statistics sizes;
    size_t peak = 0;
    for (auto _ : state) {
        std::vector<xfc::diagnostic> diagnostics;
        xfc_tool::reset_memory_peak();
        const size_t before = xfc_tool::memory_held();
        const clock_type::time_point start = clock_type::now();
        std::unique_ptr<xfc::transformer> compiled =
            xfc::transformer::compile(host, text, options, diagnostics);
        const clock_type::time_point end = clock_type::now();
        peak = std::max(peak, xfc_tool::memory_peak() - before);
        if (!compiled) {
            state.SkipWithError(first_error(diagnostics).c_str());
            break;
        }
        sizes = compiled->sizes();
        state.SetIterationTime(seconds_between(start, end));
        state.PauseTiming();
        compiled.reset();
        state.ResumeTiming();
    }
    state.counters["states"] = sizes.states;
    state.counters["pids"] = sizes.pids;
    state.counters["rules"] = sizes.rules;
    state.counters["rule_records"] = sizes.rule_records;
    state.counters["dense"] = sizes.dense ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

} // namespace

BENCHMARK(compile_generated)
    ->Name("compile/generated")
    ->Args({generated_rules, constant_count})
    ->Args({10 * generated_rules, 10 * constant_count})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// f and 9,999 levels of s: the 10,000 levels that the front end allows.
BENCHMARK_CAPTURE(compile_nested, pattern, true)
    ->Arg(9999)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compile_nested, template, false)
    ->Arg(9999)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// compile_bench --print-rules [RULES [CONSTANTS]]: writes the generated rule
// file to standard output instead (for xfc check, or a profiler run of its
// own); 1,000 rules by default, over a constant for every five rules.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc >= 2 && argc <= 4 && std::string(argv[1]) == "--print-rules") {
        const auto number = [&](int i, uint32_t otherwise) {
            return argc > i ? static_cast<uint32_t>(std::stoul(argv[i])) : otherwise;
        };
        const uint32_t rules = number(2, generated_rules);
        const uint32_t constants = number(3, rules / (generated_rules / constant_count));
        std::fputs(rule_file_generator(generator_seed, constants).generate(rules).c_str(), stdout);
        return 0;
    }
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
