// Rule unparser: the exact sequence of pieces handed to the sink for each
// node kind, labels in first-met order, shared records printed once, the
// scope comment, the rule sets, builder names; the standard-error shortcut;
// per-thread number text; and the tables released on every way out.
#include <barrier>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/rule.h>
#include <ir_xfmr/unparse.h>

#include "test_memory.h"

namespace
{

using pieces = std::vector<std::string>;

// Lets an expected result be written in groups. The boundaries between pieces survive, so a
// comparison still notices text that was split or merged differently.
pieces cat(std::initializer_list<pieces> parts)
{
    pieces all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A label: its tag, its number, "/" and the binding, four pieces.
pieces label(const char* tag, int number, int binding)
{
    // The numbers run on across tags: in a rule that meets an alternatives record first and a term
    // reference next, the labels are U1 and T2.
    return {tag, std::to_string(number), "/", std::to_string(binding)};
}

// Drops the piece boundaries, so two different splits of the same text compare equal here. Tests
// that care about the split compare the pieces themselves.
std::string joined(const pieces& p)
{
    std::string text;
    for (const auto& s : p)
        text += s;
    return text;
}

// Collects what the unparser hands over. The function is static because the sink is passed as a
// plain function pointer, with the object travelling separately as an untyped pointer.
struct piece_sink {
    static int put(const char* text, void* self)
    {
        // Storing a std::string copies the text at once. Keeping the pointer would not do, as the
        // text of a number is replaced when the thread prints its next one.
        static_cast<piece_sink*>(self)->received.emplace_back(text);
        return 0;
    }
    pieces received;
};

// A term reference selects a name by index, so constant 2 prints as "plus". The index -1 stands
// for no constant and prints just the label.
const char* const constant_names[] = {"zero", "one", "plus"};
const char* const rule_set_names[] = {"main", "aux"};

// Runs one rule through a fresh memory and sink and returns the pieces. Each test that goes
// through here also checks that the unparser gave back every block it took. Empty vectors are
// passed as a null pointer with count 0.
pieces unparse(const _xf_rule& rule, const std::vector<_xf_builder_name>& builders = {},
               const std::vector<const char*>& sets = {"main", "aux"})
{
    xf_test::counting_memory memory;
    piece_sink sink;
    kst_xf_unparse_top_level_transformation(
        memory, &piece_sink::put, &sink, builders.empty() ? nullptr : builders.data(),
        static_cast<uint32_t>(builders.size()), constant_names, 3, &rule,
        static_cast<uint32_t>(sets.size()), sets.empty() ? nullptr : sets.data());
    EXPECT_EQ(memory.live_blocks(), 0u);
    return sink.received;
}

// Node builders. Records live in deques of the fixture so their addresses
// stay put.
_xf_node term_variable(const _xf_term_ref* ref)
{
    // The braces zero every field, and the builders then set the ones their kind uses. Nodes store
    // the addresses they are given, so the reference, arrays and child nodes passed in must
    // outlive the node.
    _xf_node n{};
    n.kind = XF_NODE_TERM_VARIABLE;
    n.term_ref = ref;
    return n;
}
_xf_node variable_term(uint32_t binding)
{
    _xf_node n{};
    n.kind = XF_NODE_VARIABLE_TERM;
    n.variable = binding;
    return n;
}
_xf_node alternatives_node(const _xf_alternatives* alternatives)
{
    _xf_node n{};
    n.kind = XF_NODE_ALTERNATIVES;
    n.alternatives = alternatives;
    return n;
}
// The count travels separately from the array, so an abstraction that binds nothing is written as
// a null pointer with count 0.
_xf_node abstraction(const uint32_t* bound, uint32_t count, const _xf_node* body)
{
    _xf_node n{};
    n.kind = XF_NODE_ABSTRACTION;
    n.bound_variables = bound;
    n.bound_variable_count = count;
    n.body = body;
    return n;
}
// The automaton word sets what follows the closing parenthesis. Pass no_automaton for an
// application that should print nothing there, because 0 prints ":general".
_xf_node application(const _xf_node* head, const _xf_list_node* arguments, uint64_t automaton)
{
    _xf_node n{};
    n.kind = XF_NODE_APPLICATION;
    n.head = head;
    n.arguments = arguments;
    n.automaton = automaton;
    return n;
}
_xf_node term_builder(const _xf_builder* builder, const _xf_list_node* input)
{
    _xf_node n{};
    n.kind = XF_NODE_BUILDER;
    n.builder = builder;
    n.builder_input = input;
    return n;
}
// Wraps a term node as a list item, which is needed wherever a term appears among arguments or in
// a sequence.
_xf_list_node single(const _xf_node* element)
{
    _xf_list_node n{};
    n.kind = XF_LIST_SINGLE;
    n.element = element;
    return n;
}
// Takes an array of pointers to items, so one item can be placed in several sequences. Tests use
// this to show the same record in the pattern and in the template.
_xf_list_node sequence(const _xf_list_node* const* items, uint32_t count)
{
    _xf_list_node n{};
    n.kind = XF_LIST_SEQUENCE;
    n.items = items;
    n.item_count = count;
    return n;
}
_xf_list_node list_variable(const _xf_list_var* variable)
{
    _xf_list_node n{};
    n.kind = XF_LIST_VARIABLE;
    n.list_var = variable;
    return n;
}
_xf_list_node list_alternatives(const _xf_alternatives* alternatives)
{
    _xf_list_node n{};
    n.kind = XF_LIST_ALTERNATIVES;
    n.alternatives = alternatives;
    return n;
}
_xf_list_node list_builder(const _xf_builder* builder, const _xf_list_node* input)
{
    _xf_list_node n{};
    n.kind = XF_LIST_BUILDER;
    n.builder = builder;
    n.builder_input = input;
    return n;
}
// The pattern and the replacement are tagged words made by xf_term_word or xf_list_word, so either
// side can be a term or a list. The rest of the scope stays zero, which leaves out the "Cr:",
// "Co:" and "D:" parts. A rule set mask of 0 leaves out "SETS:".
_xf_rule make_rule(const char* name, uint64_t pattern, uint64_t replacement, uint32_t binding_count,
                   uint32_t rule_sets = 0)
{
    _xf_rule r{};
    r.name = name;
    r.pattern = pattern;
    r.replacement = replacement;
    r.scope.binding_count = binding_count;
    r.rule_sets = rule_sets;
    return r;
}

// All bits set marks an application without an automaton.
constexpr uint64_t no_automaton = ~uint64_t{0};

// The scope comment in its shortest form, for rules without new constants, copies or deletions.
// The two blanks at the end are part of the last piece.
pieces scope_n(int n)
{
    return {" /* ", "N: ", std::to_string(n), "*/  "};
}

// r:: plus-headed application of two term variables, swapped by the template.
struct swap_rule {
    // The nodes refer to other members by address, so a copied object would point into its source.
    // The two argument lists are filled in the body, which works because the application nodes
    // hold just their addresses and nothing reads them before the constructor ends.
    swap_rule()
    {
        pattern_args = sequence(pattern_items, 2);
        template_args = sequence(template_items, 2);
        rule = make_rule("r", xf_term_word(&pattern), xf_term_word(&replacement), 3, 1);
    }
    // Each reference is a constant index followed by a binding. {2, 0} prints as T1/0:plus, and
    // {-1, 1} as T2/1 with no constant.
    const _xf_term_ref head_ref{2, 0}, first_ref{-1, 1}, second_ref{-1, 2};
    const _xf_node head = term_variable(&head_ref), first = term_variable(&first_ref),
                   second = term_variable(&second_ref);
    const _xf_list_node first_item = single(&first), second_item = single(&second);
    const _xf_list_node* const pattern_items[2] = {&first_item, &second_item};
    const _xf_list_node* const template_items[2] = {&second_item, &first_item};
    _xf_list_node pattern_args{}, template_args{};
    // A second node over the same reference record. Both nodes print as T1, which shows that the
    // label belongs to the record and not to the node.
    const _xf_node head_again = term_variable(&head_ref);
    const _xf_node pattern = application(&head, &pattern_args, 5);
    const _xf_node replacement = application(&head_again, &template_args, no_automaton);
    _xf_rule rule{};
};

// The pattern hands out the numbers: head 1, first argument 2, second argument 3. The template
// swaps the arguments but keeps their numbers, so it reads T3/2 before T2/1.
pieces swap_rule_body()
{
    return cat({label("T", 1, 0),
                {":", "plus", "( "},
                label("T", 2, 1),
                {", "},
                label("T", 3, 2),
                {" )", ":", "5", " => "},
                label("T", 1, 0),
                {":", "plus", "( "},
                label("T", 3, 2),
                {", "},
                label("T", 2, 1),
                {" )"},
                scope_n(3)});
}

TEST(unparse, first_worked_example_piece_by_piece)
{
    swap_rule r;
    EXPECT_EQ(unparse(r.rule), cat({{"r", ":: "}, swap_rule_body(), {"SETS: ", "main", " "}}));
}

TEST(unparse, second_worked_example_piece_by_piece)
{
    // Pairs of constant indexes: {0, 1} prints as "zero => one".
    const _xf_constant_pair pairs[] = {{0, 1}, {1, 0}};
    // The first field is null because the choices are constant pairs; where rules are chosen by
    // PID it holds the PID array. The last field is the binding, printed as the 3 in U1/3.
    const _xf_alternatives alternatives{nullptr, pairs, 2, 0, 3};
    const _xf_node pattern = alternatives_node(&alternatives);
    // Another node over the same alternatives. The pairs in brackets were printed in the pattern,
    // so here the label alone appears.
    const _xf_node body = alternatives_node(&alternatives);
    const uint32_t bound[] = {4, 5};
    const _xf_node replacement = abstraction(bound, 2, &body);
    // Prints as T2/6:one. The number is 2 because the alternatives already took 1, although their
    // tag is a different letter.
    const _xf_term_ref new_constant{1, 6};
    const _xf_term_ref* const new_constants[] = {&new_constant};
    const _xf_copy copies[] = {{2, 7}};
    const uint32_t deletions[] = {3, 4};
    _xf_rule rule = make_rule("s", xf_term_word(&pattern), xf_term_word(&replacement), 8);
    rule.scope.new_constants = new_constants;
    rule.scope.new_constant_count = 1;
    rule.scope.copies = copies;
    rule.scope.copy_count = 1;
    rule.scope.deletions = deletions;
    rule.scope.deletion_count = 2;

    EXPECT_EQ(unparse(rule),
              cat({{"s", ":: "},
                   label("U", 1, 3),
                   {"[ ", "zero", " => ", "one", "; ", "one", " => ", "zero", " ] ", " "},
                   {" => ", " `", "4", "5", "` "},
                   label("U", 1, 3),
                   {" "},
                   {" /* ", "Cr: "},
                   label("T", 2, 6),
                   {":", "one", " ", "Co: ", "2", "->", "7", " ", "D: ", "3", ", ", "4", " ",
                    "N: ", "8", "*/  "}}));
}

TEST(unparse, term_variable_pattern_with_a_variable_term_template)
{
    const _xf_term_ref ref{-1, 0};
    const _xf_node pattern = term_variable(&ref);
    const _xf_node replacement = variable_term(1);
    const _xf_rule rule = make_rule("t", xf_term_word(&pattern), xf_term_word(&replacement), 2);

    const pieces p = unparse(rule);
    EXPECT_EQ(p, cat({{"t", ":: "}, label("T", 1, 0), {" => ", "1"}, scope_n(2)}));
    EXPECT_EQ(joined(p), "t:: T1/0 => 1 /* N: 2*/  ");
}

TEST(unparse, side_lists_with_several_entries)
{
    // A variable term prints its binding without a label, so the first new constant gets number 1.
    // Listing made_a twice checks that its second appearance reuses T1 and does not take 3.
    const _xf_node pattern = variable_term(0);
    const _xf_node replacement = variable_term(0);
    const _xf_term_ref made_a{2, 3}, made_b{-1, 4};
    const _xf_term_ref* const new_constants[] = {&made_a, &made_b, &made_a};
    const _xf_copy copies[] = {{1, 5}, {2, 6}};
    const uint32_t deletions[] = {7};
    _xf_rule rule = make_rule("c", xf_term_word(&pattern), xf_term_word(&replacement), 8);
    rule.scope.new_constants = new_constants;
    rule.scope.new_constant_count = 3;
    rule.scope.copies = copies;
    rule.scope.copy_count = 2;
    rule.scope.deletions = deletions;
    rule.scope.deletion_count = 1;

    // A term reference prints its label and constant every time it is met.
    EXPECT_EQ(unparse(rule), cat({{"c", ":: ", "0", " => ", "0", " /* ", "Cr: "},
                                  label("T", 1, 3),
                                  {":", "plus", ", "},
                                  label("T", 2, 4),
                                  {", "},
                                  label("T", 1, 3),
                                  {":", "plus", " ", "Co: ", "1", "->", "5", ", ", "2", "->", "6",
                                   " ", "D: ", "7", " ", "N: ", "8", "*/  "}}));
}

// One mask, the names offered for its bits, and the pieces expected after the scope comment.
struct sets_case {
    uint32_t rule_sets;
    std::vector<const char*> names;
    pieces tail;
};

std::string sets_case_name(const sets_case& c)
{
    // Built from the mask and the number of names, so two cases that differ just in the names
    // would get the same test name.
    return "rule_sets_" + std::to_string(c.rule_sets) + "_of_" + std::to_string(c.names.size());
}

// For the test listing: the mask and the names, not the bytes.
void PrintTo(const sets_case& c, std::ostream* out)
{
    *out << sets_case_name(c);
}

class unparse_sets : public ::testing::TestWithParam<sets_case>
{
};

TEST_P(unparse_sets, rule_sets_are_listed_by_bit)
{
    // Mask 5 has bits 0 and 2, so "a" and "c" are listed and "b" is passed over. Mask 8 is bit 3,
    // past the three names, which leaves the heading alone. Mask 0 leaves out the heading too.
    // With one name, 0x80000001 prints "a" and nothing for bit 31.
    const sets_case& c = GetParam();
    const _xf_node pattern = variable_term(0);
    const _xf_rule rule =
        make_rule("q", xf_term_word(&pattern), xf_term_word(&pattern), 1, c.rule_sets);
    EXPECT_EQ(unparse(rule, {}, c.names),
              cat({{"q", ":: ", "0", " => ", "0"}, scope_n(1), c.tail}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, unparse_sets,
    ::testing::Values(sets_case{5, {"a", "b", "c"}, {"SETS: ", "a", " ", "c", " "}},
                      sets_case{0, {"a", "b", "c"}, {}},
                      // Bits without a name print nothing after "SETS: ".
                      sets_case{8, {"a", "b", "c"}, {"SETS: "}},
                      sets_case{0x80000001u, {"a"}, {"SETS: ", "a", " "}}),
    [](const ::testing::TestParamInfo<sets_case>& info) { return sets_case_name(info.param); });

TEST(unparse, pid_alternatives_print_their_rules_once)
{
    // Two nested rules chosen by PID, each printed as a body without a name.
    const _xf_term_ref ref_a{-1, 0};
    const _xf_node pattern_a = term_variable(&ref_a);
    const _xf_node template_a = variable_term(0);
    const _xf_rule rule_a = make_rule("a", xf_term_word(&pattern_a), xf_term_word(&template_a), 1);
    const _xf_node pattern_b = variable_term(1);
    const _xf_rule rule_b = make_rule("b", xf_term_word(&pattern_b), xf_term_word(&pattern_b), 2);
    // The PIDs themselves do not appear in the expected text. They take part in the choice, while
    // the printout lists the rules in array order.
    const uint32_t pids[] = {7, 8};
    const _xf_rule* const choices[] = {&rule_a, &rule_b};
    const _xf_alternatives alternatives{pids, choices, 2, 0, 2};
    const _xf_node pattern = alternatives_node(&alternatives);
    const _xf_node replacement = alternatives_node(&alternatives);
    const _xf_rule rule = make_rule("p", xf_term_word(&pattern), xf_term_word(&replacement), 3);

    // The nested rules continue the numbering of the outer one: U takes 1, so the term in the
    // first nested rule is T2. Each nested body carries its own scope comment, and the template
    // repeats nothing but U1/2.
    EXPECT_EQ(unparse(rule), cat({{"p", ":: "},
                                  label("U", 1, 2),
                                  {"[ "},
                                  label("T", 2, 0),
                                  {" => ", "0"},
                                  scope_n(1),
                                  {"; ", "1", " => ", "1"},
                                  scope_n(2),
                                  {" ] ", " ", " => "},
                                  label("U", 1, 2),
                                  {" "},
                                  scope_n(3)}));
}

TEST(unparse, list_alternatives_and_list_variables)
{
    // A list pattern: a sequence of alternatives (by PID), a mapped list
    // variable and a plain one; the template reuses all three.
    const _xf_node element = variable_term(9);
    // The same element sits in several list nodes. It is a variable term without a label, so its 9
    // prints in full each time.
    const _xf_list_node mapped_pattern = single(&element);
    const _xf_list_node mapped_template = single(&element);
    const _xf_rule mapped_rule =
        make_rule("m", xf_list_word(&mapped_pattern), xf_list_word(&mapped_template), 1);
    // The fields are a mode, a rule and a binding. Mode 1 prints the tag CL and, at the first
    // meeting, the rule in braces. Mode 0 has no rule and prints the tag L.
    const _xf_list_var mapped{1, &mapped_rule, 4};
    const _xf_list_var plain{0, nullptr, 5};
    const _xf_list_var odd_mode{2, nullptr, 6};

    const _xf_list_node choice_pattern = single(&element);
    const _xf_rule choice =
        make_rule("k", xf_list_word(&choice_pattern), xf_list_word(&choice_pattern), 1);
    const uint32_t pids[] = {3};
    const _xf_rule* const choices[] = {&choice};
    const _xf_alternatives alternatives{pids, choices, 1, 0, 2};

    const _xf_list_node alt_item = list_alternatives(&alternatives);
    const _xf_list_node mapped_item = list_variable(&mapped);
    const _xf_list_node plain_item = list_variable(&plain);
    const _xf_list_node odd_item = list_variable(&odd_mode);
    // The order here fixes the labels: U1 for the alternatives, CL2 for the mapped variable and L3
    // for the plain one. The unknown mode is last, where its separator still prints even though
    // the item does not.
    const _xf_list_node* const items[] = {&alt_item, &mapped_item, &plain_item, &odd_item};
    const _xf_list_node pattern = sequence(items, 4);
    // The reverse order shows that the template looks labels up and does not count afresh: L3,
    // CL2, U1. The bracketed and braced rules are not repeated.
    const _xf_list_node* const template_items[] = {&plain_item, &mapped_item, &alt_item};
    const _xf_list_node replacement = sequence(template_items, 3);
    const _xf_rule rule = make_rule("l", xf_list_word(&pattern), xf_list_word(&replacement), 7);

    EXPECT_EQ(unparse(rule), cat({{"l", ":: "},
                                  label("U", 1, 2),
                                  {"[ ", "9", " => ", "9"},
                                  scope_n(1),
                                  {" ] ", " ", ", "},
                                  label("CL", 2, 4),
                                  {"{ ", "9", " => ", "9"},
                                  scope_n(1),
                                  {" } ", ", "},
                                  label("L", 3, 5),
                                  {", "}, // the list variable of an unknown mode prints nothing
                                  {" => "},
                                  label("L", 3, 5),
                                  {", "},
                                  label("CL", 2, 4),
                                  {", "},
                                  label("U", 1, 2),
                                  {" "},
                                  scope_n(7)}));
}

// The first field becomes the test name, so it is limited to letters, digits and underscores. The
// tail holds the pieces between the closing parenthesis and the arrow.
struct automaton_case {
    const char* what;
    uint64_t word;
    pieces tail;
};

void PrintTo(const automaton_case& c, std::ostream* out)
{
    *out << c.what;
}

class unparse_automaton : public ::testing::TestWithParam<automaton_case>
{
};

TEST_P(unparse_automaton, an_application_ends_with_its_automaton_word)
{
    const automaton_case& c = GetParam();
    const _xf_node head = variable_term(0);
    const _xf_node argument = variable_term(1);
    const _xf_list_node arguments = single(&argument);
    const _xf_node pattern = application(&head, &arguments, c.word);
    const _xf_node replacement = variable_term(2);
    const _xf_rule rule = make_rule("w", xf_term_word(&pattern), xf_term_word(&replacement), 3);

    // Of these words the even one prints "general" and the odd ones print a number, except all
    // ones. That value is odd too and its low half would read as -1, so it has to be told apart
    // before the odd test. The word with just its low 32 bits set does print -1.
    EXPECT_EQ(unparse(rule),
              cat({{"w", ":: ", "0", "( ", "1", " )"}, c.tail, {" => ", "2"}, scope_n(3)}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, unparse_automaton,
    ::testing::Values(automaton_case{"n_then_list", 5, {":", "5"}},
                      automaton_case{"row_table", 0x7f00a0b0c0d0ull, {":", "general"}},
                      automaton_case{"none", ~uint64_t{0}, {}},
                      // Odd: printed as its low 32 bits, signed.
                      automaton_case{"fixed", 0x00000000FFFFFFFFull, {":", "-1"}},
                      automaton_case{"high_bits_ignored", 0xABCD000000000007ull, {":", "7"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(unparse, let_forms_with_and_without_bound_variables)
{
    const _xf_term_ref ref{-1, 0};
    const _xf_node body = term_variable(&ref);
    const _xf_node value = variable_term(1);
    const _xf_list_node arguments = single(&value);
    const uint32_t bound[] = {3, 4};
    // An application whose head is an abstraction prints in braces as a let: the bound variables,
    // " = ", the arguments, then the body after a backquote.
    const _xf_node binding_head = abstraction(bound, 2, &body);
    // With nothing bound, the variables, the equals sign and the argument are all left out, and
    // just the body remains between the braces.
    const _xf_node empty_head = abstraction(nullptr, 0, &body);
    const _xf_node let_with = application(&binding_head, &arguments, no_automaton);
    // The word 6 is even, so this let ends with ":general", while the one in the pattern has no
    // automaton and ends at its brace.
    const _xf_node let_without = application(&empty_head, &arguments, 6);
    const _xf_rule rule = make_rule("let", xf_term_word(&let_with), xf_term_word(&let_without), 5);

    EXPECT_EQ(unparse(rule), cat({{"let", ":: ", "{", " ", "3", "4", " = ", "1", " ` "},
                                  label("T", 1, 0),
                                  {" }", " => ", "{", " ` "},
                                  label("T", 1, 0),
                                  {" }", ":", "general"},
                                  scope_n(5)}));
}

TEST(unparse, abstraction_prints_its_bound_variables_together)
{
    const _xf_node inner_body = variable_term(3);
    const uint32_t inner_bound[] = {12};
    const _xf_node inner = abstraction(inner_bound, 1, &inner_body);
    const uint32_t bound[] = {3, 4};
    const _xf_node outer = abstraction(bound, 2, &inner);
    const _xf_node pattern = variable_term(0);
    const _xf_rule rule = make_rule("lam", xf_term_word(&pattern), xf_term_word(&outer), 13);

    const pieces p = unparse(rule);
    // The bound variables 3 and 4 arrive as two pieces with nothing between them. In the joined
    // text they read as 34, so just the piece comparison can tell them from a single variable 34.
    EXPECT_EQ(p, cat({{"lam", ":: ", "0", " => ", " `", "3", "4", "` ", " `", "12", "` ", "3"},
                      scope_n(13)}));
    EXPECT_EQ(joined(p), "lam:: 0 =>  `34`  `12` 3 /* N: 13*/  ");
}

// The three builder functions serve as addresses to look up. Printing a rule does not run its
// builders, so their null results are not used.
term_node* build_mk(void*, _term_list*)
{
    return nullptr;
}
_term_list* build_many(void*, _term_list*)
{
    return nullptr;
}
term_node* build_nameless(void*, _term_list*)
{
    return nullptr;
}

TEST(unparse, builders_print_their_names_consume_flag_and_input)
{
    const _xf_node argument = variable_term(1);
    const _xf_list_node input = single(&argument);
    // The first field is the consume flag, printed as "#consume" after the name. The other two are
    // the term and the list form of the function, of which each builder here sets one.
    const _xf_builder consuming{1, &build_mk, nullptr};
    const _xf_builder list_maker{0, nullptr, &build_many};
    const _xf_builder nameless{0, &build_nameless, nullptr};
    const _xf_node made = term_builder(&consuming, &input);
    // A list builder is already a list item and goes into the sequence directly, while the two
    // term builders need a wrapper from single().
    const _xf_list_node made_list = list_builder(&list_maker, &input);
    const _xf_node unnamed = term_builder(&nameless, &input);
    const _xf_list_node made_item = single(&made);
    const _xf_list_node unnamed_item = single(&unnamed);
    const _xf_list_node* const items[] = {&made_item, &made_list, &unnamed_item};
    const _xf_list_node replacement = sequence(items, 3);
    const _xf_node pattern = variable_term(0);
    const _xf_rule rule = make_rule("b", xf_term_word(&pattern), xf_list_word(&replacement), 2);

    // The names are listed in a different order from the builders in the rule, so a lookup by
    // position would give the wrong text. The function's address is the key.
    const std::vector<_xf_builder_name> names = {
        {reinterpret_cast<xf_function_address>(&build_many), "many"},
        {reinterpret_cast<xf_function_address>(&build_mk), "mk"},
    };
    // A builder function without a name prints as "<builder>".
    EXPECT_EQ(unparse(rule, names), cat({{"b", ":: ", "0", " => "},
                                         {"mk", "#consume", "( ", "1", " ) ", ", "},
                                         {"many", "( ", "1", " ) ", ", "},
                                         {"<builder>", "( ", "1", " ) "},
                                         scope_n(2)}));
}

TEST(unparse, unknown_node_kinds_print_nothing)
{
    _xf_node odd_term{};
    // Neither 9 here nor 7 below is a kind that prints. The frame of the rule still appears, so
    // the name, the arrow and the scope comment follow each other with nothing in between.
    odd_term.kind = 9;
    _xf_list_node odd_list{};
    odd_list.kind = 7;
    const _xf_rule rule = make_rule("u", xf_term_word(&odd_term), xf_list_word(&odd_list), 1);
    EXPECT_EQ(unparse(rule), cat({{"u", ":: ", " => "}, scope_n(1)}));
}

TEST(unparse_to_stderr, prints_the_same_text_without_rule_set_names)
{
    swap_rule r;
    xf_test::counting_memory memory;
    // The capture covers the one call below and is ended before any check, so a failure report
    // does not get mixed into the compared text.
    testing::internal::CaptureStderr();
    kst_dbg_unparse_transformation(memory, constant_names, 3, &r.rule);
    const std::string text = testing::internal::GetCapturedStderr();

    // The rule's mask is 1, which brings out the heading, but this entry point takes no set names,
    // so nothing follows it.
    EXPECT_EQ(text, joined(cat({{"r", ":: "}, swap_rule_body(), {"SETS: "}})));
    EXPECT_EQ(text, "r:: T1/0:plus( T2/1, T3/2 ):5 => T1/0:plus( T3/2, T2/1 ) /* N: 3*/  SETS: ");
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST(unparse_to_stderr, builders_have_no_names_there)
{
    const _xf_node argument = variable_term(1);
    const _xf_list_node input = single(&argument);
    const _xf_builder builder{0, &build_mk, nullptr};
    const _xf_node replacement = term_builder(&builder, &input);
    const _xf_node pattern = variable_term(0);
    const _xf_rule rule = make_rule("b", xf_term_word(&pattern), xf_term_word(&replacement), 2);
    xf_test::counting_memory memory;

    testing::internal::CaptureStderr();
    kst_dbg_unparse_transformation(memory, constant_names, 3, &rule);
    // There is no builder table to search here, so the placeholder appears. The mask of this rule
    // is 0, and the text therefore ends with the scope comment.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "b:: 0 => <builder>( 1 )  /* N: 2*/  ");
}

// The text of a number stays readable after the sink call, until the thread
// prints its next number.
TEST(unparse_numbers, number_text_outlives_the_sink_call)
{
    // Keeps the raw pointer of a number beside a copy of its text and compares the two at the next
    // piece. This works for the swap rule, where no two number pieces are adjacent. With bound
    // variables such as "3" and "4" in a row, the second would already have replaced the first.
    struct keeping_sink {
        static int put(const char* text, void* self)
        {
            auto* s = static_cast<keeping_sink*>(self);
            // The comparison comes before the new piece is recorded, since recording would
            // overwrite the pointer being checked.
            if (s->last_number != nullptr) {
                // The previous piece was a number: it still reads the same.
                s->checked.push_back(std::string(s->last_number) == s->last_copy);
                s->last_number = nullptr;
            }
            if (text[0] >= '0' && text[0] <= '9') {
                s->last_number = text;
                s->last_copy = text;
            }
            return 0;
        }
        const char* last_number = nullptr;
        std::string last_copy;
        std::vector<bool> checked;
    };
    swap_rule r;
    xf_test::counting_memory memory;
    keeping_sink sink;
    kst_xf_unparse_top_level_transformation(memory, &keeping_sink::put, &sink, nullptr, 0,
                                            constant_names, 3, &r.rule, 2, rule_set_names);
    // Counts the pieces that start with a digit: six labels with two numbers each, the automaton 5
    // and the binding count 3, which makes 14. The last number is followed by the end of the scope
    // comment, so it is checked as well.
    size_t numbers = 0;
    for (const auto& piece : swap_rule_body())
        numbers += piece[0] >= '0' && piece[0] <= '9';
    ASSERT_GT(numbers, 0u);
    EXPECT_EQ(sink.checked, std::vector<bool>(numbers, true));
}

// Two threads print at once. The first holds its number piece while the
// second formats and prints a number of its own; the first's text must not
// change underneath it.
TEST(unparse_numbers, threads_do_not_share_number_text)
{
    struct racing_sink {
        static int put(const char* text, void* self)
        {
            auto* s = static_cast<racing_sink*>(self);
            // The flag makes each thread arrive at the barrier once, at its first number. Both
            // rules must print a number, or the other thread would wait for ever.
            if (!s->met && text[0] >= '0' && text[0] <= '9') {
                s->met = true;
                // The copy is taken before waiting and compared with the same pointer afterwards,
                // when the other thread has formatted its own number.
                const std::string before = text;
                // Once both are here, both have formatted their numbers.
                s->meeting->arrive_and_wait();
                s->held_number_kept = std::string(text) == before;
                s->held_number = before;
            }
            return 0;
        }
        std::barrier<>* meeting = nullptr;
        bool met = false;
        bool held_number_kept = false;
        std::string held_number;
    };

    // The two numbers differ but have the same length, so text written into a common buffer would
    // replace the other number completely and show up in the comparison.
    const _xf_node pattern_a = variable_term(111);
    const _xf_node pattern_b = variable_term(222);
    const _xf_rule rule_a = make_rule("a", xf_term_word(&pattern_a), xf_term_word(&pattern_a), 1);
    const _xf_rule rule_b = make_rule("b", xf_term_word(&pattern_b), xf_term_word(&pattern_b), 1);
    std::barrier<> meeting(2);
    racing_sink sink_a, sink_b;
    sink_a.meeting = sink_b.meeting = &meeting;

    // Each thread gets a memory of its own. The barrier is the one test object that both sinks
    // use.
    auto print = [](const _xf_rule* rule, racing_sink* sink) {
        xf_test::counting_memory memory;
        kst_xf_unparse_top_level_transformation(memory, &racing_sink::put, sink, nullptr, 0,
                                                constant_names, 3, rule, 0, nullptr);
    };
    std::thread a(print, &rule_a, &sink_a);
    std::thread b(print, &rule_b, &sink_b);
    // Joining comes before the results are read, because the threads write them into the sinks on
    // this stack.
    a.join();
    b.join();

    // Checking the value covers what the flags miss: if the text had changed before the copy was
    // taken, the copy and the pointer would still agree, but on the wrong number.
    EXPECT_EQ(sink_a.held_number, "111");
    EXPECT_EQ(sink_b.held_number, "222");
    EXPECT_TRUE(sink_a.held_number_kept);
    EXPECT_TRUE(sink_b.held_number_kept);
}

// A sink that throws on its n-th piece.
struct failing_sink {
    static int put(const char* text, void* self)
    {
        auto* s = static_cast<failing_sink*>(self);
        // A countdown of 0 means no failure. With 2, the first call lowers it to 1 and stores its
        // piece, and the second reaches 0 and throws before storing anything. Later calls would be
        // stored again.
        if (s->countdown != 0 && --s->countdown == 0)
            throw std::runtime_error("sink failed");
        s->received.emplace_back(text);
        return 0;
    }
    size_t countdown = 0;
    pieces received;
};

// A rule that fills both tables: labels and a named builder.
struct labelled_rule {
    // The members refer to each other by address, so the object must stay where it was built. Mask
    // 2 is bit 1, which prints the set name "aux".
    labelled_rule()
    {
        rule = make_rule("z", xf_term_word(&pattern), xf_list_word(&replacement), 4, 2);
    }
    const _xf_term_ref refs[3] = {{-1, 0}, {0, 1}, {-1, 2}};
    const _xf_node pattern_parts[3] = {term_variable(&refs[0]), term_variable(&refs[1]),
                                       term_variable(&refs[2])};
    const _xf_list_node items[3] = {single(&pattern_parts[0]), single(&pattern_parts[1]),
                                    single(&pattern_parts[2])};
    const _xf_list_node* const item_list[3] = {&items[0], &items[1], &items[2]};
    // Used both as the arguments of the pattern and as the input of the builder, so the template
    // meets the same three references and repeats T1, T2 and T3.
    const _xf_list_node arguments = sequence(item_list, 3);
    const _xf_node head = variable_term(3);
    const _xf_node pattern = application(&head, &arguments, 0);
    const _xf_builder builder{0, nullptr, &build_many};
    const _xf_list_node replacement = list_builder(&builder, &arguments);
    const std::vector<_xf_builder_name> names = {
        {reinterpret_cast<xf_function_address>(&build_many), "many"}};
    _xf_rule rule{};
};

TEST(unparse_failures, a_throwing_sink_leaves_no_table_behind)
{
    labelled_rule r;
    xf_test::counting_memory memory;
    failing_sink whole;
    // A complete run comes first. It gives the number of pieces to fail at, and it shows that the
    // unparser allocates for this rule; without that, finding no live blocks later would prove
    // nothing.
    kst_xf_unparse_top_level_transformation(memory, &failing_sink::put, &whole, r.names.data(), 1,
                                            constant_names, 3, &r.rule, 2, rule_set_names);
    ASSERT_EQ(joined(whole.received), "z:: 3( T1/0, T2/1:zero, T3/2 ):general => many( T1/0, "
                                      "T2/1:zero, T3/2 )  /* N: 4*/  SETS: aux ");
    ASSERT_GT(memory.allocations(), 0u); // the tables did allocate

    // Fails once at every piece, from the rule name to the last blank after the set name, so the
    // exception leaves from each point where text is handed over.
    for (size_t n = 1; n <= whole.received.size(); ++n) {
        failing_sink sink;
        sink.countdown = n;
        EXPECT_THROW(kst_xf_unparse_top_level_transformation(memory, &failing_sink::put, &sink,
                                                             r.names.data(), 1, constant_names, 3,
                                                             &r.rule, 2, rule_set_names),
                     std::runtime_error)
            << n;
        // Exactly the pieces before the failure were received. Since the sink would store again
        // after throwing, this also shows that nothing more is sent while the exception is on its
        // way out.
        EXPECT_EQ(sink.received.size(), n - 1);
        EXPECT_EQ(memory.live_blocks(), 0u) << n;
    }
}

TEST(unparse_failures, a_failing_allocation_leaves_no_table_behind)
{
    labelled_rule r;
    xf_test::counting_memory memory;
    piece_sink sink;
    const size_t points = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            // A failed attempt can leave part of the text behind. Clearing at the start of each
            // one means that the sink ends up with the output of the last attempt alone.
            sink.received.clear();
            kst_xf_unparse_top_level_transformation(memory, &piece_sink::put, &sink, r.names.data(),
                                                    1, constant_names, 3, &r.rule, 2,
                                                    rule_set_names);
        },
        [&](size_t k, bool) { EXPECT_EQ(memory.live_blocks(), 0u) << k; });
    EXPECT_GT(points, 0u);
    // The sweep ends with an attempt that succeeds, and its text must be complete in spite of the
    // failures before it, with labels starting from 1 again.
    EXPECT_EQ(joined(sink.received), "z:: 3( T1/0, T2/1:zero, T3/2 ):general => many( T1/0, "
                                     "T2/1:zero, T3/2 )  /* N: 4*/  SETS: aux ");
}

} // namespace
