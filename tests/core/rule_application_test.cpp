// Rule application and pattern binding: rules built for each case run
// through the transformer record's apply_rule on the end-to-end transformer
// (tests/support/e2e_transformer.h), whose evaluator labels every term they
// build. Results are compared as whole texts; leaks are found by running a
// case twice and comparing the live blocks after each run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_transformer.h"
#include "rule_arena.h"
#include "test_memory.h"

namespace
{

using xf_test::e2e_constant::false_;
using xf_test::e2e_constant::s;
using xf_test::e2e_constant::true_;
using xf_test::e2e_constant::tuple;
using xf_test::e2e_constant::z;
namespace pid = xf_test::e2e_pid;

uint64_t term_word(const _xf_node* node)
{
    return xf_term_word(node);
}
uint64_t list_word(const _xf_list_node* node)
{
    return xf_list_word(node);
}

class rule_application : public testing::Test
{
  protected:
    void TearDown() override
    {
        fx.reset();
        EXPECT_EQ(memory.live_blocks(), 0u);
    }

    xf_test::e2e_transformer& t() { return *fx; }
    _xf_transformer_& xft() { return fx->xft(); }

    // A term from its text, labelled (the inputs here match no rule of the
    // transformer, so labelling leaves them as they are).
    term_node* labelled(const char* text)
    {
        term_node* term = t().parse(text);
        t().evaluate(&term);
        return term;
    }
    std::string text_or_null(const term_node* term)
    {
        return term == nullptr ? std::string("<null>") : t().text(term);
    }
    // Applies the rule to the labelled input and returns the text of what
    // the slot holds afterwards; deletes it.
    std::string run(const _xf_rule* rule, const char* input, uint32_t enabled = 0)
    {
        term_node* term = labelled(input);
        xft().apply_rule(&xft(), &term, rule, enabled);
        std::string result = text_or_null(term);
        kst_delete_term_recursively(t().ir, term);
        return result;
    }
    // Runs `body` twice: a leak shows as more live blocks after the second run
    // than after the first (the first may grow tables that stay).
    void expect_no_leak_per_run(const std::function<void()>& body)
    {
        body();
        const size_t after_first = memory.live_blocks();
        body();
        EXPECT_EQ(memory.live_blocks(), after_first);
    }

    // x -> tuple(x)
    const _xf_rule* wrap_in_tuple(int32_t info_slot = 0, uint32_t rule_sets = 0)
    {
        return arena.rule("wrap", term_word(arena.term_variable(0, info_slot)),
                          term_word(arena.application(arena.take(1), arena.single(arena.take(0)))),
                          {.new_constants = {{tuple, 1}}, .binding_count = 2}, rule_sets);
    }

    xf_test::counting_memory memory;
    std::unique_ptr<xf_test::e2e_transformer> fx =
        std::make_unique<xf_test::e2e_transformer>(memory);
    xf_test::rule_arena arena;
};

// --- rule sets -------------------------------------------------------------

TEST_F(rule_application, a_rule_runs_only_when_all_its_rule_sets_are_enabled)
{
    struct mask_case {
        uint32_t rule_sets;
        uint32_t enabled;
        bool applied;
    };
    const mask_case cases[] = {{0, 0, true},  {0, 12, true}, {5, 5, true},  {5, 7, true},
                               {5, 13, true}, {5, 1, false}, {5, 4, false}, {5, 12, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "rule_sets " << c.rule_sets << ", enabled " << c.enabled);
        const _xf_rule* rule = wrap_in_tuple(1, c.rule_sets);
        term_node* term = labelled("z");
        term_node* const original = term;
        term->header |= 0x11;
        term->annotation = 0x77;
        for (int32_t i = 0; i < xft().info_slot_count; ++i)
            xft().info_slots[i] = 0xA0 + i;

        xft().apply_rule(&xft(), &term, rule, c.enabled);

        if (c.applied) {
            EXPECT_EQ(t().text(term), "tuple(z)");
            EXPECT_EQ(term->annotation, 0x77u);
            // cleared, then slot 1 written by the pattern
            EXPECT_EQ(std::vector<uint32_t>(xft().info_slots, xft().info_slots + 4),
                      (std::vector<uint32_t>{0x11, 0, 0, 0}));
        } else {
            EXPECT_EQ(term, original);
            EXPECT_EQ(t().text(term), "z");
            EXPECT_EQ(term->annotation, 0x77u);
            EXPECT_EQ(term->header, original->header);
            EXPECT_EQ(std::vector<uint32_t>(xft().info_slots, xft().info_slots + 4),
                      (std::vector<uint32_t>{0xA0, 0xA1, 0xA2, 0xA3}));
        }
        kst_delete_term_recursively(t().ir, term);
    }
}

// --- the replacement step ----------------------------------------------------

// While the template of a rule whose pattern is one term variable is being
// built, the rule's slot is empty; the replacement gets the old term's
// annotation field, the moved term has its own set to 0.
TEST_F(rule_application, a_single_term_variable_pattern_empties_the_slot_until_the_replacement)
{
    struct probe {
        term_node** slot = nullptr;
        bool slot_was_empty = false;
        xf_test::e2e_transformer* fx = nullptr;
    } seen;
    auto look = [](void* context, _term_list*) -> term_node* {
        auto* p = static_cast<probe*>(context);
        p->slot_was_empty = *p->slot == nullptr;
        return kst_new_constant_term(p->fx->ir, 0, p->fx->constant(true_));
    };
    const _xf_rule* rule = arena.rule(
        "wrap_and_look", term_word(arena.term_variable(0)),
        term_word(arena.application(
            arena.take(1),
            arena.sequence({arena.single(arena.take(0)),
                            arena.single(arena.builder(arena.builder_record(0, look, nullptr),
                                                       arena.take_list(2)))}))),
        {.new_constants = {{tuple, 1}}, .binding_count = 3});

    term_node* term = labelled("s(z)");
    term_node* const original = term;
    term->annotation = 0x99;
    seen.slot = &term;
    seen.fx = fx.get();
    void* const builder_context = xft().builder_context;
    xft().builder_context = &seen;
    xft().apply_rule(&xft(), &term, rule, 0);
    xft().builder_context = builder_context;

    EXPECT_TRUE(seen.slot_was_empty);
    EXPECT_EQ(t().text(term), "tuple(s(z), true)");
    EXPECT_EQ(term->annotation, 0x99u);
    EXPECT_EQ(kir_argument_slots(term)[1], original);
    EXPECT_EQ(original->annotation, 0u);
    kst_delete_term_recursively(t().ir, term);
}

// --- the clean-up ------------------------------------------------------------

TEST_F(rule_application, the_clean_up_deletes_left_over_bindings_and_releases_fresh_variables)
{
    const std::vector<_xf_var_decl> two_fresh = {{"v", xf_test::e2e_type::integer},
                                                 {"w", xf_test::e2e_type::integer}};
    const _xf_node* pattern = arena.application(
        arena.term_variable(2), arena.singles({arena.term_variable(3), arena.term_variable(4)}));
    // Keeps the first argument; the head, the second argument and both fresh
    // variables are left to the clean-up.
    const _xf_rule* keep_first =
        arena.rule("keep_first", term_word(pattern), term_word(arena.take(3)),
                   {.declarations = two_fresh, .binding_count = 5});
    // Binds v in an abstraction over tuple(z, v); w is left to the clean-up.
    const _xf_rule* abstract = arena.rule(
        "abstract", term_word(pattern),
        term_word(arena.abstraction(
            {0}, arena.application(arena.take(2),
                                   arena.singles({arena.take(3), arena.variable_term(0)})))),
        {.declarations = two_fresh, .binding_count = 5});

    expect_no_leak_per_run([&] { EXPECT_EQ(run(keep_first, "tuple(z, s(z))"), "z"); });
    expect_no_leak_per_run(
        [&] { EXPECT_EQ(run(abstract, "tuple(z, s(z))"), "\\v:int. tuple(z, v)"); });
}

// --- side lists ----------------------------------------------------------------

TEST_F(rule_application, copies_clone_terms_and_lists_and_release_what_they_overwrite)
{
    // Patterns on tuple(a, b): the head at 0, then either both arguments as
    // one list at 1 or each at 1 and 2.
    const _xf_node* as_list = arena.application(arena.term_variable(0), arena.list_variable(0, 1),
                                                xf_test::n_then_list(0));
    const _xf_node* as_terms = arena.application(
        arena.term_variable(0), arena.singles({arena.term_variable(1), arena.term_variable(2)}));
    const _xf_node* lists_1_and_2 =
        arena.application(arena.take(0), arena.sequence({arena.take_list(1), arena.take_list(2)}));
    const _xf_node* terms_1_and_2 =
        arena.application(arena.take(0), arena.singles({arena.take(1), arena.take(2)}));
    const std::vector<_xf_var_decl> one_fresh = {{"v", xf_test::e2e_type::integer}};

    struct copy_case {
        const char* name;
        const _xf_rule* rule;
        const char* expected;
    };
    const copy_case cases[] = {
        {"a list",
         arena.rule("copy_list", term_word(as_list), term_word(lists_1_and_2),
                    {.copies = {{1, 2}}, .binding_count = 3}),
         "tuple(z, s(z), z, s(z))"},
        {"an empty entry gives an empty list",
         arena.rule("copy_empty", term_word(as_list), term_word(lists_1_and_2),
                    {.copies = {{3, 2}}, .binding_count = 4}),
         "tuple(z, s(z))"},
        {"a variable gives an empty list",
         arena.rule("copy_variable",
                    term_word(arena.application(arena.term_variable(1), arena.list_variable(0, 2),
                                                xf_test::n_then_list(0))),
                    term_word(arena.application(
                        arena.take(1), arena.sequence({arena.take_list(2), arena.take_list(3)}))),
                    {.declarations = one_fresh, .copies = {{0, 3}}, .binding_count = 4}),
         "tuple(z, s(z))"},
        {"a term over a term",
         arena.rule("copy_over", term_word(as_terms), term_word(terms_1_and_2),
                    {.copies = {{1, 2}}, .binding_count = 3}),
         "tuple(z, z)"},
        {"a list over a list",
         arena.rule("copy_list_over", term_word(as_list), term_word(lists_1_and_2),
                    {.copies = {{1, 2}, {1, 2}}, .binding_count = 3}),
         "tuple(z, s(z), z, s(z))"},
        {"a term onto itself",
         arena.rule("copy_self", term_word(as_terms), term_word(terms_1_and_2),
                    {.copies = {{1, 1}}, .binding_count = 3}),
         "tuple(z, s(z))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_no_leak_per_run([&] { EXPECT_EQ(run(c.rule, "tuple(z, s(z))"), c.expected); });
    }
}

// The term IR starts a clone unlabelled; a copy is given its source's PIDs,
// so that the automaton reads it as it reads the source.
TEST_F(rule_application, copies_carry_the_pids_of_their_source)
{
    const _xf_rule* copy_term = arena.rule(
        "copy_term",
        term_word(arena.application(arena.term_variable(0), arena.single(arena.term_variable(1)))),
        term_word(arena.application(arena.take(0), arena.singles({arena.take(1), arena.take(2)}))),
        {.copies = {{1, 2}}, .binding_count = 3});
    const _xf_rule* copy_list =
        arena.rule("copy_list",
                   term_word(arena.application(arena.term_variable(0), arena.list_variable(0, 1),
                                               xf_test::n_then_list(0))),
                   term_word(arena.application(
                       arena.take(0), arena.sequence({arena.take_list(2), arena.take_list(1)}))),
                   {.copies = {{1, 2}}, .binding_count = 3});
    struct pid_case {
        const _xf_rule* rule;
        const char* input;
        const char* expected;
    };
    const pid_case cases[] = {
        {copy_term, "tuple(s(z))", "tuple@SYMBOL~(s@S~(z@ZERO~)@SUCC~, s@S~(z@ZERO~)@SUCC~)@APP~"},
        {copy_list, "tuple(true, z)",
         "tuple@SYMBOL~(true@BOOL~, z@ZERO~, true@BOOL~, z@ZERO~)@APP~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule->name);
        term_node* term = labelled(c.input);
        xft().apply_rule(&xft(), &term, c.rule, 0);
        EXPECT_EQ(t().text_with_pids(term), c.expected);
        kst_delete_term_recursively(t().ir, term);
    }
}

TEST_F(rule_application, new_constants_carry_their_pids_and_deletions_empty_their_entries)
{
    // tuple(a, b) -> tuple(s, a): a new constant term "s", b deleted, and a
    // deletion of an empty entry and of a fresh variable's entry does nothing.
    const _xf_rule* rule = arena.rule(
        "constants_and_deletions",
        term_word(
            arena.application(arena.term_variable(1),
                              arena.singles({arena.term_variable(2), arena.term_variable(3)}))),
        term_word(arena.application(arena.take(1), arena.singles({arena.take(4), arena.take(2)}))),
        {.declarations = {{"v", xf_test::e2e_type::integer}},
         .new_constants = {{s, 4}},
         .deletions = {3, 5, 0},
         .binding_count = 6});
    expect_no_leak_per_run([&] {
        term_node* term = labelled("tuple(z, s(z))");
        xft().apply_rule(&xft(), &term, rule, 0);
        EXPECT_EQ(t().text_with_pids(term), "tuple@SYMBOL~(s@S~, z@ZERO~)@APP~");
        kst_delete_term_recursively(t().ir, term);
    });
}

// --- alternatives ------------------------------------------------------------------

TEST_F(rule_application, pid_alternatives_take_the_first_listed_pid_the_term_lies_beneath)
{
    // first: x -> tuple(x); second: x -> tuple(x, x)
    const _xf_rule* first = wrap_in_tuple();
    const _xf_rule* second = arena.rule(
        "twice", term_word(arena.term_variable(0)),
        term_word(arena.application(arena.take(1), arena.singles({arena.take(0), arena.take(2)}))),
        {.new_constants = {{tuple, 1}}, .copies = {{0, 2}}, .binding_count = 3});
    struct choice_case {
        std::vector<uint32_t> pids;
        const char* input;
        const char* expected;
    };
    const choice_case cases[] = {
        // ZERO lies beneath both and beneath NUM: the first listed wins
        {{pid::num, pid::zero}, "z", "tuple(z)"},
        {{pid::zero, pid::num}, "z", "tuple(z)"},
        {{pid::zero, pid::num}, "s(z)", "tuple(s(z), s(z))"},
        {{pid::top, pid::zero}, "true", "tuple(true)"},
        // no choice: nothing is bound, and the replacement step deletes the
        // term that stayed in the rule's own slot
        {{pid::boolean, pid::zero}, "s(z)", "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const _xf_alternatives* choice = arena.pid_alternatives(c.pids, {first, second}, 0);
        const _xf_rule* rule =
            arena.rule("choose", term_word(arena.alternatives(choice)),
                       term_word(arena.alternatives(choice)), {.binding_count = 1});
        expect_no_leak_per_run([&] { EXPECT_EQ(run(rule, c.input), c.expected); });
    }
}

// An alternative without a choice leaves its term where it is; inside an
// application or an abstraction, the term goes with the shell that binding
// deletes.
TEST_F(rule_application, a_term_that_no_pattern_node_takes_goes_with_its_shell)
{
    const _xf_rule* identity = arena.rule("identity", term_word(arena.term_variable(0)),
                                          term_word(arena.take(0)), {.binding_count = 1});
    const _xf_alternatives* only_bool = arena.pid_alternatives({pid::boolean}, {identity}, 1);
    const _xf_rule* in_application =
        arena.rule("in_application",
                   term_word(arena.application(
                       arena.term_variable(0),
                       arena.singles({arena.alternatives(only_bool), arena.term_variable(2)}))),
                   term_word(arena.application(arena.take(0), arena.singles({arena.take(2)}))),
                   {.binding_count = 3});
    const _xf_rule* in_abstraction = arena.rule(
        "in_abstraction", term_word(arena.abstraction({}, arena.alternatives(only_bool))),
        term_word(arena.alternatives(only_bool)), {.binding_count = 2});
    expect_no_leak_per_run(
        [&] { EXPECT_EQ(run(in_application, "tuple(s(z), true)"), "tuple(true)"); });
    expect_no_leak_per_run([&] { EXPECT_EQ(run(in_abstraction, "\\x:int. tuple(x)"), "<null>"); });
}

TEST_F(rule_application, a_pid_alternative_with_a_list_template_binds_the_list)
{
    const _xf_rule* duplicate = arena.rule("duplicate", term_word(arena.term_variable(0)),
                                           list_word(arena.singles({arena.take(0), arena.take(1)})),
                                           {.copies = {{0, 1}}, .binding_count = 2});
    const _xf_alternatives* choice = arena.pid_alternatives({pid::top}, {duplicate}, 0);
    const _xf_rule* rule =
        arena.rule("listed", term_word(arena.alternatives(choice)),
                   term_word(arena.application(arena.take(1), arena.list_alternatives(choice))),
                   {.new_constants = {{tuple, 1}}, .binding_count = 2});
    expect_no_leak_per_run([&] { EXPECT_EQ(run(rule, "s(z)"), "tuple(s(z), s(z))"); });
}

// The constant of the term must be the very object listed: the term node
// itself is bound, holding the substitute, and is labelled again.
TEST_F(rule_application, constant_alternatives_compare_constant_objects)
{
    const _xf_alternatives* choice = arena.constant_alternatives({{true_, z}}, 0);
    const _xf_rule* rule = arena.rule("substitute", term_word(arena.alternatives(choice)),
                                      term_word(arena.alternatives(choice)), {.binding_count = 1});

    term_node* term = labelled("true");
    term_node* const original = term;
    ASSERT_EQ(t().pid().get_pid(&t().pid(), term), pid::boolean);
    xft().apply_rule(&xft(), &term, rule, 0);
    EXPECT_EQ(term, original);
    EXPECT_EQ(kir_constant_of(term), t().constant(z));
    EXPECT_EQ(t().text_with_pids(term), "z@ZERO~");
    kst_delete_term_recursively(t().ir, term);

    // An equal constant that is another object is not chosen.
    constant_node equal_copy = *t().constant(true_);
    constant_node* const listed = xft().constants[true_];
    xft().constants[true_] = &equal_copy;
    expect_no_leak_per_run([&] { EXPECT_EQ(run(rule, "true"), "<null>"); });
    xft().constants[true_] = listed;
}

TEST_F(rule_application, list_alternatives_run_the_rule_of_the_alternative_the_parser_chose)
{
    // One argument: alternative 0 for ZERO, 1 for anything else.
    const _xf_dfa_entry start[] = {
        {int64_t{pid::zero} << 1, 1, 0}, {int64_t{pid::top} << 1, 2, 0}, {1, 0, 0}};
    const _xf_dfa_entry zero_read[] = {{1 | (2 << 1) | (0 << 4), 3, 0}};
    const _xf_dfa_entry other_read[] = {{1 | (2 << 1) | (1 << 4), 3, 0}};
    const _xf_dfa_entry done[] = {{1, 0, 0}};
    const _xf_dfa_entry* const rows[] = {start, zero_read, other_read, done};

    // Alternative 0: a list pattern with a term template, x -> s(x).
    const _xf_rule* to_term =
        arena.rule("succ_of", list_word(arena.single(arena.term_variable(0))),
                   term_word(arena.application(arena.take(1), arena.single(arena.take(0)))),
                   {.new_constants = {{s, 1}}, .binding_count = 2});
    // Alternative 1: a list pattern with a list template, x -> [x, x].
    const _xf_rule* to_list = arena.rule("twice", list_word(arena.single(arena.term_variable(0))),
                                         list_word(arena.singles({arena.take(0), arena.take(1)})),
                                         {.copies = {{0, 1}}, .binding_count = 2});
    const _xf_alternatives* choice = arena.list_choices({to_term, to_list}, 1);
    const _xf_node* pattern = arena.application(
        arena.term_variable(0), arena.list_alternatives(choice), reinterpret_cast<uint64_t>(rows));
    const _xf_rule* as_term = arena.rule(
        "as_term", term_word(pattern),
        term_word(arena.application(arena.take(0), arena.single(arena.alternatives(choice)))),
        {.binding_count = 2});
    const _xf_rule* as_list =
        arena.rule("as_list", term_word(pattern),
                   term_word(arena.application(arena.take(0), arena.list_alternatives(choice))),
                   {.binding_count = 2});

    expect_no_leak_per_run([&] { EXPECT_EQ(run(as_term, "tuple(z)"), "tuple(s(z))"); });
    expect_no_leak_per_run([&] { EXPECT_EQ(run(as_list, "tuple(true)"), "tuple(true, true)"); });
}

// A nested rule shares the enclosing table's variables it inherits: it may
// use them, and neither its clean-up nor its binding releases them.
TEST_F(rule_application, a_nested_rule_uses_inherited_variables_of_the_enclosing_table)
{
    // inner (inherits v as its entry 0): x -> tuple(x, v)
    const _xf_rule* inner =
        arena.rule("pair_with_v", term_word(arena.term_variable(1)),
                   term_word(arena.application(
                       arena.take(2), arena.singles({arena.take(1), arena.variable_term(0)}))),
                   {.inherited = {0}, .new_constants = {{tuple, 2}}, .binding_count = 3});
    const _xf_alternatives* choice = arena.pid_alternatives({pid::top}, {inner}, 1);
    // outer (fresh v): y -> \v. <inner on y>
    const _xf_rule* outer =
        arena.rule("abstract_over_v", term_word(arena.alternatives(choice)),
                   term_word(arena.abstraction({0}, arena.alternatives(choice))),
                   {.declarations = {{"v", xf_test::e2e_type::integer}}, .binding_count = 2});
    expect_no_leak_per_run([&] { EXPECT_EQ(run(outer, "s(z)"), "\\v:int. tuple(s(z), v)"); });
}

// --- application patterns and the parser -----------------------------------------

struct parse_call {
    uint64_t word;
    uint32_t count;
    term_node** slots;
};
std::vector<parse_call> parse_calls;
decltype(_xf_transformer_::parse) forward_parse = nullptr;
_xtype_parse_tree* recording_parse(_dfa_parser_context* context, uint64_t word, uint32_t count,
                                   term_node** slots)
{
    parse_calls.push_back({word, count, slots});
    return forward_parse(context, word, count, slots);
}

TEST_F(rule_application, an_application_pattern_parses_the_arguments_after_the_head)
{
    const _xf_rule* rebuild = arena.rule(
        "rebuild", term_word(arena.application(arena.term_variable(0), arena.list_variable(0, 1))),
        term_word(arena.application(arena.take(0), arena.take_list(1))), {.binding_count = 2});
    forward_parse = xft().parse;
    xft().parse = &recording_parse;
    for (const char* input : {"tuple()", "tuple(z, s(z), true)"}) {
        SCOPED_TRACE(input);
        parse_calls.clear();
        term_node* term = labelled(input);
        term_node** const past_head = kir_argument_slots(term) + 1;
        const uint32_t count = kir_argument_count(term) - 1;
        xft().apply_rule(&xft(), &term, rebuild, 0);
        EXPECT_EQ(t().text(term), input);
        ASSERT_EQ(parse_calls.size(), 1u);
        EXPECT_EQ(parse_calls[0].word, xf_test::fixed_arguments);
        EXPECT_EQ(parse_calls[0].count, count);
        EXPECT_EQ(parse_calls[0].slots, past_head);
        kst_delete_term_recursively(t().ir, term);
    }
    xft().parse = forward_parse;
}

TEST_F(rule_application, binding_saves_the_low_30_bits_of_the_info_field)
{
    struct info_case {
        const char* input;
        uint32_t info;
    };
    // a constant (kind bits 00), an application (11), an abstraction (10)
    const info_case cases[] = {{"z", 0x2AAAAAAA},
                               {"tuple(z)", 0x2AAAAAAA},
                               {"\\x:int. x", 0x2AAAAAAA},
                               {"tuple(z)", 0x3FFFFFFF}};
    const _xf_rule* rule = arena.rule("save", term_word(arena.term_variable(0, 2)),
                                      term_word(arena.take(0)), {.binding_count = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        term_node* term = labelled(c.input);
        term->header |= c.info;
        xft().apply_rule(&xft(), &term, rule, 0);
        EXPECT_EQ(xft().info_slots[1], c.info);
        kst_delete_term_recursively(t().ir, term);
    }
}

TEST_F(rule_application, application_and_abstraction_patterns_save_their_terms_info_fields)
{
    // tuple(x) with info fields 0x30 (application), 0x10 (head), 0x20 (x)
    const _xf_rule* application =
        arena.rule("save_application",
                   term_word(arena.application(arena.term_variable(0, 1),
                                               arena.single(arena.term_variable(1, 2)),
                                               xf_test::fixed_arguments, 3)),
                   term_word(arena.take(1)), {.binding_count = 2});
    term_node* term = labelled("tuple(z)");
    term->header |= 0x30;
    kir_argument_slots(term)[0]->header |= 0x10;
    kir_argument_slots(term)[1]->header |= 0x20;
    xft().apply_rule(&xft(), &term, application, 0);
    EXPECT_EQ(std::vector<uint32_t>(xft().info_slots, xft().info_slots + 4),
              (std::vector<uint32_t>{0x10, 0x20, 0x30, 0}));
    EXPECT_EQ(t().text(term), "z");
    kst_delete_term_recursively(t().ir, term);

    // \x. tuple(x) with info fields 0x40 (abstraction), 0x50 (body)
    const _xf_rule* abstraction = arena.rule(
        "save_abstraction", term_word(arena.abstraction({}, arena.term_variable(0, 1), 2)),
        term_word(arena.take(0)), {.binding_count = 1});
    term = labelled("\\x:int. tuple(x)");
    term->header |= 0x40;
    (*kir_body_slot(term))->header |= 0x50;
    xft().apply_rule(&xft(), &term, abstraction, 0);
    EXPECT_EQ(std::vector<uint32_t>(xft().info_slots, xft().info_slots + 4),
              (std::vector<uint32_t>{0x50, 0x40, 0, 0}));
    EXPECT_EQ(t().text(term), "tuple(x:int)"); // x is free now
    kst_delete_term_recursively(t().ir, term);
}

// --- list variables ------------------------------------------------------------------

TEST_F(rule_application, a_mapped_list_variable_concatenates_its_rule_results_in_child_order)
{
    // Every argument into one list (the transformer's row table), then
    // x -> [x, x] for each child.
    const _xf_rule* twice = arena.rule("twice", list_word(arena.single(arena.term_variable(0))),
                                       list_word(arena.singles({arena.take(0), arena.take(1)})),
                                       {.copies = {{0, 1}}, .binding_count = 2});
    const _xf_rule* rule = arena.rule(
        "map_twice",
        term_word(arena.application(arena.term_variable(0), arena.list_variable(1, 1, twice),
                                    reinterpret_cast<uint64_t>(t().rows))),
        term_word(arena.application(arena.take(0), arena.take_list(1))), {.binding_count = 2});
    expect_no_leak_per_run([&] {
        EXPECT_EQ(run(rule, "tuple(z, s(z), true)"), "tuple(z, z, s(z), s(z), true, true)");
    });
}

// A failure in the middle of a list pattern: a list collected before it (mode
// 0) and the parts mapped before it (mode 1) are deleted once each, with
// their table or their protection; the terms not yet reached stay in the
// application, which the caller deletes.
TEST_F(rule_application, a_failure_after_list_variables_deletes_each_term_once)
{
    // BOOL fails (boom_inner's builder throws), anything else binds as it is
    const _xf_rule* identity = arena.rule("identity", term_word(arena.term_variable(0)),
                                          term_word(arena.take(0)), {.binding_count = 1});
    const _xf_alternatives* fail_on_bool =
        arena.pid_alternatives({pid::boolean, pid::top}, {t().boom_inner, identity}, 2);
    // (a) fixed arguments: the first collected as a list, the second fails
    const _xf_rule* collected_then_fail =
        arena.rule("collected_then_fail",
                   term_word(arena.application(
                       arena.term_variable(0),
                       arena.sequence({arena.list_variable(0, 1),
                                       arena.single(arena.alternatives(fail_on_bool))}))),
                   term_word(arena.take(0)), {.binding_count = 3});
    // (b) every argument mapped; the second child (true) fails
    const _xf_rule* map =
        arena.rule("fail_on_bool", list_word(arena.single(arena.alternatives(fail_on_bool))),
                   list_word(arena.single(arena.take(2))), {.binding_count = 3});
    const _xf_rule* mapped_then_fail = arena.rule(
        "mapped_then_fail",
        term_word(arena.application(arena.term_variable(0), arena.list_variable(1, 1, map),
                                    reinterpret_cast<uint64_t>(t().rows))),
        term_word(arena.take(0)), {.binding_count = 2});

    struct failure_case {
        const _xf_rule* rule;
        const char* input;
    };
    const failure_case cases[] = {{collected_then_fail, "tuple(s(z), true)"},
                                  {mapped_then_fail, "tuple(z, true, s(z))"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule->name);
        expect_no_leak_per_run([&] {
            term_node* term = labelled(c.input);
            EXPECT_THROW(xft().apply_rule(&xft(), &term, c.rule, 0), ut_exception);
            ASSERT_NE(term, nullptr);
            kst_delete_term_recursively(t().ir, term);
        });
    }
}

} // namespace
