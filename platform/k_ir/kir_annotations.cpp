// kir_annotations.cpp - annotation tables: one fixed-size value per term id,
// stored densely.
//
// Storage of a table of capacity C and value size S, one block:
//
//   set_bits: ceil(C / 64) words, bit (id % 64) of word (id / 64) set when
//             the id has a value
//   values:   C * S bytes, the value of id at values + id * S; an unset id's
//             bytes are zeros
//
// The first storage (2^initial_log2 ids) sits in the table's own block; a
// set beyond the capacity moves the storage into a block of its own, at least
// doubling it.
#include "kir_internal.h"

#include <string>

namespace kir
{

namespace
{

constexpr uint32_t max_initial_log2 = 24;
constexpr uint32_t max_value_size = 16;

uint64_t bit_words(uint64_t capacity) noexcept
{
    return (capacity + 63) / 64;
}

size_t storage_size(uint64_t capacity, uint32_t value_size) noexcept
{
    return static_cast<size_t>(bit_words(capacity) * sizeof(uint64_t) + capacity * value_size);
}

void point_storage(kir_annotation_table* table, void* storage, uint64_t capacity) noexcept
{
    table->view.capacity = capacity;
    table->view.set_bits = static_cast<uint64_t*>(storage);
    table->view.values = static_cast<unsigned char*>(storage) + bit_words(capacity) * sizeof(uint64_t);
}

// The first value set in a table (since it was made or reset) makes the
// context clear and copy the values of its terms; out of line, as it is rare.
[[gnu::noinline]] void note_valued(kir_annotation_table* table) noexcept
{
    table->view.valued = 1;
    ++table->ir->valued_tables;
    update_clear_mode(table->ir);
}

// Sets the bit of `id`, which has room.
inline void mark_set(kir_annotation_table* table, uint32_t id) noexcept
{
    table->view.set_bits[id / 64] |= uint64_t{1} << (id % 64);
    if (table->view.valued == 0) [[unlikely]]
        note_valued(table);
}

// Room for `id`: the storage grows to the smallest doubling that holds it.
[[gnu::noinline]] void make_room(kir_annotation_table* table, uint32_t id)
{
    uint64_t capacity = table->view.capacity;
    while (capacity <= id)
        capacity *= 2;
    _memory_context* memory = table->ir->memory();
    void* storage = allocate(memory, storage_size(capacity, table->view.value_size));
    std::memset(storage, 0, storage_size(capacity, table->view.value_size));
    auto* bits = static_cast<uint64_t*>(storage);
    std::memcpy(bits, table->view.set_bits, bit_words(table->view.capacity) * sizeof(uint64_t));
    unsigned char* values =
        static_cast<unsigned char*>(storage) + bit_words(capacity) * sizeof(uint64_t);
    std::memcpy(values, table->view.values, table->view.capacity * table->view.value_size);
    if (table->storage != nullptr)
        release(memory, table->storage);
    table->storage = storage;
    point_storage(table, storage, capacity);
}

[[gnu::noinline]] int get_value(const kir_annotation_table* table, uint32_t id, void* value)
{
    if (id < table->view.capacity) {
        copy_value(value, table->view.values + uint64_t{id} * table->view.value_size, table->view.value_size);
        return (table->view.set_bits[id / 64] >> (id % 64)) & 1;
    }
    zero_value(value, table->view.value_size);
    return 0;
}

[[gnu::noinline]] void set_value(kir_annotation_table* table, uint32_t id, const void* value)
{
    if (id >= table->view.capacity)
        make_room(table, id);
    copy_value(table->view.values + uint64_t{id} * table->view.value_size, value, table->view.value_size);
    mark_set(table, id);
}

void destroy_table(kir_annotation_table* table) noexcept
{
    context* ir = table->ir;
    if (table->previous != nullptr)
        table->previous->next = table->next;
    else
        ir->tables = table->next;
    if (table->next != nullptr)
        table->next->previous = table->previous;
    if (table->view.valued != 0)
        --ir->valued_tables;
    update_clear_mode(ir);
    if (table->storage != nullptr)
        release(ir->memory(), table->storage);
    release(ir->memory(), table);
}

// Gives id `to` the value that id `from` has set in one table, where `to`
// has room. The bit is set before the value is copied, so that the copy
// callback comes last (a tail call), and so that a callback that throws
// leaves an entry that the deletion of the failed copy clears.
inline void copy_entry_with_room(context* ir, kir_annotation_table* table, uint32_t from,
                                 uint32_t to)
{
    mark_set(table, to);
    const unsigned char* source = table->view.values + uint64_t{from} * table->view.value_size;
    unsigned char* target = table->view.values + uint64_t{to} * table->view.value_size;
    if (table->copy != nullptr) {
        table->copy(&ir->pub, table, source, target);
        return;
    }
    copy_value(target, source, table->view.value_size);
}

// The same where `to` needs room first (which moves the values).
[[gnu::noinline]] void copy_entry_growing(context* ir, kir_annotation_table* table, uint32_t from,
                                          uint32_t to)
{
    make_room(table, to);
    copy_entry_with_room(ir, table, from, to);
}

// Gives id `to` the value that id `from` has set in one table, if any. Calls
// nothing but the callback or the growth, both last.
inline void copy_entry(context* ir, kir_annotation_table* table, uint32_t from, uint32_t to)
{
    if (!value_is_set(table, from))
        return;
    if (to >= table->view.capacity) [[unlikely]] {
        copy_entry_growing(ir, table, from, to);
        return;
    }
    copy_entry_with_room(ir, table, from, to);
}

// Several tables: each in turn.
[[gnu::noinline]] void copy_annotations_from(context* ir, kir_annotation_table* table,
                                             uint32_t from, uint32_t to)
{
    for (; table != nullptr; table = table->next)
        copy_entry(ir, table, from, to);
}

} // namespace

void copy_annotations(context* ir, uint32_t from, uint32_t to)
{
    // One table (the common case) goes without a loop.
    kir_annotation_table* table = ir->tables;
    if (ir->valued_tables == 0)
        return;
    if (table->next != nullptr) [[unlikely]] {
        copy_annotations_from(ir, table, from, to);
        return;
    }
    copy_entry(ir, table, from, to);
}

// The general clearing, from `table` on: values of any size.
[[gnu::noinline]] void clear_annotations_from(kir_annotation_table* table, uint32_t id) noexcept
{
    for (; table != nullptr; table = table->next) {
        if (!value_is_set(table, id))
            continue;
        table->view.set_bits[id / 64] &= ~(uint64_t{1} << (id % 64));
        zero_value(table->view.values + uint64_t{id} * table->view.value_size, table->view.value_size);
    }
}

void clear_annotations(context* ir, uint32_t id) noexcept
{
    // The first table (commonly the only one) is cleared here when it holds
    // 4-byte values, with nothing set up for a loop; the general clearing
    // takes the rest. Neither calls anything.
    if (ir->valued_tables == 0)
        return;
    kir_annotation_table* table = ir->tables;
    if (table->view.value_size != 4) [[unlikely]] {
        clear_annotations_from(table, id);
        return;
    }
    if (id < table->view.capacity) {
        uint64_t* word = table->view.set_bits + id / 64;
        const uint64_t bits = *word;
        if (((bits >> (id % 64)) & 1) != 0) {
            *word = bits & ~(uint64_t{1} << (id % 64));
            copy_word<uint32_t>(table->view.values + uint64_t{id} * 4, "\0\0\0");
        }
    }
    if (table->next != nullptr) [[unlikely]]
        clear_annotations_from(table->next, id);
}

void delete_all_tables(context* ir) noexcept
{
    while (ir->tables != nullptr)
        destroy_table(ir->tables);
}

} // namespace kir

using namespace kir;

extern "C" {

kir_annotation_table*
kst_new_annotation_table(_ir_context* context_record, uint32_t flags, uint32_t initial_log2,
                         uint32_t value_size, uint32_t print_order, char terminator,
                         kir_annotation_compare_fn compare, kir_annotation_copy_fn copy,
                         void* reserved, kir_annotation_read_fn read, kir_annotation_write_fn write)
{
    if (context_record == nullptr)
        throw ut_exception("k_ir: an annotation table needs an IR context (null given)");
    if (flags != 0)
        throw ut_exception("k_ir: annotation table flags must be 0");
    if (reserved != nullptr)
        throw ut_exception("k_ir: the reserved annotation table argument must be null");
    if (initial_log2 > max_initial_log2)
        throw ut_exception("k_ir: an annotation table's initial size is at most 2^" +
                           std::to_string(max_initial_log2) + " ids");
    if (value_size == 0 || value_size > max_value_size)
        throw ut_exception("k_ir: an annotation value is 1 to " + std::to_string(max_value_size) +
                           " bytes");
    context* ir = impl(context_record);
    const uint64_t capacity = uint64_t{1} << initial_log2;
    const size_t size = sizeof(kir_annotation_table) + storage_size(capacity, value_size);
    auto* table = static_cast<kir_annotation_table*>(allocate(ir->memory(), size));
    std::memset(static_cast<void*>(table), 0, size);
    table->ir = ir;
    table->view.value_size = value_size;
    table->print_order = print_order;
    table->terminator = terminator;
    table->compare = compare;
    table->copy = copy;
    table->read = read;
    table->write = write;
    table->user_data = nullptr;
    table->view.valued = 0;
    table->storage = nullptr;
    point_storage(table, table + 1, capacity);
    table->previous = nullptr;
    table->next = ir->tables;
    if (ir->tables != nullptr)
        ir->tables->previous = table;
    ir->tables = table;
    update_clear_mode(ir);
    return table;
}

void kst_set_annotation_table_user_data(kir_annotation_table* table, void* user_data)
{
    table->user_data = user_data;
}

void* kst_get_annotation_table_user_data(kir_annotation_table* table)
{
    return table->user_data;
}

int kst_get_vt_annotation(_ir_context*, kir_annotation_table* table, const term_node*, uint32_t id,
                          void* value)
{
    // Hot: every PID lookup comes here. A 4-byte value within the room is
    // read without a stack frame; the rest goes the general way.
    if (id < table->view.capacity && table->view.value_size == 4) [[likely]] {
        copy_word<uint32_t>(value, table->view.values + uint64_t{id} * 4);
        return (table->view.set_bits[id / 64] >> (id % 64)) & 1;
    }
    return get_value(table, id, value);
}

void kst_set_vt_annotation(_ir_context*, kir_annotation_table* table, const term_node*, uint32_t id,
                           const void* value)
{
    if (id < table->view.capacity && table->view.value_size == 4) [[likely]] {
        copy_word<uint32_t>(table->view.values + uint64_t{id} * 4, value);
        mark_set(table, id);
        return;
    }
    set_value(table, id, value);
}

void kst_reset_annotation_table(_ir_context*, kir_annotation_table* table)
{
    std::memset(table->view.set_bits, 0, storage_size(table->view.capacity, table->view.value_size));
    if (table->view.valued != 0) {
        table->view.valued = 0;
        --table->ir->valued_tables;
        update_clear_mode(table->ir);
    }
}

void kst_delete_annotation_table(_ir_context*, kir_annotation_table* table)
{
    if (table != nullptr)
        destroy_table(table);
}

} // extern "C"
