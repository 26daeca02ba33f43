// ut_names.cpp - interned names.
//
// Every interned string lives in a block of its own from the table's memory
// context, {next block; the characters and their NUL}, chained from `blocks`.
// The table's entries are the interned pointers (8-byte keys without a
// value), hashed and compared by the text they point to.
#include <ut/ut.h>

#include <cstring>

namespace
{

struct name_block {
    name_block* next;
    char text[1];
};

uint64_t hash_name(const void* key)
{
    const char* name = *static_cast<const char* const*>(key);
    return ut_hash_n_bytes(0, std::strlen(name), name);
}

int32_t compare_names(const void* a, const void* b)
{
    return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

} // namespace

void ut_namehash_initialize(ut_namehash* names, _memory_context* memory)
{
    names->blocks = nullptr;
    ut_initialize_ghash_table(&names->table, memory, &hash_name, &compare_names, nullptr, nullptr,
                              nullptr, nullptr, sizeof(const char*), sizeof(const char*), 0,
                              sizeof(const char*), nullptr, 13, 0.2f, 1.0f);
}

void ut_namehash_clear(ut_namehash* names)
{
    auto* block = static_cast<name_block*>(names->blocks);
    while (block != nullptr) {
        name_block* next = block->next;
        names->table.memory->release(block);
        block = next;
    }
    names->blocks = nullptr;
    ut_clear_ghash_table(&names->table);
}

const char* ut_namehash_add(ut_namehash* names, const char* name)
{
    if (name == nullptr)
        throw ut_exception("ut_namehash_add: no name");
    if (const void* entry = ut_ghash_query_element(&names->table, &name))
        return *static_cast<const char* const*>(entry);

    const size_t length = std::strlen(name);
    auto* block = static_cast<name_block*>(
        ut_mem_alloc(names->table.memory, offsetof(name_block, text) + length + 1));
    std::memcpy(block->text, name, length + 1);
    // Chained before the insertion, which may throw: the clear finds it.
    block->next = static_cast<name_block*>(names->blocks);
    names->blocks = block;
    const char* interned = block->text;
    ut_ghash_insert(&names->table, &interned, nullptr);
    return interned;
}
