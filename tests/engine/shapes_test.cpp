// Deep and wide terms through the engine on a test's own thread (the
// default stack): a Peano sum a million levels deep, taken in, rewritten and
// handed back without recursion on the C stack, every level labelled as the
// library labels a small sum; and applications of 100,000 arguments, every
// one rewritten, or the whole bound by a rule, as the library does them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "engine_harness.h"

namespace
{

using namespace xf_engine_test;

struct peano {
    peano() : t(compile_text(host, read_text(source_dir() / "examples/peano/peano.xfr"), {}))
    {
        term_node* s_term = host.parse("s");
        term_node* zero_term = host.parse("0");
        s = kir_constant_of(s_term);
        zero = kir_constant_of(zero_term);
        // The named constant and the integer stay held by the environment
        // and by the terms made below.
        kst_copy_constant(host.ir(), s);
        kst_copy_constant(host.ir(), zero);
        host.release(s_term);
        host.release(zero_term);
    }
    ~peano()
    {
        kst_delete_constant(host.ir(), s);
        kst_delete_constant(host.ir(), zero);
    }

    // s^n(inner), made in a loop; `inner` is taken over (null: 0).
    term_node* numeral(std::size_t n, term_node* inner = nullptr)
    {
        _ir_context* ir = host.ir();
        term_node* term = inner != nullptr ? inner : kst_new_constant_term(ir, 0, zero);
        for (std::size_t i = 0; i < n; ++i) {
            term_node* parts[] = {kst_new_constant_term(ir, 0, s), term};
            term = kst_new_application_n(ir, 0, 2, parts);
        }
        return term;
    }

    term_node* apply(const char* head, std::vector<term_node*> arguments)
    {
        arguments.insert(arguments.begin(), host.parse(head));
        return kst_new_application_n(host.ir(), 0, static_cast<uint32_t>(arguments.size()),
                                     arguments.data());
    }

    uint64_t count(const xfc::engine& engine, const char* rule) const
    {
        for (uint32_t r = 0; r < t->rule_count(); ++r)
            if (t->rule_name(r) == rule)
                return engine.rule_applications(r);
        ADD_FAILURE() << "no rule " << rule;
        return 0;
    }

    xfc::host host;
    std::unique_ptr<xfc::transformer> t;
    constant_node* s = nullptr;
    constant_node* zero = nullptr;
};

// The PIDs of s^n(0) from its root down to its 0, and of its heads, as the
// library labels the normal form of add(s^a(0), s^b(0)) with a + b = n.
struct numeral_pids {
    std::vector<uint32_t> levels;
    std::vector<uint32_t> heads;
};
numeral_pids library_numeral_pids(peano& p, std::size_t a, std::size_t b)
{
    term_node* sum = p.apply("add", {p.numeral(a), p.numeral(b)});
    p.t->evaluate(&sum);
    numeral_pids pids;
    for (term_node* at = sum;; at = kir_argument_slots(at)[1]) {
        pids.levels.push_back(p.t->pid_of(at));
        if (kir_kind(at) != KIR_APPLICATION)
            break;
        pids.heads.push_back(p.t->pid_of(kir_argument_slots(at)[0]));
    }
    p.host.release(sum);
    return pids;
}

TEST(engine_shapes, a_sum_a_million_levels_deep_on_the_default_stack)
{
    peano p;
    ASSERT_TRUE(p.t);
    xfc::engine engine(*p.t);
    ASSERT_TRUE(engine.runs_rules()) << engine.unsupported();
    // The library on a small sum: the PIDs of the top level, and of the
    // levels near the 0, which the deep sum must have too.
    const numeral_pids library = library_numeral_pids(p, 3, 4);
    const std::vector<uint32_t>& small = library.levels;
    ASSERT_EQ(small.size(), 8u);
    const std::size_t a = 400000;
    const std::size_t b = 600000;
    term_node* sum = p.apply("add", {p.numeral(a), p.numeral(b)});
    engine.evaluate(&sum);
    std::size_t depth = 0;
    std::size_t wrong = 0;
    term_node* at = sum;
    for (; kir_kind(at) == KIR_APPLICATION; at = kir_argument_slots(at)[1], ++depth) {
        const std::size_t from_bottom = a + b - depth;
        const uint32_t expected =
            from_bottom < small.size() ? small[small.size() - 1 - from_bottom] : small[0];
        if (kir_argument_count(at) != 2 || p.t->pid_of(at) != expected ||
            p.t->pid_of(kir_argument_slots(at)[0]) != library.heads[0] ||
            kir_constant_of(kir_argument_slots(at)[0]) != p.s)
            ++wrong;
    }
    EXPECT_EQ(depth, a + b);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(kir_kind(at), static_cast<uint32_t>(KIR_CONSTANT));
    EXPECT_EQ(kir_constant_of(at), p.zero);
    EXPECT_EQ(p.t->pid_of(at), small.back());
    EXPECT_EQ(p.count(engine, "add_succ"), b);
    EXPECT_EQ(p.count(engine, "add_zero"), 1u);
    EXPECT_EQ(engine.live_nodes(), 0u);
    EXPECT_GE(engine.peak_nodes(), a + b);

    // Deep terms that stay as they are: a numeral, and one around a sum.
    term_node* numeral = p.numeral(a + b);
    engine.evaluate(&numeral);
    term_node* around = p.numeral(a + b, p.apply("add", {p.numeral(1), p.numeral(2)}));
    engine.evaluate(&around);
    std::size_t numeral_depth = 0;
    for (at = numeral; kir_kind(at) == KIR_APPLICATION; at = kir_argument_slots(at)[1])
        ++numeral_depth;
    std::size_t around_depth = 0;
    for (at = around; kir_kind(at) == KIR_APPLICATION; at = kir_argument_slots(at)[1])
        ++around_depth;
    EXPECT_EQ(numeral_depth, a + b);
    EXPECT_EQ(around_depth, a + b + 3);
    EXPECT_EQ(p.t->pid_of(numeral), small[0]);
    EXPECT_EQ(engine.live_nodes(), 0u);
    p.host.release(sum);
    p.host.release(numeral);
    p.host.release(around);
}

// Library and engine on copies of one term: the same text with PIDs, info
// fields and counts.
void expect_as_in_the_library(peano& p, term_node* input)
{
    term_node* library = copy_of(p.host.ir(), input);
    term_node* engined = copy_of(p.host.ir(), input);
    xfc::engine engine(*p.t);
    p.t->reset_counts();
    p.t->evaluate(&library);
    engine.evaluate(&engined);
    EXPECT_EQ(shortened(p.host.print(engined, p.t->pid_table())),
              shortened(p.host.print(library, p.t->pid_table())));
    EXPECT_EQ(first_difference(library, engined), "");
    for (uint32_t r = 0; r < p.t->rule_count(); ++r)
        EXPECT_EQ(engine.rule_applications(r), p.t->rule_applications(r)) << p.t->rule_name(r);
    EXPECT_EQ(engine.live_nodes(), 0u);
    p.host.release(library);
    p.host.release(engined);
    p.host.release(input);
}

constexpr std::size_t wide = 100000;

TEST(engine_shapes, applications_of_100000_arguments)
{
    peano p;
    ASSERT_TRUE(p.t);
    // Every argument rewritten: fib(s(s(0))) is s(0), add(s(0), s(0)) is s(s(0)).
    std::vector<term_node*> arguments;
    for (std::size_t i = 0; i < wide; ++i)
        arguments.push_back(i % 2 == 0 ? p.apply("fib", {p.numeral(2)})
                                       : p.apply("add", {p.numeral(1), p.numeral(1)}));
    {
        SCOPED_TRACE("every argument rewritten");
        expect_as_in_the_library(p, p.apply("mul", arguments));
    }
    // The whole bound by a rule: add(x, s(s(0))) is s(s(x)), x the wide term.
    arguments.clear();
    for (std::size_t i = 0; i < wide; ++i)
        arguments.push_back(p.numeral(i % 3));
    {
        SCOPED_TRACE("bound by a rule");
        expect_as_in_the_library(p, p.apply("add", {p.apply("s", arguments), p.numeral(2)}));
    }
}

} // namespace

// A rule that takes a term apart and starts another before its own template
// is done lets go of the parts no later step reads: the sieve (sieve(cons(p,
// xs)) => cons(p, sieve(filter(p, xs)))) keeps no earlier list alive at each
// level, so the most nodes alive at once grow with the list, not with the
// list times the primes.
TEST(engine_shapes, a_sieve_keeps_no_list_a_rule_took_apart)
{
    const auto binary = [](std::size_t n) {
        std::string text;
        std::size_t levels = 0;
        for (; n != 0; n /= 2, ++levels)
            text += n % 2 != 0 ? "b1(" : "b0(";
        return text + "0" + std::string(levels, ')');
    };
    std::size_t peaks[2] = {0, 0};
    const std::size_t sizes[2] = {1000, 4000};
    for (int i = 0; i < 2; ++i) {
        xfc::host host;
        std::unique_ptr<xfc::transformer> t =
            compile_text(host, read_text(source_dir() / "bench/rules/sieve.xfr"), {});
        ASSERT_NE(t, nullptr);
        xfc::engine engine(*t);
        term_node* term = host.parse("primes(nat(" + binary(sizes[i]) + "))");
        engine.evaluate(&term);
        EXPECT_EQ(host.print(term).rfind("cons(2, cons(3, cons(5, ", 0), 0u);
        EXPECT_EQ(engine.live_nodes(), 0u);
        peaks[i] = engine.peak_nodes();
        host.release(term);
    }
    // Four times the list: about four times the nodes (the list times the
    // primes below it would be some thirteen times).
    EXPECT_LT(peaks[1], 6 * peaks[0]) << peaks[0] << " then " << peaks[1];
}
