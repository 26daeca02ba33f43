// xfmr's line reader (examples/xfmr/driver.h) when a line fails: every kind
// of failure is reported at its line and column, the line gives back all it
// made, and the next line runs; the memory limit of the run's heap
// (run_memory::set_limit); lines too long to keep (read_line, skip_line).
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "xfmr/driver.h"
#include "xfmr/run_memory.h"

namespace
{

// The text written to a stream, read back.
class captured_stream
{
  public:
    captured_stream() : file_(std::tmpfile()) {}
    ~captured_stream() { std::fclose(file_); }
    captured_stream(const captured_stream&) = delete;
    captured_stream& operator=(const captured_stream&) = delete;
    std::FILE* get() const { return file_; }
    // Everything written since the last take.
    std::string take()
    {
        std::fflush(file_);
        const long end = std::ftell(file_);
        std::string text(static_cast<std::size_t>(end - taken_), '\0');
        std::fseek(file_, taken_, SEEK_SET);
        const std::size_t got = std::fread(text.data(), 1, text.size(), file_);
        text.resize(got);
        std::fseek(file_, 0, SEEK_END);
        taken_ = end;
        return text;
    }

  private:
    std::FILE* file_;
    long taken_ = 0;
};

// A transformer on its own run memory, with the options of xfmr's file
// reader (errors marked on `out`).
struct line_world {
    explicit line_world(const char* rules = nullptr, xfc::options compile_options = {})
        : host(memory.context())
    {
        if (rules == nullptr) {
            xfmr::options options;
            transformer = xfmr::compile_transformer(options, host, stderr);
        } else {
            std::vector<xfc::diagnostic> diagnostics;
            transformer = xfc::transformer::compile(host, rules, compile_options, diagnostics);
            for (const xfc::diagnostic& d : diagnostics)
                ADD_FAILURE() << d.text();
        }
    }
    ~line_world()
    {
        transformer.reset();
    }

    xfmr::line_outcome line(const std::string& text, uint64_t number)
    {
        return xfmr::process_line(*transformer, text, "in", number, out.get(), err.get(), how);
    }

    xfmr::run_memory memory{nullptr};
    xfc::host host;
    std::unique_ptr<xfc::transformer> transformer;
    captured_stream out;
    captured_stream err;
    xfmr::line_options how;
};

std::string twice_nested(int depth)
{
    std::string term = "f:fun(int,int)";
    for (int i = 0; i < depth; ++i)
        term = "twice(" + term + ")";
    return term;
}

// A type with 65,536 constructors of its own: more than the registry holds
// besides int and nat.
std::string too_many_constructors()
{
    std::string term = "v:big(";
    for (int i = 0; i < 65536; ++i)
        term += (i == 0 ? "t" : ",t") + std::to_string(i);
    return term + ")";
}

const char throwing_rules[] = "constant boom : fun(int, int)\n"
                              "rule boom: boom(x : integer) => @explode(x)\n";

xfc::options throwing_builder()
{
    xfc::options options;
    options.builders.push_back({"explode", [](const xfc::builder_call&) -> term_node* {
                                    throw std::runtime_error("the builder gave up");
                                }});
    return options;
}

struct failing_line {
    const char* what;
    const char* rules; // null: arith
    bool throwing_builder;
    std::size_t extra_memory; // the limit, above what the transformer took; 0: none
    std::string text;
    std::string report; // after "in:2:"
};

// Each failure is reported on its line, the line is marked on `out`, the
// run's memory and type constructors come back to where they were, and the
// next line is rewritten.
TEST(xfmr_lines, every_failure_of_a_line_is_reported_there_and_the_next_line_runs)
{
    const failing_line cases[] = {
        {"a parse error", nullptr, false, 0, "plus(1, ", "9: error: unexpected end of text, expected a term"},
        {"over the memory limit", nullptr, false, std::size_t{4} << 20, "   " + twice_nested(25),
         "4: error: over the memory limit of LIMIT bytes (--max-memory)"},
        {"an error of the term IR", nullptr, false, 0, too_many_constructors(),
         "1: error: k_ir: more than 65536 type constructors"},
        {"a rule that throws", throwing_rules, true, 0, "  boom(3)",
         "3: error: the rewrite failed: the builder gave up"},
    };
    for (const failing_line& c : cases) {
        SCOPED_TRACE(c.what);
        line_world world(c.rules, c.throwing_builder ? throwing_builder() : xfc::options{});
        ASSERT_NE(world.transformer, nullptr);
        const char* good = c.rules == nullptr ? "plus(1, 2)" : "boom(x:int)";
        const char* good_result = c.rules == nullptr ? "3  [integer>0]\n" : "boom(x:int)  [";
        ASSERT_EQ(world.line(good, 1), xfmr::line_outcome::rewritten);
        world.out.take();
        std::string report = c.report;
        if (c.extra_memory != 0) {
            world.memory.set_limit(world.memory.live_bytes() + c.extra_memory);
            report.replace(report.find("LIMIT"), 5, std::to_string(world.memory.limit()));
        }
        const uint32_t constructors = kst_type_constructor_count(world.host.ir());

        // Twice, so that what a failed line kept would show as growth.
        std::size_t blocks = 0;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(world.line(c.text, 2), xfmr::line_outcome::bad);
            EXPECT_EQ(world.err.take(), "in:2:" + report + "\n");
            EXPECT_EQ(world.out.take(), "2: error\n");
            EXPECT_EQ(kst_type_constructor_count(world.host.ir()), constructors);
            if (round == 0)
                blocks = world.memory.live_blocks();
            else
                EXPECT_EQ(world.memory.live_blocks(), blocks);

            EXPECT_EQ(world.line(good, 3), xfmr::line_outcome::rewritten);
            EXPECT_EQ(world.out.take().substr(0, std::strlen(good_result)), good_result);
            EXPECT_EQ(world.err.take(), "");
        }
    }
}

const char typed_rules[] = "constant nil : list\n"
                           "constant cons : fun(int, list, list)\n"
                           "constant len : fun(list, int)\n"
                           "constant s : fun(int, int)\n"
                           "constant pair\n"
                           "rule len_nil:  len(nil)           => 0\n"
                           "rule len_cons: len(cons(_x, xs))  => s(len(xs))\n";

// A term that does not fit the types the rule file declares for its
// constants fails its line, in the engine and in the library alike, at the
// column where it starts; with the check off it is rewritten as before.
TEST(xfmr_lines, a_term_that_does_not_fit_the_declared_types_fails_its_line)
{
    struct typed_line {
        std::string text;
        std::string report;      // after "in:2:"; empty: the line is rewritten
        std::string normal_form; // when it is rewritten (checked or not)
    };
    const typed_line cases[] = {
        {"len(cons(1, 2))", "1: error: argument 2 of `cons` has type int, expected list",
         "s(len(2))"},
        {"  len(nil, nil)", "3: error: `len` takes 1 argument, given 2", "len(nil, nil)"},
        {"nil(1)", "1: error: `nil` takes 0 arguments, given 1", "nil(1)"},
        {"len(cons(b:bool, nil))", "1: error: argument 1 of `cons` has type bool, expected int",
         "s(0)"},
        // innermost first: len(nil) fits, and is an int
        {"len(len(nil))", "1: error: argument 1 of `len` has type int, expected list", "len(0)"},
        // #nil:sym is the named constant nil; #other:sym a symbol of its own
        {"s(#nil:sym)", "1: error: argument 1 of `s` has type list, expected int", "s(nil)"},
        {"len(cons(1, #other:sym))", "1: error: argument 2 of `cons` has type sym, expected list",
         "s(len(#other:sym))"},
        {"f:fun(int, int)(nil)", "1: error: argument 1 of `f` has type list, expected int",
         "(f:fun(int, int))(nil)"},
        {"\\x:bool. cons(x, nil)", "1: error: argument 1 of `cons` has type bool, expected int",
         "\\x:bool. cons(x, nil)"},
        // what fits, or is not known
        {"len(cons(1, cons(2, nil)))", "", "s(s(0))"},
        {"pair(1, nil, b:bool)", "", "pair(1, nil, b:bool)"},
        {"len(l:list)", "", "len(l:list)"},
        {"len(\\x:int. x)", "", "len(\\x:int. x)"},
        {"len(cons(1, nil))(2)", "", "s(0)(2)"},
        {"cons(#red:colour, nil)", "1: error: argument 1 of `cons` has type colour, expected int",
         "cons(#red:colour, nil)"},
    };
    for (const bool in_engine : {true, false}) {
        SCOPED_TRACE(in_engine ? "engine" : "library");
        line_world world(typed_rules);
        ASSERT_NE(world.transformer, nullptr);
        std::unique_ptr<xfc::engine> engine;
        if (in_engine) {
            engine = std::make_unique<xfc::engine>(*world.transformer);
            ASSERT_TRUE(engine->runs_rules());
            world.how.engine = engine.get();
        }
        for (const typed_line& c : cases) {
            SCOPED_TRACE(c.text);
            for (const bool check : {true, false}) {
                world.how.check_types = check;
                const xfmr::line_outcome outcome = world.line(c.text, 2);
                if (check && !c.report.empty()) {
                    EXPECT_EQ(outcome, xfmr::line_outcome::bad);
                    EXPECT_EQ(world.err.take(),
                              "in:2:" + c.report + " (--no-type-check accepts it)\n");
                    EXPECT_EQ(world.out.take(), "2: error\n");
                    continue;
                }
                EXPECT_EQ(outcome, xfmr::line_outcome::rewritten);
                EXPECT_EQ(world.err.take(), "");
                const std::string out = world.out.take();
                EXPECT_EQ(out.substr(0, out.find("  [")), c.normal_form);
            }
        }
    }
}

// A stream of lines with types of their own, more than the registry holds at
// once: every line is rewritten, and the registry ends as it began.
TEST(xfmr_lines, new_types_line_after_line_never_fill_the_registry)
{
    line_world world;
    world.how.quiet = true;
    const uint32_t constructors = kst_type_constructor_count(world.host.ir());
    for (uint64_t i = 0; i < 70000; ++i)
        ASSERT_EQ(world.line("v:t" + std::to_string(i), i + 1), xfmr::line_outcome::rewritten)
            << world.err.take();
    EXPECT_EQ(kst_type_constructor_count(world.host.ir()), constructors);
}

TEST(xfmr_lines, the_memory_limit_refuses_what_would_pass_it_and_asks_the_heap_nothing)
{
    xfmr::run_memory memory(nullptr);
    _memory_context* context = memory.context();
    memory.set_limit(1000);
    void* small = ut_mem_alloc(context, 100); // counts its class, 112
    void* large = ut_mem_alloc(context, 800);
    std::memset(large, 7, 800);
    EXPECT_EQ(memory.live_bytes(), 912u);

    // 100 bytes would count 112: over. Neither the heap nor the counts change.
    try {
        ut_mem_alloc(context, 100);
        ADD_FAILURE() << "allocated over the limit";
    } catch (const xfmr::memory_limit_reached& e) {
        EXPECT_STREQ(e.what(), "over the memory limit of 1000 bytes (--max-memory)");
        EXPECT_EQ(e.limit(), 1000u);
    }
    EXPECT_EQ(memory.live_blocks(), 2u);
    EXPECT_EQ(memory.live_bytes(), 912u);
    // Growth counts its difference; a failed one leaves the block as it was.
    EXPECT_THROW(ut_mem_realloc(context, large, 900), std::bad_alloc);
    EXPECT_EQ(static_cast<unsigned char*>(large)[799], 7);
    EXPECT_EQ(memory.live_bytes(), 912u);
    large = ut_mem_realloc(context, large, 888);
    EXPECT_EQ(memory.live_bytes(), 1000u);
    // Exactly at the limit: nothing more, not even a block of 0 bytes.
    EXPECT_THROW(ut_mem_alloc(context, 0), xfmr::memory_limit_reached);
    // Shrinking and releasing need no room, and give it back.
    large = ut_mem_realloc(context, large, 400);
    context->release(small);
    EXPECT_EQ(memory.live_bytes(), 400u);
    void* again = ut_mem_alloc(context, 600);

    // Below what is live, every request fails; without a limit none does.
    memory.set_limit(500);
    EXPECT_THROW(ut_mem_alloc(context, 1), xfmr::memory_limit_reached);
    memory.set_limit(0);
    void* free_again = ut_mem_alloc(context, 100000);
    context->release(free_again);
    context->release(again);
    context->release(large);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// read_line keeps a line of up to max_line bytes; a longer one is reported
// as soon as it passes the limit, never stored, and skip_line drops the rest.
TEST(xfmr_lines, a_line_longer_than_the_limit_is_not_stored)
{
    struct read_case {
        const char* what;
        std::string input;
        std::size_t max_line;
        // What each read gives: a line, or "TOO LONG" (then skip_line).
        std::vector<std::string> reads;
    };
    const std::string huge(1 << 20, 'x');
    const read_case cases[] = {
        {"at the limit", "abc\nde\n", 3, {"abc", "de"}},
        {"one over", "abcd\nde\n", 3, {"TOO LONG", "de"}},
        {"the last line, without a line feed", "ab\nabcd", 3, {"ab", "TOO LONG"}},
        {"a blank line after a long one", "abcdef\n\nz", 3, {"TOO LONG", "", "z"}},
        {"a megabyte of one line", huge + "\nok\n", 64, {"TOO LONG", "ok"}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = c.input;
        std::FILE* in = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        std::string line;
        bool too_long = false;
        for (const std::string& expected : c.reads) {
            ASSERT_TRUE(xfmr::read_line(in, c.max_line, &line, &too_long));
            if (expected == "TOO LONG") {
                EXPECT_TRUE(too_long);
                EXPECT_EQ(line, "");
                // Never held whole.
                EXPECT_LE(line.capacity(), 2 * c.max_line + 16);
                xfmr::skip_line(in);
            } else {
                EXPECT_FALSE(too_long);
                EXPECT_EQ(line, expected);
            }
        }
        EXPECT_FALSE(xfmr::read_line(in, c.max_line, &line, &too_long));
        std::fclose(in);
    }
}

} // namespace
