// heap_planted.cpp - one memory error planted on a small block of a heap
// context, for a memory checker to report:
//
//   heap_planted CHECKER CASE
//
// CHECKER is asan (the library must have the checked heap: every block its
// own C-heap allocation) or valgrind (the library must describe its blocks
// to memcheck, or have the checked heap, which memcheck sees as it is).
// CASE is one of
//   overflow            a byte written just past a 48-byte block (a class size)
//   overflow_in_class   a byte written just past a 40-byte block, inside its
//                       class (only the checked heap can see it)
//   use_after_release   a byte read from a released block
//   double_release      a block released twice
//   leak                a block lost while its context lives on
//   clean               none of these; blocks left live when the context is
//                       destroyed are returned by it, which is no leak
//   describe            checks only that the library fits CHECKER
// Exit status 3 when the library does not fit CHECKER, 2 on a bad argument,
// 0 when the planted error ran without being stopped.
#include <cstdio>
#include <cstring>

#include <ut/ut.h>

namespace
{

// The context of the leak case outlives main, as a long-lived context of a
// program does, and so does one block of it that the program still holds.
ut_heap_context lasting;
void* volatile held = nullptr;

unsigned char* small_block(ut_heap_context& heap, size_t size)
{
    return static_cast<unsigned char*>(ut_mem_alloc(&heap.base, size));
}

// Overwrites the stack below main's frame, where a copy of the lost
// pointer may linger and look like a reference to the leak checkers.
[[gnu::noinline]] void scrub_stack()
{
    volatile unsigned char scratch[8192];
    for (size_t i = 0; i < sizeof scratch; ++i)
        scratch[i] = 0;
}

[[gnu::noinline]] int plant(const char* name)
{
    ut_heap_context heap;
    ut_heap_context_initialize(&heap, nullptr);
    if (std::strcmp(name, "overflow") == 0 || std::strcmp(name, "overflow_in_class") == 0) {
        const size_t size = std::strcmp(name, "overflow") == 0 ? 48 : 40;
        volatile unsigned char* block = small_block(heap, size);
        block[size] = 1;
        heap.base.release(const_cast<unsigned char*>(block));
    } else if (std::strcmp(name, "use_after_release") == 0) {
        volatile unsigned char* block = small_block(heap, 32);
        block[0] = 7;
        heap.base.release(const_cast<unsigned char*>(block));
        std::printf("read %d\n", block[0]);
    } else if (std::strcmp(name, "double_release") == 0) {
        unsigned char* block = small_block(heap, 32);
        heap.base.release(block);
        heap.base.release(block);
    } else if (std::strcmp(name, "leak") == 0) {
        ut_heap_context_initialize(&lasting, nullptr);
        held = small_block(lasting, 32);
        unsigned char* lost = small_block(lasting, 32);
        std::memset(lost, 0, 32);
        lost = nullptr;
    } else if (std::strcmp(name, "clean") == 0) {
        unsigned char* kept[3];
        for (size_t i = 0; i < 3; ++i) {
            kept[i] = small_block(heap, 16 * (i + 1));
            std::memset(kept[i], static_cast<int>(i), 16 * (i + 1));
        }
        auto* grown = static_cast<unsigned char*>(ut_mem_realloc(&heap.base, kept[0], 300));
        grown[299] = 1;
        heap.base.release(grown);
        heap.base.release(kept[1]);
        // kept[2] is live: destroying the context returns it.
    } else {
        std::fprintf(stderr, "heap_planted: unknown case %s\n", name);
        ut_heap_context_destroy(&heap);
        return 2;
    }
    ut_heap_context_destroy(&heap);
    std::printf("heap_planted: %s ran to its end\n", name);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: heap_planted asan|valgrind CASE\n");
        return 2;
    }
    const unsigned checks = ut_heap_context_checks();
    unsigned needed = 0;
    if (std::strcmp(argv[1], "asan") == 0)
        needed = UT_HEAP_CHECKS_MALLOC;
    else if (std::strcmp(argv[1], "valgrind") == 0)
        needed = UT_HEAP_CHECKS_MALLOC | UT_HEAP_CHECKS_VALGRIND;
    else {
        std::fprintf(stderr, "heap_planted: unknown checker %s\n", argv[1]);
        return 2;
    }
    if ((checks & needed) == 0) {
        std::fprintf(stderr, "heap_planted: the utility library was built %s\n",
                     needed == UT_HEAP_CHECKS_MALLOC
                         ? "without the checked heap (IR_XFMR_HEAP_CHECKS)"
                         : "without valgrind's headers and without the checked heap");
        return 3;
    }
    if (std::strcmp(argv[2], "describe") == 0)
        return 0;
    const int status = plant(argv[2]);
    scrub_stack();
    return status;
}
