// The limits of one evaluate() in the library: a rule set that does not
// terminate ends that call with a typed error naming a rule, leaves nothing
// behind once the caller deletes what the slot holds, and the next call runs.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "large_stack.h"
#include "test_memory.h"

namespace
{

const char* const rules =
    "constant loop, grow, s, add\n"
    "rule loop: loop(x) => loop(x)\n"
    "rule grow: grow(x) => s(grow(x))\n"
    "rule add0: add(x, 0) => x\n"
    "rule adds: add(x, s(y)) => s(add(x, y))\n";

struct limit_case {
    const char* term;
    uint64_t limit;
    bool by_stack; // the stack floor, not the rewrite limit, ends it
    const char* message;
};

TEST(xfc_limits, a_term_that_never_ends_fails_alone_and_the_next_runs)
{
    const limit_case cases[] = {
        {"loop(0)", 1000, false, "rewrite limit of 1000 reached; `loop` fired most (1000 times)"},
        {"add(0, loop(0))", 1000, false, "rewrite limit of 1000 reached; `loop` fired most (1000 times)"},
        {"grow(0)", 0, true,
         "rule runs nested deeper than the stack holds, at rule `grow` (a rule that keeps matching its "
         "own result never ends)"},
    };
    xf_test::counting_memory memory;
    on_large_stack([&] {
        xfc::host host(memory.context());
        std::vector<xfc::diagnostic> diagnostics;
        auto t = xfc::transformer::compile(host, rules, {}, diagnostics);
        ASSERT_NE(t, nullptr);
        // The library keeps its scratch space for the next run: let it grow
        // on a deep run first.
        std::string big = "0";
        for (int i = 0; i < 20000; ++i)
            big = "s(" + big + ")";
        term_node* warm = host.parse("add(" + big + ", " + big + ")");
        t->evaluate(&warm);
        host.release(warm);
        const size_t before = memory.live_blocks();
        // A floor 64 MiB below this frame: far above the end of the 1 GiB
        // stack, far below what a terminating term here needs.
        const char here = 0;
        const auto floor = reinterpret_cast<uintptr_t>(&here) - (uintptr_t{64} << 20);
        t->set_stack_floor(reinterpret_cast<const void*>(floor));
        for (const limit_case& c : cases) {
            t->set_rewrite_limit(c.limit);
            EXPECT_EQ(t->rewrite_limit(), c.limit);
            term_node* term = host.parse(c.term);
            std::string message;
            bool by_stack = false;
            try {
                t->evaluate(&term);
            } catch (const xfc::rewrite_limit_reached& e) {
                message = e.what();
            } catch (const xfc::nesting_limit_reached& e) {
                message = e.what();
                by_stack = true;
            }
            EXPECT_EQ(message, c.message) << c.term;
            EXPECT_EQ(by_stack, c.by_stack) << c.term;
            host.release(term);
            EXPECT_EQ(memory.live_blocks(), before) << c.term;

            // The next term runs, with the whole limit again.
            term_node* next = host.parse("add(s(s(0)), s(s(0)))");
            t->evaluate(&next);
            EXPECT_EQ(host.print(next), "s(s(s(s(0))))");
            host.release(next);
        }
    });
    EXPECT_EQ(memory.live_blocks(), 0u);
}

} // namespace
