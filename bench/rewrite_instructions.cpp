// rewrite_instructions.cpp - one Peano workload rewritten RUNS times in one
// form, for counting instructions (bench/instructions):
//
//   rewrite_instructions FORM WORKLOAD RUNS     e.g.  compiled fib/20 11
//
//   FORM      peano        the hand-written tables of examples/peano, run by
//                          the library
//             interpreted  examples/peano/peano.xfr compiled by libxfc at run
//                          time, its records run by the library
//             compiled     peano.xfr emitted with compiled rules at build
//                          time (peano_compiled_generated.cpp), adopted
//             floor        the hand-written rewriter of peano_floor.h
//   WORKLOAD  add/N, mul/N or fib/N (the names of rewrite_bench's rows)
//   RUNS      how often the workload is rewritten (at least 1)
//
// Each run builds the input, rewrites it through xf_counted_evaluate (not
// inlined: a counter may watch that function alone) and checks the value and
// the number of rule applications against peano_workloads.h before deleting
// the result. The start-up (compiling the rule file, starting the
// transformer) is done once, before the first run, so that the difference of
// the instructions of two counts of runs is the rewrites' alone. Prints
// "FORM WORKLOAD RUNS REWRITES-PER-RUN"; exit status 1 when a run goes wrong,
// 2 for bad arguments.
//
// Everything runs on a thread with a 4 GiB stack, as in rewrite_bench.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <xfc/xfc.h>

#include "bench_stack.h"
#include "peano_compiled_generated.h"
#include "peano_floor.h"
#include "peano_workloads.h"

namespace
{

using xf_bench::peano_operation;
using xf_bench::peano_workload;

// One form of the Peano rules over a host of its own.
class rewriter
{
  public:
    virtual ~rewriter() = default;
    virtual term_node* input(const peano_workload& w) = 0;
    virtual void evaluate(term_node** slot) = 0;
    virtual uint64_t applications() const = 0;
    virtual void reset() = 0;
    virtual void release(term_node* term) = 0;
};

// The hand-written tables, or the floor over the same host.
class peano_rewriter final : public rewriter
{
  public:
    explicit peano_rewriter(bool floor)
    {
        if (floor)
            floor_ = std::make_unique<xf_bench::peano_floor>(host_.environment());
    }
    term_node* input(const peano_workload& w) override { return host_.input(w); }
    void evaluate(term_node** slot) override
    {
        if (floor_)
            floor_->evaluate(slot);
        else
            host_.peano().evaluate(slot);
    }
    uint64_t applications() const override
    {
        return floor_ ? floor_->applications() : host_.peano().rule_applications();
    }
    void reset() override
    {
        if (floor_)
            floor_->reset_count();
        else
            host_.peano().reset_counts();
    }
    void release(term_node* term) override { kst_delete_term_recursively(host_.ir(), term); }

  private:
    xf_bench::peano_host host_;
    std::unique_ptr<xf_bench::peano_floor> floor_; // declared last: stopped first
};

// peano.xfr compiled at run time, or emitted with compiled rules and adopted.
class xfc_rewriter final : public rewriter
{
  public:
    explicit xfc_rewriter(bool compiled)
    {
        if (compiled) {
            peano_ = xfc::transformer::adopt(host_, peano_compiled_tables);
            return;
        }
        std::vector<xfc::diagnostic> diagnostics;
        peano_ = xfc::transformer::compile_file(host_, XF_PEANO_RULES, {}, diagnostics);
        if (!peano_) {
            std::string text = "peano.xfr does not compile";
            for (const xfc::diagnostic& d : diagnostics)
                if (d.level == xfc::diagnostic::severity::error) {
                    text = d.text();
                    break;
                }
            throw std::runtime_error(text);
        }
    }
    term_node* input(const peano_workload& w) override
    {
        return xf_bench::peano_input(host_.environment(), w);
    }
    void evaluate(term_node** slot) override { peano_->evaluate(slot); }
    uint64_t applications() const override { return peano_->rule_applications(); }
    void reset() override { peano_->reset_counts(); }
    void release(term_node* term) override { host_.release(term); }

  private:
    xfc::host host_;
    std::unique_ptr<xfc::transformer> peano_;
};

std::unique_ptr<rewriter> make_rewriter(const std::string& form)
{
    if (form == "peano" || form == "floor")
        return std::make_unique<peano_rewriter>(form == "floor");
    if (form == "interpreted" || form == "compiled")
        return std::make_unique<xfc_rewriter>(form == "compiled");
    return nullptr;
}

// "fib/20" and the like; false for anything else.
bool parse_workload(const std::string& text, peano_workload* w)
{
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos || slash + 1 >= text.size())
        return false;
    const std::string operation = text.substr(0, slash);
    if (operation == "add")
        w->operation = peano_operation::add;
    else if (operation == "mul")
        w->operation = peano_operation::mul;
    else if (operation == "fib")
        w->operation = peano_operation::fib;
    else
        return false;
    const std::string digits = text.substr(slash + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
        return false;
    w->n = std::strtoull(digits.c_str(), nullptr, 10);
    // fib(k) for k > 40 takes more than 10^9 rewrites a run.
    return w->operation != peano_operation::fib || w->n <= 40;
}

} // namespace

// The rewrite alone, for a counter that watches one function.
extern "C" {
[[gnu::noinline]] void xf_counted_evaluate(rewriter* r, term_node** slot);
}
void xf_counted_evaluate(rewriter* r, term_node** slot)
{
    r->evaluate(slot);
}

namespace
{

int run(const std::string& form, const peano_workload& w, uint64_t runs)
{
    std::unique_ptr<rewriter> r = make_rewriter(form);
    const uint64_t expected = xf_bench::expected_rewrites(w);
    const auto value = static_cast<int64_t>(xf_bench::expected_value(w));
    for (uint64_t i = 0; i < runs; ++i) {
        term_node* term = r->input(w);
        r->reset();
        xf_counted_evaluate(r.get(), &term);
        const uint64_t rewrites = r->applications();
        const bool right = xf_examples::peano_value(term) == value;
        r->release(term);
        if (rewrites != expected || !right) {
            std::fprintf(stderr, "rewrite_instructions: %s %s: %s (%llu rewrites, %llu expected)\n",
                         form.c_str(), xf_bench::workload_name(w).c_str(),
                         right ? "wrong number of rule applications" : "wrong result",
                         static_cast<unsigned long long>(rewrites),
                         static_cast<unsigned long long>(expected));
            return 1;
        }
    }
    std::printf("%s %s %llu %llu\n", form.c_str(), xf_bench::workload_name(w).c_str(),
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(expected));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* usage = "usage: rewrite_instructions peano|interpreted|compiled|floor "
                        "add/N|mul/N|fib/N RUNS\n";
    if (argc != 4) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string form = argv[1];
    peano_workload w{};
    const std::string runs_text = argv[3];
    if (form != "peano" && form != "interpreted" && form != "compiled" && form != "floor") {
        std::fprintf(stderr, "rewrite_instructions: unknown form '%s'\n%s", form.c_str(), usage);
        return 2;
    }
    if (!parse_workload(argv[2], &w)) {
        std::fprintf(stderr, "rewrite_instructions: unknown workload '%s'\n%s", argv[2], usage);
        return 2;
    }
    if (runs_text.empty() || runs_text.size() > 9 ||
        runs_text.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoull(runs_text.c_str(), nullptr, 10) == 0) {
        std::fprintf(stderr, "rewrite_instructions: RUNS is a number from 1 on\n%s", usage);
        return 2;
    }
    const uint64_t runs = std::strtoull(runs_text.c_str(), nullptr, 10);
    int status = 1;
    try {
        xf_bench::run_with_stack(size_t{4} << 30, [&] { status = run(form, w, runs); });
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "rewrite_instructions: %s\n", failure.what());
        return 1;
    }
    return status;
}
