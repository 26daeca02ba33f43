// store_planted.cpp - one memory error planted on a node of the engine's
// term store, for a memory checker to report:
//
//   store_planted [CHECKER] CASE
//
// (CHECKER, asan or valgrind, is only read past, as heap_planted's is.)
// CASE is one of
//   overflow            a slot written just past a node, into the free block
//                       after it in its chunk
//   use_after_release   a node's PID read after its last reference went
//   clean               none of these
// The store marks its free blocks inaccessible to AddressSanitizer, and to
// valgrind's memcheck when it runs under it; exit status 0 when the planted
// error ran without being stopped, 2 on a bad argument.
#include <cstdio>
#include <cstring>

#include <ut/ut.h>

#include "engine/store.h"

namespace
{

using xfc::engine_store::node;
using xfc::engine_store::store;

// An application of `count` empty slots (a store lets go of no empty slot).
node* empty_application(store& nodes, uint32_t count)
{
    node* n = nodes.new_application(0, count);
    for (uint32_t i = 0; i < count; ++i)
        n->parts()[i] = nullptr;
    return n;
}

[[gnu::noinline]] int plant(const char* name)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    int status = 0;
    {
        store nodes(&heap.base, nullptr);
        if (std::strcmp(name, "overflow") == 0) {
            node* n = empty_application(nodes, 2);
            volatile void** past = const_cast<volatile void**>(&n->slots[0]) + 2;
            *past = nullptr;
            nodes.release(n);
        } else if (std::strcmp(name, "use_after_release") == 0) {
            node* n = empty_application(nodes, 2);
            nodes.release(n);
            volatile uint32_t* pid = &n->pid;
            std::printf("%u\n", *pid);
        } else if (std::strcmp(name, "clean") == 0) {
            node* a = empty_application(nodes, 2);
            node* b = empty_application(nodes, 2);
            a->parts()[0] = b; // a holds b's reference now
            nodes.release(a);
        } else {
            std::fprintf(stderr, "store_planted: unknown case %s\n", name);
            status = 2;
        }
    }
    ut_heap_context_destroy(&heap);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: store_planted [asan|valgrind] overflow|use_after_release|clean\n");
        return 2;
    }
    return plant(argv[argc - 1]);
}
