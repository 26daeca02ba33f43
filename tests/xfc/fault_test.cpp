// Compiling a rule file and its first rewrites under failing allocations:
// allocation k of the host's memory context fails, for k = 1, 2, ... until
// compiling and rewriting get through; after every failure the exception
// reaches the caller and, once the host is gone, nothing is left in the
// memory context. Both step tables are swept, with coverage counting on.
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "test_memory.h"

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR must name the source tree"
#endif

namespace
{

std::string arith_rules()
{
    std::ifstream in(std::string(XF_SOURCE_DIR) + "/examples/arith/arith.xfr", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct sweep_case {
    const char* name;
    xfc::step_table step;
    const char* term; // every rule of arith fires on it
};

// For the test listing: the case's name, not its bytes.
void PrintTo(const sweep_case& c, std::ostream* out)
{
    *out << c.name;
}

class xfc_fault_sweep : public ::testing::TestWithParam<sweep_case>
{
};

TEST_P(xfc_fault_sweep, compile_and_first_rewrite_leave_nothing_behind)
{
    const sweep_case& c = GetParam();
    const std::string rules = arith_rules();
    ASSERT_FALSE(rules.empty());
    xf_test::counting_memory memory;
    std::string result;
    const size_t covered = xf_test::sweep_failures(
        memory,
        [&](size_t k) {
            // The host itself is made before the failure is armed.
            memory.fail_at(0);
            auto host = std::make_unique<xfc::host>(memory.context());
            memory.fail_at(k);
            std::vector<xfc::diagnostic> diagnostics;
            xfc::options options;
            options.file = "arith.xfr";
            options.step = c.step;
            std::unique_ptr<xfc::transformer> t;
            term_node* term = nullptr;
            struct cleanup {
                std::unique_ptr<xfc::transformer>& t;
                std::unique_ptr<xfc::host>& host;
                term_node*& term;
                ~cleanup()
                {
                    if (host != nullptr)
                        host->release(term);
                    t.reset();
                    host.reset();
                }
            } on_exit{t, host, term};
            t = xfc::transformer::compile(*host, rules, options, diagnostics);
            ASSERT_NE(t, nullptr);
            t->set_debug_mode(1);
            term = host->parse(c.term);
            t->evaluate(&term);
            result = host->print(term);
        },
        [&](size_t k, bool threw) {
            (void)threw;
            EXPECT_EQ(memory.live_blocks(), 0u) << "after failing allocation " << k;
        });
    EXPECT_GT(covered, 20u);
    EXPECT_EQ(result, "plus(\\x:int. (f:fun(int, int))(f(x)), sum(plus(1, y:int), 2, y, 3, -1, 0, false, 0))");
    std::printf("%s: %zu failure points\n", c.name, covered);
}

const sweep_case cases[] = {
    {"dense", xfc::step_table::dense,
     "plus(twice(f:fun(int, int)), sum(plus(1, times(y:int, 1)), sum(2, plus(y, 0), sum(3)), sign(plus(2, -3)), times(0, 5), not(not(false)), plus(0, times(y, 0))))"},
    {"hashed", xfc::step_table::hashed,
     "plus(twice(f:fun(int, int)), sum(plus(1, times(y:int, 1)), sum(2, plus(y, 0), sum(3)), sign(plus(2, -3)), times(0, 5), not(not(false)), plus(0, times(y, 0))))"},
};

INSTANTIATE_TEST_SUITE_P(step_tables, xfc_fault_sweep, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
