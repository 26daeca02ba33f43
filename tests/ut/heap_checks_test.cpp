// The heap context as the build's options make it: the checked heap
// (IR_XFMR_HEAP_CHECKS) and memcheck's client requests (valgrind's headers)
// are there exactly when asked for, and the checked heap keeps the
// context's contract while it moves every reallocated block. The planted
// errors that the checkers must report are in tests/heap_planted.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <ut/ut.h>

#ifndef XF_HEAP_CHECKS
#error "tests/heap_planted/heap_planted.cmake passes XF_HEAP_CHECKS and XF_VALGRIND_HEADERS"
#endif

namespace
{

TEST(ut_heap_checks, are_those_the_build_asked_for)
{
    const unsigned checks = ut_heap_context_checks();
    EXPECT_EQ((checks & UT_HEAP_CHECKS_MALLOC) != 0, XF_HEAP_CHECKS != 0);
    // The checked heap needs no client requests: memcheck sees its blocks.
    EXPECT_EQ((checks & UT_HEAP_CHECKS_VALGRIND) != 0,
              XF_VALGRIND_HEADERS != 0 && XF_HEAP_CHECKS == 0);
}

// Every reallocation gives a new block (so that a pointer kept to the old
// one is an error the sanitizer sees) holding the bytes that both sizes
// have, counted once; a block of one context released through another's
// release function leaves its own context; destroying returns what is live
// and leaves a context that works.
TEST(ut_heap_checks, the_checked_heap_moves_every_reallocated_block)
{
    if ((ut_heap_context_checks() & UT_HEAP_CHECKS_MALLOC) == 0)
        GTEST_SKIP() << "built without the checked heap (IR_XFMR_HEAP_CHECKS=OFF)";
    const size_t sizes[][2] = {{24, 24}, {24, 30}, {48, 8}, {0, 16}, {200, 300}, {300, 301},
                               {1000, 40}};
    ut_heap_context heap, other;
    ut_heap_context_initialize(&heap, nullptr);
    ut_heap_context_initialize(&other, nullptr);
    for (const auto& [from, to] : sizes) {
        SCOPED_TRACE(::testing::Message() << from << " -> " << to);
        auto* block = static_cast<unsigned char*>(ut_mem_alloc(&heap.base, from));
        for (size_t i = 0; i < from; ++i)
            block[i] = static_cast<unsigned char>(i + 1);
        auto* moved = static_cast<unsigned char*>(ut_mem_realloc(&heap.base, block, to));
        EXPECT_NE(moved, block);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(moved) % 16, 0u);
        size_t wrong = 0;
        for (size_t i = 0; i < from && i < to; ++i)
            wrong += moved[i] != static_cast<unsigned char>(i + 1);
        EXPECT_EQ(wrong, 0u);
        std::memset(moved, 0x5A, to);
        EXPECT_EQ(heap.live_blocks, 1u);
        other.base.release(moved);
        EXPECT_EQ(heap.live_blocks, 0u);
        EXPECT_EQ(other.live_blocks, 0u);
    }
    for (size_t size : {8, 100, 5000})
        std::memset(ut_mem_alloc(&heap.base, size), 1, size);
    EXPECT_EQ(heap.live_blocks, 3u);
    ut_heap_context_destroy(&heap);
    EXPECT_EQ(heap.live_blocks, 0u);
    void* again = ut_mem_alloc(&heap.base, 16);
    heap.base.release(again);
    EXPECT_EQ(heap.live_blocks, 0u);
    ut_heap_context_destroy(&heap);
    ut_heap_context_destroy(&other);
}

} // namespace
