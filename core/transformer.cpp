// transformer.cpp - the transformer record's symbol tables: named constants,
// types and constants made from the generated code's strings, the info
// slots, and the two rule-application operations.
#include <cstdint>
#include <cstring>
#include <new>

#include <ir_xfmr/transformer.h>

#include "core/ir_api.h"
#include "core/rule_run.h"
#include "core/scope_guard.h"
#include "core/scratch_stack.h"
#include "core/ut_api.h"

namespace
{

// Makes the named constant of one name unless the environment has it already:
// a constant of name_constant_type whose value is the interned name.
void make_named_constant(_xf_transformer_* xft, const char* name)
{
    kir_environment* environment = xft->environment;
    const char* interned = ut_namehash_add(xft->name_hash, name);
    if (kst_name_to_constant(environment, interned) != nullptr)
        return;
    constant_node* constant = kst_new_constant(environment->ir, xft->name_constant_type, &interned);
    // The initializer's own hold is given back whether or not naming succeeds.
    xf::scope_guard drop_hold([&] { kst_delete_constant(environment->ir, constant); });
    kst_new_named_constant(environment, interned, constant);
    drop_hold.run_now();
}

void parse_types(_xf_transformer_* xft, uint64_t count, const char* const* strings)
{
    if (count == 0)
        return;
    xft->types = static_cast<type_node**>(ut_mem_alloc(xft->memory, count * sizeof(type_node*)));
    for (uint64_t i = 0; i < count; ++i) {
        const kir_text text{strings[i], std::strlen(strings[i]) + 1};
        xft->types[xft->type_count] = kst_parse_type(xft->environment, &text);
        ++xft->type_count;
    }
}

void parse_constants(_xf_transformer_* xft, uint64_t count, const char* const* strings)
{
    for (uint64_t i = 0; i < count; ++i) {
        const kir_text text{strings[i], std::strlen(strings[i])};
        xft->constants[xft->constant_count] = kst_parse_constant(xft->environment, &text);
        ++xft->constant_count;
    }
}

// The info slots, in one block with the scratch stack of the rule runs (see
// core/scratch_stack.h).
uint32_t* allocate_info_slots(_memory_context* memory, int32_t info_slot_count)
{
    const auto slot_count = static_cast<uint64_t>(static_cast<int64_t>(info_slot_count));
    const size_t slot_bytes = slot_count * sizeof(uint32_t);
    size_t bytes = 0;
    if (!xf::scratch_allocation_bytes(slot_bytes, bytes)) {
        // No memory has room for this many slots: the allocation fails.
        xf::release(memory, ut_mem_alloc(memory, slot_bytes));
        throw std::bad_alloc();
    }
    return xf::set_up_scratch(ut_mem_alloc(memory, bytes), slot_bytes);
}

} // namespace

extern "C" {

void kst_xft_initialize(_xf_transformer_* xft, ut_namehash* name_hash, _ir_context* ir_context,
                        kir_environment* environment, uint64_t type_string_count,
                        const char* const* type_strings, type_node* name_constant_type,
                        uint64_t name_count, const char* const* names,
                        uint64_t constant_string_count, const char* const* constant_strings,
                        int32_t info_slot_count)
{
    xft->memory = environment->ir->transformer_memory;
    xft->apply_rule = &xf::apply_rule;
    xft->rewrite = &xf::rewrite;
    xft->environment = environment;
    xft->name_hash = name_hash;
    xft->ir_context = ir_context;
    xft->type_count = 0;
    xft->types = nullptr;
    xft->constant_count = 0;
    xft->constants = nullptr;
    xft->info_slot_count = info_slot_count;

    xf::scope_guard clear_on_failure([xft] { kst_xft_clear(xft); });

    xft->name_constant_type = name_constant_type;
    xft->name_count = name_count;
    xft->names = names;
    for (uint64_t i = 0; i < name_count; ++i)
        make_named_constant(xft, names[i]);

    parse_types(xft, type_string_count, type_strings);
    xft->constants = static_cast<constant_node**>(
        ut_mem_alloc(xft->memory, constant_string_count * sizeof(constant_node*)));
    xft->info_slots = allocate_info_slots(xft->memory, info_slot_count);
    parse_constants(xft, constant_string_count, constant_strings);

    clear_on_failure.dismiss();
}

void kst_xft_clear(_xf_transformer_* xft)
{
    // A zero-filled record was never initialized: it holds nothing.
    if (xft->environment == nullptr)
        return;
    _ir_context* environment_ir = xft->environment->ir;
    if (xft->types != nullptr) {
        type_node** types = xft->types;
        xft->types = nullptr;
        for (uint64_t i = 0; i < xft->type_count; ++i)
            kst_delete_type(environment_ir, types[i]);
        xf::release(xft->memory, types);
    }
    if (xft->constants != nullptr) {
        constant_node** constants = xft->constants;
        xft->constants = nullptr;
        for (uint64_t i = 0; i < xft->constant_count; ++i)
            kst_delete_constant(environment_ir, constants[i]);
        xf::release(xft->memory, constants);
    }
    if (xft->info_slots != nullptr) {
        xf::release(xft->memory, xf::tear_down_scratch(xft));
        xft->info_slots = nullptr;
    }
    for (uint64_t i = xft->name_count; i > 0; --i)
        kst_delete_named_constant(xft->environment,
                                  ut_namehash_add(xft->name_hash, xft->names[i - 1]));
}

} // extern "C"
