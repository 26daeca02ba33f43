// The host of docs/writing_a_transformer.md ("Running a transformer"), built
// against an installed ir_xfmr with the installed example sources
// (share/doc/ir_xfmr/examples/peano/peano_generated.cpp): the whole set-up,
// fib(6) rewritten and printed with its PID, and everything released.
//
// Prints "fib(s(s(s(s(s(s(0))))))) => s(s(s(s(s(s(s(s(0))))))))  [succ_succ]";
// exits 1 if memory is left behind.
#include <cstdio>
#include <string>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "peano/peano_generated.h"

int main()
{
    // Messages: the registry of message tables and the context that formats
    // and writes them (to the standard error stream unless a writer is set).
    ut_message_registry registry{};
    _message_context messages{};
    ut_message_context_initialize(&messages, &registry);

    // Memory: a heap context of the utility library, whose messages are
    // those of `messages`.
    ut_heap_context heap{};
    ut_heap_context_initialize(&heap, &messages);

    // The IR context (terms, types, constants) and its environment of named
    // constants, both over that memory.
    _ir_context* ir = kst_new_ir_context(&heap.base);
    kir_environment* environment = kst_new_environment(ir);

    // The name hash through which the transformer interns its names.
    ut_namehash names{};
    ut_namehash_initialize(&names, ir->transformer_memory);

    // The records, value-initialized, and the generated start-up.
    peano_records records{};
    peano_start(&records, environment, &names);
    _xf_state* state = &records.state;

    const char text[] = "fib(s(s(s(s(s(s(0)))))))";
    const kir_text span = {text, sizeof text - 1};
    term_node* term = kst_parse_term(environment, &span, nullptr, 0);
    state->xfe->evaluate_term(state->xfe, &term);
    const std::string result = kst_term_to_string(environment, term);
    const uint32_t pid = state->xfpid->get_pid(state->xfpid, term);
    std::printf("%s => %s  [%s]\n", text, result.c_str(), peano_tables.pid_names[pid]);
    kst_delete_term_recursively(ir, term);

    // Shutting down, in the reverse order.
    peano_stop(&records);
    ut_namehash_clear(&names);
    kst_delete_environment(environment);
    kst_delete_ir_context(ir);
    const size_t left = heap.live_blocks;
    ut_heap_context_destroy(&heap);
    return left == 0 ? 0 : 1;
}
