// Deep terms and the C stack. Evaluation recurses once per level of a term,
// and a rewrite whose template fires the next rule nests rule runs as deep,
// all on the calling thread's stack. The README ("Deep terms") documents the
// stack each level costs and the depths that an 8 MiB stack handles; this
// file holds those figures and proves them:
//
//   - each shape, at its documented depth, is evaluated correctly on a thread
//     whose stack is 8 MiB (in builds without optimization or with
//     sanitizers, whose frames are larger, on a stack four times as large);
//   - in the optimized build without sanitizers, the stack that one level
//     takes, measured on a painted stack between two depths, is at most the
//     documented figure.
//
// The shapes, all rewritten by the Peano transformer:
//   numeral        s^n(0)                    labelled, no rule fires
//   add            add(s^n(0), s^n(0))       n + 1 rules, each run nested in
//                                            the template of the one before
//   chain          (f:int)(0)(0)...(0)       n applications nested through
//                                            their heads, no rule fires
//   redex chain    (f:int)(add(0, 0))...     a rule at every level, at the
//                                            deepest point of the recursion too
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/transformer.h"
#include "ir_fixture.h"
#include "peano/peano.h"

namespace
{

// ------------------------------------------------------ the documented figures

constexpr size_t mib = size_t{1} << 20;

struct shape {
    const char* name;
    // The README's figures for the optimized build (RelWithDebInfo, g++).
    size_t documented_bytes_per_level;
    uint64_t documented_depth_8mib;
};

const shape numeral = {"numeral", 32, 250000};
const shape add = {"add", 336, 20000};
const shape chain = {"chain", 32, 250000};
const shape redex_chain = {"redex chain", 32, 250000};

// How many times larger the frames of this build may be than those of the
// optimized build without sanitizers, for which the figures hold (the asan
// preset's take about three times as much).
constexpr size_t frame_factor()
{
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    return 4;
#else
    return 1;
#endif
}

// ------------------------------------------------------------ stack threads

template <class Work> struct job {
    Work* work;
    std::exception_ptr failure;
    static void* run(void* argument)
    {
        auto* self = static_cast<job*>(argument);
        try {
            (*self->work)();
        } catch (const std::exception&) {
            self->failure = std::current_exception(); // rethrown by the waiting thread
        }
        return nullptr;
    }
};

template <class Work> void join(pthread_attr_t* attributes, Work& work)
{
    job<Work> task{&work, nullptr};
    pthread_t thread;
    const int code = pthread_create(&thread, attributes, &job<Work>::run, &task);
    if (code != 0)
        throw std::runtime_error(std::string("pthread_create: ") + std::strerror(code));
    pthread_join(thread, nullptr);
    if (task.failure)
        std::rethrow_exception(task.failure);
}

// Runs `work` on a new thread with a stack of `size` bytes.
template <class Work> void run_on_stack(size_t size, Work work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    const int code = pthread_attr_setstacksize(&attributes, size);
    if (code != 0)
        throw std::runtime_error(std::string("pthread_attr_setstacksize: ") + std::strerror(code));
    join(&attributes, work);
    pthread_attr_destroy(&attributes);
}

// Runs `work` on a new thread whose stack of `size` bytes is painted with a
// pattern first, and returns how many bytes of it the work wrote to.
template <class Work> size_t stack_touched(size_t size, Work work)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::runtime_error("mmap of a stack failed");
    auto* bytes = static_cast<unsigned char*>(block);
    std::memset(bytes, 0xA5, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, block, size);
    join(&attributes, work);
    pthread_attr_destroy(&attributes);
    size_t untouched = 0; // the stack grows down, from the end of the block
    while (untouched < size && bytes[untouched] == 0xA5)
        ++untouched;
    munmap(block, size);
    return size - untouched;
}

// --------------------------------------------------------------- the shapes

class deep_terms : public ::testing::Test
{
  protected:
    void SetUp() override { peano = xf_examples::make_peano(fx.env); }
    void TearDown() override
    {
        peano.reset();
        EXPECT_EQ(fx.close(), 0u);
    }

    // Builds the shape at depth n (iteratively: nothing here recurses).
    term_node* build(const shape& s, uint64_t n)
    {
        if (&s == &numeral)
            return xf_examples::peano_numeral(fx.env, n);
        if (&s == &add)
            return xf_examples::peano_operation(fx.env, "add", {n, n});
        std::string text = "(f:int)";
        const char* argument = &s == &chain ? "(0)" : "(add(0, 0))";
        text.reserve(text.size() + n * std::strlen(argument));
        for (uint64_t i = 0; i < n; ++i)
            text += argument;
        return fx.term(text);
    }

    // Whether `term` is what the rewrite of the shape at depth n gives.
    bool is_result(const shape& s, uint64_t n, term_node* term)
    {
        if (&s == &numeral)
            return xf_examples::peano_value(term) == static_cast<int64_t>(n);
        if (&s == &add)
            return xf_examples::peano_value(term) == static_cast<int64_t>(2 * n);
        // (f)(0)...(0): n applications down the heads, each to the integer 0.
        for (uint64_t i = 0; i < n; ++i) {
            if (kir_kind(term) != KIR_APPLICATION || kir_argument_count(term) != 2)
                return false;
            const term_node* argument = kir_argument_slots(term)[1];
            if (kir_kind(argument) != KIR_CONSTANT ||
                kir_constant_of(argument)->value_kind != KIR_VALUE_INTEGER ||
                kir_constant_of(argument)->value.integer != 0)
                return false;
            term = kir_argument_slots(term)[0];
        }
        return kir_kind(term) == KIR_VARIABLE;
    }

    uint64_t rules_fired(const shape& s, uint64_t n)
    {
        return &s == &add ? n + 1 : &s == &redex_chain ? n : 0;
    }

    // Evaluates the shape at depth n on a stack of `size` bytes (painted when
    // `touched` is given) and checks the result.
    void evaluate(const shape& s, uint64_t n, size_t size, size_t* touched = nullptr)
    {
        term_node* term = build(s, n);
        peano->reset_counts();
        const auto work = [&] { peano->evaluate(&term); };
        if (touched != nullptr)
            *touched = stack_touched(size, work);
        else
            run_on_stack(size, work);
        EXPECT_TRUE(is_result(s, n, term)) << s.name << " at depth " << n;
        EXPECT_EQ(peano->rule_applications(), rules_fired(s, n)) << s.name;
        fx.drop(term);
    }

    xf_test::ir_fixture fx;
    std::unique_ptr<xf_examples::transformer> peano;
};

const shape* const shapes[] = {&numeral, &add, &chain, &redex_chain};

TEST_F(deep_terms, the_documented_depths_fit_in_8_mib)
{
    for (const shape* s : shapes) {
        SCOPED_TRACE(s->name);
        evaluate(*s, s->documented_depth_8mib, 8 * mib * frame_factor());
    }
}

// The stack of one level, from two depths, so that what a run takes whatever
// its depth drops out.
TEST_F(deep_terms, each_level_takes_at_most_the_documented_stack)
{
    constexpr uint64_t low = 2000;
    constexpr uint64_t high = 12000;
    for (const shape* s : shapes) {
        SCOPED_TRACE(s->name);
        size_t at_low = 0;
        size_t at_high = 0;
        const size_t size = 16 * mib * frame_factor();
        evaluate(*s, low, size, &at_low);
        evaluate(*s, high, size, &at_high);
        ASSERT_GT(at_high, at_low);
        const double per_level = static_cast<double>(at_high - at_low) / (high - low);
        std::cout << "[ stack ] " << s->name << ": " << per_level << " bytes per level, "
                  << at_low - static_cast<size_t>(per_level * low) << " bytes besides" << std::endl;
        ::testing::Test::RecordProperty(std::string(s->name) + " bytes per level",
                                        std::to_string(per_level));
        if (frame_factor() == 1) {
            EXPECT_LE(per_level, static_cast<double>(s->documented_bytes_per_level));
        }
    }
}

} // namespace
