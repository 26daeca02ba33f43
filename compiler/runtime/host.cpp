// host.cpp - the host side of a compiled transformer: heap, messages, IR
// context, environment and name hash.
#include <cstring>

#include <xfc/xfc.h>

namespace xfc
{

void host::write_message(void* stream, const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, static_cast<std::FILE*>(stream));
}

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
        kst_delete_environment(environment_);
        kst_delete_ir_context(ir_);
        throw;
    }
}

host::~host()
{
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
    return own_heap_ ? heap_.live_blocks : 0;
}

void host::set_message_stream(std::FILE* stream)
{
    messages_.writer_context = stream;
}

} // namespace xfc
