// A rule file whose templates call a builder of the host's (@mk), in its
// three forms: compiled at run time (the builder a C++ function of the
// options), emitted as records and emitted with compiled rules (the builder
// NAME_build_mk, defined here). All give the same normal forms, PIDs and rule
// counts; the compiled form runs every rule in a function of its own, and
// leaves nothing behind when an allocation fails, also inside the builder.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "adopted_sweep.h"
#include "ub_compiled_generated.h"
#include "ub_records_generated.h"

namespace
{

// mk(a, b) = pair(a, b), of copies of its arguments (which are lent), labelled
// and rewritten by the records' evaluator before it takes its place.
term_node* make_pair(_xf_state* state, kir_environment* environment, _term_list* input)
{
    _ir_context* ir = environment->ir;
    if (input == nullptr || input->count != 2)
        throw ut_exception("@mk takes two arguments");
    term_node* parts[3] = {nullptr, nullptr, nullptr};
    struct parts_guard {
        _ir_context* ir;
        term_node** parts;
        ~parts_guard()
        {
            for (int i = 0; i < 3; ++i)
                if (parts[i] != nullptr)
                    kst_delete_term_recursively(ir, parts[i]);
        }
    } guard{ir, parts};
    parts[0] = kst_new_constant_term(ir, 0, kst_name_to_constant(environment, "pair"));
    parts[1] = kst_clone_term(ir, input->terms[0]);
    parts[2] = kst_clone_term(ir, input->terms[1]);
    term_node* result = kst_new_application_n(ir, 0, 3, parts);
    parts[0] = parts[1] = parts[2] = nullptr;
    try {
        state->xfe->evaluate_term(state->xfe, &result);
    } catch (...) {
        kst_delete_term_recursively(ir, result);
        throw;
    }
    return result;
}

} // namespace

term_node* ub_records_build_mk(void* builder_context, _term_list* input)
{
    auto* records = static_cast<ub_records_records*>(builder_context);
    return make_pair(&records->state, records->environment, input);
}

term_node* ub_compiled_build_mk(void* builder_context, _term_list* input)
{
    auto* records = static_cast<ub_compiled_records*>(builder_context);
    return make_pair(&records->state, records->environment, input);
}

namespace
{

const char* const terms[] = {
    "swap(pair(1, 2))",
    "both(s(s(s(0))), 5)",
    "both(0, 3)",
    "swap(pair(both(s(0), 7), swap(pair(4, 5))))",
    "pair(both(s(s(0)), both(0, 1)), swap(pair(0, 0)))",
};

std::unique_ptr<xfc::transformer> compile_with_builder(xfc::host& h)
{
    xfc::options options;
    options.file = "user_builders.xfr";
    options.builders.push_back({"mk", [](const xfc::builder_call& call) -> term_node* {
                                    _ir_context* ir = call.h.ir();
                                    term_node* parts[3] = {
                                        kst_new_constant_term(
                                            ir, 0, kst_name_to_constant(call.h.environment(), "pair")),
                                        kst_clone_term(ir, call.arguments.at(0)),
                                        kst_clone_term(ir, call.arguments.at(1))};
                                    return kst_new_application_n(ir, 0, 3, parts);
                                }});
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile_file(h, XF_USER_BUILDER_RULES, options, diagnostics);
    for (const xfc::diagnostic& d : diagnostics)
        ADD_FAILURE() << d.text();
    return t;
}

TEST(xfc_user_builders, the_three_forms_agree)
{
    EXPECT_EQ(ub_compiled_tables.compiled_rule_records, ub_compiled_tables.rule_record_count);
    EXPECT_EQ(ub_records_tables.compiled_rule_records, 0u);
    xfc::host runtime_host, records_host, compiled_host;
    auto runtime = compile_with_builder(runtime_host);
    ASSERT_NE(runtime, nullptr);
    auto records = xfc::transformer::adopt(records_host, ub_records_tables);
    auto compiled = xfc::transformer::adopt(compiled_host, ub_compiled_tables);
    for (const char* text : terms) {
        SCOPED_TRACE(text);
        struct run {
            xfc::host& h;
            xfc::transformer& t;
            std::string printed, pid;
            std::vector<uint64_t> counts;
        } runs[] = {{runtime_host, *runtime, {}, {}, {}},
                    {records_host, *records, {}, {}, {}},
                    {compiled_host, *compiled, {}, {}, {}}};
        for (run& r : runs) {
            term_node* term = r.h.parse(text);
            r.t.reset_counts();
            r.t.evaluate(&term);
            r.printed = r.h.print(term);
            r.pid = r.t.pid_name(r.t.pid_of(term));
            for (uint32_t rule = 0; rule < r.t.rule_count(); ++rule)
                r.counts.push_back(r.t.rule_applications(rule));
            r.h.release(term);
        }
        EXPECT_NE(runs[0].printed, text); // some rule fired
        for (const run& r : {runs[1], runs[2]}) {
            EXPECT_EQ(r.printed, runs[0].printed);
            EXPECT_EQ(r.pid, runs[0].pid);
            EXPECT_EQ(r.counts, runs[0].counts);
        }
    }
}

TEST(xfc_user_builders, compiled_rules_with_a_builder_leave_nothing_behind_when_an_allocation_fails)
{
    const char* text = terms[4];
    std::string expected;
    {
        xfc::host h;
        auto t = xfc::transformer::adopt(h, ub_records_tables);
        term_node* term = h.parse(text);
        t->evaluate(&term);
        expected = h.print(term);
        h.release(term);
    }
    std::string result;
    const size_t covered = xf_test::sweep_adopted_rewrite(ub_compiled_tables, text, &result);
    EXPECT_GT(covered, 10u);
    EXPECT_EQ(result, expected);
}

} // namespace
