// Rule files written to break the compiler or what it writes: more user
// builders than the records hold, names and paths that would end a comment
// or a string of the generated C++ early (compiled here with the build's
// compiler and run beside the same file compiled in memory), and generated
// identifiers that the C++ of the generated-code form already uses.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/check.h>
#include <xfc/emit.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "hostile_toolchain.h"
#include "large_stack.h"
#include "test_memory.h"

namespace
{

namespace fs = std::filesystem;

std::string texts(const std::vector<xfc::diagnostic>& diagnostics)
{
    std::string all;
    for (const xfc::diagnostic& d : diagnostics)
        all += d.text() + "\n";
    return all;
}

bool has_error(const std::vector<xfc::diagnostic>& diagnostics)
{
    for (const xfc::diagnostic& d : diagnostics)
        if (d.level == xfc::diagnostic::severity::error)
            return true;
    return false;
}

// A rule file that calls the last of `count` user builders b1..bN.
std::string calls_builder(unsigned count)
{
    return "constant f : fun(int, int)\nrule r: f(x) => @b" + std::to_string(count) + "(x)\n";
}

TEST(xfc_hostile, user_builders_beyond_the_records_are_an_error_on_every_path)
{
    struct builder_case {
        unsigned count;
        bool fits;
    };
    const builder_case cases[] = {{1, true}, {32, true}, {33, false}, {200, false}};
    for (const builder_case& c : cases) {
        SCOPED_TRACE("builders: " + std::to_string(c.count));
        xfc::options options;
        options.file = "builders.xfr";
        unsigned called = 0;
        for (unsigned i = 1; i <= c.count; ++i)
            options.builders.push_back({"b" + std::to_string(i), [&called, i](const xfc::builder_call& call) {
                                            called = i;
                                            return kst_clone_term(call.h.ir(), call.arguments.at(0));
                                        }});
        const std::string source = calls_builder(c.count);
        const std::string limit_message = "builders.xfr:1:1: error: " + std::to_string(c.count) +
                                          " user builders, more than the 32 a transformer holds\n";

        // In memory: the last builder is the one the rule calls.
        xfc::host h;
        std::vector<xfc::diagnostic> diagnostics;
        auto t = xfc::transformer::compile(h, source, options, diagnostics);
        if (c.fits) {
            ASSERT_NE(t, nullptr) << texts(diagnostics);
            term_node* term = h.parse("f(7)");
            t->evaluate(&term);
            EXPECT_EQ(h.print(term), "7");
            EXPECT_EQ(called, c.count);
            h.release(term);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(texts(diagnostics), limit_message);
        }

        // Emitted: the same limit, and each builder a function of the host's.
        for (const bool compiled : {false, true}) {
            options.compiled = compiled;
            std::string header, body;
            diagnostics.clear();
            const bool ok = xfc::emit_cpp(source, options, "many", header, body, diagnostics);
            EXPECT_EQ(ok, c.fits) << texts(diagnostics);
            if (c.fits) {
                EXPECT_NE(header.find("many_build_b" + std::to_string(c.count) + "("), std::string::npos);
            } else {
                EXPECT_EQ(texts(diagnostics), limit_message);
                EXPECT_TRUE(header.empty() && body.empty());
            }
        }
    }
}

struct name_case {
    const char* name;
    const char* error; // "" when the name is a good stem
};

TEST(xfc_hostile, names_of_generated_files_are_identifiers_that_no_header_declares)
{
    const name_case cases[] = {
        {"int", ""},
        {"class", ""},
        {"xfc", ""},
        {"r2", ""},
        {"xfc_generated", "the name \"xfc_generated\" makes `xfc_generated_tables`, a type of xfc/generated.h"},
        {"va", "the name \"va\" makes `va_start`, a macro of <cstdarg>"},
        {"_Rules", "the name \"_Rules\" is reserved to the C++ implementation"},
        {"a__b", "the name \"a__b\" is reserved to the C++ implementation"},
        {"", "the name \"\" is empty"},
        {"2x", "the name \"2x\" does not start with a letter or `_`"},
        {"a b", "the name \"a b\" holds a character other than ASCII letters, digits and `_`"},
        {"a\nb", "the name \"a\\012b\" holds a character other than ASCII letters, digits and `_`"},
        {"caf\xc3\xa9", "the name \"caf\\303\\251\" holds a character other than ASCII letters, digits and `_`"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        xfc::options options;
        options.file = "n.xfr";
        std::vector<xfc::diagnostic> diagnostics;
        std::string header, body;
        const bool ok = xfc::emit_cpp("constant f : fun(int, int)\nrule r: f(x) => x\n", options, c.name, header,
                                      body, diagnostics);
        EXPECT_EQ(ok, *c.error == '\0') << texts(diagnostics);
        if (*c.error != '\0') {
            EXPECT_EQ(texts(diagnostics), std::string("n.xfr:0:0: error: ") + c.error + "\n");
        }
    }
    // A builder's function is NAME_build_B: the same rules hold for it.
    const name_case builders[] = {
        {"int", ""},
        {"_x", "the builder name \"_x\" makes `n_build__x`, which is reserved to the C++ implementation"},
        {"a-b", "the builder name \"a-b\" holds a character other than ASCII letters, digits and `_`"},
    };
    for (const name_case& c : builders) {
        SCOPED_TRACE(c.name);
        xfc::options options;
        options.file = "n.xfr";
        options.builders.push_back({c.name, nullptr});
        std::vector<xfc::diagnostic> diagnostics;
        std::string header, body;
        const bool ok = xfc::emit_cpp("constant f : fun(int, int)\nrule r: f(x) => x\n", options, "n", header,
                                      body, diagnostics);
        EXPECT_EQ(ok, *c.error == '\0') << texts(diagnostics);
        if (*c.error != '\0') {
            EXPECT_EQ(texts(diagnostics), std::string("n.xfr:0:0: error: ") + c.error + "\n");
        }
    }
}

// Rules whose names hold what would end a comment, a line or a string of
// the generated file, in a folder whose name does too. Each rule fires once
// on f(0), in a chain, and the last builds a constant of a hostile name.
const char* const hostile_rules =
    "constant f, g, h, k, m, n, p : fun(int, int)\n"
    "constant `q\"?\\\n` : int\n"
    "rule `a\nint injected = (std::puts(\"ran\"), 0);\n//`: f(x) => g(x)\n"
    "rule `b\rc`: g(x) => h(x)\n"
    "rule `d */ e /*`: h(x) => k(x)\n"
    "rule `w?\?/`: k(x) => m(x)\n"
    "rule `t\\`: m(x) => n(x)\n"
    "rule `int`: n(x) => p(x)\n"
    "rule `xfc_generated`: p(0) => `q\"?\\\n`\n";

const char* const hostile_inputs[] = {"f(0)", "g(1)", "k(m(2))", "p(p(0))", "f(f(f(0)))"};

// A folder name with a line feed, a carriage return, the end of a block
// comment, a trigraph of a backslash and a backslash at its end.
const char* const hostile_folder = "x\nint y;\r*/?\?/\\";

struct run_result {
    std::vector<std::string> normal_forms; // with PIDs
    std::vector<std::string> rule_names;
    std::vector<uint64_t> applications;
};

run_result run(xfc::host& h, xfc::transformer& t)
{
    run_result r;
    for (const char* input : hostile_inputs) {
        term_node* term = h.parse(input);
        t.evaluate(&term);
        r.normal_forms.push_back(h.print(term, t.pid_table()));
        h.release(term);
    }
    for (uint32_t i = 0; i < t.rule_count(); ++i) {
        r.rule_names.push_back(t.rule_name(i));
        r.applications.push_back(t.rule_applications(i));
    }
    return r;
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

TEST(xfc_hostile, emitted_files_of_hostile_names_compile_and_run_as_the_compiled_file)
{
    char made[] = "/tmp/xfc_hostile_XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const fs::path work(made);
    struct remover {
        fs::path path;
        ~remover()
        {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{work};
    const fs::path folder = work / hostile_folder;
    fs::create_directories(folder);
    const fs::path rules = folder / "rules.xfr";
    write_file(rules, hostile_rules);

    // The reference: the file compiled in memory.
    xfc::host reference_host;
    std::vector<xfc::diagnostic> diagnostics;
    auto reference = xfc::transformer::compile_file(reference_host, rules.string(), {}, diagnostics);
    ASSERT_NE(reference, nullptr) << texts(diagnostics);
    const run_result expected = run(reference_host, *reference);
    ASSERT_EQ(expected.rule_names.size(), 7u);
    EXPECT_EQ(expected.rule_names[0], "a\nint injected = (std::puts(\"ran\"), 0);\n//");

    struct form {
        const char* name; // keywords and a generated identifier's stem
        bool compiled;
    };
    for (const form& f : {form{"int", false}, form{"class", true}}) {
        SCOPED_TRACE(f.name);
        xfc::options options;
        options.file = rules.string();
        options.compiled = f.compiled;
        std::ifstream in(rules, std::ios::binary);
        std::ostringstream source;
        source << in.rdbuf();
        std::string header, body;
        diagnostics.clear();
        ASSERT_TRUE(xfc::emit_cpp(source.str(), options, f.name, header, body, diagnostics)) << texts(diagnostics);
        EXPECT_FALSE(has_error(diagnostics));
        // No line of either file starts with what a name or path holds after
        // its line break.
        for (const std::string* text : {&header, &body}) {
            std::istringstream lines(*text);
            for (std::string line; std::getline(lines, line);) {
                EXPECT_NE(line.rfind("int injected", 0), 0u) << line;
                EXPECT_NE(line.rfind("int y;", 0), 0u) << line;
                EXPECT_TRUE(line.empty() || line.back() != '\\') << line;
                EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            }
        }
        const fs::path out = work / (std::string(f.name) + "_out");
        fs::create_directories(out);
        write_file(out / (std::string(f.name) + "_generated.h"), header);
        write_file(out / (std::string(f.name) + "_generated.cpp"), body);

        // Compiled with trigraphs read, so that a ??/ left in a comment
        // would splice a line, and every warning an error.
        const fs::path library = out / "rules.so";
        const fs::path messages = out / "compiler.txt";
        const std::string command = std::string(XF_CXX) + " -std=c++20 -trigraphs -Wall -Wextra -Werror -O0 -fPIC " +
                                    "-shared " XF_CXX_INCLUDES " -I'" + out.string() + "' '" +
                                    (out / (std::string(f.name) + "_generated.cpp")).string() + "' -o '" +
                                    library.string() + "' " XF_CXX_LIBRARIES " > '" + messages.string() +
                                    "' 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream compiler_output(messages);
        std::ostringstream said;
        said << compiler_output.rdbuf();
        ASSERT_EQ(status, 0) << command << "\n" << said.str();
        EXPECT_EQ(said.str(), "");

        void* loaded = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(loaded, nullptr) << ::dlerror();
        const auto* tables =
            static_cast<const xfc_generated_tables*>(::dlsym(loaded, (std::string(f.name) + "_tables").c_str()));
        ASSERT_NE(tables, nullptr) << ::dlerror();
        {
            xfc::host h;
            auto adopted = xfc::transformer::adopt(h, *tables);
            EXPECT_EQ(tables->compiled_rule_records != 0, f.compiled);
            const run_result got = run(h, *adopted);
            EXPECT_EQ(got.normal_forms, expected.normal_forms);
            EXPECT_EQ(got.rule_names, expected.rule_names);
            EXPECT_EQ(got.applications, expected.applications);
        }
        ::dlclose(loaded);
    }
}

} // namespace

namespace
{

std::string nested(unsigned depth, const std::string& inner)
{
    std::string text;
    for (unsigned i = 0; i < depth; ++i)
        text += "s(";
    text += inner;
    text.append(depth, ')');
    return text;
}

// g(0, g(0, … INNER …)): three record nodes a level (the application, its
// argument sequence, an item).
std::string nested_pairs(unsigned depth, const std::string& inner)
{
    std::string text;
    for (unsigned i = 0; i < depth; ++i)
        text += "g(0, ";
    text += inner;
    text.append(depth, ')');
    return text;
}

std::string findings_text(const std::vector<xfc::finding>& findings)
{
    std::string all;
    for (const xfc::finding& f : findings)
        all += f.text() + "\n";
    return all;
}

TEST(xfc_hostile, the_record_checker_takes_the_nesting_the_compiler_takes)
{
    struct depth_case {
        const char* what;
        std::string rules;
        std::string input;
        std::string normal_form;
    };
    const std::string head = "constant s : fun(int, int)\nconstant f : fun(int, int)\n";
    const depth_case cases[] = {
        {"a template of 2,049 levels", head + "rule deep: f(x) => " + nested(2049, "x") + "\n", "f(0)",
         nested(2049, "0")},
        {"a template of 1,400 levels of two arguments", head + "constant g : fun(int, int, int)\nrule deep: f(x) => " + nested_pairs(1400, "x") + "\n", "f(5)",
         nested_pairs(1400, "5")},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(c.what);
        on_large_stack([&] {
            xfc::host h;
            std::vector<xfc::diagnostic> diagnostics;
            auto t = xfc::transformer::compile(h, c.rules, {}, diagnostics);
            ASSERT_NE(t, nullptr) << texts(diagnostics);
            EXPECT_EQ(findings_text(xfc::check(t->state(), t->tables())), "");
            term_node* term = h.parse(c.input);
            t->evaluate(&term);
            EXPECT_EQ(h.print(term), c.normal_form);
            h.release(term);
        });
    }
}

TEST(xfc_hostile, the_record_checker_takes_a_dense_table_as_large_as_the_compiler_builds)
{
    // 8,200 constants and rules: 8,203 states by 8,206 columns, more cells
    // than a guess of a plausible matrix (2^26) allowed.
    std::string rules = "constant f : fun(int, int)\n";
    for (int i = 0; i < 8200; ++i)
        rules += "constant c" + std::to_string(i) + " : int\n";
    for (int i = 0; i < 8200; ++i)
        rules += "rule r" + std::to_string(i) + ": f(c" + std::to_string(i) + ") => c" + std::to_string(i) + "\n";
    xfc::host h;
    xfc::options options;
    options.step = xfc::step_table::dense;
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile(h, rules, options, diagnostics);
    ASSERT_NE(t, nullptr) << texts(diagnostics);
    ASSERT_TRUE(t->sizes().dense);
    ASSERT_GT(uint64_t{t->sizes().states + 1} * (t->sizes().pids - 1), uint64_t{1} << 26);
    EXPECT_EQ(findings_text(xfc::check(t->state(), t->tables())), "");
    term_node* term = h.parse("f(c8199)");
    t->evaluate(&term);
    EXPECT_EQ(h.print(term), "c8199");
    h.release(term);
}

} // namespace

namespace
{

TEST(xfc_hostile, a_second_thread_in_one_transformers_evaluate_gets_a_clear_error)
{
    // @wait holds the first thread inside evaluate() until the second has
    // tried to enter; @again evaluates a term on the same transformer from
    // inside a rewrite, which the thread inside may do.
    std::promise<void>* inside_promise = nullptr;
    std::shared_future<void>* tried = nullptr;
    xfc::options options;
    options.builders.push_back({"wait", [&](const xfc::builder_call& call) {
                                    inside_promise->set_value();
                                    tried->wait();
                                    return kst_clone_term(call.h.ir(), call.arguments.at(0));
                                }});
    options.builders.push_back({"again", [](const xfc::builder_call& call) {
                                    term_node* term = call.h.parse("g(3)");
                                    call.t.evaluate(&term);
                                    return term;
                                }});
    xfc::host h;
    std::vector<xfc::diagnostic> diagnostics;
    auto t = xfc::transformer::compile(h,
                                       "constant f, g, k : fun(int, int)\n"
                                       "rule held: f(x) => @wait(x)\n"
                                       "rule inner: g(x) => x\n"
                                       "rule nested: k(x) => @again(x)\n",
                                       options, diagnostics);
    ASSERT_NE(t, nullptr) << texts(diagnostics);
    xfc::engine engine(*t);

    struct entry_case {
        const char* what;
        std::function<void(term_node**)> evaluate;
    };
    const entry_case cases[] = {
        {"transformer", [&](term_node** slot) { t->evaluate(slot); }},
        {"engine", [&](term_node** slot) { engine.evaluate(slot); }},
    };
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::promise<void> entered, tried_to_enter;
        std::future<void> entered_future = entered.get_future();
        std::shared_future<void> tried_future = tried_to_enter.get_future().share();
        inside_promise = &entered;
        tried = &tried_future;

        std::string first_result;
        std::thread first([&] {
            term_node* term = h.parse("f(1)");
            c.evaluate(&term);
            first_result = h.print(term);
            h.release(term);
        });
        entered_future.wait();
        // The first thread waits inside its builder: nothing else uses the
        // host while this thread does.
        std::string refused;
        term_node* term = h.parse("g(2)");
        try {
            c.evaluate(&term);
        } catch (const xfc::concurrent_use& failure) {
            refused = failure.what();
        }
        EXPECT_EQ(h.print(term), "g(2)"); // left as it was
        h.release(term);
        tried_to_enter.set_value();
        first.join();
        EXPECT_EQ(refused, std::string("two threads in one ") + c.what + "'s evaluate() at once: a " + c.what +
                               " is for one thread at a time; give each thread its own");
        EXPECT_EQ(first_result, "1");

        // Once the first has left, another thread enters, and a builder of
        // the thread inside evaluates on the same transformer.
        std::string second_result;
        std::thread second([&] {
            term_node* other = h.parse("k(0)");
            c.evaluate(&other);
            second_result = h.print(other);
            h.release(other);
        });
        second.join();
        EXPECT_EQ(second_result, "3");
    }
}

} // namespace

namespace
{

// n rules h(g(..., a, ...)) => i, the constant a at place i of g's n
// arguments: every set of places where a stands is a PID of its own, so the
// automaton has about 2^n PIDs and twice as many states.
std::string places_of_a(unsigned n)
{
    std::string rules = "constant h : fun(int, int)\nconstant a : int\nconstant g : fun(int";
    for (unsigned i = 0; i < n; ++i)
        rules += ", int";
    rules += ")\n";
    for (unsigned i = 0; i < n; ++i) {
        rules += "rule r" + std::to_string(i) + ": h(g(";
        for (unsigned j = 0; j < n; ++j)
            rules += (j == 0 ? "" : ", ") + (j == i ? std::string("a") : "_x" + std::to_string(j));
        rules += ")) => " + std::to_string(i) + "\n";
    }
    return rules;
}

TEST(xfc_hostile, an_automaton_too_large_is_refused_while_its_tables_are_small)
{
    struct size_case {
        unsigned n;
        const char* refused; // how the error starts; nullptr: it compiles
    };
    // 14 has 2^14 PIDs and some 49,000 states: it fits (with next states
    // for every state and PID it took 5.4 GB, and 16 took 23 GB before the
    // kernel ended it). 15 minimizes to more states than the step tables
    // hold; 17 passes the bound on the states while they are built.
    for (const size_case c : {size_case{8, nullptr}, size_case{14, nullptr},
                              size_case{15, "the automaton has 65552 states, more than the step tables hold"},
                              size_case{17, "the automaton grows past 262145 states "}}) {
        SCOPED_TRACE(c.n);
        xf_test::counting_memory memory;
        {
            xfc::host h(memory.context());
            std::vector<xfc::diagnostic> diagnostics;
            xfc::options options;
            options.file = "places.xfr";
            auto t = xfc::transformer::compile(h, places_of_a(c.n), options, diagnostics);
            EXPECT_EQ(t == nullptr, c.refused != nullptr) << texts(diagnostics);
            if (c.refused != nullptr) {
                ASSERT_EQ(diagnostics.size(), 1u) << texts(diagnostics);
                const xfc::diagnostic& d = diagnostics[0];
                // At one of the rules, which the message names first.
                EXPECT_GE(d.line, 4u);
                EXPECT_LE(d.line, 3 + c.n);
                EXPECT_EQ(d.column, 6u);
                EXPECT_EQ(d.message.rfind(c.refused, 0), 0u) << d.message;
                const std::string named = "; the rules whose patterns multiply its states: `r" +
                                          std::to_string(d.line - 4) + "` (line " + std::to_string(d.line) + ", in ";
                EXPECT_NE(d.message.find(named), std::string::npos) << d.message;
            }
        }
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
}

} // namespace
