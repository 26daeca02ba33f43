// tests/rules/builtins.xfr, whose rules call @quo and @rem and have
// conditions (lowered to steps over the builders equal?, differ?, lt? ..
// ne?, enabled? and restore?), in its four forms: compiled at run time and
// run by the library, run by the rewriting engine, emitted as records and
// emitted with compiled rules. All give the same normal forms, the same PID
// on every node, the same rule counts and the same errors, under every
// choice of rule sets; the results are the ones the builders define; terms
// a million levels deep compare; and a failing allocation anywhere in a
// rewrite leaves nothing behind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "adopted_sweep.h"
#include "bi_compiled_generated.h"
#include "bi_records_generated.h"
#include "front/ast.h"
#include "large_stack.h"
#include "records/builders.h"
#include "rule_file_inputs.h"
#include "test_memory.h"

namespace
{

std::string rules_text()
{
    return xf_inputs::read_text(XF_BUILTIN_RULES);
}

xfc::options rule_options()
{
    xfc::options options;
    options.file = "builtins.xfr";
    return options;
}

std::unique_ptr<xfc::transformer> compile_rules(xfc::host& h)
{
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile(h, rules_text(), rule_options(), diagnostics);
    for (const xfc::diagnostic& d : diagnostics)
        ADD_FAILURE() << d.text();
    return t;
}

// What one form made of a term: its normal form printed with the PID of
// every node, or the message of what it threw; and the rule counts.
struct outcome {
    std::string printed;
    std::string error;
    std::vector<uint64_t> counts;
};

// The four forms, each over a host of its own.
struct forms {
    enum which { library, engine, records, compiled, count };
    static constexpr const char* names[count] = {"library", "engine", "emitted records",
                                                 "compiled rules"};

    forms()
    {
        transformers[library] = compile_rules(hosts[library]);
        transformers[engine] = compile_rules(hosts[engine]);
        transformers[records] = xfc::transformer::adopt(hosts[records], bi_records_tables);
        transformers[compiled] = xfc::transformer::adopt(hosts[compiled], bi_compiled_tables);
        if (transformers[engine])
            the_engine = std::make_unique<xfc::engine>(*transformers[engine]);
    }

    bool ready() const
    {
        for (const auto& t : transformers)
            if (!t)
                return false;
        return the_engine != nullptr;
    }

    void enable(uint32_t sets)
    {
        for (auto& t : transformers)
            t->enable_rule_sets(sets);
    }

    // Runs `text` in form `w`; `prepare` may change the parsed term first.
    outcome run(which w, const std::string& text,
                const std::function<void(term_node*)>& prepare = nullptr)
    {
        xfc::host& h = hosts[w];
        xfc::transformer& t = *transformers[w];
        term_node* term = h.parse(text);
        if (prepare)
            prepare(term);
        t.reset_counts();
        the_engine->reset_counts();
        outcome o;
        try {
            if (w == engine)
                the_engine->evaluate(&term);
            else
                t.evaluate(&term);
            o.printed = h.print(term, t.pid_table());
        } catch (const ut_exception& e) {
            o.error = e.what();
        }
        for (uint32_t r = 0; r < t.rule_count(); ++r)
            o.counts.push_back(w == engine ? the_engine->rule_applications(r)
                                           : t.rule_applications(r));
        h.release(term);
        return o;
    }

    // The library's outcome, after checking that the other forms agree.
    outcome run_all(const std::string& text,
                    const std::function<void(term_node*)>& prepare = nullptr)
    {
        const outcome expected = run(library, text, prepare);
        for (int w = engine; w < count; ++w) {
            const outcome got = run(static_cast<which>(w), text, prepare);
            EXPECT_EQ(got.printed, expected.printed) << names[w] << " on " << text.substr(0, 200);
            EXPECT_EQ(got.error, expected.error) << names[w] << " on " << text.substr(0, 200);
            EXPECT_EQ(got.counts, expected.counts) << names[w] << " on " << text.substr(0, 200);
        }
        return expected;
    }

    xfc::host hosts[count];
    std::unique_ptr<xfc::transformer> transformers[count];
    std::unique_ptr<xfc::engine> the_engine;
};

// Every builder the front end or lowering may write has a record and a C++
// name in generated code, each its own; a user's name is none of them.
TEST(xfc_builtins, every_built_in_builder_has_a_function_of_its_own)
{
    std::vector<std::string> names;
    for (const xfc::ast::builtin_builder& b : xfc::ast::builtin_builders)
        names.push_back(b.name);
    for (const char* name : xfc::ast::lowering_builders)
        names.push_back(name);
    std::vector<std::string> functions;
    for (const std::string& name : names) {
        const std::string function = xfc::builtin_function(name);
        EXPECT_EQ(function.rfind("build_", 0), 0u) << name;
        EXPECT_EQ(function.find('?'), std::string::npos) << name;
        functions.push_back(function);
    }
    std::sort(functions.begin(), functions.end());
    EXPECT_EQ(std::unique(functions.begin(), functions.end()), functions.end());
    EXPECT_EQ(xfc::builtin_function("mk"), "");
    EXPECT_EQ(xfc::builtin_function("equal"), "");
}

// A term that every builder of the file takes part in: @quo, @rem, each
// comparison holding and failing, equal? and differ?, enabled? (sign's
// rule sets), restore? of a term of no arguments and of a run.
const char* const every_builder =
    "pair(divmod(-17, 5), pair(order(1, 2), pair(order(3, 2), pair(order(2, 2), pair(same(pair(1, "
    "v:int), "
    "pair(1, v)), pair(same(1, 2), pair(differ(1, 2), pair(sign(-3), pair(sign(0), pair(empty(), "
    "pair(total(4, 1, 2), pair(gcd(12, 18), min(a:int, 3)))))))))))))";

TEST(xfc_builtins, the_four_forms_agree_under_every_choice_of_rule_sets)
{
    forms f;
    ASSERT_TRUE(f.ready());
    EXPECT_TRUE(f.the_engine->runs_rules()) << f.the_engine->unsupported();
    // Every record has a function of its own, restore? over a run too.
    EXPECT_EQ(bi_compiled_tables.compiled_rule_records, bi_compiled_tables.rule_record_count);
    for (int w = forms::records; w <= forms::compiled; ++w)
        for (const xfc::finding& finding :
             xfc::check(f.transformers[w]->state(), f.transformers[w]->tables()))
            ADD_FAILURE() << forms::names[w] << ": " << finding.text();
    std::vector<std::string> terms =
        xf_inputs::golden_terms(XF_SOURCE_DIR, std::filesystem::path(XF_BUILTIN_RULES));
    // rules_builtins.in and rules_builtins_library.in share their lines.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    ASSERT_GT(terms.size(), 40u);
    terms.push_back(every_builder);
    const std::size_t sets = f.transformers[forms::library]->rule_sets().size();
    ASSERT_EQ(sets, 2u);
    size_t fired = 0;
    size_t failed = 0;
    for (uint32_t mask = 0; mask < (1u << sets); ++mask) {
        f.enable(mask);
        for (const std::string& text : terms) {
            const outcome o = f.run_all(text);
            for (uint64_t c : o.counts)
                fired += c;
            failed += o.error.empty() ? 0 : 1;
        }
    }
    EXPECT_GT(fired, terms.size());
    EXPECT_EQ(failed, 3u * (1u << sets)); // the three zero divisors of the golden input
}

struct expected_result {
    const char* term;
    const char* result; // the normal form with its PID
};

// Truncating as C++'s / and %, the result of the first argument's type;
// INT64_MIN / -1 wraps, INT64_MIN % -1 is 0.
const expected_result integer_cases[] = {
    {"quo(7, 2)", "3@integer>0~"},
    {"quo(-7, 2)", "-3@integer<0~"},
    {"quo(7, -2)", "-3@integer<0~"},
    {"quo(-7, -2)", "3@integer>0~"},
    {"quo(0, -5)", "0@integer=0~"},
    {"quo(-9223372036854775808, -1)", "-9223372036854775808@integer<0~"},
    {"quo(-9223372036854775808, 2)", "-4611686018427387904@integer<0~"},
    {"quo(9223372036854775807, -1)", "-9223372036854775807@integer<0~"},
    {"rem(7, 2)", "1@integer>0~"},
    {"rem(-7, 2)", "-1@integer<0~"},
    {"rem(7, -2)", "1@integer>0~"},
    {"rem(-7, -2)", "-1@integer<0~"},
    {"rem(-9223372036854775808, -1)", "0@integer=0~"},
    {"rem(-9223372036854775808, 3)", "-2@integer<0~"},
    {"rem(9223372036854775807, -9223372036854775808)", "9223372036854775807@integer>0~"},
    {"divmod(-17, 5)", "pair@pair~(-3@integer<0~, -2@integer<0~)@pair(_, _)~"},
    {"gcd(1071, 462)", "21@integer>0~"},
};

TEST(xfc_builtins, quo_and_rem_truncate_and_wrap_in_every_form)
{
    forms f;
    ASSERT_TRUE(f.ready());
    for (const expected_result& c : integer_cases)
        EXPECT_EQ(f.run_all(c.term).printed, c.result) << c.term;
}

TEST(xfc_builtins, a_zero_divisor_is_the_error_of_the_rewrite_in_every_form)
{
    const struct {
        const char* term;
        const char* error;
    } cases[] = {
        {"quo(1, 0)", "@quo: division by zero"},
        {"rem(-9223372036854775808, 0)", "@rem: division by zero"},
        {"divmod(3, 0)", "@quo: division by zero"},
        {"pair(gcd(4, 2), quo(rem(5, 5), rem(6, 3)))", "@quo: division by zero"},
    };
    forms f;
    ASSERT_TRUE(f.ready());
    for (const auto& c : cases) {
        const outcome o = f.run_all(c.term);
        EXPECT_EQ(o.error, c.error) << c.term;
        EXPECT_EQ(o.printed, "") << c.term;
    }
}

// Conditions: the first case whose conditions hold fires; where none does,
// the term stays as it was (an application of no arguments, a run of
// arguments), with its PID.
const expected_result condition_cases[] = {
    {"order(1, 2)", "lt@constant~"},
    {"order(2, 2)", "eq@constant~"},
    {"order(3, 2)", "gt@constant~"},
    {"order(-9223372036854775808, 9223372036854775807)", "lt@constant~"},
    {"same(pair(1, 2), pair(1, 2))", "yes@constant~"},
    {"same(pair(1, 2), pair(2, 1))", "no@constant~"},
    {"same(pair(1, 2), pair(1, 2, 3))", "no@constant~"},
    {"same(v:int, v)", "yes@constant~"},
    {"same(v:int, w:int)", "no@constant~"},
    {"same(\\x:int. x, \\y:int. y)", "yes@constant~"},
    {"same(\\x:int y:int. x, \\x:int y:int. y)", "no@constant~"},
    {"same(\\x:int. \\y:int. x, \\y:int. \\x:int. y)", "yes@constant~"},
    {"same(\\x:int. v:int, \\x:int. v)", "yes@constant~"},
    {"same(\\x:int. x, \\x:nat. x)", "no@constant~"},
    {"same(\\x:int. x, \\x:int y:int. x)", "no@constant~"},
    {"same(7:nat, 7)", "no@constant~"},
    {"same(#red:colour, #red:colour)", "yes@constant~"},
    {"same(#red:colour, #red:hue)", "no@constant~"},
    {"same(quo(9, 2), rem(9, 5))", "yes@constant~"},
    {"differ(1, 2)", "yes@constant~"},
    {"differ(quo(4, 2), 2)", "differ@differ~(2@integer>0~, 2@integer>0~)@application~"},
    {"alike(divmod(9, 4), pair(2, 1))", "yes@constant~"},
    {"min(4, 3)", "3@integer>0~"},
    {"swap(both(1, 2))", "pair@pair~(2@integer>0~, 1@integer>0~)@pair(_, _)~"},
    {"sign(-5)", "minus@constant~"},
    {"sign(0)", "nought@constant~"},
    {"empty()", "empty@empty~()@application~"},
    {"total(0, 1, 2, 3)", "0@integer=0~"},
    {"total(4, 1, 2)", "total@total~(4@integer>0~, 1@integer>0~, 2@integer>0~)@application~"},
    {"total(4)", "total@total~(4@integer>0~)@application~"},
};

TEST(xfc_builtins, conditions_choose_by_their_tests_in_every_form)
{
    forms f;
    ASSERT_TRUE(f.ready());
    for (const expected_result& c : condition_cases)
        EXPECT_EQ(f.run_all(c.term).printed, c.result) << c.term;
}

// equal? looks at structure alone: info and annotation fields set on one
// side only do not make two terms differ.
TEST(xfc_builtins, equal_terms_are_equal_whatever_their_info_and_annotation_fields)
{
    forms f;
    ASSERT_TRUE(f.ready());
    const auto decorate_first = [](term_node* term) {
        term_node* first = kir_argument_slots(term)[1]; // pair(1, f(2)) on the left
        first->header |= 77;
        first->annotation = 5;
        term_node* inner = kir_argument_slots(first)[2];
        inner->header |= 3;
        inner->annotation = 9;
    };
    EXPECT_EQ(f.run_all("same(pair(1, pair(2, 3)), pair(1, pair(2, 3)))", decorate_first).printed,
              "yes@constant~");
    EXPECT_EQ(
        f.run_all("differ(pair(1, pair(2, 3)), pair(1, pair(2, 3)))", decorate_first).printed,
        "differ@differ~(pair@pair~(1@integer>0~, pair@pair~(2@integer>0~, 3@integer>0~)@pair(_, "
        "_)~)@pair(_, "
        "_)~, pair@pair~(1@integer>0~, pair@pair~(2@integer>0~, 3@integer>0~)@pair(_, _)~)@pair(_, "
        "_)~)@application~");
}

// Two numerals a million levels deep, equal and differing at the bottom:
// the comparison is a loop (the library's own walk of the term still
// recurses, hence the large stack).
TEST(xfc_builtins, terms_a_million_levels_deep_compare)
{
    on_large_stack([] {
        constexpr size_t depth = 1000000;
        std::string down;
        down.reserve(2 * depth);
        for (size_t i = 0; i < depth; ++i)
            down += "s(";
        const std::string up(depth, ')');
        const std::string zero = down + "0" + up;
        const std::string one = down + "1" + up;
        forms f;
        ASSERT_TRUE(f.ready());
        EXPECT_EQ(f.run_all("same(" + zero + ", " + zero + ")").printed, "yes@constant~");
        EXPECT_EQ(f.run_all("same(" + zero + ", " + one + ")").printed, "no@constant~");
        EXPECT_EQ(f.run_all("alike(" + one + ", " + one + ")").printed, "yes@constant~");
    });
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

// Under coverage, compiled rules leave every record to the library, which
// calls the builders of the generated file: the same results and the same
// report as the records compiled at run time.
TEST(xfc_builtins, compiled_rules_under_coverage_run_the_builders_through_the_library)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> library_out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> compiled_out(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(library_out && compiled_out);
    xfc::host library_host(library_out.get());
    xfc::host compiled_host(compiled_out.get());
    auto library = compile_rules(library_host);
    ASSERT_NE(library, nullptr);
    auto compiled = xfc::transformer::adopt(compiled_host, bi_compiled_tables);
    library->set_debug_mode(1);
    compiled->set_debug_mode(1);
    for (const expected_result& c : condition_cases) {
        term_node* a = library_host.parse(c.term);
        term_node* b = compiled_host.parse(c.term);
        library->evaluate(&a);
        compiled->evaluate(&b);
        EXPECT_EQ(compiled_host.print(b, compiled->pid_table()), c.result) << c.term;
        EXPECT_EQ(library_host.print(a, library->pid_table()), c.result) << c.term;
        library_host.release(a);
        compiled_host.release(b);
    }
    library->transformation_report(true);
    compiled->transformation_report(true);
    const std::string expected = contents(library_out.get());
    EXPECT_NE(expected.find("order"), std::string::npos);
    EXPECT_EQ(contents(compiled_out.get()), expected);
}

// Allocation k of the host's memory context fails, for k = 1, 2, ..., in
// the library (the file compiled under the failure too), in the emitted
// records and in the compiled rules, until the rewrite gets through: each
// failure reaches the caller and leaves nothing once the term and the host
// are gone, and the rewrite that gets through gives the undisturbed result.
TEST(xfc_builtins, a_failing_allocation_in_any_builder_leaves_nothing_behind)
{
    std::string expected;
    {
        forms f;
        ASSERT_TRUE(f.ready());
        const outcome o = f.run_all(every_builder);
        ASSERT_EQ(o.error, "");
        xfc::host h;
        auto t = compile_rules(h);
        term_node* term = h.parse(every_builder);
        t->evaluate(&term);
        expected = h.print(term);
        h.release(term);
    }
    xf_test::counting_memory memory;
    std::string result;
    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            memory.fail_at(0);
            auto host = std::make_unique<xfc::host>(memory.context());
            std::unique_ptr<xfc::transformer> t;
            term_node* term = nullptr;
            struct cleanup {
                std::unique_ptr<xfc::transformer>& t;
                std::unique_ptr<xfc::host>& host;
                term_node*& term;
                ~cleanup()
                {
                    host->release(term);
                    t.reset();
                    host.reset();
                }
            } on_exit{t, host, term};
            memory.fail_at(k);
            std::vector<xfc::diagnostic> diagnostics;
            t = xfc::transformer::compile(*host, rules_text(), rule_options(), diagnostics);
            ASSERT_NE(t, nullptr);
            term = host->parse(every_builder);
            t->evaluate(&term);
            memory.fail_at(0);
            result = host->print(term);
            memory.fail_at(std::numeric_limits<size_t>::max());
        },
        [&](size_t k, bool) {
            EXPECT_EQ(memory.live_blocks(), 0u) << "after failing allocation " << k;
        });
    EXPECT_GT(covered, 500u);
    EXPECT_EQ(result, expected);
    for (const xfc_generated_tables* tables : {&bi_records_tables, &bi_compiled_tables}) {
        std::string emitted;
        EXPECT_GT(xf_test::sweep_adopted_rewrite(*tables, every_builder, &emitted), 100u)
            << tables->name;
        EXPECT_EQ(emitted, expected) << tables->name;
    }
}

} // namespace
