// Every rule file of the project in its forms: compiled at run time (the
// records run in the library) and emitted as C++ ahead of time (xfc emit,
// through ir_xfmr_add_transformer), as records and with compiled rules
// (--compiled). On every term of xfmr's golden inputs that use the file (for
// the benchmark suite's files, their inputs at the small test sizes), all
// give the same normal form, the same PID and the same applications of
// every rule, and the emitted records pass the record checker. Under
// coverage and trace, compiled rules give the library's reports, word for
// word; and when any allocation of a compiled rewrite fails, nothing is left
// behind.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "suite.h"
#include "adopted_sweep.h"
#include "emitted_forms.h"
#include "large_stack.h"
#include "rule_file_inputs.h"

namespace
{

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> golden_terms(const std::filesystem::path& rules)
{
    return xf_inputs::terms_of(XF_SOURCE_DIR, rules);
}

// Terms for the rules of sequences.xfr that compiled rules take apart and
// build with sequence variables, beyond its golden inputs: lists of none,
// one and many arguments after the items, lists inside the lists a rule
// binds and splices, rules run while a list is under construction, records
// that stay in the library around and inside them, variables and
// abstractions among the arguments, and long lists.
std::vector<std::string> sequence_terms()
{
    const auto run = [](const std::string& head, size_t first, size_t count) {
        std::string text = head + "(";
        for (size_t i = 0; i < count; ++i)
            text += (i == 0 ? "" : ", ") + std::to_string(first + i);
        return text + ")";
    };
    std::vector<std::string> terms = {
        "head(1)",
        "tail(5)",
        "tail(1, 2)",
        "count(1)",
        "tally(0)",
        "tally(0, 1)",
        "rotate(1, 2)",
        "reverse(1)",
        "rev(acc())",
        "rev(acc(), 1)",
        "rev(acc(1, 2))",
        "rev(acc(1, 2), 3, 4)",
        "head(head(1, 2, 3), 4)",
        "tail(tail(1, 2, 3), tail(4), tail(5, 6))",
        "count(count(1, 2), count(), tally(3))",
        "rotate(rotate(1, 2), rotate(3), 4)",
        "reverse(reverse(1, 2, 3), reverse(), 4)",
        "reverse(head(1, 2), tail(3, 4), count(5, 6))",
        "rev(acc(reverse(1, 2)), rotate(3, 4), 5)",
        "seq(reverse(tail(1, 2, 3)), rotate(count(1), 2))",
        "reverse(trim(1, 0), first(m(2)), last_two(3, 4, 5))",
        "flat(reverse(1, 2), flat(tail(3, 4)), rotate(flat(5), 6))",
        "unmark(m(head(1, 2)), reverse(m(3), 4))",
        "trim(reverse(0, 1), 0)",
        "\\x:int. reverse(x, head(x, 1), tail(x))",
        "seq(count(a:int, b:int), tally(y:int, 1, 2))",
        "rotate(\\y:int. y, 1)",
        run("count", 1, 60),
        run("reverse", 1, 40),
        run("rotate", 1, 30),
        run("tally", 0, 50),
        run("tail", 1, 25),
    };
    std::string nested = "1";
    for (size_t i = 0; i < 8; ++i)
        nested = "rotate(" + nested + ", " + std::to_string(i) + ", reverse(" + std::to_string(i) + ", tail(" + nested +
                 ")))";
    terms.push_back(nested);
    return terms;
}

bool is_sequences(const std::filesystem::path& rules)
{
    return rules.filename() == "sequences.xfr";
}

// The terms a form is compared on: the golden ones, and for sequences.xfr
// those of sequence_terms.
std::vector<std::string> compared_terms(const std::filesystem::path& rules)
{
    std::vector<std::string> terms = golden_terms(rules);
    if (is_sequences(rules)) {
        for (const std::string& text : sequence_terms())
            terms.push_back(text);
    }
    return terms;
}

// The top-level rule records that run in the library even with compiled
// rules, by rule file; every other record of every file has a function of
// its own.
struct library_records {
    const char* file; // the end of the rule file's path
    std::set<std::string> records;
};
const library_records left_to_the_library[] = {
    // A sequence variable before the end (row-table words), and `each`
    // rules (lists mapped through a rule of their own).
    {"/examples/rules/sequences.xfr", {"trim", "first", "between", "last_two", "unmark", "flat"}},
    // An `each` rule, and a template with an abstraction.
    {"/examples/arith/arith.xfr", {"flatten_sum", "twice"}},
    // A sequence variable before the end.
    {"/tests/golden/rules_conditions_runs.xfr", {"pal if"}},
    // Windows between sequence variables (row-table words), at the top or
    // in an argument.
    {"/tests/rules/windows.xfr", {"fold_add", "fold_mul", "dup_drop", "aab", "around", "two", "swap", "wrap"}},
};

std::set<std::string> expected_in_the_library(const std::string& rules)
{
    for (const library_records& entry : left_to_the_library) {
        const std::string end = entry.file;
        if (rules.size() >= end.size() && rules.compare(rules.size() - end.size(), end.size(), end) == 0)
            return entry.records;
    }
    return {};
}

// A step in front of the transformer's apply_rule, which the compiled
// dispatcher calls for the records without a function of their own: the
// names of the top-level records it sees.
struct library_spy {
    void (*apply_rule)(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, uint32_t enabled) = nullptr;
    const xfc_generated_tables* tables = nullptr;
    std::set<std::string> names;
};
library_spy* the_library_spy = nullptr;

void spy_library_apply_rule(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, uint32_t enabled)
{
    library_spy* spy = the_library_spy;
    const auto at = reinterpret_cast<uintptr_t>(rule);
    const auto first = reinterpret_cast<uintptr_t>(spy->tables->rule_records);
    if (at >= first && at < first + spy->tables->rule_record_count * sizeof(_xf_rule))
        spy->names.insert(rule->name != nullptr ? rule->name : "");
    spy->apply_rule(xft, slot, rule, enabled);
}


// The PID of every subterm of `a` (under `ta`) against the same place in
// `b` (under `tb`), by name; the first difference is reported.
void expect_same_pids(const xfc::transformer& ta, term_node* a, const xfc::transformer& tb, term_node* b,
                      const std::string& text)
{
    std::vector<std::pair<term_node*, term_node*>> work{{a, b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        if (x == nullptr || y == nullptr) {
            ASSERT_EQ(x == nullptr, y == nullptr) << text;
            continue;
        }
        ASSERT_STREQ(ta.pid_name(ta.pid_of(x)), tb.pid_name(tb.pid_of(y))) << "a subterm of " << text;
        ASSERT_EQ(kir_kind(x), kir_kind(y)) << text;
        if (kir_kind(x) == KIR_APPLICATION) {
            ASSERT_EQ(kir_argument_count(x), kir_argument_count(y)) << text;
            for (uint32_t i = 0; i < kir_argument_count(x); ++i)
                work.emplace_back(kir_argument_slots(x)[i], kir_argument_slots(y)[i]);
        } else if (kir_kind(x) == KIR_ABSTRACTION) {
            work.emplace_back(*kir_body_slot(x), *kir_body_slot(y));
        }
    }
}

// Evaluates the term in `slot`; the message of what the rewrite threw, or ""
// (a builder's error fails a term the same way in every form).
std::string evaluate_noting_error(xfc::transformer& t, term_node** slot)
{
    try {
        t.evaluate(slot);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Rewrites `a` by `ta` and `b` (the same term) by `tb`, expects the same
// normal form, the same PID of every subterm and the same applications of
// every rule, and gives both terms back.
void expect_same_rewrite(xfc::host& ha, xfc::transformer& ta, term_node* a, xfc::host& hb,
                         xfc::transformer& tb, term_node* b, const std::string& shown)
{
    ta.reset_counts();
    tb.reset_counts();
    const std::string error_a = evaluate_noting_error(ta, &a);
    const std::string error_b = evaluate_noting_error(tb, &b);
    EXPECT_EQ(error_a, error_b) << shown;
    if (!error_a.empty() || !error_b.empty()) {
        ha.release(a);
        hb.release(b);
        return;
    }
    EXPECT_EQ(ha.print(a), hb.print(b)) << shown;
    expect_same_pids(ta, a, tb, b, shown);
    for (uint32_t r = 0; r < ta.rule_count(); ++r)
        EXPECT_EQ(ta.rule_applications(r), tb.rule_applications(r)) << ta.rule_name(r) << " on " << shown;
    ha.release(a);
    hb.release(b);
}

void compare_every_rule_file()
{
    ASSERT_GE(emitted_form_count, 3u);
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        SCOPED_TRACE(std::string(form.rules) + " as " + form.tables->name);
        xfc::host compiled_host;
        xfc::host emitted_host;
        std::vector<xfc::diagnostic> diagnostics;
        auto compiled = xfc::transformer::compile(compiled_host, read_file(form.rules), {}, diagnostics);
        ASSERT_NE(compiled, nullptr);
        auto emitted = xfc::transformer::adopt(emitted_host, *form.tables);
        for (const xfc::finding& finding : xfc::check(emitted->state(), emitted->tables()))
            ADD_FAILURE() << finding.text();
        ASSERT_EQ(emitted->rule_count(), compiled->rule_count());
        // Every rule of the benchmark suite has a function of its own; the
        // other files at least one.
        if (std::string(form.tables->name).find("_compiled") != std::string::npos) {
            EXPECT_GT(form.tables->compiled_rule_records, 0u);
            if (std::string(form.rules).find("/bench/rules/") != std::string::npos) {
                EXPECT_EQ(form.tables->compiled_rule_records, form.tables->rule_record_count);
            }
        } else {
            EXPECT_EQ(form.tables->compiled_rule_records, 0u);
        }
        // The records that stay in the library are those of the table, and
        // no other record reaches the library's apply_rule.
        const bool with_functions = form.tables->compiled != 0;
        const std::set<std::string> in_the_library = expected_in_the_library(form.rules);
        library_spy spy;
        if (with_functions) {
            uint32_t left = 0;
            std::set<std::string> names;
            for (uint32_t i = 0; i < form.tables->rule_record_count; ++i) {
                const char* name = form.tables->rule_records[i].name;
                names.insert(name);
                left += in_the_library.count(name) != 0 ? 1 : 0;
            }
            for (const std::string& name : in_the_library)
                EXPECT_EQ(names.count(name), 1u) << name << " is no record of the file";
            EXPECT_EQ(form.tables->compiled_rule_records, form.tables->rule_record_count - left);
            _xf_transformer_* xft = emitted->state().xft;
            spy.apply_rule = xft->apply_rule;
            spy.tables = form.tables;
            xft->apply_rule = &spy_library_apply_rule;
            the_library_spy = &spy;
        }

        const std::vector<std::string> terms = compared_terms(form.rules);
        const std::vector<std::string> extra = is_sequences(form.rules) ? sequence_terms() : std::vector<std::string>{};
        EXPECT_FALSE(terms.empty());
        size_t compared = 0;
        for (const std::string& text : terms) {
            term_node* a = nullptr;
            try {
                a = compiled_host.parse(text);
            } catch (const kir_parse_error&) {
                // the golden inputs hold lines that do not parse
                EXPECT_EQ(std::count(extra.begin(), extra.end(), text), 0) << "does not parse: " << text;
                continue;
            }
            term_node* b = emitted_host.parse(text);
            expect_same_rewrite(compiled_host, *compiled, a, emitted_host, *emitted, b, text);
            ++compared;
        }
        EXPECT_GT(compared, 0u);
        for (const std::string& name : spy.names) {
            EXPECT_EQ(in_the_library.count(name), 1u) << name << " ran in the library";
        }
        if (with_functions && is_sequences(form.rules)) {
            EXPECT_FALSE(spy.names.empty()) << "no record of the file ran in the library";
        }
        the_library_spy = nullptr;
        emitted.reset();
        compiled.reset();
    }
}

TEST(xfc_emitted, both_forms_of_every_rule_file_agree)
{
    on_large_stack(&compare_every_rule_file);
}

std::string contents(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

// Coverage (mode 1) and trace (mode 2): the messages and reports of compiled
// rules are those of the same records run in the library.
void compare_reports()
{
    size_t compared = 0;
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        if (form.tables->compiled_rule_records == 0)
            continue;
        for (int mode : {1, 2}) {
            SCOPED_TRACE(std::string(form.rules) + " as " + form.tables->name + ", debug mode " +
                         std::to_string(mode));
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> library_out(std::tmpfile(), &std::fclose);
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> compiled_out(std::tmpfile(), &std::fclose);
            ASSERT_TRUE(library_out && compiled_out);
            xfc::host library_host(library_out.get());
            xfc::host compiled_host(compiled_out.get());
            std::vector<xfc::diagnostic> diagnostics;
            auto library = xfc::transformer::compile(library_host, read_file(form.rules), {}, diagnostics);
            ASSERT_NE(library, nullptr);
            auto compiled = xfc::transformer::adopt(compiled_host, *form.tables);
            library->set_debug_mode(mode);
            compiled->set_debug_mode(mode);
            // The shortest few terms: traces grow with every step.
            std::vector<std::string> terms = golden_terms(form.rules);
            std::stable_sort(terms.begin(), terms.end(),
                             [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
            size_t taken = 0;
            for (const std::string& text : terms) {
                if (taken == 6)
                    break;
                term_node* a = nullptr;
                try {
                    a = library_host.parse(text);
                } catch (const kir_parse_error&) {
                    continue;
                }
                term_node* b = compiled_host.parse(text);
                // A rewrite that fails fails in both (its reports so far count too).
                const std::string error_a = evaluate_noting_error(*library, &a);
                const std::string error_b = evaluate_noting_error(*compiled, &b);
                EXPECT_EQ(error_a, error_b) << text;
                if (error_a.empty()) {
                    EXPECT_EQ(library_host.print(a), compiled_host.print(b)) << text;
                }
                library_host.release(a);
                compiled_host.release(b);
                ++taken;
            }
            EXPECT_GT(taken, 0u);
            library->transformation_report(true);
            compiled->transformation_report(true);
            library->arc_report();
            compiled->arc_report();
            const std::string expected = contents(library_out.get());
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(contents(compiled_out.get()), expected);
            ++compared;
        }
    }
    EXPECT_GT(compared, 0u);
}

TEST(xfc_emitted, compiled_rules_report_as_the_library_does)
{
    on_large_stack(&compare_reports);
}

// A host that puts a step of its own in front of the evaluator's apply_rule
// sees every rule the automaton fires, also those that compiled rules fire
// on the applications they build, and the rewrite is the same.
struct apply_rule_spy {
    xf_apply_rule_fn apply_rule = nullptr;
    void* context = nullptr;
    const xfc_generated_tables* tables = nullptr;
    uint64_t calls = 0;
    uint64_t counted_calls = 0; // of records that count for a rule (not a condition's step)
};

void spy_apply_rule(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled)
{
    auto* spy = static_cast<apply_rule_spy*>(context);
    ++spy->calls;
    // The record's place among the tables' records, by address (the rule
    // may point elsewhere).
    const auto at = reinterpret_cast<std::uintptr_t>(rule);
    const auto first = reinterpret_cast<std::uintptr_t>(spy->tables->rule_records);
    if (at >= first && at < first + spy->tables->rule_record_count * sizeof(_xf_rule) &&
        spy->tables->rule_of_record[(at - first) / sizeof(_xf_rule)] < spy->tables->rule_count)
        ++spy->counted_calls;
    spy->apply_rule(spy->context, slot, rule, enabled);
}

void compare_with_a_step_in_front_of_apply_rule()
{
    size_t compared = 0;
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        if (form.tables->compiled_rule_records == 0)
            continue;
        SCOPED_TRACE(std::string(form.rules) + " as " + form.tables->name);
        xfc::host plain_host;
        xfc::host spied_host;
        auto plain = xfc::transformer::adopt(plain_host, *form.tables);
        auto spied = xfc::transformer::adopt(spied_host, *form.tables);
        _xf_evaluator* evaluator = spied->state().xfe;
        apply_rule_spy spy{evaluator->apply_rule, evaluator->rule_context, form.tables, 0, 0};
        evaluator->apply_rule = &spy_apply_rule;
        evaluator->rule_context = &spy;
        uint64_t applications = 0;
        for (const std::string& text : compared_terms(form.rules)) {
            term_node* a = nullptr;
            try {
                a = plain_host.parse(text);
            } catch (const kir_parse_error&) {
                continue;
            }
            term_node* b = spied_host.parse(text);
            plain->reset_counts();
            spied->reset_counts();
            const std::string plain_error = evaluate_noting_error(*plain, &a);
            EXPECT_EQ(evaluate_noting_error(*spied, &b), plain_error) << text;
            if (plain_error.empty()) {
                EXPECT_EQ(plain_host.print(a), spied_host.print(b)) << text;
                expect_same_pids(*plain, a, *spied, b, text);
            }
            EXPECT_EQ(plain->rule_applications(), spied->rule_applications()) << text;
            applications += spied->rule_applications();
            plain_host.release(a);
            spied_host.release(b);
        }
        // Every application went through the spy (a call may also find its
        // rule's sets disabled or its pattern unmatched); in the bench
        // programs every call of a record that counts for a rule applies it
        // (the steps of a condition count for nobody).
        EXPECT_GE(spy.calls, applications);
        if (std::string(form.rules).find("/bench/rules/") != std::string::npos) {
            EXPECT_EQ(spy.counted_calls, applications);
        }
        if (applications > 0)
            ++compared;
    }
    EXPECT_GT(compared, 5u);
}

TEST(xfc_emitted, a_step_in_front_of_apply_rule_sees_every_compiled_rule)
{
    on_large_stack(&compare_with_a_step_in_front_of_apply_rule);
}

// Deep terms of every kind, labelled and rewritten by the compiled walk and
// by the library's walk over the same rules: a numeral, abstractions nested
// around a redex, a redex under each of many arguments, a variable at the
// bottom of a deep application chain.
void compare_deep_terms()
{
    std::vector<std::string> terms;
    const auto repeat = [](const std::string& piece, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += piece;
        return text;
    };
    terms.push_back(repeat("s(", 30000) + "0" + std::string(30000, ')'));
    std::string lambdas;
    for (size_t i = 0; i < 5000; ++i)
        lambdas += "\\x" + std::to_string(i) + ":int. ";
    terms.push_back(lambdas + "add(x0, s(s(0)))");
    terms.push_back(repeat("add(s(0), ", 2000) + "fib(s(s(s(0))))" + std::string(2000, ')'));
    terms.push_back(repeat("s(", 20000) + "v:int" + std::string(20000, ')'));
    size_t compared = 0;
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        const std::string rules = form.rules;
        if (form.tables->compiled_rule_records == 0 || rules.size() < 10 ||
            rules.compare(rules.size() - 10, 10, "/peano.xfr") != 0)
            continue;
        SCOPED_TRACE(rules + " as " + form.tables->name);
        xfc::host library_host;
        xfc::host compiled_host;
        std::vector<xfc::diagnostic> diagnostics;
        auto library = xfc::transformer::compile(library_host, read_file(form.rules), {}, diagnostics);
        ASSERT_NE(library, nullptr);
        auto compiled = xfc::transformer::adopt(compiled_host, *form.tables);
        for (const std::string& text : terms) {
            const std::string shown = text.substr(0, 40) + "...";
            term_node* a = library_host.parse(text);
            term_node* b = compiled_host.parse(text);
            expect_same_rewrite(library_host, *library, a, compiled_host, *compiled, b, shown);
            ++compared;
        }
    }
    EXPECT_GE(compared, terms.size());
}

TEST(xfc_emitted, deep_terms_of_every_kind_walk_as_in_the_library)
{
    on_large_stack(&compare_deep_terms);
}

} // namespace

namespace
{

// Compiled rules under failing allocations: allocation k of the host's
// memory context fails, for k = 1, 2, ... until the rewrite gets through;
// the exception reaches the caller, and once the term and the host are gone
// nothing is left. Then the result is the one without failures.
void sweep_compiled_rules()
{
    size_t swept = 0;
    size_t points = 0;
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        if (form.tables->compiled_rule_records == 0)
            continue;
        std::vector<std::string> terms = golden_terms(form.rules);
        std::stable_sort(terms.begin(), terms.end(),
                         [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
        // Of the shortest few, the one on which the rules do the most, up to
        // 300 applications (each failure point runs the whole rewrite again).
        std::string chosen;
        std::string expected;
        uint64_t most = 0;
        for (size_t i = 0; i < terms.size() && i < 10; ++i) {
            xfc::host h;
            auto t = xfc::transformer::adopt(h, *form.tables);
            term_node* term = nullptr;
            try {
                term = h.parse(terms[i]);
            } catch (const kir_parse_error&) {
                continue;
            }
            if (!evaluate_noting_error(*t, &term).empty()) { // a term that fails is not swept
                h.release(term);
                continue;
            }
            if (t->rule_applications() > most && t->rule_applications() <= 300) {
                most = t->rule_applications();
                chosen = terms[i];
                expected = h.print(term);
            }
            h.release(term);
        }
        if (chosen.empty())
            continue;
        SCOPED_TRACE(std::string(form.tables->name) + " on " + chosen);
        std::string result;
        const size_t covered = xf_test::sweep_adopted_rewrite(*form.tables, chosen, &result);
        EXPECT_EQ(result, expected);
        points += covered;
        ++swept;
    }
    EXPECT_GT(swept, 5u);
    EXPECT_GT(points, 100u);
    std::printf("compiled rules: %zu failure points in %zu rule files\n", points, swept);
}

TEST(xfc_emitted, compiled_rules_leave_nothing_behind_when_an_allocation_fails)
{
    on_large_stack(&sweep_compiled_rules);
}

// The same for the rules of sequences.xfr that bind and splice lists, on
// terms where every list under construction, every bound list and every
// spliced one can be cut short: lists of none, one and several arguments,
// nested ones, rules fired while a list is being filled, and records that
// run in the library around them. Each result is the library's.
void sweep_sequence_rules()
{
    const std::vector<std::string> terms = {
        "count()",
        "tail(5)",
        "tail(1, 2, 3)",
        "count(1, 2, 3)",
        "rotate(1, 2, 3)",
        "rotate(1, 2, 3, 4, 5, 6, 7)",
        "reverse(1, 2, 3, 4)",
        "reverse(1, 2, 3, 4, 5, 6, 7)",
        "rev(acc(1, 2), 3, 4)",
        "tally(0, rotate(1, 2), 3)",
        "tally(0, 1, 2, 3, 4, 5, 6)",
        "reverse(head(1, 2), tail(3, 4), count(5, 6))",
        "reverse(trim(1, 0), first(m(2)), last_two(3, 4, 5))",
        "flat(reverse(1, 2), flat(tail(3, 4)))",
        "\\x:int. reverse(x, head(x, 1), tail(x))",
    };
    size_t swept = 0;
    size_t points = 0;
    for (size_t f = 0; f < emitted_form_count; ++f) {
        const emitted_form& form = emitted_forms[f];
        if (form.tables->compiled == 0 || !is_sequences(form.rules))
            continue;
        xfc::host library_host;
        std::vector<xfc::diagnostic> diagnostics;
        auto library = xfc::transformer::compile(library_host, read_file(form.rules), {}, diagnostics);
        ASSERT_NE(library, nullptr);
        for (const std::string& text : terms) {
            SCOPED_TRACE(std::string(form.tables->name) + " on " + text);
            term_node* term = library_host.parse(text);
            library->evaluate(&term);
            const std::string expected = library_host.print(term);
            library_host.release(term);
            std::string result;
            const size_t covered = xf_test::sweep_adopted_rewrite(*form.tables, text, &result);
            EXPECT_GT(covered, 0u);
            EXPECT_EQ(result, expected);
            points += covered;
            ++swept;
        }
    }
    EXPECT_EQ(swept, terms.size());
    std::printf("compiled sequence rules: %zu failure points on %zu terms\n", points, swept);
}

TEST(xfc_emitted, compiled_sequence_rules_leave_nothing_behind_when_an_allocation_fails)
{
    on_large_stack(&sweep_sequence_rules);
}

} // namespace
