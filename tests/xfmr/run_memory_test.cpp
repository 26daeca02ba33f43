// The counting memory context of an xfmr run (examples/xfmr/run_memory.h):
// live bytes and their peak through allocations, reallocations and releases
// of small and large blocks, and a whole host and transformer that leave
// nothing counted behind.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "xfmr/driver.h"
#include "xfmr/run_memory.h"

namespace
{

TEST(xfmr_run_memory, counts_blocks_by_their_size_class_or_their_size)
{
    xfmr::run_memory memory(nullptr);
    _memory_context* context = memory.context();
    // A small block counts as its class (a multiple of 16, 16 at least), a
    // large one (over 256 bytes) as its size.
    void* small = ut_mem_alloc(context, 1);
    EXPECT_EQ(memory.live_bytes(), 16u);
    void* middle = ut_mem_alloc(context, 100);
    EXPECT_EQ(memory.live_bytes(), 16u + 112u);
    void* large = ut_mem_alloc(context, 1000);
    EXPECT_EQ(memory.live_bytes(), 16u + 112u + 1000u);
    EXPECT_EQ(memory.live_blocks(), 3u);

    // Growing a block counts its new size in place of the old one.
    middle = ut_mem_realloc(context, middle, 2000);
    EXPECT_EQ(memory.live_bytes(), 16u + 2000u + 1000u);
    large = ut_mem_realloc(context, large, 40);
    EXPECT_EQ(memory.live_bytes(), 16u + 2000u + 48u);
    EXPECT_EQ(memory.peak_bytes(), 16u + 2000u + 1000u);

    context->release(middle);
    context->release(small);
    context->release(nullptr);
    EXPECT_EQ(memory.live_bytes(), 48u);
    context->release(large);
    EXPECT_EQ(memory.live_bytes(), 0u);
    EXPECT_EQ(memory.live_blocks(), 0u);
    EXPECT_EQ(memory.peak_bytes(), 3016u);
}

TEST(xfmr_run_memory, a_host_and_its_transformer_give_back_all_they_took)
{
    xfmr::run_memory memory(nullptr);
    {
        xfc::host host(memory.context());
        xfmr::options options;
        options.transformer = "peano";
        auto peano = xfmr::compile_transformer(options, host, stderr);
        ASSERT_NE(peano, nullptr);
        const std::size_t started = memory.live_bytes();
        term_node* term = host.parse("mul(s(s(s(0))), s(s(s(0))))");
        peano->evaluate(&term);
        EXPECT_EQ(host.print(term), "s(s(s(s(s(s(s(s(s(0)))))))))");
        host.release(term);
        // The rewrite's terms are gone (the annotation tables keep the
        // room they grew to).
        EXPECT_GT(memory.peak_bytes(), memory.live_bytes());
        EXPECT_GE(memory.live_bytes(), started);
    }
    EXPECT_EQ(memory.live_bytes(), 0u);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

} // namespace
