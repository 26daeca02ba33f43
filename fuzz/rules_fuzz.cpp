// rules_fuzz.cpp - the rule compiler (libxfc) on any rule file, and the
// transformer it compiles on the terms it is given, in the library and, for
// a file it runs, in the rewriting engine (the same normal forms and PIDs).
//
// The input is a rule file, optionally followed by a line that starts with
// `%%` and then terms, one per line. The `%%` line may carry words that set
// how the file is compiled and run:
//
//   dense, hashed   the step table's form (automatic otherwise)
//   coverage, trace the debug mode while the terms are rewritten (with the
//                   transformation and arc reports at the end)
//   sets=N          only the rule sets of the mask N are enabled
//   fail=K          the K-th allocation from the memory context, counted
//                   from before the host is made, fails once (not one of
//                   the record checker's)
//
// The file is compiled on an xfc::host over a memory context with a budget
// of 8 MiB of live blocks; diagnostics are expected and read, nothing more.
// A file that compiles must give records that pass xfc::check: a finding
// stops the run. Its dump and its rules through the unparser are made. Then
// each term (the lines after `%%`, or, when there are none, terms built from
// the constants that the file declares) is parsed, rewritten to its normal
// form and printed, with at most 2,000 rule applications; running out of
// them or of memory, a builder that refuses its arguments or a term that
// does not parse ends that term only, and the same transformer goes on with
// the next. The terms of one input also share a budget of work, a stand-in
// for a time limit that always ends a rewrite at the same place: 2^15 steps
// of the automaton, and 2^17 allocations or 32 MiB asked for.
//
// A term can reach the step table with a PID beyond every table of the
// transformer (a PID annotation read from text, or set by a host): the step
// table's column function must take it as no class. So each normal form that
// is an application gets such a PID on one of its arguments, and is then
// labelled again.
//
// Once the transformer and the host are gone (the host keeps a name hash in
// the memory context until then), no block may be left in the memory context.
// Everything runs on a thread with a large stack, as xfmr runs it: the front
// end and the evaluator recurse once per level of a term.
//
// With RULES_FUZZ_VERBOSE set in the environment, the diagnostics and each
// term's normal form are written to the standard error stream (to see what
// an input does when it is run alone).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>
#include <xfc/check.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "fuzz_support.h"
#include "xfmr/big_stack.h"

namespace
{

constexpr size_t max_input = 8192;
constexpr size_t memory_budget = size_t{8} << 20;
constexpr uint64_t rule_budget = 2000;
constexpr size_t stack_size = size_t{256} << 20;
// The work of all the terms of an input. A rule that adds an argument at each
// application takes quadratic time within its rule budget (and a trace
// writes a line per step); these keep such an input well within the
// fuzzer's time limit. The seeds take far less, those that grow their terms
// apart.
constexpr uint64_t step_budget = uint64_t{1} << 15;
constexpr size_t work_allocations = size_t{1} << 17;
constexpr size_t work_bytes = size_t{32} << 20;
// Terms built from the declared constants: from this many of them.
constexpr size_t max_generated_constants = 8;
// Terms read after `%%`: at most this many.
constexpr size_t max_terms = 64;

bool verbose()
{
    static const bool on = std::getenv("RULES_FUZZ_VERBOSE") != nullptr;
    return on;
}

struct run_options {
    xfc::step_table step = xfc::step_table::automatic;
    int debug_mode = 0;
    bool select_sets = false;
    uint32_t sets = 0;
    size_t fail_at = 0;
};

struct input {
    std::string_view rules;
    std::vector<std::string> terms;
    run_options options;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The words of the `%%` line.
run_options read_options(std::string_view line)
{
    run_options options;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t end = i;
        while (end < line.size() && !is_blank(line[end]))
            ++end;
        const std::string_view word = line.substr(i, end - i);
        const auto number = [&](std::string_view prefix, uint64_t limit) -> uint64_t {
            uint64_t value = 0;
            for (char c : word.substr(prefix.size())) {
                if (c < '0' || c > '9' || value > limit / 10)
                    break;
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            return value;
        };
        if (word == "dense")
            options.step = xfc::step_table::dense;
        else if (word == "hashed")
            options.step = xfc::step_table::hashed;
        else if (word == "coverage")
            options.debug_mode = 1;
        else if (word == "trace")
            options.debug_mode = 2;
        else if (word.starts_with("sets=")) {
            options.select_sets = true;
            options.sets = static_cast<uint32_t>(number("sets=", UINT32_MAX));
        } else if (word.starts_with("fail="))
            options.fail_at = static_cast<size_t>(number("fail=", 1u << 20));
        i = end;
    }
    return options;
}

input split_input(std::string_view text)
{
    input in;
    in.rules = text;
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        if (line.starts_with("%%")) {
            in.rules = text.substr(0, line_start);
            in.options = read_options(line.substr(2));
            size_t start = line_end + 1;
            while (start < text.size() && in.terms.size() < max_terms) {
                size_t end = text.find('\n', start);
                if (end == std::string_view::npos)
                    end = text.size();
                std::string term(text.substr(start, end - start));
                if (!term.empty() && term.back() == '\r')
                    term.pop_back();
                // The term parser stops at a NUL.
                if (!term.empty() && term.find('\0') == std::string::npos)
                    in.terms.push_back(std::move(term));
                start = end + 1;
            }
            return in;
        }
        line_start = line_end + 1;
    }
    return in;
}

// The names of the `constant` lines, read crudely: what lies between
// `constant` and a `:` or `#`, split at commas.
std::vector<std::string> declared_constants(std::string_view rules)
{
    std::vector<std::string> names;
    size_t line_start = 0;
    while (line_start < rules.size() && names.size() < max_generated_constants) {
        size_t line_end = rules.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = rules.size();
        std::string_view line = rules.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (!line.starts_with("constant "))
            continue;
        line.remove_prefix(9);
        line = line.substr(0, line.find_first_of(":#"));
        size_t i = 0;
        while (i <= line.size() && names.size() < max_generated_constants) {
            size_t end = line.find(',', i);
            if (end == std::string_view::npos)
                end = line.size();
            std::string_view name = line.substr(i, end - i);
            while (!name.empty() && is_blank(name.front()))
                name.remove_prefix(1);
            while (!name.empty() && is_blank(name.back()))
                name.remove_suffix(1);
            if (!name.empty() && name.find('\0') == std::string_view::npos)
                names.emplace_back(name);
            i = end + 1;
        }
    }
    return names;
}

// Each constant alone and applied to one and to two integers, then each
// applied to another applied to an integer, beside an integer.
std::vector<std::string> generated_terms(const std::vector<std::string>& names)
{
    std::vector<std::string> terms;
    for (const std::string& name : names) {
        terms.push_back(name);
        terms.push_back(name + "(0)");
        terms.push_back(name + "(1, 2)");
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& inner = names[(i + 1) % names.size()];
        terms.push_back(names[i] + "(" + inner + "(1))");
        terms.push_back(names[i] + "(" + inner + "(0), 1)");
    }
    return terms;
}

// The builders that a file may call besides the built-in ones: @first gives
// back its first argument, @count the number of its arguments.
std::vector<std::pair<std::string, xfc::builder_fn>> user_builders()
{
    return {
        {"first",
         [](const xfc::builder_call& call) -> term_node* {
             if (call.arguments.empty())
                 throw ut_exception("@first: no argument");
             return kst_clone_term(call.h.ir(), call.arguments[0]);
         }},
        {"count",
         [](const xfc::builder_call& call) -> term_node* {
             return call.h.parse(std::to_string(call.arguments.size()));
         }},
    };
}

struct held_term {
    const xfc::host& host;
    term_node* term = nullptr;
    explicit held_term(const xfc::host& owner) : host(owner) {}
    held_term(const held_term&) = delete;
    held_term& operator=(const held_term&) = delete;
    ~held_term() { host.release(term); }
};

int discard_text(const char*, void*)
{
    return 0;
}

// PIDs that no table of a transformer reaches: just beyond its last, and
// far beyond.
uint32_t pid_beyond(const xfc::transformer& transformer, size_t round)
{
    switch (round % 3) {
    case 0:
        return transformer.sizes().pids;
    case 1:
        return UINT32_C(0x7fffffff);
    default:
        return UINT32_MAX;
    }
}

// Gives argument `round % count` of an application a PID beyond the tables
// and labels the application again. The debug hook stays out meanwhile: a
// trace names the PID of every argument that it reads, from the debug
// states' names by PID, which have no count to hold a PID beyond them
// against (see the debug states' initializer).
void label_with_pid_beyond(xfc::transformer& transformer, term_node** slot, size_t round)
{
    term_node* term = *slot;
    if (kir_kind(term) != KIR_APPLICATION || kir_argument_count(term) == 0)
        return;
    term_node* argument = kir_argument_slots(term)[round % kir_argument_count(term)];
    _xf_state& state = transformer.state();
    state.xfpid->set_pid(state.xfpid, argument, pid_beyond(transformer, round));
    _xf_evaluator* evaluator = state.xfe;
    struct debug_hook_out {
        _xf_evaluator* evaluator;
        xf_debug_step_fn step;
        explicit debug_hook_out(_xf_evaluator* e) : evaluator(e), step(e->debug_step)
        {
            e->debug_step = nullptr;
        }
        debug_hook_out(const debug_hook_out&) = delete;
        debug_hook_out& operator=(const debug_hook_out&) = delete;
        ~debug_hook_out() { evaluator->debug_step = step; }
    } hook_out(evaluator);
    evaluator->evaluate_application(evaluator, slot);
}

// The same term rewritten by the engine, when it runs the file: the same
// normal form with the same PIDs as the library's. A limit or a failure of
// the engine's own (the memory budget, the chosen allocation) ends the
// comparison, not the run; the engine never needs more rewrites than the
// library did.
void compare_with_engine(xfc::host& host, xfc::transformer& transformer, xfc::engine* engine,
                         const std::string& text, const std::string& normal_form)
{
    if (engine == nullptr || !engine->runs_rules() || transformer.debug_mode() != 0)
        return;
    held_term term(host);
    try {
        term.term = host.parse(text);
        engine->set_rewrite_limit(rule_budget + 1);
        engine->evaluate(&term.term);
    } catch (const std::bad_alloc&) {
        return;
    } catch (const ut_exception&) {
        return;
    }
    const std::string engined = host.print(term.term, transformer.pid_table());
    if (verbose())
        std::fprintf(stderr, "  in the engine: %s\n", engined.c_str());
    if (engined != normal_form) {
        std::fprintf(stderr, "%s\n  library: %s\n  engine:  %s\n", text.c_str(), normal_form.c_str(),
                     engined.c_str());
        fuzz::fail("the engine and the library give different normal forms");
    }
}

void rewrite_terms(xfc::host& host, xfc::transformer& transformer, fuzz::rule_counter& counter,
                   const std::vector<std::string>& terms, xfc::engine* engine)
{
    for (size_t i = 0; i < terms.size(); ++i) {
        held_term term(host);
        try {
            term.term = host.parse(terms[i]);
        } catch (const ut_exception& failure) {
            // not a term of this file (kir_parse_error, a name too long)
            if (verbose())
                std::fprintf(stderr, "%s: %s\n", terms[i].c_str(), failure.what());
            continue;
        } catch (const std::bad_alloc&) {
            continue;
        }
        counter.left = rule_budget;
        try {
            transformer.evaluate(&term.term);
            const std::string normal_form = host.print(term.term, transformer.pid_table());
            if (verbose())
                std::fprintf(stderr, "%s => %s\n", terms[i].c_str(), normal_form.c_str());
            compare_with_engine(host, transformer, engine, terms[i], normal_form);
            label_with_pid_beyond(transformer, &term.term, i);
            const std::string relabelled = host.print(term.term, transformer.pid_table());
            if (verbose())
                std::fprintf(stderr, "  with a PID beyond the tables: %s\n", relabelled.c_str());
        } catch (const fuzz::out_of_rule_budget&) {
            // the term's rewrite ends here
            if (verbose())
                std::fprintf(stderr, "%s: out of rule applications\n", terms[i].c_str());

        } catch (const std::bad_alloc&) {
            // over the memory budget: likewise
            if (verbose())
                std::fprintf(stderr, "%s: out of memory\n", terms[i].c_str());
        } catch (const ut_exception& failure) {
            // a builder that refused its arguments: likewise
            if (verbose())
                std::fprintf(stderr, "%s: %s\n", terms[i].c_str(), failure.what());
        }
    }
}

void run_compiled(fuzz::budget_memory& memory, xfc::host& host, xfc::transformer& transformer,
                  const input& in)
{
    // The checker reports a throw-away term that it could not make as a
    // finding: the chosen allocation failure waits until it is done.
    const size_t pending = memory.failure_pending();
    memory.fail_at(0);
    const std::vector<xfc::finding> findings =
        xfc::check(transformer.state(), transformer.tables());
    memory.fail_at(pending);
    if (!findings.empty()) {
        for (const xfc::finding& f : findings)
            std::fprintf(stderr, "xfc::check: %s\n", f.text().c_str());
        fuzz::fail("a compiled transformer does not pass the record checker");
    }
    (void)transformer.dump();
    transformer.unparse_rules(&discard_text, nullptr);

    // The engine for the same file, made before the work is counted (it
    // copies the program once).
    std::unique_ptr<xfc::engine> engine;
    try {
        engine = std::make_unique<xfc::engine>(transformer);
    } catch (const std::bad_alloc&) {
    }
    memory.limit_work(work_allocations, work_bytes);
    fuzz::rule_counter counter;
    counter.attach(transformer.state());
    counter.steps_left = step_budget;
    if (in.options.select_sets)
        transformer.enable_rule_sets(in.options.sets);
    if (in.options.debug_mode != 0)
        transformer.set_debug_mode(in.options.debug_mode);

    rewrite_terms(host, transformer, counter,
                  in.terms.empty() ? generated_terms(declared_constants(in.rules)) : in.terms,
                  engine.get());

    if (in.options.debug_mode != 0) {
        transformer.transformation_report(true);
        transformer.arc_report();
        transformer.unused_arc_report();
    }
}

void run_input(std::string_view text)
{
    const input in = split_input(text);
    fuzz::budget_memory memory(memory_budget);
    memory.fail_at(in.options.fail_at);
    try {
        xfc::host host(memory.context());
        xfc::options options;
        options.file = "fuzz.xfr";
        options.step = in.options.step;
        options.builders = user_builders();
        std::vector<xfc::diagnostic> diagnostics;
        std::unique_ptr<xfc::transformer> transformer =
            xfc::transformer::compile(host, in.rules, options, diagnostics);
        for (const xfc::diagnostic& d : diagnostics) {
            const std::string message = d.text();
            if (verbose())
                std::fprintf(stderr, "%s\n", message.c_str());
        }
        if (transformer != nullptr && xfc::has_errors(diagnostics))
            fuzz::fail("a file with errors compiled");
        if (transformer == nullptr && !xfc::has_errors(diagnostics))
            fuzz::fail("a file without errors did not compile");
        if (transformer != nullptr) {
            try {
                run_compiled(memory, host, *transformer, in);
            } catch (const std::bad_alloc&) {
                // a failing allocation in the checker, a dump or a report
            }
        }
    } catch (const std::bad_alloc&) {
        // the failing allocation fell into the host or the compiler
    }
    memory.fail_at(0);
    if (memory.live_blocks() != 0)
        fuzz::fail("blocks left in the memory context after the transformer and the host were "
                   "deleted");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > max_input)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (!xfmr::run_with_stack(
            stack_size, [&] { run_input(text); }, &error))
        fuzz::fail(error.c_str());
    return 0;
}
