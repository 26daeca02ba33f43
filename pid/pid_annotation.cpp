// pid_annotation.cpp - PIDs on terms: the annotation table that holds each
// term's PID, the hierarchy questions asked about PIDs, the text form of a
// PID, and the name lookup kst_xf_get_class_index_.
//
// Text form of a PID:
//   a PID that has a name      "NAME~"   (read back by name)
//   any other PID              "%d"      (no terminator; read back as a number)
//
// The reader is safe on any cursor: it never looks beyond the cursor's
// remaining count and never writes beyond its 80-character name buffer.
//   - A number is parsed from the remaining characters only (strtoul's rules
//     for base 10, applied to the counted text rather than to a NUL-ended one).
//   - A name of 80 characters or more cannot be one of the PID names (they are
//     at most 79 long): it reads as a name that is not in the list, and it is
//     consumed with its "~" like any other name.
//   - A name that runs to the end of the text without a "~" is looked up as it
//     stands and consumed to the end; there is no "~" to skip.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/ir_api.h"
#include "core/scope_guard.h"
#include "core/ut_api.h"
#include "ir_xfmr/pid.h"
#include "pid/pid_text.h"

namespace
{

constexpr char pid_terminator = '~';
constexpr size_t name_buffer_size = 80; // names are at most 79 characters

// descends(a, b): a equals b or lies beneath one of b's listed descendants.
// Depth first, no visited set: the table is free of cycles.
bool descends(const uint32_t* const* descendants, uint32_t a, uint32_t b)
{
    if (a == b)
        return true;
    for (const uint32_t* c = descendants[b]; *c != 0; ++c) {
        if (descends(descendants, a, *c))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- methods

// The PID table holds 4-byte values, read and written inline where the term
// IR allows it (kst_get_vt_annotation and kst_set_vt_annotation otherwise); an
// unset value reads as 0.
uint32_t get_pid(_xf_pid* rec, term_node* term)
{
    return kir_vt_get_u32(rec->ir_context, rec->annotation_table, term);
}

void set_pid(_xf_pid* rec, term_node* term, uint32_t pid)
{
    kir_vt_set_u32(rec->ir_context, rec->annotation_table, term, pid);
}

const uint32_t* get_descendants(_xf_pid* rec, uint32_t pid)
{
    return rec->descendants[pid];
}

bool pid_is_beneath(_xf_pid* rec, uint32_t a, uint32_t b)
{
    if (rec->complement_origin == 0)
        return descends(rec->descendants, a, b);
    if (b > rec->complement_origin) // b excludes exactly one PID
        return a - rec->base_origin != b - rec->complement_origin;
    if (descends(rec->descendants, a, b))
        return true;
    for (uint32_t i = 0; i < rec->type_pid_pair_count; ++i) {
        if (rec->type_pid_pairs[i].pid == a) // only the first pair of a counts
            return descends(rec->descendants, rec->type_pid_pairs[i].type_pid, b);
    }
    return false;
}

bool term_is_beneath(_xf_pid* rec, uint32_t pid, term_node* term)
{
    if (pid == rec->top_pid)
        return true;
    return pid_is_beneath(rec, get_pid(rec, term), pid);
}

// --------------------------------------------------- text helpers

bool is_c_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_c_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// strtoul(text, &end, 10) on the counted text [text, text + length): leading
// white space, an optional sign, then decimal digits; a negative number wraps,
// an overflowing one saturates at ULONG_MAX. Returns the number of characters
// consumed, 0 when there is no number (then nothing is consumed).
uint64_t parse_unsigned(const char* text, uint64_t length, unsigned long& value)
{
    uint64_t i = 0;
    while (i < length && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const uint64_t first_digit = i;
    unsigned long number = 0;
    bool overflow = false;
    for (; i < length && is_c_digit(text[i]); ++i) {
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        if (number > (ULONG_MAX - digit) / 10)
            overflow = true;
        else
            number = number * 10 + digit;
    }
    if (i == first_digit)
        return 0;
    value = overflow ? ULONG_MAX : negative ? 0UL - number : number;
    return i;
}

// The index of the first of the first `count` names that equals the
// `length` bytes of `name`, or `count` when none does.
uint32_t find_name(const char* const* names, uint64_t count, const char* name, size_t length)
{
    if (names == nullptr)
        return static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        if (std::strlen(names[i]) == length && std::memcmp(names[i], name, length) == 0)
            return static_cast<uint32_t>(i);
    }
    return static_cast<uint32_t>(count);
}

} // namespace

namespace xf::pid_text
{

int32_t compare(void*, kir_annotation_table*, const void* a, const void* b)
{
    return static_cast<int32_t>(*static_cast<const uint32_t*>(a) -
                                *static_cast<const uint32_t*>(b));
}

void copy(void*, kir_annotation_table*, const void* source, void* target)
{
    *static_cast<uint32_t*>(target) = *static_cast<const uint32_t*>(source);
}

void read(void*, kir_annotation_table* table, ut_text_cursor* cursor, void* result)
{
    const auto* rec = static_cast<const _xf_pid*>(kst_get_annotation_table_user_data(table));
    auto* pid = static_cast<uint32_t*>(result);

    unsigned long number = 0;
    const uint64_t number_length = parse_unsigned(cursor->position, cursor->remaining, number);
    if (number_length != 0) {
        *pid = static_cast<uint32_t>(number);
        cursor->position += number_length;
        cursor->remaining -= number_length;
        return;
    }

    const uint64_t name_length = ut_bufcspn(cursor, "~"); // at most remaining
    const bool terminated =
        name_length < cursor->remaining && cursor->position[name_length] == pid_terminator;
    if (name_length < name_buffer_size) {
        char name[name_buffer_size];
        if (name_length != 0)
            std::memcpy(name, cursor->position, name_length);
        name[name_length] = '\0';
        *pid = find_name(rec->pid_names, rec->pid_name_count, name, name_length);
    } else {
        *pid = static_cast<uint32_t>(rec->pid_name_count); // too long to be a PID name
    }
    const uint64_t consumed = name_length + (terminated ? 1 : 0);
    cursor->position += consumed;
    cursor->remaining -= consumed;
}

void write(void* context, kir_annotation_table* table, const void* value, void* sink_context,
           kir_text_sink sink)
{
    const auto* rec = static_cast<const _xf_pid*>(kst_get_annotation_table_user_data(table));
    const uint32_t pid = *static_cast<const uint32_t*>(value);

    if (rec->pid_names != nullptr && uint64_t{pid} < rec->pid_name_count) {
        _memory_context* memory = *static_cast<_memory_context**>(context);
        const char* name = rec->pid_names[pid];
        const size_t size = std::strlen(name) + 2;
        auto* text = static_cast<char*>(ut_mem_alloc(memory, size));
        xf::scope_guard release_text([&] { xf::release(memory, text); });
        std::snprintf(text, size, "%s~", name);
        sink(text, sink_context);
        return;
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(pid));
    sink(number, sink_context);
}

} // namespace xf::pid_text

extern "C" {

void kst_xfpid_initialize(_xf_pid* rec, _ir_context* ir_context, const char* const* pid_names,
                          uint64_t pid_name_count, const uint32_t* const* descendants,
                          uint32_t type_pid_pair_count, const _xf_type_pid_pair* type_pid_pairs,
                          uint32_t base_origin, uint32_t complement_origin, uint32_t top_pid)
{
    rec->annotation_table = nullptr;
    rec->ir_context = ir_context;
    rec->pid_names = pid_names;
    rec->pid_name_count = pid_name_count;
    rec->descendants = descendants;
    rec->type_pid_pair_count = type_pid_pair_count;
    rec->type_pid_pairs = type_pid_pairs;
    rec->base_origin = base_origin;
    rec->complement_origin = complement_origin;
    rec->top_pid = top_pid;
    rec->get_pid = &get_pid;
    rec->term_is_beneath = &term_is_beneath;
    rec->pid_is_beneath = &pid_is_beneath;
    rec->set_pid = &set_pid;
    rec->get_descendants = &get_descendants;

    rec->annotation_table = kst_new_annotation_table(
        ir_context, 0, 3, sizeof(uint32_t), 17, pid_terminator, &xf::pid_text::compare,
        &xf::pid_text::copy, nullptr, &xf::pid_text::read, &xf::pid_text::write);
    xf::scope_guard clear_on_failure([rec] { kst_xfpid_clear(rec); });
    kst_set_annotation_table_user_data(rec->annotation_table, rec);
    clear_on_failure.dismiss();
}

// Deletes the table and forgets it, so that clearing twice deletes nothing twice.
void kst_xfpid_clear(_xf_pid* rec)
{
    if (rec->annotation_table == nullptr)
        return;
    kir_annotation_table* table = rec->annotation_table;
    rec->annotation_table = nullptr;
    kst_delete_annotation_table(rec->ir_context, table);
}

void kst_xfpid_reset(_xf_pid* rec)
{
    if (rec->annotation_table != nullptr)
        kst_reset_annotation_table(rec->ir_context, rec->annotation_table);
}

uint32_t kst_xf_get_class_index_(const char* const* strings, uint32_t count, const char* name)
{
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(strings[i], name) == 0)
            return i;
    }
    return 0xFFFFFFFFu;
}

} // extern "C"
