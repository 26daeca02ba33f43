// The figures of xfmr's depth guard (examples/xfmr/stack_guard.h) against the
// stack that evaluation really takes, in this build: every shape of term is
// evaluated by a built-in transformer on a painted stack, and what it wrote
// beyond what a term of one level takes must be at most
// depth * stack_per_level + stack_reserve, the room the guard asks for.
//
// The shapes (d levels each):
//   numeral       peano  s^(d-1)(0)                 labelled, no rule fires
//   head chain    peano  (f:int)(0)...(0)           nested through the heads
//   abstractions  peano  \x:int. ... \x:int. 0      nested through the bodies
//   redex chain   peano  (f:int)(add(0, 0))...      a rule at every level
//   not chain     arith  not(...not(x:bool)...)     nested through arguments
//   fold chain    arith  plus(1, plus(1, ...))      a rule at every level
//   sum chain     arith  sum(sum(...sum(1)...))     a rule at every level
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "xfmr/big_stack.h"
#include "xfmr/driver.h"
#include "xfmr/stack_guard.h"

namespace
{

struct shape {
    const char* name;
    const char* transformer;
    const char* open;  // repeated once per level above the innermost
    const char* inner; // the innermost term
    const char* close; // repeated as often as `open`
    uint64_t extra;    // levels of the innermost term beyond the first
};

// For the parameter's line in test listings.
void PrintTo(const shape& s, std::ostream* out)
{
    *out << s.name;
}

const shape shapes[] = {
    {"numeral", "peano", "s(", "0", ")", 0},
    {"head chain", "peano", "", "(f:int)", "(0)", 0},
    {"abstractions", "peano", "\\x:int. ", "0", "", 0},
    {"redex chain", "peano", "", "(f:int)", "(add(0, 0))", 1},
    {"not chain", "arith", "not(", "x:bool", ")", 0},
    {"fold chain", "arith", "plus(1, ", "1", ")", 0},
    {"sum chain", "arith", "sum(", "sum(1)", ")", 1},
};

std::string text_of(const shape& s, uint64_t levels)
{
    std::string text;
    for (uint64_t i = 1; i < levels; ++i)
        text += s.open;
    text += s.inner;
    for (uint64_t i = 1; i < levels; ++i)
        text += s.close;
    return text;
}

struct job {
    const std::function<void()>* work;
    std::exception_ptr failure;
    static void* run(void* argument)
    {
        auto* self = static_cast<job*>(argument);
        try {
            (*self->work)();
        } catch (const std::exception&) {
            self->failure = std::current_exception();
        }
        return nullptr;
    }
};

// Runs `work` on a thread whose stack of `size` bytes is painted first, and
// returns how many bytes of it were written to.
std::size_t stack_touched(std::size_t size, const std::function<void()>& work)
{
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::runtime_error("mmap of a stack failed");
    auto* bytes = static_cast<unsigned char*>(block);
    std::memset(bytes, 0xA5, size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, block, size);
    job task{&work, nullptr};
    pthread_t thread;
    const int code = pthread_create(&thread, &attributes, &job::run, &task);
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        munmap(block, size);
        throw std::runtime_error(std::string("pthread_create: ") + std::strerror(code));
    }
    pthread_join(thread, nullptr);
    std::size_t untouched = 0; // the stack grows down, from the end of the block
    while (untouched < size && bytes[untouched] == 0xA5)
        ++untouched;
    munmap(block, size);
    if (task.failure)
        std::rethrow_exception(task.failure);
    return size - untouched;
}

class xfmr_stack_guard : public ::testing::TestWithParam<shape>
{
  protected:
    void SetUp() override
    {
        xfmr::options options;
        options.transformer = GetParam().transformer;
        transformer = xfmr::compile_transformer(options, host, stderr);
        ASSERT_NE(transformer, nullptr);
    }

    // The stack that evaluating `text` takes (only the evaluation runs on
    // the painted stack).
    std::size_t touched(const std::string& text, uint64_t depth)
    {
        term_node* term = host.parse(text);
        EXPECT_EQ(xfmr::term_depth(term), depth);
        const std::function<void()> work = [&] { transformer->evaluate(&term); };
        std::size_t bytes = 0;
        try {
            bytes = stack_touched(stack_size, work);
        } catch (...) {
            host.release(term);
            throw;
        }
        host.release(term);
        return bytes;
    }

    static constexpr std::size_t stack_size = std::size_t{64} << 20;
    xfc::host host{stderr};
    std::unique_ptr<xfc::transformer> transformer;
};

TEST_P(xfmr_stack_guard, a_term_takes_no_more_than_the_guard_allows)
{
    const shape& s = GetParam();
    const std::size_t base = touched("0", 1);
    constexpr uint64_t low = 2000;
    constexpr uint64_t high = 20000;
    const std::size_t at_low = touched(text_of(s, low), low + s.extra);
    const std::size_t at_high = touched(text_of(s, high), high + s.extra);
    const double per_level = static_cast<double>(at_high - at_low) / (high - low);
    std::cout << "[ stack ] " << s.name << ": " << per_level << " bytes per level, "
              << static_cast<double>(at_low - base) - per_level * low
              << " bytes besides the levels\n";
    EXPECT_LE(at_low - base, (low + s.extra) * xfmr::stack_per_level + xfmr::stack_reserve);
    EXPECT_LE(at_high - base, (high + s.extra) * xfmr::stack_per_level + xfmr::stack_reserve);
}

INSTANTIATE_TEST_SUITE_P(shapes, xfmr_stack_guard, ::testing::ValuesIn(shapes),
                         [](const ::testing::TestParamInfo<shape>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 c = c == ' ' ? '_' : c;
                             return name;
                         });

TEST(xfmr_term_depth, counts_the_levels_of_every_kind_of_term)
{
    xfc::host host(stderr);
    const struct {
        const char* text;
        uint64_t depth;
    } cases[] = {
        {"0", 1},
        {"x:int", 1},
        {"(f:int)()", 2},
        {"(f:int)(0, (g:int)(0, (h:int)(1)), 2)", 4},
        {"(f:int)(0)(0)(0)", 4},
        {"\\x:int. \\y:int. (f:int)(x, y)", 4},
        {"\\. 0", 2},
    };
    for (const auto& c : cases) {
        term_node* term = host.parse(c.text);
        EXPECT_EQ(xfmr::term_depth(term), c.depth) << c.text;
        host.release(term);
    }
    EXPECT_EQ(xfmr::term_depth(nullptr), 0u);
}

TEST(xfmr_stack_room, the_main_thread_and_a_thread_of_a_given_size)
{
    const xfmr::stack_room here = xfmr::current_stack_room();
    ASSERT_TRUE(here.known);
    EXPECT_GT(here.left, 0u);
    EXPECT_LT(here.left, here.size);

    xfmr::stack_room there;
    std::string error;
    ASSERT_TRUE(xfmr::run_with_stack(
        std::size_t{4} << 20, [&] { there = xfmr::current_stack_room(); }, &error))
        << error;
    ASSERT_TRUE(there.known);
    EXPECT_GE(there.size, std::size_t{4} << 20);
    EXPECT_LT(there.left, there.size);
    EXPECT_GT(there.left, there.size - (std::size_t{64} << 10));
}

} // namespace
