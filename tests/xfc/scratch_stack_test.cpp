// Rule runs nested deeper than the first block of the transformer's scratch
// stack, over the Peano rules compiled at run time (interpreted records):
// add(x, s^n(0)) nests n + 1 runs of add_succ and add_zero (each a binding
// table of a few entries, and the slots of the applications its template
// builds), so with n in the tens and hundreds the stack grows by several
// blocks, pops out of them again and keeps one for the next run.
//
//   - the normal form and the rule count are right at every depth, on a first
//     run and on a second one that reuses the kept block;
//   - a second run leaves the memory holding what the first left (the kept
//     block is taken again, nothing piles up), and once the transformer and
//     the host are gone, nothing;
//   - with allocation k failing, for every k of a deep rewrite, the failure
//     reaches the caller and nothing is left once the term, the transformer
//     and the host are gone.
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "test_memory.h"

namespace
{

constexpr const char* peano_rules = R"(constant s   : fun(int, int)
constant add : fun(int, int, int)
rule add_zero:  add(x, 0)       => x
rule add_succ:  add(x, s(y))    => s(add(x, y))
)";

std::string numeral(uint64_t n)
{
    std::string text;
    for (uint64_t i = 0; i < n; ++i)
        text += "s(";
    text += "0";
    text.append(n, ')');
    return text;
}

std::string sum_text(uint64_t x, uint64_t n)
{
    return "add(" + numeral(x) + ", " + numeral(n) + ")";
}

// A host over the counting memory and the rules compiled on it.
struct peano_host {
    explicit peano_host(xf_test::counting_memory& memory)
        : host(std::make_unique<xfc::host>(memory.context()))
    {
        std::vector<xfc::diagnostic> diagnostics;
        xfc::options options;
        options.file = "peano.xfr";
        t = xfc::transformer::compile(*host, peano_rules, options, diagnostics);
    }
    peano_host(const peano_host&) = delete;
    peano_host& operator=(const peano_host&) = delete;
    ~peano_host()
    {
        host->release(term);
        t.reset();
        host.reset();
    }

    std::unique_ptr<xfc::host> host;
    std::unique_ptr<xfc::transformer> t;
    term_node* term = nullptr;
};

struct depth_case {
    uint64_t x;
    uint64_t n; // add(x, s^n(0)): n + 1 nested rule runs
};

const depth_case depth_cases[] = {{2, 3}, {5, 40}, {1, 64}, {0, 300}, {7, 1000}};

class nested_runs : public ::testing::TestWithParam<depth_case>
{
};

TEST_P(nested_runs, give_the_sum_and_leave_nothing_piling_up)
{
    const depth_case c = GetParam();
    xf_test::counting_memory memory;
    {
        peano_host p(memory);
        ASSERT_NE(p.t, nullptr);
        size_t after_first_run = 0;
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            p.t->reset_counts();
            p.term = p.host->parse(sum_text(c.x, c.n));
            p.t->evaluate(&p.term);
            EXPECT_EQ(p.host->print(p.term), numeral(c.x + c.n));
            EXPECT_EQ(p.t->rule_applications(), c.n + 1);
            p.host->release(p.term);
            p.term = nullptr;
            if (run == 1)
                after_first_run = memory.live_blocks();
            else
                EXPECT_EQ(memory.live_blocks(), after_first_run);
        }
    }
    EXPECT_EQ(memory.live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(depths, nested_runs, ::testing::ValuesIn(depth_cases),
                         [](const ::testing::TestParamInfo<depth_case>& info) {
                             return "add_" + std::to_string(info.param.x) + "_" +
                                    std::to_string(info.param.n);
                         });

// Every allocation of a rewrite that nests 120 runs fails in turn: the blocks
// pushed above the first are popped on the way out of each run that the
// exception passes.
TEST(nested_runs_failing, every_failing_allocation_leaves_nothing_behind)
{
    constexpr uint64_t x = 3;
    constexpr uint64_t n = 120;
    xf_test::counting_memory memory;
    size_t clean_allocations = 0;
    {
        peano_host p(memory);
        ASSERT_NE(p.t, nullptr);
        p.term = p.host->parse(sum_text(x, n));
        memory.reset_counts();
        p.t->evaluate(&p.term);
        clean_allocations = memory.allocations();
        ASSERT_EQ(p.host->print(p.term), numeral(x + n));
    }
    ASSERT_GT(clean_allocations, 0u);

    size_t failures = 0;
    for (size_t k = 1; k <= clean_allocations + 1; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k) + " of " +
                     std::to_string(clean_allocations));
        bool threw = false;
        {
            peano_host p(memory);
            ASSERT_NE(p.t, nullptr);
            p.term = p.host->parse(sum_text(x, n));
            memory.fail_at(k);
            try {
                p.t->evaluate(&p.term);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            memory.fail_at(0);
            if (!threw) {
                EXPECT_EQ(p.host->print(p.term), numeral(x + n));
            }
        }
        EXPECT_EQ(threw, k <= clean_allocations);
        EXPECT_EQ(memory.live_blocks(), 0u);
        failures += threw ? 1 : 0;
    }
    EXPECT_EQ(failures, clean_allocations);
}

} // namespace
