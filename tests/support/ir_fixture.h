// ir_fixture.h - an IR context and environment over a counting memory
// context, with one-line building of types, constants and terms from their
// text form (docs/text_form.md) and printing back.
//
//   xf_test::ir_fixture fx({{"s", "fun(int, int)"}, {"add", "fun(int, int, int)"}});
//   term_node* t = fx.term("add(s(0), 0)");
//   EXPECT_EQ(fx.text(t), "add(s(0), 0)");
//   fx.drop(t);
//   EXPECT_EQ(fx.close(), 0u); // nothing left live in the memory context
//
// Types and constants made through the fixture are held by it and given back
// by close(); terms belong to the caller (fx.drop deletes one). Errors of the
// IR pass through as exceptions (kir_parse_error for bad text).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <k_ir/k_ir.h>

#include "test_memory.h"

namespace xf_test
{

// A named constant to create: a symbol `name` of the type `type`, the way a
// transformer makes its named constants.
struct named_constant {
    const char* name;
    const char* type;
};

class ir_fixture
{
  public:
    explicit ir_fixture(const std::vector<named_constant>& names = {});
    ir_fixture(const ir_fixture&) = delete;
    ir_fixture& operator=(const ir_fixture&) = delete;
    ~ir_fixture(); // close() if not closed yet

    // Member order matters: the memory context outlives the IR objects.
    counting_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* env = nullptr;

    // A type parsed from text, held by the fixture until close().
    type_node* type(std::string_view text);
    // A constant parsed from text (kst_parse_constant), held until close().
    constant_node* constant(std::string_view text);
    // Makes `name` a named constant: the symbol `name` of type `type_text`.
    constant_node* name(const char* name, std::string_view type_text);

    // A term parsed from text; the caller owns it.
    term_node* term(std::string_view text, std::vector<kir_annotation_table*> tables = {});
    // The text of a term.
    std::string text(const term_node* t, std::vector<kir_annotation_table*> tables = {});
    // parse, then print.
    std::string round_trip(std::string_view text);
    // Deletes a term recursively (null is fine).
    void drop(term_node* t);

    // Gives back the fixture's holds, deletes the environment and the IR
    // context, and returns the number of blocks still live in the memory
    // context: 0 when every term was deleted and nothing leaked.
    size_t close();

  private:
    std::vector<type_node*> types_;
    std::vector<constant_node*> constants_;
};

// Holds a term that the test owns and deletes it on the way out, also when an
// exception leaves it half rewritten in its slot (whatever the slot holds then
// is its owner's to delete).
struct held_term {
    ir_fixture& fx;
    term_node* term;
    held_term(ir_fixture& fixture, term_node* held) : fx(fixture), term(held) {}
    held_term(const held_term&) = delete;
    held_term& operator=(const held_term&) = delete;
    ~held_term() { fx.drop(term); }
};

// The text form of a string, for kst_parse_*.
inline kir_text text_of(std::string_view s)
{
    return kir_text{s.data(), s.size()};
}

} // namespace xf_test
