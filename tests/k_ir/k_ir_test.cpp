// Tests of the term IR library: the text form (round trips, normal forms,
// malformed texts), holds and interning, annotation tables, isomorphism,
// lists, allocation failures, and terms too deep for C-stack recursion.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <k_ir/k_ir.h>

#include "ir_fixture.h"
#include "test_memory.h"

namespace
{

using xf_test::ir_fixture;
using xf_test::text_of;

// The named constants most tests use.
std::vector<xf_test::named_constant> standard_names()
{
    return {
        {"s", "fun(int, int)"},
        {"add", "fun(int, int, int)"},
        {"f", "fun(int, int)"},
        {"g", "fun(int, int, int, int)"},
        {"a", "elem"},
        {"b", "elem"},
        {"pair", "fun(int, nat, colour, sym, pair)"},
        {"a b", "sym"},
        {"0", "sym"},
        {"a`b", "sym"},
    };
}

// Parses `text` from a heap block of exactly its length (no NUL after it),
// so that the sanitizers see any read past the end.
term_node* parse_exact(ir_fixture& fx, const std::string& text,
                       std::vector<kir_annotation_table*> tables = {})
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    const kir_text t{copy.get(), text.size()};
    return kst_parse_term(fx.env, &t, tables.data(), static_cast<uint32_t>(tables.size()));
}

// ------------------------------------------------------------------
// Text form
// ------------------------------------------------------------------

TEST(k_ir_text, texts_print_back_as_written)
{
    const char* const texts[] = {
        "0",
        "-7",
        "9223372036854775807",
        "-9223372036854775808",
        "7:nat",
        "#red:colour",
        "s",
        "s(0)",
        "add(s(0), 0)",
        "f()",
        "f(a)(b)",
        "f(a)()(b, 0)",
        "x:int",
        "x':int",
        "add(x:int, x)",
        "add(x:int, add(y:nat, x))",
        "\\x:int. x",
        "\\x:int y:nat. add(x, y)",
        "\\x:int. \\y:int. add(y, x)",
        "\\x:int. s(\\y:int. add(\\z:int. add(x, z), y))",
        "(\\x:int. s(x))(0)",
        "(\\x:int y:int. add(x, y))(1, 2)",
        "f(\\x:int. x, \\x:int. x)",
        "\\. 0",
        "(\\. 0)()",
        "(x:fun(int, int))(0)",
        "(7:nat)(0)",
        "(#red:colour)(0)",
        "pair(1, 2:nat, #red:colour, `a b`)",
        "\\`x y`:int. add(`x y`, 0)",
        "add(`0`, 0)",
        "f(`a``b`)",
        // Control characters and backslashes in quoted names, escaped: a
        // printed term is one line.
        "f(`a\\nb`:int, `c\\rd`:int, `t\\te`:int, `\\x01\\x1F\\x7F`:int)",
        // A backslash is written \\ only before a letter of an escape.
        "f(`back\\slash`:int, `end\\`:int, `\\\\n`:int, `\\\\\\`:int, `a\\```:int)",
        "#`line\\nbreak`:colour",
        "x:`new\\nline`",
        "x:list(pair(int, nat))",
        "\\s:int. s(s)",
        "g(x:int, x, \\y:int. add(x, y), #`red green`:colour)",
    };
    ir_fixture fx(standard_names());
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        term_node* t = parse_exact(fx, text);
        EXPECT_EQ(fx.text(t), text);
        // Closed terms parse to the same term again.
        term_node* again = fx.term(fx.text(t));
        EXPECT_EQ(fx.text(again), text);
        fx.drop(again);
        fx.drop(t);
    }
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, texts_print_in_normal_form)
{
    struct case_ {
        const char* text;
        const char* printed;
    };
    const case_ cases[] = {
        {"  add( s( 0 ) ,0 )  ", "add(s(0), 0)"},
        {"\n\\x : int .\tx", "\\x:int. x"},
        {"((add))((0), 0)", "add(0, 0)"},
        {"0:int", "0"},
        {"-0", "0"},
        {"`x`:int", "x:int"},
        {"#`red`:`colour`", "#red:colour"},
        {"f(x:int, x:int)", "f(x:int, x)"},
        // Binders never hide another variable in the printed text.
        {"\\x:int. \\x:int. x", "\\x:int. \\x_1:int. x_1"},
        {"\\x:int x:int. x", "\\x:int x_1:int. x_1"},
        {"f(x:int, \\x:int. x)", "f(x:int, \\x_1:int. x_1)"},
        {"f(\\x:int. \\x:int. x, \\x:int. \\x:int. x)",
         "f(\\x:int. \\x_1:int. x_1, \\x:int. \\x_2:int. x_2)"},
        {"\\x_1:int. \\x:int. \\x:int. add(x, x_1)",
         "\\x_1:int. \\x:int. \\x_2:int. add(x_2, x_1)"},
        // A constant whose name a variable has prints by its value.
        {"add(s(0), \\s:int. s)", "add((#s:fun(int, int))(0), \\s:int. s)"},
        {"f(a, a:int)", "f(#a:elem, a:int)"},
        // Escapes read as the bytes they stand for, and print in one form.
        {"`a\\x0ab`:int", "`a\\nb`:int"},
        {"`\\x5c\\x60`:int", "`\\```:int"},
        {"`\\x41`:int", "A:int"},
        // What is no escape reads as a backslash and what follows it.
        {"`a\\qb`:int", "`a\\qb`:int"},
        {"`a\\x4`:int", "`a\\\\x4`:int"},
        {"`a\\x00`:int", "`a\\\\x00`:int"},
        {"`a\\xg1`:int", "`a\\\\xg1`:int"},
        // A backslash before a control character, which prints as an escape.
        {"`a\\\x0b`:int", "`a\\\\\\x0B`:int"},
        {"`a\\\x01\\`:int", "`a\\\\\\x01\\`:int"},
        {"`\xc3\xa9t\xc3\xa9`:int", "`\xc3\xa9t\xc3\xa9`:int"},
    };
    ir_fixture fx(standard_names());
    for (const case_& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fx.round_trip(c.text), c.printed);
        EXPECT_EQ(fx.round_trip(c.printed), c.printed);
    }
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, printed_value_forms_read_back_as_the_same_constants)
{
    ir_fixture fx(standard_names());
    // `s` is hidden by the binder, so it prints by value; the value names the
    // very constant that the name does.
    term_node* t = fx.term("add(s(0), \\s:int. s)");
    term_node* again = fx.term(fx.text(t));
    EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, again), 1);
    term_node* head = kir_argument_slots(kir_argument_slots(again)[1])[0];
    EXPECT_EQ(kir_constant_of(head), kst_name_to_constant(fx.env, "s"));
    fx.drop(t);
    fx.drop(again);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, parsed_terms_have_the_written_shape)
{
    ir_fixture fx(standard_names());
    // f(a)(b): an application whose head is the application f(a).
    term_node* t = fx.term("f(a)(b)");
    ASSERT_EQ(kir_kind(t), uint32_t{KIR_APPLICATION});
    ASSERT_EQ(kir_argument_count(t), 2u);
    term_node* head = kir_argument_slots(t)[0];
    ASSERT_EQ(kir_kind(head), uint32_t{KIR_APPLICATION});
    EXPECT_EQ(kir_constant_of(kir_argument_slots(head)[0]), kst_name_to_constant(fx.env, "f"));
    EXPECT_EQ(kir_constant_of(kir_argument_slots(t)[1]), kst_name_to_constant(fx.env, "b"));
    fx.drop(t);

    // A variable used three times is one variable, held by each of its terms.
    t = fx.term("\\x:int. add(x, x)");
    ASSERT_EQ(kir_kind(t), uint32_t{KIR_ABSTRACTION});
    auto* a = reinterpret_cast<kir_abstraction*>(t);
    ASSERT_EQ(a->variable_count, 1u);
    variable_node* x = a->variables[0];
    EXPECT_STREQ(x->name, "x");
    EXPECT_EQ(x->holds, 3u);
    term_node** args = kir_argument_slots(a->body);
    EXPECT_EQ(kir_variable_of(args[1]), x);
    EXPECT_EQ(kir_variable_of(args[2]), x);
    fx.drop(t);

    // `0` is the integer, `\`0\`` the named constant; neither is a variable.
    t = fx.term("add(0, `0`)");
    constant_node* zero = kir_constant_of(kir_argument_slots(t)[1]);
    EXPECT_EQ(zero->value_kind, uint32_t{KIR_VALUE_INTEGER});
    EXPECT_EQ(zero->value.integer, 0);
    EXPECT_EQ(kir_constant_of(kir_argument_slots(t)[2]), kst_name_to_constant(fx.env, "0"));
    fx.drop(t);
    EXPECT_EQ(fx.close(), 0u);
}

struct malformed {
    std::string text;
    uint64_t offset;
    std::string message; // what(): "line:column: reason"
};

// Each bad text gives its position and reason, and leaves nothing behind.
void expect_malformed(ir_fixture& fx, const malformed& m,
                      const std::function<void(const kir_text*)>& parse)
{
    SCOPED_TRACE(m.text.substr(0, 60));
    const size_t live = fx.memory.live_blocks();
    const size_t next_constructor = [&] {
        uint16_t i = 0;
        while (kst_type_constructor_name(fx.ir, i) != nullptr)
            ++i;
        return i;
    }();
    std::unique_ptr<char[]> copy(new char[m.text.size() + 1]); // exactly the text, no NUL
    std::memcpy(copy.get(), m.text.data(), m.text.size());
    const kir_text t{copy.get(), m.text.size()};
    try {
        parse(&t);
        ADD_FAILURE() << "parsed";
    } catch (const kir_parse_error& e) {
        EXPECT_EQ(std::string(e.what()), m.message);
        EXPECT_EQ(e.offset(), m.offset);
        const std::string prefix =
            std::to_string(e.line()) + ":" + std::to_string(e.column()) + ": ";
        EXPECT_EQ(prefix + e.reason(), m.message);
    }
    EXPECT_EQ(fx.memory.live_blocks(), live);
    EXPECT_EQ(kst_type_constructor_name(fx.ir, static_cast<uint16_t>(next_constructor)), nullptr);
}

TEST(k_ir_text, malformed_terms_report_where_and_why)
{
    const std::string long_name(300, 'q');
    const malformed cases[] = {
        {"", 0, "1:1: the text is empty"},
        {" \n ", 3, "2:2: the text is empty"},
        {"add(0, 0", 8, "1:9: unexpected end of text, expected ',' or ')'"},
        {"add(0, 0))", 9, "1:10: unexpected ')'"},
        {"(s(0)", 5, "1:6: unexpected end of text, expected ')'"},
        {"s(0]", 3, "1:4: expected ',' or ')'"},
        {"add(0, q)", 7, "1:8: unknown name `q`"},
        {"add(0,\n  q)", 9, "2:3: unknown name `q`"},
        {"\\x:int. add(x, y)", 15, "1:16: unknown name `y`"},
        {"x:", 2, "1:3: unexpected end of text, expected a type"},
        {"x:int(", 6, "1:7: unexpected end of text, expected a type"},
        {"x:(int)", 2, "1:3: expected a type"},
        {"x:fun(int nat)", 10, "1:11: expected ',' or ')' in a type"},
        {"x:brandnew(other(", 17, "1:18: unexpected end of text, expected a type"},
        {"\\x:int", 6, "1:7: unexpected end of text, expected a variable or '.'"},
        {"\\x. x", 2, "1:3: expected ':' and the variable's type"},
        {"\\x:int. ", 8, "1:9: unexpected end of text, expected a term"},
        {"add(0,", 6, "1:7: unexpected end of text, expected a term"},
        {"add(0, )", 7, "1:8: unexpected ')', expected a term"},
        {"?", 0, "1:1: expected a term"},
        {"0 0", 2, "1:3: unexpected text after the term"},
        {"99999999999999999999", 0, "1:1: an integer out of the 64-bit range"},
        {"-9223372036854775809", 0, "1:1: an integer out of the 64-bit range"},
        {"`abc", 0, "1:1: a quoted name without its closing '`'"},
        {"`ab\\", 0, "1:1: a quoted name without its closing '`'"},
        {"f(`a\\nb`)", 2, "1:3: unknown name `a\\nb`"},
        {long_name, 0, "1:1: a name longer than 255 characters"},
        {"f(x:" + long_name + ")", 4, "1:5: a name longer than 255 characters"},
        {"#", 1, "1:2: expected a symbol after '#'"},
        {"#red", 4, "1:5: expected ':' and the symbol's type"},
        {"#red:int", 5, "1:6: type `int` holds integers, not symbols"},
        {"7:colour", 2, "1:3: type `colour` does not hold integers"},
        {"\\x:int. x:int", 8, "1:9: `x` is bound here: only a free variable is given a type"},
        {"f(x:int, x:nat)", 9, "1:10: free variable `x` was declared with type `int`"},
        {"0@1", 1, "1:2: an annotation, but no annotation table is given"},
        {"g(\\x:int. add(x, y:int), z:nat, \\w:fresh(int). w, ", 50,
         "1:51: unexpected end of text, expected a term"},
    };
    ir_fixture fx(standard_names());
    for (const malformed& m : cases)
        expect_malformed(fx, m, [&](const kir_text* t) { kst_parse_term(fx.env, t, nullptr, 0); });
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, malformed_types_and_constants_report_where_and_why)
{
    const malformed types[] = {
        {"", 0, "1:1: the text is empty"},
        {"int)", 3, "1:4: unexpected ')'"},
        {"fun(int", 7, "1:8: unexpected end of text, expected ',' or ')' in a type"},
        {"int int", 4, "1:5: unexpected text after the type"},
        {"fun(,)", 4, "1:5: expected a type"},
        {"7", 0, "1:1: expected a type"},
    };
    const malformed constants[] = {
        {"", 0, "1:1: the text is empty"},
        {"unknown", 0, "1:1: unknown constant `unknown`"},
        {"s(0)", 1, "1:2: unexpected text after the constant"},
        {"red:", 4, "1:5: unexpected end of text, expected a type"},
        {"red:int", 4, "1:5: type `int` holds integers, not symbols"},
        {"1:colour", 2, "1:3: type `colour` does not hold integers"},
        {"(0)", 0, "1:1: expected a constant"},
    };
    ir_fixture fx(standard_names());
    for (const malformed& m : types)
        expect_malformed(fx, m, [&](const kir_text* t) { kst_parse_type(fx.env, t); });
    for (const malformed& m : constants)
        expect_malformed(fx, m, [&](const kir_text* t) { kst_parse_constant(fx.env, t); });
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, the_text_ends_at_its_length_or_at_a_nul)
{
    ir_fixture fx(standard_names());
    const char chars[] = "add(0, 0)\0 garbage";
    const kir_text whole{chars, sizeof chars}; // the NUL ends it
    term_node* t = kst_parse_term(fx.env, &whole, nullptr, 0);
    EXPECT_EQ(fx.text(t), "add(0, 0)");
    fx.drop(t);
    const kir_text shorter{chars, 5}; // "add(0"
    EXPECT_THROW(kst_parse_term(fx.env, &shorter, nullptr, 0), kir_parse_error);
    const kir_text type_with_nul{"fun(int, nat)", 14}; // as kst_xft_initialize passes it
    type_node* ty = kst_parse_type(fx.env, &type_with_nul);
    EXPECT_EQ(ty, fx.type("fun(int, nat)"));
    kst_delete_type(fx.ir, ty);
    const kir_text none{nullptr, 10};
    EXPECT_THROW(kst_parse_term(fx.env, &none, nullptr, 0), kir_parse_error);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, types_print_and_parse)
{
    ir_fixture fx;
    const char* const texts[] = {"int", "nat", "fun(int, nat)",
                                 "list(pair(int, list(nat)), `a b`)"};
    for (const char* text : texts) {
        type_node* t = fx.type(text);
        std::string printed;
        kst_print_type(
            fx.env, t,
            [](const char* piece, void* out) {
                static_cast<std::string*>(out)->append(piece);
                return 0;
            },
            &printed);
        EXPECT_EQ(printed, text);
    }
    EXPECT_EQ(fx.close(), 0u);
}

// Terms built through the calls rather than parsed.
TEST(k_ir_text, built_terms_print_unambiguously)
{
    ir_fixture fx(standard_names());
    type_node* int_type = fx.type("int");
    constant_node* f = kst_name_to_constant(fx.env, "f");
    auto var_term = [&](variable_node* v) { return kst_new_variable_term(fx.ir, 0, v); };
    auto apply = [&](std::vector<term_node*> args) {
        _term_list* list = kst_new_term_list(fx.ir, 0);
        for (term_node* a : args)
            kst_fill_term_list(fx.ir, list, a);
        return kst_new_application_consume_term_list(fx.ir, 0, kst_new_constant_term(fx.ir, 0, f),
                                                     list);
    };

    // Two different free variables named x, and one named x_1.
    variable_node* x1 = kst_new_variable_with_annotation(fx.ir, int_type, "x");
    variable_node* x2 = kst_new_variable_with_annotation(fx.ir, int_type, "x");
    variable_node* x_1 = kst_new_variable_with_annotation(fx.ir, int_type, "x_1");
    term_node* t = apply({var_term(x1), var_term(x2), var_term(x_1), var_term(x2)});
    EXPECT_EQ(fx.text(t), "f(x:int, x_2:int, x_1:int, x_2)");
    EXPECT_EQ(fx.round_trip(fx.text(t)), fx.text(t));
    fx.drop(t);

    // One variable bound by two nested abstractions (as clones share them),
    // and a variable both free and bound.
    variable_node* v = kst_new_variable_with_annotation(fx.ir, int_type, "v");
    term_node* inner = kst_new_abstraction(fx.ir, 0, 1, &v, var_term(v));
    t = kst_new_abstraction(fx.ir, 0, 1, &v, inner);
    EXPECT_EQ(fx.text(t), "\\v:int. \\v_1:int. v_1");
    fx.drop(t);
    variable_node* w = kst_new_variable_with_annotation(fx.ir, int_type, "w");
    t = apply({var_term(w), kst_new_abstraction(fx.ir, 0, 1, &w, var_term(w))});
    EXPECT_EQ(fx.text(t), "f(w:int, \\w_1:int. w_1)");
    fx.drop(t);

    // No variables, no list, empty slots.
    t = kst_new_application_consume_term_list(
        fx.ir, 0, kst_new_abstraction(fx.ir, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(kir_argument_count(t), 1u);
    EXPECT_EQ(fx.text(t), "(\\. ?)()");
    fx.drop(t);
    EXPECT_EQ(fx.text(nullptr), "?");
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_text, named_constants_print_by_their_oldest_name)
{
    ir_fixture fx;
    constant_node* one = fx.constant("1:nat");
    kst_new_named_constant(fx.env, "one", one);
    kst_new_named_constant(fx.env, "uno", one);
    term_node* t = fx.term("1:nat");
    EXPECT_EQ(fx.text(t), "one");
    kst_delete_named_constant(fx.env, "one");
    EXPECT_EQ(fx.text(t), "uno");
    kst_delete_named_constant(fx.env, "uno");
    EXPECT_EQ(fx.text(t), "1:nat");
    kst_delete_named_constant(fx.env, "never named"); // ignored
    fx.drop(t);

    // A name given another constant names the new one; the old one's hold goes.
    constant_node* two = fx.constant("2:nat");
    kst_new_named_constant(fx.env, "n", one);
    EXPECT_EQ(one->holds, 2u);
    kst_new_named_constant(fx.env, "n", two);
    EXPECT_EQ(kst_name_to_constant(fx.env, "n"), two);
    EXPECT_EQ(one->holds, 1u);
    EXPECT_EQ(two->holds, 2u);
    EXPECT_EQ(kst_name_to_constant(fx.env, "m"), nullptr);
    EXPECT_EQ(fx.close(), 0u);
}

int failing_sink(const char*, void*)
{
    return -1;
}

TEST(k_ir_text, a_failing_sink_stops_printing)
{
    ir_fixture fx(standard_names());
    term_node* t = fx.term("add(0, 0)");
    EXPECT_THROW(kst_print_term(fx.env, t, nullptr, 0, &failing_sink, nullptr), ut_exception);
    fx.drop(t);
    EXPECT_EQ(fx.close(), 0u);
}

// ------------------------------------------------------------------
// Holds and interning
// ------------------------------------------------------------------

TEST(k_ir_holds, everything_made_is_given_back)
{
    ir_fixture fx(standard_names());

    // Constants and types are interned: the same text, the same object.
    const kir_text zero_text = text_of("0");
    constant_node* zero = kst_parse_constant(fx.env, &zero_text);
    constant_node* zero_again = kst_parse_constant(fx.env, &zero_text);
    EXPECT_EQ(zero, zero_again);
    EXPECT_EQ(zero->holds, 2u);
    term_node* t = fx.term("s(0)");
    EXPECT_EQ(kir_constant_of(kir_argument_slots(t)[1]), zero);
    EXPECT_EQ(zero->holds, 3u);
    const int64_t zero_value = 0;
    type_node* int_type = fx.type("int");
    EXPECT_EQ(kst_new_constant(fx.ir, int_type, &zero_value), zero);
    kst_delete_constant(fx.ir, zero);
    kst_delete_constant(fx.ir, zero);
    kst_delete_constant(fx.ir, zero_again);
    const kir_text s_text = text_of("s");
    constant_node* s = kst_parse_constant(fx.env, &s_text);
    EXPECT_EQ(s, kst_name_to_constant(fx.env, "s"));
    const char* s_name = "s"; // a symbol is interned by its characters
    EXPECT_EQ(kst_new_constant(fx.ir, fx.type("fun(int, int)"), &s_name), s);
    kst_delete_constant(fx.ir, s);
    kst_delete_constant(fx.ir, s);
    EXPECT_EQ(s->type, fx.type("fun(int, int)"));
    EXPECT_EQ(fx.constant("7:nat"), fx.constant("7:nat"));
    EXPECT_NE(fx.constant("7:nat"), fx.constant("7"));

    // Clones share constants and variables and take a hold on each.
    term_node* u = fx.term("\\x:int. add(x, s(y:int))");
    variable_node* x = reinterpret_cast<kir_abstraction*>(u)->variables[0];
    EXPECT_EQ(x->holds, 2u);
    term_node* copy = kst_clone_term(fx.ir, u);
    EXPECT_EQ(reinterpret_cast<kir_abstraction*>(copy)->variables[0], x);
    EXPECT_EQ(x->holds, 4u);

    // A new variable has no hold; copies and terms take them; the last one
    // given back frees it.
    variable_node* v = kst_new_variable_with_annotation(fx.ir, int_type, "v");
    EXPECT_EQ(v->holds, 0u);
    EXPECT_EQ(kst_copy_variable(fx.ir, v), v);
    term_node* body = kst_new_variable_term(fx.ir, 0, v);
    term_node* lambda = kst_new_abstraction(fx.ir, 0, 1, &v, body);
    EXPECT_EQ(v->holds, 3u);
    kst_delete_variable(fx.ir, v);
    const size_t before = fx.memory.live_blocks();
    fx.drop(lambda); // the abstraction, its variable term, and the variable
    EXPECT_EQ(fx.memory.live_blocks(), before - 3);
    EXPECT_EQ(zero->holds, 1u); // only the term s(0) holds it now
    fx.drop(t);
    fx.drop(u);
    fx.drop(copy);

    // A variable that never got a hold: freed by its delete, or with the context.
    const size_t settled = fx.memory.live_blocks();
    variable_node* unused = kst_new_variable_with_annotation(fx.ir, int_type, "unused");
    EXPECT_EQ(fx.memory.live_blocks(), settled + 1);
    kst_delete_variable(fx.ir, unused);
    EXPECT_EQ(fx.memory.live_blocks(), settled);
    kst_new_variable_with_annotation(fx.ir, int_type, "forgotten");
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_holds, type_constructors_have_u16_indices)
{
    ir_fixture fx;
    EXPECT_EQ(kst_type_constructor_name_to_index(fx.ir, "int"), 0u);
    EXPECT_EQ(kst_type_constructor_name_to_index(fx.ir, "nat"), 1u);
    const uint16_t colour = kst_type_constructor_name_to_index(fx.ir, "colour");
    EXPECT_EQ(colour, 2u);
    EXPECT_EQ(kst_type_constructor_name_to_index(fx.ir, "colour"), colour);
    EXPECT_STREQ(kst_type_constructor_name(fx.ir, colour), "colour");
    EXPECT_EQ(kst_type_constructor_name(fx.ir, 3), nullptr);
    EXPECT_EQ(fx.type("fun(colour)")->arguments[0]->constructor, colour);

    // A declared integer constructor holds integers; one with symbols cannot become one.
    kst_declare_integer_type_constructor(fx.ir, "i32");
    EXPECT_EQ(fx.constant("5:i32")->value.integer, 5);
    const kir_text symbol = text_of("#a:i32");
    EXPECT_THROW(kst_parse_constant(fx.env, &symbol), kir_parse_error);
    fx.constant("#red:colour");
    EXPECT_THROW(kst_declare_integer_type_constructor(fx.ir, "colour"), ut_exception);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_holds, bad_arguments_throw)
{
    ir_fixture fx;
    type_node* int_type = fx.type("int");
    const std::string long_name(KIR_NAME_LIMIT + 1, 'n');
    EXPECT_THROW(kst_new_variable_with_annotation(fx.ir, int_type, nullptr), ut_exception);
    EXPECT_THROW(kst_new_variable_with_annotation(fx.ir, int_type, long_name.c_str()),
                 ut_exception);
    EXPECT_THROW(kst_new_variable_with_annotation(fx.ir, nullptr, "x"), ut_exception);
    EXPECT_THROW(kst_new_constant_term(fx.ir, 0, nullptr), ut_exception);
    EXPECT_THROW(kst_new_variable_term(fx.ir, 0, nullptr), ut_exception);
    EXPECT_THROW(kst_new_abstraction(fx.ir, 0, 2, nullptr, nullptr), ut_exception);
    EXPECT_THROW(kst_new_named_constant(fx.env, long_name.c_str(), fx.constant("0")), ut_exception);
    EXPECT_THROW(kst_new_annotation_table(fx.ir, 1, 3, 4, 0, '~', nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
                 ut_exception);
    EXPECT_THROW(kst_new_annotation_table(fx.ir, 0, 3, 17, 0, '~', nullptr, nullptr, nullptr,
                                          nullptr, nullptr),
                 ut_exception);
    EXPECT_EQ(fx.close(), 0u);
}

// ------------------------------------------------------------------
// Annotation tables
// ------------------------------------------------------------------

// A table of u32 values whose text is the number and '~'.
struct number_table {
    static void write(void* context, kir_annotation_table* table, const void* value,
                      void* sink_context, kir_text_sink sink)
    {
        auto* self = static_cast<number_table*>(kst_get_annotation_table_user_data(table));
        self->contexts.push_back(context);
        uint32_t n;
        std::memcpy(&n, value, sizeof n);
        sink((std::to_string(n) + "~").c_str(), sink_context);
    }
    static void read(void* context, kir_annotation_table* table, ut_text_cursor* cursor,
                     void* result)
    {
        auto* self = static_cast<number_table*>(kst_get_annotation_table_user_data(table));
        self->contexts.push_back(context);
        uint32_t n = 0;
        while (cursor->remaining != 0 && *cursor->position >= '0' && *cursor->position <= '9') {
            n = n * 10 + static_cast<uint32_t>(*cursor->position - '0');
            ++cursor->position;
            --cursor->remaining;
        }
        if (cursor->remaining != 0 && *cursor->position == '~') {
            ++cursor->position;
            --cursor->remaining;
        }
        std::memcpy(result, &n, sizeof n);
    }

    number_table(_ir_context* ir, uint32_t print_order, uint32_t initial_log2 = 3)
        : ir(ir), table(kst_new_annotation_table(ir, 0, initial_log2, 4, print_order, '~', nullptr,
                                                 nullptr, nullptr, &read, &write))
    {
        kst_set_annotation_table_user_data(table, this);
    }
    uint32_t get(const term_node* t) const
    {
        uint32_t n = 0xFFFFFFFFu;
        kst_get_vt_annotation(ir, table, t, t->id, &n);
        return n;
    }
    bool has(const term_node* t) const
    {
        uint32_t n;
        return kst_get_vt_annotation(ir, table, t, t->id, &n) != 0;
    }
    void set(const term_node* t, uint32_t n) { kst_set_vt_annotation(ir, table, t, t->id, &n); }

    _ir_context* ir;
    kir_annotation_table* table;
    std::vector<void*> contexts;
};

TEST(k_ir_annotations, values_are_kept_per_term_until_the_term_goes)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17);
    number_table other(fx.ir, 20);
    EXPECT_EQ(kst_get_annotation_table_user_data(pids.table), &pids);

    term_node* keep = fx.term("0");
    term_node* t = fx.term("1");
    EXPECT_FALSE(pids.has(t));
    EXPECT_EQ(pids.get(t), 0u); // unset reads 0, and the value is always filled
    pids.set(t, 42);
    other.set(t, 7);
    EXPECT_TRUE(pids.has(t));
    EXPECT_EQ(pids.get(t), 42u);
    EXPECT_EQ(other.get(t), 7u);

    // A deleted term's values go from every table; its id goes to the next term.
    const uint32_t id = t->id;
    fx.drop(t);
    term_node* next = fx.term("2");
    EXPECT_EQ(next->id, id);
    EXPECT_EQ(pids.get(next), 0u);
    EXPECT_EQ(other.get(next), 0u);
    EXPECT_FALSE(pids.has(next));

    // Values beyond the first room (8 ids) grow the table and keep the others.
    std::vector<term_node*> many;
    for (uint32_t i = 0; i < 100; ++i) {
        many.push_back(fx.term("s(0)"));
        pids.set(many.back(), 1000 + i);
    }
    pids.set(keep, 5);
    for (uint32_t i = 0; i < 100; ++i)
        EXPECT_EQ(pids.get(many[i]), 1000 + i);
    EXPECT_EQ(pids.get(keep), 5u);
    EXPECT_EQ(pids.get(kir_argument_slots(many[0])[0]), 0u);

    // Reset empties the table, and only that table.
    other.set(keep, 9);
    kst_reset_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(pids.get(many[99]), 0u);
    EXPECT_EQ(pids.get(keep), 0u);
    EXPECT_FALSE(pids.has(keep));
    EXPECT_EQ(other.get(keep), 9u);

    // Terms outlive a deleted table.
    kst_delete_annotation_table(fx.ir, other.table);
    for (term_node* m : many)
        fx.drop(m);
    fx.drop(keep);
    fx.drop(next);
    kst_delete_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(fx.close(), 0u);
}

// The inline reads and writes of k_ir.h agree with the calls: on a table
// that holds no value yet (the first write goes through the call, which
// marks the table valued), within the room, beyond it (the table grows), after
// a reset, and on a table of 8-byte values (always the calls).
TEST(k_ir_annotations, inline_reads_and_writes_agree_with_the_calls)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17, 0); // room for one id at first
    std::vector<term_node*> terms;
    for (uint32_t i = 0; i < 200; ++i)
        terms.push_back(fx.term("0"));
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < terms.size(); ++i) {
            EXPECT_EQ(kir_vt_get_u32(fx.ir, pids.table, terms[i]), 0u);
            kir_vt_set_u32(fx.ir, pids.table, terms[i], 7 * i + round);
            EXPECT_TRUE(pids.has(terms[i]));
            EXPECT_EQ(pids.get(terms[i]), 7 * i + round);
        }
        for (uint32_t i = 0; i < terms.size(); i += 3) {
            pids.set(terms[i], i);
            EXPECT_EQ(kir_vt_get_u32(fx.ir, pids.table, terms[i]), i);
        }
        kst_reset_annotation_table(fx.ir, pids.table);
    }
    // A dying term's inline-written value goes with it.
    kir_vt_set_u32(fx.ir, pids.table, terms[0], 5);
    kir_vt_set_u32(fx.ir, pids.table, terms[0], 6);
    const uint32_t id = terms[0]->id;
    fx.drop(terms[0]);
    terms[0] = fx.term("1");
    ASSERT_EQ(terms[0]->id, id);
    EXPECT_EQ(kir_vt_get_u32(fx.ir, pids.table, terms[0]), 0u);
    EXPECT_FALSE(pids.has(terms[0]));

    kir_annotation_table* wide = kst_new_annotation_table(fx.ir, 0, 3, 8, 2, '~', nullptr, nullptr, nullptr,
                                                          nullptr, nullptr);
    const uint64_t wide_value = 0x0102030405060708u;
    kst_set_vt_annotation(fx.ir, wide, terms[1], terms[1]->id, &wide_value);
    uint64_t read_back = 0;
    kst_get_vt_annotation(fx.ir, wide, terms[1], terms[1]->id, &read_back);
    EXPECT_EQ(read_back, wide_value);
    // The inline read of a table of other values goes through the call, which
    // fills four of its bytes.
    EXPECT_EQ(kir_vt_get_u32(fx.ir, wide, terms[2]), 0u);
    kst_delete_annotation_table(fx.ir, wide);

    for (term_node* t : terms)
        fx.drop(t);
    kst_delete_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(fx.close(), 0u);
}

// A renewed application reads as a new one: info and annotation fields 0
// (or the info given), no value in any table, whatever the tables hold; its
// id, count and slots stay. Anything else is refused.
TEST(k_ir_terms, a_renewed_application_reads_as_a_new_one)
{
    ir_fixture fx(standard_names());
    for (const bool second_table : {false, true}) {
        SCOPED_TRACE(second_table ? "two tables" : "the PID table alone");
        number_table pids(fx.ir, 17);
        std::unique_ptr<number_table> other;
        if (second_table)
            other = std::make_unique<number_table>(fx.ir, 20);
        term_node* t = fx.term("add(0, s(0))");
        term_node* kept = fx.term("s(0)");
        pids.set(kept, 11);
        pids.set(t, 42);
        if (other)
            other->set(t, 7);
        t->header |= 123;
        t->annotation = 99;
        const uint32_t id = t->id;
        term_node* head = kir_argument_slots(t)[0];
        kst_renew_application(fx.ir, t, 5);
        EXPECT_EQ(t->id, id);
        EXPECT_EQ(kir_kind(t), static_cast<uint32_t>(KIR_APPLICATION));
        EXPECT_EQ(kir_info(t), 5u);
        EXPECT_EQ(t->annotation, 0u);
        EXPECT_EQ(kir_argument_count(t), 3u);
        EXPECT_EQ(kir_argument_slots(t)[0], head);
        EXPECT_FALSE(pids.has(t));
        EXPECT_EQ(pids.get(t), 0u);
        if (other) {
            EXPECT_FALSE(other->has(t));
        }
        EXPECT_EQ(pids.get(kept), 11u); // other terms keep theirs
        pids.set(t, 3);
        EXPECT_EQ(pids.get(t), 3u);

        term_node* leaf = fx.term("0");
        EXPECT_THROW(kst_renew_application(fx.ir, leaf, 0), ut_exception);
        EXPECT_THROW(kst_renew_application(fx.ir, nullptr, 0), ut_exception);
        fx.drop(leaf);
        fx.drop(t);
        fx.drop(kept);
        if (other)
            kst_delete_annotation_table(fx.ir, other->table);
        kst_delete_annotation_table(fx.ir, pids.table);
    }
    EXPECT_EQ(fx.close(), 0u);
}

// The values of a dying term go wherever a table still holds values, however
// the tables came to hold them or gave others up: the term that takes the id
// next reads zeros. Each case ends with the term that dies (its value set in
// table `a`, of 4- or 8-byte values; table `b` holds 4-byte values).
TEST(k_ir_annotations, a_reused_id_reads_no_value_of_its_former_term)
{
    struct tables {
        kir_annotation_table* a;
        kir_annotation_table* b;
        uint32_t size;
    };
    auto set = [](ir_fixture& fx, kir_annotation_table* table, uint32_t size, term_node* t,
                  uint64_t value) {
        unsigned char bytes[8];
        std::memcpy(bytes, &value, size);
        kst_set_vt_annotation(fx.ir, table, t, t->id, bytes);
    };
    struct reuse_case {
        const char* what;
        std::function<term_node*(ir_fixture&, tables&, std::vector<term_node*>& others)> run;
    };
    const reuse_case cases[] = {
        {"the only value",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("7");
             set(fx, tb.a, tb.size, t, 41);
             return t;
         }},
        {"after the other table was reset",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>& others) {
             term_node* t = fx.term("7");
             others.push_back(fx.term("1"));
             set(fx, tb.a, tb.size, t, 41);
             set(fx, tb.b, 4, others.back(), 5);
             kst_reset_annotation_table(fx.ir, tb.b);
             return t;
         }},
        {"after the other table went with its values",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>& others) {
             term_node* t = fx.term("7");
             others.push_back(fx.term("1"));
             set(fx, tb.a, tb.size, t, 41);
             set(fx, tb.b, 4, others.back(), 5);
             kst_delete_annotation_table(fx.ir, tb.b);
             tb.b = nullptr;
             return t;
         }},
        {"after the other table's last value went with its term",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("7");
             term_node* u = fx.term("1");
             set(fx, tb.a, tb.size, t, 41);
             set(fx, tb.b, 4, u, 5);
             fx.drop(u);
             return t;
         }},
        {"after a term without values died",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("7");
             term_node* u = fx.term("1");
             set(fx, tb.a, tb.size, t, 41);
             fx.drop(u);
             return t;
         }},
        {"set twice, after another value went",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("7");
             term_node* u = fx.term("1");
             set(fx, tb.a, tb.size, t, 41);
             set(fx, tb.a, tb.size, t, 42);
             set(fx, tb.a, tb.size, u, 43);
             fx.drop(u);
             return t;
         }},
        {"a clone's copy, after its source died",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("s(7)");
             set(fx, tb.a, tb.size, t, 41);
             set(fx, tb.a, tb.size, kir_argument_slots(t)[0], 44);
             term_node* copy = kst_clone_term(fx.ir, t);
             fx.drop(t);
             term_node* head = kir_argument_slots(copy)[0];
             kir_argument_slots(copy)[0] = nullptr;
             kst_delete_term_recursively(fx.ir, copy);
             return head;
         }},
        {"beyond the table's first room",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>& others) {
             for (int i = 0; i < 40; ++i)
                 others.push_back(fx.term("s(0)"));
             term_node* t = fx.term("2");
             set(fx, tb.a, tb.size, t, 41);
             return t;
         }},
        {"set again after its table was reset",
         [&](ir_fixture& fx, tables& tb, std::vector<term_node*>&) {
             term_node* t = fx.term("7");
             set(fx, tb.a, tb.size, t, 41);
             kst_reset_annotation_table(fx.ir, tb.a);
             set(fx, tb.a, tb.size, t, 45);
             return t;
         }},
    };
    for (const uint32_t size : {4u, 8u}) {
        for (const reuse_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", values of " + std::to_string(size) + " bytes");
            ir_fixture fx(standard_names());
            tables tb;
            tb.size = size;
            tb.b = kst_new_annotation_table(fx.ir, 0, 3, 4, 0, '~', nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
            tb.a = kst_new_annotation_table(fx.ir, 0, 0, size, 1, '~', nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
            // A term that lives throughout, so that ids do not start again from 0.
            std::vector<term_node*> others{fx.term("0")};
            term_node* dying = c.run(fx, tb, others);
            const uint32_t id = dying->id;
            uint64_t value = 0;
            ASSERT_EQ(kst_get_vt_annotation(fx.ir, tb.a, dying, id, &value), 1);
            EXPECT_NE(value, 0u);
            fx.drop(dying);
            term_node* next = fx.term("3");
            ASSERT_EQ(next->id, id);
            value = ~uint64_t{0};
            EXPECT_EQ(kst_get_vt_annotation(fx.ir, tb.a, next, id, &value), 0);
            EXPECT_EQ(value & (size == 8 ? ~uint64_t{0} : 0xFFFFFFFFu), 0u);
            fx.drop(next);
            for (term_node* t : others)
                fx.drop(t);
            kst_delete_annotation_table(fx.ir, tb.a);
            kst_delete_annotation_table(fx.ir, tb.b);
            EXPECT_EQ(fx.close(), 0u);
        }
    }
}

TEST(k_ir_annotations, values_print_after_their_terms_and_read_back)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17);
    const std::string text = "add@1~(s(0@2~)@3~, 0)@4~";
    term_node* t = parse_exact(fx, text, {pids.table});
    term_node** args = kir_argument_slots(t);
    EXPECT_EQ(pids.get(t), 4u);
    EXPECT_EQ(pids.get(args[0]), 1u);
    EXPECT_EQ(pids.get(args[1]), 3u);
    EXPECT_EQ(pids.get(kir_argument_slots(args[1])[1]), 2u);
    EXPECT_FALSE(pids.has(args[2]));
    EXPECT_EQ(fx.text(t, {pids.table}), text);
    EXPECT_EQ(fx.text(t), "add(s(0), 0)");
    // The callbacks get the IR context, whose first field is its memory context.
    ASSERT_FALSE(pids.contexts.empty());
    for (void* context : pids.contexts) {
        EXPECT_EQ(context, fx.ir);
        EXPECT_EQ(*static_cast<_memory_context**>(context), fx.memory.context());
    }
    fx.drop(t);

    // An abstraction with a value is put in parentheses; so is a typed head.
    t = fx.term("(\\x:int. x@5~)@6~((y:int)@7~(0))", {pids.table});
    EXPECT_EQ(fx.text(t, {pids.table}), "(\\x:int. x@5~)@6~((y:int)@7~(0))");
    fx.drop(t);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_annotations, several_tables_take_turns_in_print_order)
{
    ir_fixture fx(standard_names());
    number_table later(fx.ir, 20);
    number_table first(fx.ir, 10);
    std::vector<kir_annotation_table*> tables = {later.table, first.table};
    term_node* t = fx.term("s(0@7~@8~)", tables);
    term_node* zero = kir_argument_slots(t)[1];
    EXPECT_EQ(first.get(zero), 7u);
    EXPECT_EQ(later.get(zero), 8u);
    // Only the later table set: the first one writes its zeros before it.
    later.set(t, 5);
    EXPECT_EQ(fx.text(t, tables), "s(0@7~@8~)@0~@5~");
    EXPECT_EQ(fx.text(t, {first.table}), "s(0@7~)");
    fx.drop(t);

    EXPECT_THROW(fx.term("0@1~@2~@3~", tables), kir_parse_error);
    // A table without a reader skips its values; one without a writer cannot print.
    kir_annotation_table* mute = kst_new_annotation_table(fx.ir, 0, 3, 4, 0, '~', nullptr, nullptr,
                                                          nullptr, nullptr, nullptr);
    t = fx.term("s@anything~(0)", {mute});
    EXPECT_EQ(fx.text(t), "s(0)");
    EXPECT_THROW(fx.text(t, {mute}), ut_exception);
    fx.drop(t);
    kst_delete_annotation_table(fx.ir, mute);
    EXPECT_EQ(fx.close(), 0u);
}

// A reader that claims more text than there is.
void overrunning_reader(void*, kir_annotation_table*, ut_text_cursor* cursor, void*)
{
    cursor->position += cursor->remaining + 1;
    cursor->remaining = 0;
}

void throwing_reader(void*, kir_annotation_table*, ut_text_cursor*, void*)
{
    throw ut_exception("no such PID");
}

TEST(k_ir_annotations, a_reader_that_misbehaves_leaves_nothing_behind)
{
    ir_fixture fx(standard_names());
    kir_annotation_table* overrun = kst_new_annotation_table(
        fx.ir, 0, 3, 4, 0, '~', nullptr, nullptr, nullptr, &overrunning_reader, nullptr);
    kir_annotation_table* failing = kst_new_annotation_table(
        fx.ir, 0, 3, 4, 0, '~', nullptr, nullptr, nullptr, &throwing_reader, nullptr);
    const size_t live = fx.memory.live_blocks();
    try {
        parse_exact(fx, "\\x:int. add(x, s(0@1~))", {overrun});
        ADD_FAILURE() << "parsed";
    } catch (const kir_parse_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "1:19: the annotation's reader left its cursor outside the text");
    }
    EXPECT_EQ(fx.memory.live_blocks(), live);
    EXPECT_THROW(parse_exact(fx, "\\x:int. add(x, s(0@1~))", {failing}), ut_exception);
    EXPECT_EQ(fx.memory.live_blocks(), live);
    kst_delete_annotation_table(fx.ir, overrun);
    kst_delete_annotation_table(fx.ir, failing);
    EXPECT_EQ(fx.close(), 0u);
}

// ------------------------------------------------------------------
// Isomorphism
// ------------------------------------------------------------------

TEST(k_ir_isomorphism, clones_match)
{
    const char* const texts[] = {
        "0",
        "add(s(0), x:int)",
        "\\x:int y:nat. add(x, g(y, z:int, \\w:int. w))",
        "(\\x:int. s(x))(0)",
        "f(a)()(b, 0)",
        "g(0, s(1), 2, s(s(x:int)))", // leaves before and after the others
        "s(s(s(s(s(0)))))",
        "pair(1, 2:nat, #red:colour, #b:sym, pair)",
    };
    ir_fixture fx(standard_names());
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        term_node* t = fx.term(text);
        term_node* copy = kst_clone_term(fx.ir, t);
        EXPECT_NE(copy, t);
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 1);
        EXPECT_EQ(fx.text(copy), fx.text(t));
        fx.drop(copy);
        fx.drop(t);
    }

    // Empty slots stay empty in the copy, wherever they are.
    struct empty_case {
        uint32_t slot; // emptied argument slot of g(0, s(1), 2, 3)
        const char* text;
    };
    for (const empty_case& c : {empty_case{1, "g(?, s(1), 2, 3)"}, empty_case{2, "g(0, ?, 2, 3)"},
                                empty_case{3, "g(0, s(1), ?, 3)"}, empty_case{4, "g(0, s(1), 2, ?)"}}) {
        SCOPED_TRACE(c.text);
        term_node* t = fx.term("g(0, s(1), 2, 3)");
        term_node* taken = kir_argument_slots(t)[c.slot];
        kir_argument_slots(t)[c.slot] = nullptr;
        term_node* copy = kst_clone_term(fx.ir, t);
        EXPECT_EQ(kir_argument_slots(copy)[c.slot], nullptr);
        EXPECT_EQ(fx.text(copy), c.text);
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 1);
        fx.drop(copy);
        fx.drop(t);
        fx.drop(taken);
    }
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_isomorphism, one_difference_is_enough)
{
    struct case_ {
        const char* a;
        const char* b;
        int expected;
    };
    const case_ cases[] = {
        // Bound variables match by position: names do not matter.
        {"\\x:int. add(x, 0)", "\\y:int. add(y, 0)", 1},
        {"\\x:int y:int. add(x, y)", "\\y:int x:int. add(y, x)", 1},
        {"\\x:int. \\x:int. x", "\\x:int. \\y:int. y", 1},
        {"\\x:int. \\y:int. x", "\\x:int. \\y:int. y", 0},
        {"\\x:int y:int. add(x, y)", "\\x:int y:int. add(x, x)", 0},
        {"\\x:int. x", "\\x:nat. x", 0}, // the binders' types differ
        {"\\x:int. x", "\\x:int y:int. x", 0},
        // A constant, an argument count, a kind.
        {"add(0, s(0))", "add(0, s(1))", 0},
        {"7:nat", "7", 0},
        {"f(0)", "f(0, 0)", 0},
        {"f(0)", "f(0)()", 0},
        {"f(0)", "\\. f(0)", 0},
    };
    ir_fixture fx(standard_names());
    for (const case_& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        term_node* a = fx.term(c.a);
        term_node* b = fx.term(c.b);
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, a, b), c.expected);
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, b, a), c.expected);
        fx.drop(a);
        fx.drop(b);
    }
    EXPECT_EQ(fx.close(), 0u);
}

// A clone takes over the table values of every node it copies (so a copied
// term keeps its PIDs), also when the copy's ids lie beyond a table's room;
// nodes without a value stay unset.
TEST(k_ir_terms, clones_carry_the_table_values_of_their_sources)
{
    ir_fixture fx(standard_names());
    number_table marks(fx.ir, 17, 0); // room for one id: the copy must make room
    term_node* t = fx.term("add(x:int, \\y:int. add(x, y))");
    marks.set(t, 7);
    term_node* head = kir_argument_slots(t)[0];
    term_node* lambda = kir_argument_slots(t)[2];
    term_node* body = *kir_body_slot(lambda);
    marks.set(lambda, 9);
    marks.set(body, 11);
    term_node* copy = kst_clone_term(fx.ir, t);
    term_node* copy_lambda = kir_argument_slots(copy)[2];
    EXPECT_EQ(marks.get(copy), 7u);
    EXPECT_EQ(marks.get(copy_lambda), 9u);
    EXPECT_EQ(marks.get(*kir_body_slot(copy_lambda)), 11u);
    EXPECT_FALSE(marks.has(kir_argument_slots(copy)[0]));
    EXPECT_FALSE(marks.has(head));
    EXPECT_EQ(copy->annotation, 0u);
    fx.drop(t);
    fx.drop(copy);
    kst_delete_annotation_table(fx.ir, marks.table);
    EXPECT_EQ(fx.close(), 0u);
}

// A copy callback that makes ten times the value, and throws for `refused`
// after writing part of the target.
struct tenfold {
    static constexpr uint32_t refused = 0xBAD;
    static void copy(void*, kir_annotation_table*, const void* source, void* target)
    {
        uint32_t value;
        std::memcpy(&value, source, sizeof value);
        if (value == refused) {
            const uint16_t part = 1;
            std::memcpy(target, &part, sizeof part);
            throw ut_exception("refused");
        }
        value *= 10;
        std::memcpy(target, &value, sizeof value);
    }
};

// A table of 4-byte values copied by tenfold::copy, with `room` ids of room.
struct tenfold_table {
    _ir_context* ir;
    kir_annotation_table* table;
    tenfold_table(_ir_context* context, uint32_t room)
        : ir(context),
          table(kst_new_annotation_table(context, 0, room, 4, 18, '~', nullptr, &tenfold::copy, nullptr,
                                         nullptr, nullptr))
    {
    }
    void set(const term_node* u, uint32_t n) { kst_set_vt_annotation(ir, table, u, u->id, &n); }
    // Whether a value is set, and the value (zeros when unset).
    std::pair<int, uint32_t> value(const term_node* u) const
    {
        uint32_t n = 0xFFFFFFFFu;
        const int set = kst_get_vt_annotation(ir, table, u, u->id, &n);
        return {set, n};
    }
};

// With several tables a clone takes the values of each, through the table's
// copy callback where it has one. A callback that throws (here, after writing
// part of a value) leaves nothing of the failed copy behind: the next term,
// which takes the copy's id, reads as unset and zeros.
TEST(k_ir_terms, clones_copy_the_values_of_every_table)
{
    ir_fixture fx(standard_names());
    number_table plain(fx.ir, 17);
    tenfold_table scaled(fx.ir, 3);
    auto set_scaled = [&](const term_node* u, uint32_t n) { scaled.set(u, n); };
    auto scaled_value = [&](const term_node* u) { return scaled.value(u); };
    term_node* t = fx.term("s(0)");
    term_node* zero = kir_argument_slots(t)[1];
    plain.set(t, 5);
    set_scaled(t, 3);
    set_scaled(zero, 4);
    term_node* copy = kst_clone_term(fx.ir, t);
    EXPECT_EQ(plain.get(copy), 5u);
    EXPECT_EQ(scaled_value(copy), std::make_pair(1, 30u));
    EXPECT_EQ(scaled_value(kir_argument_slots(copy)[1]), std::make_pair(1, 40u));
    EXPECT_EQ(scaled_value(kir_argument_slots(copy)[0]), std::make_pair(0, 0u));
    EXPECT_FALSE(plain.has(kir_argument_slots(copy)[1]));

    set_scaled(zero, tenfold::refused);
    const size_t live = fx.memory.live_blocks();
    EXPECT_THROW(kst_clone_term(fx.ir, zero), ut_exception);
    EXPECT_EQ(fx.memory.live_blocks(), live);
    term_node* next = kst_new_constant_term(fx.ir, 0, kir_constant_of(zero));
    EXPECT_EQ(scaled_value(next), std::make_pair(0, 0u));
    EXPECT_FALSE(plain.has(next));

    fx.drop(t);
    fx.drop(copy);
    fx.drop(next);
    kst_delete_annotation_table(fx.ir, scaled.table);
    kst_delete_annotation_table(fx.ir, plain.table);
    EXPECT_EQ(fx.close(), 0u);
}

// The same with the callback's table alone (of 4-byte values, which a
// clone copies without a call of its own): the callback makes every copied
// value, a copy beyond the room grows the table, and a callback that throws
// leaves nothing of the failed copy behind.
TEST(k_ir_terms, clones_copy_through_the_callback_of_a_single_table)
{
    ir_fixture fx(standard_names());
    tenfold_table scaled(fx.ir, 0);
    auto set_scaled = [&](const term_node* u, uint32_t n) { scaled.set(u, n); };
    auto scaled_value = [&](const term_node* u) { return scaled.value(u); };
    term_node* t = fx.term("add(s(0), x:int)");
    term_node* numeral = kir_argument_slots(t)[1];
    set_scaled(numeral, 2);
    set_scaled(kir_argument_slots(numeral)[1], 6);
    set_scaled(kir_argument_slots(t)[2], 7);
    term_node* copy = kst_clone_term(fx.ir, t);
    term_node* copied_numeral = kir_argument_slots(copy)[1];
    EXPECT_EQ(scaled_value(copy), std::make_pair(0, 0u));
    EXPECT_EQ(scaled_value(copied_numeral), std::make_pair(1, 20u));
    EXPECT_EQ(scaled_value(kir_argument_slots(copied_numeral)[0]), std::make_pair(0, 0u));
    EXPECT_EQ(scaled_value(kir_argument_slots(copied_numeral)[1]), std::make_pair(1, 60u));
    EXPECT_EQ(scaled_value(kir_argument_slots(copy)[2]), std::make_pair(1, 70u));

    set_scaled(copied_numeral, tenfold::refused);
    const size_t live = fx.memory.live_blocks();
    EXPECT_THROW(kst_clone_term(fx.ir, copied_numeral), ut_exception);
    EXPECT_EQ(fx.memory.live_blocks(), live);
    term_node* next = kst_new_constant_term(fx.ir, 0, kir_constant_of(kir_argument_slots(numeral)[1]));
    EXPECT_EQ(scaled_value(next), std::make_pair(0, 0u));

    fx.drop(t);
    fx.drop(copy);
    fx.drop(next);
    kst_delete_annotation_table(fx.ir, scaled.table);
    EXPECT_EQ(fx.close(), 0u);
}

// Over a plain heap context k_ir takes and gives back the small blocks of
// nodes and lists inline (ut_heap_take_small, ut_heap_give_back_small) and
// the rest through the context: every way of making, renewing, cloning and
// deleting terms, small and large, with and without table values, gives the
// same terms and leaves the heap's count of live blocks as it found it.
TEST(k_ir_terms, a_plain_heap_context_gets_every_block_back)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    _ir_context* ir = kst_new_ir_context(&heap.base);
    kir_environment* env = kst_new_environment(ir);
    const size_t before = heap.live_blocks;
    const kir_text f_text = {"#f:fun", 6};
    constant_node* f = kst_parse_constant(env, &f_text);
    const kir_text int_text = {"int", 3};
    type_node* int_type = kst_parse_type(env, &int_text);
    const int64_t seven = 7;
    constant_node* c7 = kst_new_constant(ir, int_type, &seven);
    // Room for every id at once: the table grows no block of its own.
    kir_annotation_table* marks =
        kst_new_annotation_table(ir, 0, 10, 4, 17, '~', nullptr, nullptr, nullptr, nullptr, nullptr);
    const size_t made = heap.live_blocks;
    auto leaf = [&] { return kst_new_constant_term(ir, 0, c7); };
    auto text = [&](const term_node* t) { return kst_term_to_string(env, t); };

    for (int valued = 0; valued < 2; ++valued) {
        SCOPED_TRACE(valued != 0 ? "with table values" : "without table values");
        std::vector<term_node*> terms;
        // Applications of 1 to 6 slots from slots (up to 4 inline), and one of
        // 40 slots from a list (its block is no small one).
        for (uint32_t count = 1; count <= 6; ++count) {
            std::vector<term_node*> slots{kst_new_constant_term(ir, 0, f)};
            for (uint32_t i = 1; i < count; ++i)
                slots.push_back(leaf());
            terms.push_back(kst_new_application_n(ir, 0, count, slots.data()));
        }
        _term_list* list = kst_new_term_list(ir, 40);
        for (int i = 0; i < 40; ++i)
            kst_fill_term_list(ir, list, leaf());
        terms.push_back(kst_new_application_consume_term_list(ir, 0, kst_new_constant_term(ir, 0, f), list));
        if (valued != 0)
            for (term_node* t : terms)
                kir_vt_set_u32(ir, marks, t, t->id + 1);
        EXPECT_EQ(text(terms[0]), "(#f:fun)()");
        EXPECT_EQ(text(terms[2]), "(#f:fun)(7, 7)");
        EXPECT_EQ(text(terms[5]), "(#f:fun)(7, 7, 7, 7, 7)");
        for (size_t i = 0, n = terms.size(); i < n; ++i) {
            term_node* copy = kst_clone_term(ir, terms[i]);
            EXPECT_EQ(kst_isomorphic_terms_ignore_annot(ir, copy, terms[i]), 1);
            EXPECT_EQ(kir_vt_get_u32(ir, marks, copy), valued != 0 ? terms[i]->id + 1 : 0u);
            terms.push_back(copy);
        }
        kst_renew_application(ir, terms[3], 0);
        EXPECT_EQ(kir_vt_get_u32(ir, marks, terms[3]), 0u);
        // Taken apart node by node, and whole.
        term_node* shell = terms[2];
        for (uint32_t i = 0; i < 3; ++i) {
            kst_delete_term(ir, kir_argument_slots(shell)[i]);
            kir_argument_slots(shell)[i] = nullptr;
        }
        kst_delete_term_recursively(ir, shell);
        for (size_t i = 0; i < terms.size(); ++i)
            if (i != 2)
                kst_delete_term_recursively(ir, terms[i]);
        EXPECT_EQ(heap.live_blocks, made);
    }
    kst_delete_annotation_table(ir, marks);
    kst_delete_constant(ir, c7);
    kst_delete_constant(ir, f);
    kst_delete_type(ir, int_type);
    EXPECT_GT(made, before);
    kst_delete_environment(env);
    kst_delete_ir_context(ir);
    EXPECT_EQ(heap.live_blocks, 0u);
    ut_heap_context_destroy(&heap);
}

TEST(k_ir_isomorphism, free_variables_match_by_object_and_marks_are_ignored)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17);
    term_node* t = fx.term("add(x:int, \\y:int. add(x, y))");
    term_node* copy = kst_clone_term(fx.ir, t);
    // Info fields, annotation fields and table values are not compared.
    copy->header |= 12345u;
    copy->annotation = 99;
    pids.set(copy, 3);
    EXPECT_EQ(kir_info(copy), 12345u);
    EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 1);
    // The same text parsed again has a new free variable x.
    term_node* other = fx.term("add(x:int, \\y:int. add(x, y))");
    EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, other), 0);
    fx.drop(t);
    fx.drop(copy);
    fx.drop(other);
    kst_delete_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(fx.close(), 0u);
}

// ------------------------------------------------------------------
// Terms and lists through the calls
// ------------------------------------------------------------------

TEST(k_ir_terms, info_and_annotation_fields)
{
    ir_fixture fx(standard_names());
    constant_node* zero = fx.constant("0");
    term_node* t = kst_new_constant_term(fx.ir, 0xFFFFFFFFu, zero);
    EXPECT_EQ(kir_kind(t), uint32_t{KIR_CONSTANT});
    EXPECT_EQ(kir_info(t), KIR_INFO_MASK); // the kind bits are not touched
    EXPECT_EQ(t->annotation, 0u);
    t->annotation = 77;
    term_node* copy = kst_clone_term(fx.ir, t);
    EXPECT_EQ(kir_info(copy), KIR_INFO_MASK);
    EXPECT_EQ(copy->annotation, 0u);
    EXPECT_NE(copy->id, t->id);
    fx.drop(t);
    fx.drop(copy);

    // kst_delete_term deletes the node alone.
    term_node* app = fx.term("add(s(0), 0)");
    term_node* arg = kir_argument_slots(app)[1];
    term_node* head = kir_argument_slots(app)[0];
    term_node* last = kir_argument_slots(app)[2];
    kst_delete_term(fx.ir, app);
    EXPECT_EQ(fx.text(arg), "s(0)");
    fx.drop(arg);
    fx.drop(head);
    fx.drop(last);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_terms, lists_append_concatenate_clone_and_delete)
{
    ir_fixture fx(standard_names());
    _term_list* list = kst_new_term_list(fx.ir, 1);
    for (const char* text : {"0", "1", "s(2)"})
        kst_fill_term_list(fx.ir, list, fx.term(text)); // grows past its capacity
    _term_list* other = kst_new_term_list(fx.ir, 0);
    kst_fill_term_list(fx.ir, other, fx.term("3"));
    kst_fill_term_list(fx.ir, other, fx.term("4"));
    kst_concat_term_list(fx.ir, list, other); // other's shell goes
    kst_concat_term_list(fx.ir, list, nullptr);
    ASSERT_EQ(list->count, 5u);

    _term_list* copy = kst_clone_term_list(fx.ir, list);
    ASSERT_EQ(copy->count, 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, list->terms[i], copy->terms[i]), 1);
    kst_mem_delete_term_list(fx.ir, copy);
    EXPECT_EQ(kst_clone_term_list(fx.ir, nullptr), nullptr);
    kst_mem_delete_term_list(fx.ir, nullptr);
    EXPECT_THROW(kst_fill_term_list(fx.ir, nullptr, list->terms[0]), ut_exception);
    EXPECT_THROW(kst_concat_term_list(fx.ir, list, list), ut_exception);

    // The list becomes an application's arguments, after its head.
    term_node* t = kst_new_application_consume_term_list(
        fx.ir, 0, kst_new_constant_term(fx.ir, 0, kst_name_to_constant(fx.env, "f")), list);
    EXPECT_EQ(fx.text(t), "f(0, 1, s(2), 3, 4)");

    // A count of 0 deletes a list without its terms.
    _term_list* shell = kst_new_term_list(fx.ir, 2);
    kst_fill_term_list(fx.ir, shell, t);
    shell->count = 0;
    kst_mem_delete_term_list(fx.ir, shell);
    EXPECT_EQ(fx.text(t), "f(0, 1, s(2), 3, 4)");
    fx.drop(t);

    // The protected list deletes its list and terms unless released.
    {
        kst_protect_new_term_list held(fx.ir, 2);
        kst_fill_term_list(fx.ir, held.list, fx.term("s(0)"));
    }
    _term_list* kept;
    {
        kst_protect_new_term_list held(fx.ir, 2);
        kst_fill_term_list(fx.ir, held.list, fx.term("s(0)"));
        kept = held.release();
    }
    kst_mem_delete_term_list_CPP(fx.ir, kept);
    EXPECT_EQ(fx.close(), 0u);
}

// An application from an array of slots, head first: the same term, info
// field, id and annotation field as the list-consuming call gives.
TEST(k_ir_terms, applications_from_slot_arrays)
{
    ir_fixture fx(standard_names());
    struct slot_case {
        std::vector<const char*> slots; // null: an empty slot
        uint32_t info;
        const char* text;
    };
    const slot_case cases[] = {
        {{"f"}, 0, "f()"},
        {{"s", "0"}, 7, "s(0)"},
        {{"add", "s(0)", "1"}, KIR_INFO_MASK, "add(s(0), 1)"},
        {{"g", "0", "s(1)", "add(2, 3)"}, 12345, "g(0, s(1), add(2, 3))"},
        {{"f", "0", "1", "2", "3", "4", "5", "6", "7"}, 1, "f(0, 1, 2, 3, 4, 5, 6, 7)"},
        {{"add", nullptr, "1"}, 0, "add(?, 1)"},
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<term_node*> slots;
        for (const char* text : c.slots)
            slots.push_back(text == nullptr ? nullptr : fx.term(text));
        const std::vector<term_node*> given = slots;
        term_node* t = kst_new_application_n(fx.ir, c.info | 0xC0000000u,
                                             static_cast<uint32_t>(slots.size()), slots.data());
        EXPECT_EQ(slots, given); // the array is only read
        ASSERT_EQ(kir_kind(t), uint32_t{KIR_APPLICATION});
        EXPECT_EQ(kir_info(t), c.info); // bits above the info field are ignored
        EXPECT_EQ(t->annotation, 0u);
        ASSERT_EQ(kir_argument_count(t), slots.size());
        for (size_t i = 0; i < slots.size(); ++i)
            EXPECT_EQ(kir_argument_slots(t)[i], given[i]); // taken over, not copied
        EXPECT_EQ(fx.text(t), c.text);
        for (term_node* slot : given) {
            if (slot != nullptr) {
                EXPECT_NE(slot->id, t->id);
            }
        }

        // The list-consuming call builds the same term.
        term_node* clone = kst_clone_term(fx.ir, t);
        _term_list* list = kst_new_term_list(fx.ir, 0);
        for (size_t i = 1; i < slots.size(); ++i) {
            kst_fill_term_list(fx.ir, list, kir_argument_slots(clone)[i]);
            kir_argument_slots(clone)[i] = nullptr;
        }
        term_node* other = kst_new_application_consume_term_list(
            fx.ir, c.info, kir_argument_slots(clone)[0], list);
        kir_argument_slots(clone)[0] = nullptr;
        kst_delete_term(fx.ir, clone);
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, other), 1);
        EXPECT_EQ(kir_info(other), kir_info(t));
        fx.drop(other);
        fx.drop(t);
    }

    // A failed call takes nothing over: the terms stay the caller's.
    term_node* slots[] = {fx.term("add"), fx.term("s(0)"), fx.term("1")};
    EXPECT_THROW(kst_new_application_n(fx.ir, 0, 0, slots), ut_exception);
    EXPECT_THROW(kst_new_application_n(fx.ir, 0, 3, nullptr), ut_exception);
    fx.memory.fail_at(1);
    EXPECT_THROW(kst_new_application_n(fx.ir, 0, 3, slots), std::bad_alloc);
    fx.memory.fail_at(0);
    EXPECT_EQ(fx.text(slots[0]), "add");
    EXPECT_EQ(fx.text(slots[1]), "s(0)");
    EXPECT_EQ(fx.text(slots[2]), "1");

    // The new term takes the id its predecessor gave back (kst_delete_term
    // deletes the node alone, so the slots' terms are the caller's again).
    term_node* t = kst_new_application_n(fx.ir, 0, 3, slots);
    const uint32_t id = t->id;
    kst_delete_term(fx.ir, t);
    term_node* again = kst_new_application_n(fx.ir, 0, 3, slots);
    EXPECT_EQ(again->id, id);
    EXPECT_EQ(fx.text(again), "add(s(0), 1)");
    fx.drop(again);
    term_node* head = fx.term("s(0)");
    term_node* head_alone = kst_new_application_n(fx.ir, 0, 1, &head);
    EXPECT_EQ(fx.text(head_alone), "s(0)()");
    fx.drop(head_alone);
    EXPECT_EQ(fx.close(), 0u);
}

// A call that takes something over does so only when it returns.
TEST(k_ir_terms, nothing_is_taken_over_when_a_call_fails)
{
    ir_fixture fx(standard_names());
    term_node* head = fx.term("f");
    term_node* body = fx.term("s(0)");
    _term_list* list = kst_new_term_list(fx.ir, 1);
    kst_fill_term_list(fx.ir, list, fx.term("0"));
    // A list with much more room than terms is copied into an application's
    // block (a full list becomes the application in its own block; that
    // fails only for want of room for ids, see the next test).
    _term_list* roomy = kst_new_term_list(fx.ir, 16);
    kst_fill_term_list(fx.ir, roomy, fx.term("0"));

    fx.memory.fail_at(1);
    EXPECT_THROW(kst_new_application_consume_term_list(fx.ir, 0, head, roomy), std::bad_alloc);
    EXPECT_EQ(roomy->count, 1u);
    fx.memory.fail_at(1);
    EXPECT_THROW(kst_new_abstraction(fx.ir, 0, 0, nullptr, body), std::bad_alloc);
    fx.memory.fail_at(1);
    EXPECT_THROW(kst_fill_term_list(fx.ir, list, body), std::bad_alloc); // needs room
    EXPECT_EQ(list->count, 1u);
    _term_list* other = kst_new_term_list(fx.ir, 1);
    kst_fill_term_list(fx.ir, other, body);
    fx.memory.fail_at(1);
    EXPECT_THROW(kst_concat_term_list(fx.ir, list, other), std::bad_alloc);
    EXPECT_EQ(list->count, 1u);
    fx.memory.fail_at(0);

    EXPECT_EQ(fx.text(head), "f");
    kst_mem_delete_term_list(fx.ir, other); // deletes body
    kst_mem_delete_term_list(fx.ir, list);
    kst_mem_delete_term_list(fx.ir, roomy);
    fx.drop(head);
    EXPECT_EQ(fx.close(), 0u);
}

// An application made in the block of the list it consumes allocates nothing
// until the term ids need more room; a failure then takes nothing over, and
// the application made after it has its list's terms. Each round takes the
// application apart again and gives its id to a new term, so that every
// round's application takes the next new id.
TEST(k_ir_terms, an_application_made_in_its_lists_block_fails_only_for_ids)
{
    ir_fixture fx(standard_names());
    term_node* head = fx.term("f");
    term_node* argument = fx.term("0");
    std::vector<term_node*> kept;
    bool failed = false;
    for (int round = 0; round < 100000 && !failed; ++round) {
        _term_list* list = kst_new_term_list(fx.ir, 1);
        kst_fill_term_list(fx.ir, list, argument);
        const size_t live = fx.memory.live_blocks();
        term_node* t = nullptr;
        fx.memory.fail_at(1);
        try {
            t = kst_new_application_consume_term_list(fx.ir, 0, head, list);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        fx.memory.fail_at(0);
        EXPECT_EQ(fx.memory.live_blocks(), live);
        if (failed) {
            ASSERT_EQ(list->count, 1u);
            EXPECT_EQ(list->terms[0], argument);
            EXPECT_EQ(fx.text(head), "f");
            t = kst_new_application_consume_term_list(fx.ir, 0, head, list);
            EXPECT_EQ(fx.text(t), "f(0)");
            kept.push_back(t);
            break;
        }
        ASSERT_EQ(kir_argument_count(t), 2u);
        ASSERT_EQ(kir_argument_slots(t)[0], head);
        ASSERT_EQ(kir_argument_slots(t)[1], argument);
        kir_argument_slots(t)[0] = nullptr;
        kir_argument_slots(t)[1] = nullptr;
        kst_delete_term(fx.ir, t);
        kept.push_back(kst_new_constant_term(fx.ir, 0, kir_constant_of(argument)));
    }
    EXPECT_TRUE(failed);
    if (!failed) {
        fx.drop(head);
        fx.drop(argument);
    }
    for (term_node* t : kept)
        fx.drop(t);
    EXPECT_EQ(fx.close(), 0u);
}

// ------------------------------------------------------------------
// Allocation failures
// ------------------------------------------------------------------

const char* const medium_term =
    "\\x:int y:nat. g(add(s(x), s(0@1~)), pair(f(x)@2~, y, #red:colour, #`a b`:sym, "
    "\\z:int. add(z, x)), w:list(tree(int)), s(w))@3~";

TEST(k_ir_failures, parsing_fails_cleanly_at_every_allocation)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17, 6); // room for every id of the term from the start
    const size_t live = fx.memory.live_blocks();
    bool parsed = false;
    const size_t points = xf_test::sweep_failures(
        fx.memory,
        [&](size_t k) {
            term_node* t = parse_exact(fx, medium_term, {pids.table});
            if (!fx.memory.failure_pending())
                ADD_FAILURE() << "allocation " << k << " failed but the parse returned";
            parsed = true;
            fx.drop(t);
        },
        [&](size_t k, bool threw) {
            // The one parse that succeeds keeps the type constructors it met.
            if (threw) {
                EXPECT_EQ(fx.memory.live_blocks(), live) << "allocation " << k;
            }
        });
    EXPECT_TRUE(parsed);
    EXPECT_GT(points, 40u);
    const size_t settled = fx.memory.live_blocks();
    fx.drop(parse_exact(fx, medium_term, {pids.table}));
    EXPECT_EQ(fx.memory.live_blocks(), settled);
    kst_delete_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_failures, cloning_and_printing_fail_cleanly_at_every_allocation)
{
    ir_fixture fx(standard_names());
    number_table pids(fx.ir, 17, 6);
    term_node* t = parse_exact(fx, medium_term, {pids.table});
    const std::string text = fx.text(t, {pids.table});
    const size_t live = fx.memory.live_blocks();
    auto no_leak = [&](size_t k, bool) {
        EXPECT_EQ(fx.memory.live_blocks(), live) << "allocation " << k;
    };
    size_t points = xf_test::sweep_failures(
        fx.memory,
        [&](size_t k) {
            term_node* copy = kst_clone_term(fx.ir, t);
            if (!fx.memory.failure_pending())
                ADD_FAILURE() << "allocation " << k << " failed but the clone returned";
            EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 1);
            fx.drop(copy);
        },
        no_leak);
    EXPECT_GT(points, 20u);
    points = xf_test::sweep_failures(
        fx.memory,
        [&](size_t k) {
            const std::string printed = fx.text(t, {pids.table});
            if (!fx.memory.failure_pending())
                ADD_FAILURE() << "allocation " << k << " failed but the print returned";
            EXPECT_EQ(printed, text);
        },
        no_leak);
    EXPECT_GT(points, 5u);
    fx.drop(t);
    kst_delete_annotation_table(fx.ir, pids.table);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_failures, making_a_context_fails_cleanly)
{
    xf_test::counting_memory memory;
    const size_t points = xf_test::sweep_failures(
        memory,
        [&](size_t) {
            std::unique_ptr<_ir_context, void (*)(_ir_context*)> ir(
                kst_new_ir_context(memory.context()), &kst_delete_ir_context);
            kst_new_environment(ir.get()); // deleted with the context
        },
        [&](size_t k, bool) { EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << k; });
    EXPECT_GT(points, 2u);
}

// ------------------------------------------------------------------
// Depth
// ------------------------------------------------------------------

// Runs `work` on a thread with a default-sized 8 MiB stack.
void on_default_stack(const std::function<void()>& work)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 8u << 20), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

std::string repeat(const std::string& piece, size_t n)
{
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

TEST(k_ir_depth, deep_terms_need_no_deep_stack)
{
    struct case_ {
        const char* what;
        std::string text;
    };
    const size_t numeral_depth = 1000000;
    const case_ cases[] = {
        {"a numeral 10^6 deep", repeat("s(", numeral_depth) + "0" + repeat(")", numeral_depth)},
        {"abstractions 10^5 deep", repeat("\\x:int. ", 100000) + "x"},
        {"heads 10^5 deep", "f" + repeat("(0)", 100000)},
        {"a type 10^5 deep", "x:" + repeat("list(", 100000) + "int" + repeat(")", 100000)},
    };
    on_default_stack([&] {
        ir_fixture fx(standard_names());
        for (const case_& c : cases) {
            SCOPED_TRACE(c.what);
            term_node* t = fx.term(c.text);
            const std::string printed = fx.text(t);
            if (c.text[0] != '\\') {
                EXPECT_TRUE(printed == c.text);
            } else { // binders of one name print renamed, innermost last
                std::string renamed = "\\x:int. ";
                for (size_t i = 1; i < 100000; ++i)
                    renamed += "\\x_" + std::to_string(i) + ":int. ";
                renamed += "x_99999";
                EXPECT_TRUE(printed == renamed);
            }
            term_node* again = fx.term(printed);
            EXPECT_TRUE(fx.text(again) == printed);
            term_node* copy = kst_clone_term(fx.ir, t);
            EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 1);
            fx.drop(copy);
            fx.drop(again);
            fx.drop(t);
        }

        // The numeral and a copy that differs at its innermost constant.
        term_node* t = fx.term(cases[0].text);
        term_node* copy = kst_clone_term(fx.ir, t);
        term_node* innermost = copy;
        while (kir_kind(innermost) == KIR_APPLICATION)
            innermost = kir_argument_slots(innermost)[1];
        auto* leaf = reinterpret_cast<kir_constant_term*>(innermost);
        constant_node* one = fx.constant("1");
        kst_copy_constant(fx.ir, one);
        kst_delete_constant(fx.ir, leaf->constant);
        leaf->constant = one;
        EXPECT_EQ(kst_isomorphic_terms_ignore_annot(fx.ir, t, copy), 0);
        fx.drop(copy);
        fx.drop(t);
        EXPECT_EQ(fx.close(), 0u);
    });
}

} // namespace
