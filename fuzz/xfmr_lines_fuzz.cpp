// xfmr_lines_fuzz.cpp - xfmr's line reader (xfmr::process_line) with both
// built-in transformers, compiled from their rule files (arith.xfr and
// peano.xfr) by libxfc: every line is parsed, rewritten to its normal form and
// printed by arith and then by peano.
//
// The first byte of the input sets what xfmr's options would: bit 0 tracing,
// bit 1 coverage counting (with the transformation and unused-arc reports at
// the end), bits 2 and 3 arith's rule sets (fold, simplify) when bit 4 is
// set. With bit 5 set, the next two bytes give k (little-endian), and the
// k-th allocation after the transformers have started fails, wherever it
// falls. Bit 6 does what --unparse does (every rule through the unparser,
// before the input), bit 7 what --hierarchy does (the hierarchy dump, on the
// standard error stream, which goes to /dev/null meanwhile), with the
// hierarchy check besides: both after the failing allocation is set, so that
// it may fall in them. The rest is xfmr's input, one term per line.
//
// Each transformer runs on a host of its own (its named constants live in
// the host's environment), both hosts over one memory context with a budget.
// Rewriting may build terms without bound (twice(twice(...)) doubles at each
// level; mul and fib grow fast), so each input runs within two budgets, as a
// host with finite memory and patience would run it: a memory context that
// fails its allocations beyond 8 MiB of live blocks, and at most 2,000 rule
// applications per line and transformer, beyond which the rule-application
// callback throws. Either failure ends the line's rewrite; the library must
// clean up after it as after any exception, and the next line is rewritten by
// the same transformers. Once the transformers and the hosts are gone, no
// block may be left in the memory context. The rewrite runs on a thread with
// a large stack, as xfmr runs it, since evaluation recurses once per level of
// the term.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <xfc/xfc.h>

#include "fuzz_support.h"
#include "xfmr/big_stack.h"
#include "xfmr/driver.h"

namespace
{

constexpr size_t max_input = 4096;
constexpr size_t memory_budget = size_t{8} << 20;
constexpr uint64_t rule_budget = 2000;
constexpr size_t stack_size = size_t{256} << 20;

// xfmr's sink for the unparser: the text to a stream.
int put_text(const char* text, void* stream)
{
    return std::fputs(text, static_cast<std::FILE*>(stream)) < 0 ? -1 : 0;
}

std::FILE* null_stream()
{
    static std::FILE* stream = std::fopen("/dev/null", "w");
    if (stream == nullptr)
        fuzz::fail("cannot open /dev/null");
    return stream;
}

// A built-in transformer compiled on a host of its own.
struct running {
    explicit running(_memory_context* memory) : host(memory) {}
    xfc::host host;
    std::unique_ptr<xfc::transformer> transformer;
    fuzz::rule_counter counter;
};

std::unique_ptr<xfc::transformer> compile_builtin(xfc::host& host, const std::string& name)
{
    xfmr::options options;
    options.transformer = name;
    std::unique_ptr<xfc::transformer> transformer =
        xfmr::compile_transformer(options, host, null_stream());
    if (transformer == nullptr)
        fuzz::fail("a built-in rule file does not compile");
    return transformer;
}

void run_input(const uint8_t* data, size_t size)
{
    const uint8_t flags = data[0];
    if ((flags & 32) && size < 3)
        return;
    fuzz::budget_memory memory(memory_budget);
    {
        std::vector<std::unique_ptr<running>> transformers;
        for (const std::string& name : xfmr::builtin_names()) {
            transformers.push_back(std::make_unique<running>(memory.context()));
            running& r = *transformers.back();
            r.transformer = compile_builtin(r.host, name);
            r.counter.attach(r.transformer->state());
            if (flags & 1)
                r.transformer->set_debug_mode(2);
            else if (flags & 2)
                r.transformer->set_debug_mode(1);
        }
        if (flags & 16)
            transformers[0]->transformer->enable_rule_sets((flags >> 2) & 3u);
        size_t start = 1;
        if (flags & 32) {
            memory.fail_at(1 + (size_t{data[1]} | size_t{data[2]} << 8));
            start = 3;
        }

        std::FILE* out = null_stream();
        for (const std::unique_ptr<running>& r : transformers) {
            try {
                if (flags & 128) {
                    uint32_t outside = 0;
                    {
                        fuzz::quiet_stderr quiet(true);
                        outside = r->transformer->validate_hierarchy();
                        r->transformer->dump_hierarchy();
                    }
                    if (outside != 0)
                        fuzz::fail("a built-in transformer has PIDs outside TOP");
                }
                if (flags & 64)
                    r->transformer->unparse_rules(&put_text, out);
            } catch (const std::bad_alloc&) {
                // the failing allocation fell here
            }
        }
        uint64_t line_number = 0;
        while (start <= size) {
            size_t end = start;
            while (end < size && data[end] != '\n')
                ++end;
            const std::string line(reinterpret_cast<const char*>(data) + start, end - start);
            ++line_number;
            for (const std::unique_ptr<running>& r : transformers) {
                r->counter.left = rule_budget;
                try {
                    xfmr::process_line(*r->transformer, line, "fuzz", line_number, out, out);
                } catch (const fuzz::out_of_rule_budget&) {
                    // the line's rewrite ends here
                } catch (const std::bad_alloc&) {
                    // over the memory budget: likewise
                }
            }
            start = end + 1;
        }

        if (flags & 3) {
            for (const std::unique_ptr<running>& r : transformers) {
                try {
                    r->transformer->transformation_report(true);
                    r->transformer->unused_arc_report();
                } catch (const std::bad_alloc&) {
                    // the reports' scratch did not fit in what the terms left
                }
            }
        }
        // Each transformer goes before its host; the hosts keep a name hash
        // in the memory context until they are gone.
        memory.fail_at(0);
        for (const std::unique_ptr<running>& r : transformers)
            r->transformer.reset();
    }
    if (memory.live_blocks() != 0)
        fuzz::fail(
            "blocks left in the memory context after the transformers and hosts were deleted");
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
