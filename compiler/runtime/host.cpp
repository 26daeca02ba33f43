// host.cpp - the host side of a compiled transformer: heap, messages, IR
// context, environment and name hash.
#include <cstdint>
#include <cstring>

#include <xfc/xfc.h>

namespace xfc
{

void host::write_message(void* stream, const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, static_cast<std::FILE*>(stream));
}

// Order matters: the heap is given the address of the message context, and the IR context,
// environment and name hash are all built on memory_, which points into that heap.
host::host(std::FILE* messages)
{
    ut_message_context_initialize(&messages_, &registry_);
    messages_.name = "xfc";
    messages_.writer = &write_message;
    messages_.writer_context = messages;
    ut_heap_context_initialize(&heap_, &messages_);
    own_heap_ = true;
    memory_ = &heap_.base;
    try {
        ir_ = kst_new_ir_context(memory_);
        environment_ = kst_new_environment(ir_);
        ut_namehash_initialize(&names_, memory_);
    } catch (...) {
        kst_delete_ir_context(ir_);
        ut_heap_context_destroy(&heap_);
        throw;
    }
}

host::host(_memory_context* memory) : memory_(memory)
{
    try {
        ir_ = kst_new_ir_context(memory_);
        environment_ = kst_new_environment(ir_);
        ut_namehash_initialize(&names_, memory_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the undoing happens here,
        // environment before the IR context it was made from. The memory context is the caller's
        // and is left alone.
        kst_delete_environment(environment_);
        kst_delete_ir_context(ir_);
        throw;
    }
}

host::~host()
{
    // Teardown runs in reverse of construction; the heap goes last, and only when this host made
    // it.
    ut_namehash_clear(&names_);
    kst_delete_environment(environment_);
    kst_delete_ir_context(ir_);
    if (own_heap_)
        ut_heap_context_destroy(&heap_);
}

term_node* host::parse(std::string_view text) const
{
    const kir_text span = {text.data(), text.size()};
    return kst_parse_term(environment_, &span, nullptr, 0);
}

std::string host::print(const term_node* term, kir_annotation_table* table) const
{
    if (table == nullptr)
        return kst_term_to_string(environment_, term);
    kir_annotation_table* const tables[] = {table};
    return kst_term_to_string(environment_, term, tables, 1);
}

void host::release(term_node* term) const
{
    kst_delete_term_recursively(ir_, term);
}

std::size_t host::live_blocks() const
{
    // For a host on a borrowed memory context, 0 means not counted here, not that nothing is live.
    return own_heap_ ? heap_.live_blocks : 0;
}

void host::set_message_stream(std::FILE* stream)
{
    // write_message gets this pointer on each call, so later messages go to the new stream.
    messages_.writer_context = stream;
}

// Takes decimal digits and at most one suffix; *size is written only on success.
bool parse_size(std::string_view text, std::size_t* size)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    std::size_t end = 0;
    unsigned long long value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[end] - '0');
        // Tests before multiplying, so value never wraps: with 64 bits, 1844674407370955161 may
        // still take a 5 but not a 6.
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++end;
    }
    unsigned shift = 0;
    if (end < text.size()) {
        switch (text[end]) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            return false;
        }
        ++end;
    }
    // Refuses anything after the suffix, such as "64kb", and any value whose shift would lose high
    // bits; "64k" gives 64 << 10 = 65536.
    if (end != text.size() || value > (static_cast<unsigned long long>(SIZE_MAX) >> shift))
        return false;
    *size = static_cast<std::size_t>(value << shift);
    return true;
}

} // namespace xfc
