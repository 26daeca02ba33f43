// peano_workloads.h - the Peano workloads of the rewrite benchmarks and of
// bench/compare: add(n, n), mul(n, n) and fib(k) on numerals, with the number
// of rule applications and the value each must come to, the input term of a
// workload over any environment where the Peano constants are named, and a
// host that runs the Peano transformer (examples/peano) over an IR context of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "peano/peano.h"

namespace xf_bench
{

enum class peano_operation { add, mul, fib };

struct peano_workload {
    peano_operation operation;
    uint64_t n; // add(n, n), mul(n, n), fib(n)
};

inline const char* operation_name(peano_operation operation)
{
    switch (operation) {
    case peano_operation::add:
        return "add";
    case peano_operation::mul:
        return "mul";
    default:
        return "fib";
    }
}

// Every workload of the rewrite benchmarks, in the order of their rows.
inline constexpr peano_workload peano_workloads[] = {
    {peano_operation::add, 1000}, {peano_operation::add, 100000}, {peano_operation::add, 1000000},
    {peano_operation::mul, 100},  {peano_operation::mul, 300},    {peano_operation::mul, 1000},
    {peano_operation::fib, 15},   {peano_operation::fib, 20},     {peano_operation::fib, 25},
    {peano_operation::fib, 30},
};

// "add/1000", "fib/25": the workload's part of a benchmark name.
inline std::string workload_name(const peano_workload& w)
{
    return std::string(operation_name(w.operation)) + "/" + std::to_string(w.n);
}

inline uint64_t fibonacci(uint64_t k)
{
    uint64_t a = 0, b = 1;
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}

// The value the workload's term rewrites to.
inline uint64_t expected_value(const peano_workload& w)
{
    switch (w.operation) {
    case peano_operation::add:
        return 2 * w.n;
    case peano_operation::mul:
        return w.n * w.n;
    default:
        return fibonacci(w.n);
    }
}

// Rule applications, the way the seven equations fire innermost first:
//   add(x, y)  y times add_succ, then add_zero                y + 1
//   mul(x, y)  per unit of y: mul_succ and add(x * k, x);
//              then mul_zero                                  1 + y (x + 2)
//   fib(k)     fib_succ, fib(k - 1), fib(k - 2) and
//              add(fib(k - 1), fib(k - 2)); fib(0), fib(1): 1
inline uint64_t expected_rewrites(const peano_workload& w)
{
    switch (w.operation) {
    case peano_operation::add:
        return w.n + 1;
    case peano_operation::mul:
        return 1 + w.n * (w.n + 2);
    default: {
        uint64_t before = 1, last = 1; // R(k - 2), R(k - 1) for k = 2
        if (w.n < 2)
            return 1;
        for (uint64_t k = 2; k <= w.n; ++k) {
            const uint64_t next = 1 + last + before + fibonacci(k - 2) + 1;
            before = last;
            last = next;
        }
        return last;
    }
    }
}

// The workload's term, built directly (no text): the named constant of the
// operation applied to numerals. Any running Peano transformer on the
// environment names s, add, mul and fib (the hand-written tables or the rule
// file compiled).
inline term_node* peano_input(kir_environment* environment, const peano_workload& w)
{
    const char* name = operation_name(w.operation);
    if (w.operation == peano_operation::fib)
        return xf_examples::peano_operation(environment, name, {w.n});
    return xf_examples::peano_operation(environment, name, {w.n, w.n});
}

// A message context, a default heap context over it, an IR context and environment over it, and the
// Peano transformer on that environment; torn down in reverse.
class peano_host
{
  public:
    peano_host()
    {
        ut_message_context_initialize(&messages_, &registry_);
        ut_heap_context_initialize(&heap_, &messages_);
        ir_.reset(kst_new_ir_context(&heap_.base));
        environment_.reset(kst_new_environment(ir_.get()));
        peano_ = xf_examples::make_peano(environment_.get());
    }
    peano_host(const peano_host&) = delete;
    peano_host& operator=(const peano_host&) = delete;

    _ir_context* ir() const { return ir_.get(); }
    kir_environment* environment() const { return environment_.get(); }
    xf_examples::transformer& peano() const { return *peano_; }
    ut_heap_context& heap() { return heap_; }

    // The workload's term, built directly (no text).
    term_node* input(const peano_workload& w) const { return peano_input(environment(), w); }

  private:
    struct destroy_heap {
        void operator()(ut_heap_context* heap) const { ut_heap_context_destroy(heap); }
    };
    struct delete_ir {
        void operator()(_ir_context* ir) const { kst_delete_ir_context(ir); }
    };
    struct delete_environment {
        void operator()(kir_environment* environment) const { kst_delete_environment(environment); }
    };

    // Declaration order is teardown order, reversed.
    ut_message_registry registry_{};
    _message_context messages_{};
    ut_heap_context heap_{};
    std::unique_ptr<ut_heap_context, destroy_heap> heap_owner_{&heap_};
    std::unique_ptr<_ir_context, delete_ir> ir_;
    std::unique_ptr<kir_environment, delete_environment> environment_;
    std::unique_ptr<xf_examples::transformer> peano_;
};

} // namespace xf_bench
