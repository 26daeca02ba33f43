// adopted_sweep.h - a rewrite by the tables of generated code, with
// allocation k of the host's memory context failing, for k = 1, 2, ... until
// the rewrite gets through (xf_test::sweep_failures). The host, the adopted
// transformer and the term are made before the failure is armed; after every
// failure nothing may be left live once they are gone. For the suites that
// link libxfc (header only: the support library does not).
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "test_memory.h"

namespace xf_test
{

// The failure points covered; *result is the printed normal form of the run
// that got through.
inline size_t sweep_adopted_rewrite(const xfc_generated_tables& tables, const std::string& text,
                                    std::string* result)
{
    counting_memory memory;
    return sweep_failures(
        memory,
        [&](size_t k) {
            memory.fail_at(0);
            auto host = std::make_unique<xfc::host>(memory.context());
            std::unique_ptr<xfc::transformer> t = xfc::transformer::adopt(*host, tables);
            term_node* term = host->parse(text);
            struct cleanup {
                std::unique_ptr<xfc::transformer>& t;
                std::unique_ptr<xfc::host>& host;
                term_node*& term;
                ~cleanup()
                {
                    host->release(term);
                    t.reset();
                    host.reset();
                }
            } on_exit{t, host, term};
            memory.fail_at(k);
            t->evaluate(&term);
            // Got through: print without failures, then arm the failure
            // beyond reach, so that the sweep sees it still pending.
            memory.fail_at(0);
            *result = host->print(term);
            memory.fail_at(std::numeric_limits<size_t>::max());
        },
        [&](size_t k, bool) { EXPECT_EQ(memory.live_blocks(), 0u) << "after failing allocation " << k; });
}

} // namespace xf_test
