// The rule runs and the evaluator take short cuts when the records hold the
// library's own operations: an application pattern of fixed form binds its
// arguments straight from their slots instead of through a parse tree, and an
// application is labelled with the dense table's step in place. Here the same
// rules run twice, once with the records as the start-up left them and once
// with every parser operation and the step replaced by a forwarder of its own
// (the same operations, reached through the records' fields, so that the
// short cuts are not taken), and both must give the same normal form, PID
// and per-rule counts on every input.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/ir_xfmr.h>
#include <xfc/xfc.h>

namespace
{

const char peano_rules[] = R"(
constant s   : fun(int, int)
constant add : fun(int, int, int)
constant mul : fun(int, int, int)
constant fib : fun(int, int)
constant f   : fun(int, int, int)
constant g, h

rule add_zero:  add(x, 0)       => x
rule add_succ:  add(x, s(y))    => s(add(x, y))
rule mul_zero:  mul(x, 0)       => 0
rule mul_succ:  mul(x, s(y))    => add(mul(x, y), x)
rule fib_zero:  fib(0)          => 0
rule fib_one:   fib(s(0))       => s(0)
rule fib_succ:  fib(s(s(x)))    => add(fib(s(x)), fib(x))
rule f_swap:    f(s(x), add(y, z)) => f(add(z, y), x)
rule g_rotate:  g(x, ys...)     => h(ys..., x)
)";

// The operations the forwarders reach, and how often each forwarder ran.
// One transformer at a time is forwarded.
struct forwarded_operations {
    decltype(_xf_transformer_::parse) parse = nullptr;
    decltype(_xf_transformer_::leaf) leaf = nullptr;
    decltype(_xf_transformer_::child) child = nullptr;
    decltype(_xf_transformer_::free_tree) free_tree = nullptr;
    xf_step_fn step = nullptr;
    uint64_t parses = 0;
    uint64_t steps = 0;
} forwarded;

_xtype_parse_tree* forward_parse(_dfa_parser_context* context, uint64_t word, uint32_t count,
                                 term_node** slots)
{
    ++forwarded.parses;
    return forwarded.parse(context, word, count, slots);
}
term_node** forward_leaf(_dfa_parser_context* context, _xtype_parse_tree* node)
{
    return forwarded.leaf(context, node);
}
_xtype_parse_tree* forward_child(_dfa_parser_context* context, _xtype_parse_tree* node,
                                 uint32_t index)
{
    return forwarded.child(context, node, index);
}
void forward_free_tree(_memory_context* memory, _xtype_parse_tree* node)
{
    forwarded.free_tree(memory, node);
}
uint32_t forward_step(void* context, uint32_t state, term_node* term)
{
    ++forwarded.steps;
    return forwarded.step(context, state, term);
}

// Replaces the operations of a compiled transformer by the forwarders.
void forward_operations(xfc::transformer& t)
{
    _xf_transformer_* xft = t.state().xft;
    _xf_evaluator* xfe = t.state().xfe;
    forwarded = {xft->parse, xft->leaf, xft->child, xft->free_tree, xfe->step, 0, 0};
    xft->parse = &forward_parse;
    xft->leaf = &forward_leaf;
    xft->child = &forward_child;
    xft->free_tree = &forward_free_tree;
    xfe->step = &forward_step;
}

struct outcome {
    std::string text;
    std::string pid;
    std::vector<uint64_t> counts;
};

outcome run(xfc::host& host, xfc::transformer& t, const char* input)
{
    term_node* term = host.parse(input);
    t.reset_counts();
    t.evaluate(&term);
    outcome o{host.print(term), t.pid_name(t.pid_of(term)) ? t.pid_name(t.pid_of(term)) : "?", {}};
    for (uint32_t r = 0; r < 9; ++r)
        o.counts.push_back(t.rule_applications(r));
    host.release(term);
    return o;
}

std::unique_ptr<xfc::transformer> compile(xfc::host& host)
{
    std::vector<xfc::diagnostic> diagnostics;
    xfc::options options;
    options.file = "paths.xfr";
    auto t = xfc::transformer::compile(host, peano_rules, options, diagnostics);
    EXPECT_NE(t, nullptr);
    return t;
}

TEST(rewrite_paths, own_operations_and_forwarded_ones_rewrite_alike)
{
    const char* const inputs[] = {
        "add(s(s(0)), s(s(s(0))))",
        "mul(s(s(s(0))), s(s(0)))",
        "fib(s(s(s(s(s(s(0)))))))",
        "add(x:int, s(s(0)))",
        "fib(s(s(y:int)))",
        "f(s(s(0)), add(s(0), s(s(0))))",
        "f(s(x:int), add(0, y:int))",
        "add(fib(s(s(s(0)))), mul(s(s(0)), s(0)))",
        "\\n:int. add(n, s(s(0)))",
        "g(0, s(0), add(s(0), 0))",
        "g(fib(s(s(0))))",
        "add(0)",
        "s(0, 0)",
    };
    xfc::host own_host;
    xfc::host forwarded_host;
    std::unique_ptr<xfc::transformer> own = compile(own_host);
    std::unique_ptr<xfc::transformer> other = compile(forwarded_host);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(other, nullptr);
    forward_operations(*other);
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        const outcome expected = run(own_host, *own, input);
        const uint64_t steps_before = forwarded.steps;
        const outcome got = run(forwarded_host, *other, input);
        EXPECT_EQ(got.text, expected.text);
        EXPECT_EQ(got.pid, expected.pid);
        EXPECT_EQ(got.counts, expected.counts);
        EXPECT_GT(forwarded.steps, steps_before) << "the forwarded step was not used";
    }
    // The patterns of fixed form were bound through parse trees.
    EXPECT_GT(forwarded.parses, 0u);
    // Both hosts hold the same blocks: neither way leaves anything behind
    // that the other does not.
    EXPECT_EQ(forwarded_host.live_blocks(), own_host.live_blocks());
}

// The short cuts give the results the rules define, not merely the same ones
// twice: a few normal forms written out.
TEST(rewrite_paths, normal_forms_of_the_own_operations)
{
    struct expected_form {
        const char* input;
        const char* output;
        uint64_t applications;
    };
    const expected_form cases[] = {
        {"add(s(0), s(s(0)))", "s(s(s(0)))", 3},
        {"fib(s(s(s(0))))", "s(s(0))", 8},
        {"f(s(0), add(a:int, b:int))", "f(add(b:int, a:int), 0)", 1},
        {"g(0, s(0), add(s(0), 0))", "h(s(0), s(0), 0)", 2},
        {"add(x:int, s(0))", "s(x:int)", 2},
    };
    xfc::host host;
    std::unique_ptr<xfc::transformer> t = compile(host);
    ASSERT_NE(t, nullptr);
    for (const expected_form& c : cases) {
        SCOPED_TRACE(c.input);
        term_node* term = host.parse(c.input);
        t->reset_counts();
        t->evaluate(&term);
        EXPECT_EQ(host.print(term), c.output);
        EXPECT_EQ(t->rule_applications(), c.applications);
        host.release(term);
    }
}

} // namespace
