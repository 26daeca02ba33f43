// xfmr_lines_fuzz.cpp - xfmr's line reader (xfmr::process_line) with both
// example transformers: every line is parsed, rewritten to its normal form and
// printed by arith and then by peano.
//
// The first byte of the input sets what xfmr's options would: bit 0 tracing,
// bit 1 coverage counting (with the transformation and unused-arc reports at
// the end), bits 2 and 3 arith's rule sets (fold, simplify) when bit 4 is
// set. With bit 5 set, the next two bytes give k (little-endian), and the
// k-th allocation after the transformers have started fails, wherever it
// falls. The rest is xfmr's input, one term per line.
//
// Rewriting may build terms without bound (twice(twice(...)) doubles at each
// level; mul and fib grow fast), so each input runs within two budgets, as a
// host with finite memory and patience would run it: a memory context that
// fails its allocations beyond 8 MiB of live blocks, and at most 2,000 rule
// applications per line and transformer, beyond which the rule-application
// callback throws. Either failure ends the line's rewrite; the library must
// clean up after it as after any exception, and the next line is rewritten by
// the same transformers. The rewrite runs on a thread with a large stack, as
// xfmr runs it, since evaluation recurses once per level of the term.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>

#include "arith/arith.h"
#include "common/transformer.h"
#include "fuzz_support.h"
#include "peano/peano.h"
#include "xfmr/big_stack.h"
#include "xfmr/driver.h"

namespace
{

constexpr size_t max_input = 4096;
constexpr size_t memory_budget = size_t{8} << 20;
constexpr uint64_t rule_budget = 2000;
constexpr size_t stack_size = size_t{256} << 20;

class out_of_rule_budget : public std::exception
{
  public:
    const char* what() const noexcept override { return "rule budget spent"; }
};

// Stands in front of the evaluator's apply_rule and counts the applications.
struct rule_counter {
    xf_apply_rule_fn apply = nullptr;
    void* context = nullptr;
    uint64_t left = 0;

    static void apply_rule(void* self, term_node** slot, const _xf_rule* rule, uint32_t enabled)
    {
        auto* counter = static_cast<rule_counter*>(self);
        if (counter->left == 0)
            throw out_of_rule_budget();
        --counter->left;
        counter->apply(counter->context, slot, rule, enabled);
    }

    void attach(xf_examples::transformer& transformer)
    {
        _xf_evaluator* evaluator = transformer.state().xfe;
        apply = evaluator->apply_rule;
        context = evaluator->rule_context;
        evaluator->apply_rule = &apply_rule;
        evaluator->rule_context = this;
    }
};

std::FILE* null_stream()
{
    static std::FILE* stream = std::fopen("/dev/null", "w");
    if (stream == nullptr)
        fuzz::fail("cannot open /dev/null");
    return stream;
}

struct running {
    std::unique_ptr<xf_examples::transformer> transformer;
    rule_counter counter;
};

void run_input(const uint8_t* data, size_t size)
{
    const uint8_t flags = data[0];
    fuzz::ir_world world(memory_budget);
    std::vector<running> transformers(2);
    transformers[0].transformer = xf_examples::make_arith(world.environment);
    transformers[1].transformer = xf_examples::make_peano(world.environment);
    for (running& r : transformers) {
        r.counter.attach(*r.transformer);
        if (flags & 1)
            r.transformer->set_debug_mode(2);
        else if (flags & 2)
            r.transformer->set_debug_mode(1);
    }
    if (flags & 16)
        transformers[0].transformer->enable_rule_sets((flags >> 2) & 3u);
    size_t start = 1;
    if (flags & 32) {
        if (size < 3)
            return;
        world.memory.fail_at(1 + (size_t{data[1]} | size_t{data[2]} << 8));
        start = 3;
    }

    std::FILE* out = null_stream();
    uint64_t line_number = 0;
    while (start <= size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        const std::string line(reinterpret_cast<const char*>(data) + start, end - start);
        ++line_number;
        for (running& r : transformers) {
            r.counter.left = rule_budget;
            try {
                xfmr::process_line(*r.transformer, line, "fuzz", line_number, out, out);
            } catch (const out_of_rule_budget&) {
                // the line's rewrite ends here
            } catch (const std::bad_alloc&) {
                // over the memory budget: likewise
            }
        }
        start = end + 1;
    }

    if (flags & 3) {
        for (running& r : transformers) {
            try {
                r.transformer->transformation_report(true);
                r.transformer->unused_arc_report();
            } catch (const std::bad_alloc&) {
                // the reports' scratch did not fit in what the terms left
            }
        }
    }
    // The transformers go first, then the world checks that nothing is left.
    transformers.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > max_input)
        return 0;
    std::string error;
    if (!xfmr::run_with_stack(
            stack_size, [&] { run_input(data, size); }, &error))
        fuzz::fail(error.c_str());
    return 0;
}
