// A program built against an installed ir_xfmr whose transformer was compiled
// ahead of time from rules.xfr (tiny_generated.h): started the way a host
// starts generated records, run on add(s(0), s(s(0))), and stopped.
//
// Prints "add(s(0), s(s(0))) => s(s(s(0)))" and the number of rule
// applications; exits 1 if the result differs or memory is left behind.
#include <cstdio>
#include <cstring>
#include <string>

#include "tiny_generated.h"

namespace
{

int print_piece(const char* text, void* out)
{
    static_cast<std::string*>(out)->append(text);
    return 0;
}

} // namespace

int main()
{
    ut_message_registry registry{};
    _message_context messages{};
    ut_message_context_initialize(&messages, &registry);
    ut_heap_context heap{};
    ut_heap_context_initialize(&heap, &messages);
    _ir_context* ir = kst_new_ir_context(&heap.base);
    kir_environment* environment = kst_new_environment(ir);
    ut_namehash names{};
    ut_namehash_initialize(&names, &heap.base);

    tiny_records records{};
    tiny_start(&records, environment, &names);
    const char input[] = "add(s(0), s(s(0)))";
    const kir_text text = {input, std::strlen(input)};
    term_node* term = kst_parse_term(environment, &text, nullptr, 0);
    records.state.xfe->evaluate_term(records.state.xfe, &term);
    std::string result;
    kst_print_term(environment, term, nullptr, 0, &print_piece, &result);
    kst_delete_term_recursively(ir, term);
    std::printf("%s => %s\n", input, result.c_str());
    std::printf("%s: %u rules, %u PIDs\n", tiny_tables.name, tiny_tables.rule_count, tiny_tables.pid_count);
    tiny_stop(&records);

    ut_namehash_clear(&names);
    kst_delete_environment(environment);
    kst_delete_ir_context(ir);
    const size_t left = heap.live_blocks;
    ut_heap_context_destroy(&heap);
    return result == "s(s(s(0)))" && left == 0 ? 0 : 1;
}
