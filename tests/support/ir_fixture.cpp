/*
 * Keeps one IR context and one environment on a counting memory context and wraps the calls that
 * parse, print and delete in them. Types and constants land in vectors that close() empties, while
 * terms go straight to the caller. The context must exist before the environment; close() takes
 * them down in reverse and reports the blocks still live.
 */
#include "ir_fixture.h"

#include <memory>

namespace xf_test
{

ir_fixture::ir_fixture(const std::vector<named_constant>& names)
{
    ir = kst_new_ir_context(memory.context());
    env = kst_new_environment(ir);
    for (const named_constant& n : names)
        name(n.name, n.type);
}

ir_fixture::~ir_fixture()
{
    close();
}

type_node* ir_fixture::type(std::string_view text)
{
    const kir_text t = text_of(text);
    // Room is made before parsing, so the push_back cannot throw and lose a node that nothing else
    // would delete.
    types_.reserve(types_.size() + 1);
    types_.push_back(kst_parse_type(env, &t));
    return types_.back();
}

constant_node* ir_fixture::constant(std::string_view text)
{
    const kir_text t = text_of(text);
    constants_.reserve(constants_.size() + 1);
    constants_.push_back(kst_parse_constant(env, &t));
    return constants_.back();
}

constant_node* ir_fixture::name(const char* name, std::string_view type_text)
{
    type_node* t = type(type_text);
    auto give_back = [this](constant_node* c) { kst_delete_constant(ir, c); };
    // The deleter gives this hold back even if registering the name throws.
    std::unique_ptr<constant_node, decltype(give_back)> c(kst_new_constant(ir, t, &name),
                                                          give_back);
    kst_new_named_constant(env, name, c.get());
    return c.get(); // the environment holds it now; ours goes
}

term_node* ir_fixture::term(std::string_view text, std::vector<kir_annotation_table*> tables)
{
    const kir_text t = text_of(text);
    return kst_parse_term(env, &t, tables.data(), static_cast<uint32_t>(tables.size()));
}

std::string ir_fixture::text(const term_node* t, std::vector<kir_annotation_table*> tables)
{
    return kst_term_to_string(env, t, tables.data(), static_cast<uint32_t>(tables.size()));
}

std::string ir_fixture::round_trip(std::string_view text)
{
    auto dropper = [this](term_node* t) { drop(t); };
    std::unique_ptr<term_node, decltype(dropper)> t(term(text), dropper);
    return this->text(t.get());
}

void ir_fixture::drop(term_node* t)
{
    kst_delete_term_recursively(ir, t);
}

size_t ir_fixture::close()
{
    if (ir != nullptr) {
        // Held nodes go back while the context they are deleted through still exists. The nulls
        // set below make a second close(), such as the destructor's, skip all of this.
        for (constant_node* c : constants_)
            kst_delete_constant(ir, c);
        for (type_node* t : types_)
            kst_delete_type(ir, t);
        constants_.clear();
        types_.clear();
        kst_delete_environment(env);
        kst_delete_ir_context(ir);
        env = nullptr;
        ir = nullptr;
    }
    return memory.live_blocks();
}

} // namespace xf_test
