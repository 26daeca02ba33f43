// constant_pid.cpp - the constant PID classifier: a constant's PID comes from
// the constant table (listed constants, found by object identity), else from
// the first type entry of its type's constructor, else from default_pid.
//
// Building the table also records the type PID pairs {listed PID, the PID the
// constant's type gives it}, one per listed constant and matching type entry,
// which the PID record reads as extra parents.
#include <cstring>

#include "core/ir_api.h"
#include "core/scope_guard.h"
#include "core/ut_api.h"
#include "ir_xfmr/constant_pid.h"

namespace
{

// A type entry's PID for the constant c: the PID in its tagged word, or the
// PID its chooser picks from c's value.
uint32_t resolve(const _xf_constant_pid* rec, const _xf_type_entry& entry, constant_node* c)
{
    if ((entry.pid_or_classifier & 1) != 0)
        return static_cast<uint32_t>(entry.pid_or_classifier >> 1);
    const auto* chooser = reinterpret_cast<const _xf_pid_chooser*>(entry.pid_or_classifier);
    return chooser->pids[chooser->choose(rec->classifier_context, &c->value)];
}

// A constant that the table does not give a PID to: its type's entry, else
// the default.
[[gnu::noinline]] uint32_t classify_by_type(_xf_constant_pid* rec, constant_node* c)
{
    const uint16_t constructor = c->type->constructor;
    for (uint32_t i = 0; i < rec->type_entry_count; ++i) {
        if (rec->type_entries[i].type_constructor == constructor)
            return resolve(rec, rec->type_entries[i], c);
    }
    return rec->default_pid;
}

// Called once per constant that the evaluator labels: one table lookup, and
// the type entries only for a constant that is not listed.
uint32_t classify(_xf_constant_pid* rec, constant_node* c)
{
    uint32_t pid = 0;
    ut_ghash_query(rec->constant_table, &c, &pid);
    if (pid != 0) [[likely]] // a constant listed with PID 0 goes on to its type
        return pid;
    return classify_by_type(rec, c);
}

// Appends one type PID pair, growing the array by one pair.
void append_pair(_xf_constant_pid* rec, uint32_t pid, uint32_t type_pid)
{
    const uint32_t count = rec->type_pid_pair_count + 1;
    rec->type_pid_pairs = static_cast<_xf_type_pid_pair*>(ut_mem_realloc(
        xf::ir_memory(rec->ir_context), rec->type_pid_pairs, count * sizeof(_xf_type_pid_pair)));
    rec->type_pid_pair_count = count;
    rec->type_pid_pairs[count - 1] = {pid, type_pid};
}

// Parses a listed constant and enters it into the table. The table holds one
// hold on each of its constants: a constant listed a second time takes the
// later PID and gives its extra hold back at once.
constant_node* enter_constant(_xf_constant_pid* rec, kir_environment* environment,
                              const _xf_constant_list_entry& entry)
{
    const kir_text text{entry.text, std::strlen(entry.text)};
    constant_node* c = kst_parse_constant(environment, &text);
    xf::scope_guard give_back([&] { kst_delete_constant(rec->ir_context, c); });
    uint32_t listed_pid = 0;
    const bool listed_before = ut_ghash_query(rec->constant_table, &c, &listed_pid) != 0;
    ut_ghash_insert(rec->constant_table, &c, &entry.pid);
    if (!listed_before)
        give_back.dismiss();
    return c;
}

} // namespace

extern "C" {

void kst_xfcpid_initialize(_xf_constant_pid* rec, kir_environment* environment,
                           uint32_t constant_count, const _xf_constant_list_entry* constants,
                           uint32_t type_count, const _xf_type_list_entry* types)
{
    rec->type_pid_pair_count = 0;
    rec->type_pid_pairs = nullptr;
    rec->type_entries = nullptr;
    // Null before the table exists, so that a failure to make it leaves no
    // pointer for a later clear to follow.
    rec->constant_table = nullptr;
    rec->ir_context = environment->ir;
    _memory_context* memory = xf::ir_memory(rec->ir_context);

    ut_initialize_ghash_table(&rec->constant_table_storage, memory, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, sizeof(constant_node*), 8,
                              sizeof(uint32_t), 16, nullptr, 13, 0.2f, 1.0f);
    rec->constant_table = &rec->constant_table_storage;
    xf::scope_guard clear_on_failure([rec] { kst_xfcpid_clear(rec); });

    rec->classify = &classify;
    rec->type_entry_count = type_count;
    if (type_count != 0) {
        rec->type_entries =
            static_cast<_xf_type_entry*>(ut_mem_alloc(memory, type_count * sizeof(_xf_type_entry)));
        for (uint32_t i = 0; i < type_count; ++i) {
            rec->type_entries[i].type_constructor =
                kst_type_constructor_name_to_index(rec->ir_context, types[i].type_constructor_name);
            rec->type_entries[i].pid_or_classifier = types[i].pid_or_classifier;
        }
    }

    for (uint32_t j = 0; j < constant_count; ++j) {
        constant_node* c = enter_constant(rec, environment, constants[j]);
        const uint16_t constructor = c->type->constructor;
        for (uint32_t i = 0; i < type_count; ++i) {
            if (rec->type_entries[i].type_constructor == constructor)
                append_pair(rec, constants[j].pid, resolve(rec, rec->type_entries[i], c));
        }
    }
    clear_on_failure.dismiss();
}

void kst_xfcpid_clear(_xf_constant_pid* rec)
{
    // A zero-filled record was never initialized: it holds nothing.
    if (rec->ir_context == nullptr)
        return;
    if (rec->constant_table != nullptr) {
        ut_ghash_cursor cursor;
        ut_ghash_cursor_init(rec->constant_table, &cursor);
        void* key = nullptr;
        void* value = nullptr;
        while (ut_ghash_iterate(rec->constant_table, &cursor, &key, &value) != 0)
            kst_delete_constant(rec->ir_context, *static_cast<constant_node**>(key));
        ut_clear_ghash_table(rec->constant_table);
        rec->constant_table = nullptr;
    }
    _memory_context* memory = xf::ir_memory(rec->ir_context);
    xf::release(memory, rec->type_entries);
    rec->type_entries = nullptr;
    xf::release(memory, rec->type_pid_pairs);
    rec->type_pid_pairs = nullptr;
}

} // extern "C"
