// What the engine's program says it does not run, and where: the first
// thing in the file, with its line and column (what `xfc check` prints as
// a note); and that everything else compiles into a program the engine
// runs. A file the engine leaves to the library still gives the library's
// results through engine::evaluate.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

namespace
{

struct refusal_case {
    const char* rules;   // after the common declarations
    const char* message; // "" when the engine runs the file
    uint32_t line;
    uint32_t column;
};

const char* const declarations = "constant f, g, h, s, m, k\n"; // line 1

const refusal_case refusal_cases[] = {
    {"rule r: f(x, rest...) => g(rest..., x)\n", "", 0, 0},
    {"rule r: f(xs..., x) => g(x, xs...)\n", "", 0, 0},
    {"rule r: f(a, mid..., b) => g(b, mid..., a, mid...)\n", "", 0, 0},
    {"rule r: f(x) => g(x, x)\n", "", 0, 0},
    {"rule r: f(xs..., m(y), zs...) => y\n", "rule `r` has two sequence variables in one argument list",
     2, 24},
    {"rule r: f(x) => \\y:int. g(x, y)\n", "rule `r` builds an abstraction", 2, 17},
    {"rule r: f(x) => g(x, z:int)\n", "rule `r` makes a fresh variable", 2, 22},
    {"rule r each: f(xs..., m(y), zs...) => f(xs..., y, zs...)\n", "rule `r` is an `each` rule", 2, 6},
    // A rule that can never fire is not the engine's concern.
    {"rule a: f(x) => x\nrule b: f(y) => \\z:int. y\n", "", 0, 0},
};

TEST(engine_program, names_the_first_thing_it_does_not_run_with_its_place)
{
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.rules);
        xfc::host host;
        std::vector<xfc::diagnostic> diagnostics;
        xfc::options options;
        options.file = "refusals.xfr";
        auto rules = xfc::transformer::compile(host, std::string(declarations) + c.rules, options, diagnostics);
        for (const xfc::diagnostic& d : diagnostics)
            EXPECT_NE(d.level, xfc::diagnostic::severity::error) << d.text();
        ASSERT_NE(rules, nullptr);
        const xfc::engine_code::program program = rules->engine_program();
        EXPECT_EQ(program.unsupported, c.message);
        EXPECT_EQ(program.unsupported_line, c.line);
        EXPECT_EQ(program.unsupported_column, c.column);
        xfc::engine engine(*rules);
        EXPECT_EQ(engine.runs_rules(), c.message[0] == '\0');
        // The engine's results are the library's either way.
        for (const char* text : {"f(1, 2, 3)", "f(m(4), 5)", "f(6)"}) {
            term_node* a = host.parse(text);
            term_node* b = host.parse(text);
            rules->evaluate(&a);
            engine.evaluate(&b);
            EXPECT_EQ(host.print(a, rules->pid_table()), host.print(b, rules->pid_table())) << text;
            host.release(a);
            host.release(b);
        }
    }
}

} // namespace
