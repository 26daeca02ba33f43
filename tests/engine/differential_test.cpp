// The engine against the library on every rule file of the project: on
// seeded random terms made from the file's signature (mostly well typed,
// some not, with info and annotation fields set on some nodes), on the
// golden inputs that run the file and on the benchmark workloads at their
// test sizes, both give the same outcome, the same normal form with the same
// PID on every node, the same info fields, the root's annotation field and
// the same rule counts, under every choice of enabled rule sets. Only where
// a template builds a subterm once for several places may the engine count
// fewer rewrites and give the places one set of info fields. Files the
// engine cannot run say so, and evaluate gives the library's results.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

#include "engine_harness.h"
#include "rule_file_inputs.h"
#include "suite.h"

namespace
{

using namespace xf_engine_test;

// ------------------------------------------------------------ signatures

struct type_expr {
    std::string name;
    std::vector<type_expr> arguments;

    bool operator==(const type_expr&) const = default;
    bool is_fun() const { return name == "fun" && !arguments.empty(); }
    std::string text() const
    {
        std::string out = name;
        if (!arguments.empty()) {
            out += "(";
            for (std::size_t i = 0; i < arguments.size(); ++i)
                out += (i == 0 ? "" : ", ") + arguments[i].text();
            out += ")";
        }
        return out;
    }
};

struct declared_constant {
    std::string name;
    bool typed = false;
    type_expr type;
};

// The tokens of a rule file that a signature needs: names (quoted ones
// unquoted, flagged), and single punctuation characters; comments, symbols
// and numbers are dropped.
struct token {
    std::string text;
    bool quoted = false;
};

std::vector<token> tokens_of(std::string_view s)
{
    std::vector<token> out;
    std::size_t i = 0;
    const auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'';
    };
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '#') {
            const bool symbol =
                i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) ||
                                     s[i + 1] == '_' || s[i + 1] == '`');
            if (symbol) {
                ++i;
                while (i < s.size() && name_char(s[i]))
                    ++i;
            } else {
                while (i < s.size() && s[i] != '\n')
                    ++i;
            }
        } else if (c == '`') {
            std::string name;
            for (++i; i < s.size(); ++i) {
                if (s[i] == '`') {
                    if (i + 1 < s.size() && s[i + 1] == '`') {
                        name += '`';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                name += s[i];
            }
            out.push_back({name, true});
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const std::size_t begin = i;
            while (i < s.size() && name_char(s[i]))
                ++i;
            out.push_back({std::string(s.substr(begin, i - begin)), false});
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
                ++i;
        } else {
            out.push_back({std::string(1, c), false});
            ++i;
        }
    }
    return out;
}

// The constants a rule file declares, with their types: its
// `constant NAME[, NAME...] [: TYPE]` statements.
std::vector<declared_constant> read_signature(std::string_view source)
{
    const std::vector<token> t = tokens_of(source);
    std::vector<declared_constant> out;
    std::size_t i = 0;
    const auto is = [&](std::size_t at, const char* text) {
        return at < t.size() && !t[at].quoted && t[at].text == text;
    };
    std::function<type_expr()> type = [&]() {
        type_expr e;
        if (i < t.size())
            e.name = t[i++].text;
        if (is(i, "(")) {
            ++i;
            do {
                e.arguments.push_back(type());
            } while (is(i, ",") && ++i);
            if (is(i, ")"))
                ++i;
        }
        return e;
    };
    while (i < t.size()) {
        if (!is(i, "constant")) {
            ++i;
            continue;
        }
        ++i;
        std::vector<std::string> names;
        while (i < t.size()) {
            names.push_back(t[i++].text);
            if (!is(i, ","))
                break;
            ++i;
        }
        declared_constant d;
        if (is(i, ":")) {
            ++i;
            d.typed = true;
            d.type = type();
        }
        for (const std::string& name : names) {
            d.name = name;
            out.push_back(d);
        }
    }
    return out;
}

bool plain_name(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\''))
            return false;
    return true;
}

std::string written(const std::string& name)
{
    if (plain_name(name))
        return name;
    std::string out = "`";
    for (const char c : name)
        out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// ------------------------------------------------------------ random terms

// Terms in the text form over a file's signature: applications of its
// constants to arguments of their declared types, integers (small ones,
// negative ones, the extremes) and free variables where an int goes, and
// now and then something the types do not allow: a wrong arity, a wrong
// type, a head alone, an application or a variable as a head, an
// abstraction (whose variable the body may use), a symbol, a nat.
class term_maker
{
  public:
    term_maker(const std::vector<declared_constant>& constants, uint64_t seed)
        : constants_(constants), random_(seed)
    {
        std::set<std::string> names;
        for (const declared_constant& c : constants_)
            names.insert(c.name);
        for (const declared_constant& c : constants_) {
            if (!c.typed)
                continue;
            note_type(c.type);
            if (c.type.is_fun()) {
                for (const type_expr& a : c.type.arguments)
                    note_type(a);
            }
        }
        note_type({"int", {}});
        // Variable names no constant has.
        prefix_ = "v";
        while (std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n.rfind(prefix_, 0) == 0; }))
            prefix_ += "v";
    }

    // A term whose root applies one of the file's constants.
    std::string term()
    {
        nodes_ = 0;
        bound_.clear();
        const int depth = 2 + pick(3);
        std::vector<const declared_constant*> functions;
        for (const declared_constant& c : constants_)
            if (!c.typed || c.type.is_fun())
                functions.push_back(&c);
        if (functions.empty() || chance(8))
            return odd(depth);
        return apply(*functions[pick(functions.size())], depth);
    }

  private:
    uint32_t pick(std::size_t n) { return static_cast<uint32_t>(random_() % n); }
    bool chance(uint32_t one_in) { return pick(one_in) == 0; }

    void note_type(const type_expr& t)
    {
        if (std::find(types_.begin(), types_.end(), t) == types_.end())
            types_.push_back(t);
    }

    std::string integer()
    {
        static const char* const extremes[] = {"9223372036854775807", "-9223372036854775808", "-1",
                                               "-2", "-7"};
        const uint32_t k = pick(24);
        if (k < 8)
            return "0";
        if (k < 17)
            return std::to_string(1 + k % 5);
        if (k < 22)
            return extremes[k - 17];
        if (k == 22)
            return std::to_string(static_cast<int64_t>(random_()));
        return "7:nat";
    }

    std::string variable(const type_expr& t)
    {
        const std::size_t index = std::find(types_.begin(), types_.end(), t) - types_.begin();
        if (index == types_.size())
            types_.push_back(t);
        return prefix_ + std::to_string(index) + (chance(2) ? "a" : "b") + ":" + t.text();
    }

    // An application of `c` to arguments of its types (an untyped one to a
    // few of any type).
    std::string apply(const declared_constant& c, int depth)
    {
        ++nodes_;
        std::string out = written(c.name) + "(";
        if (c.typed && c.type.is_fun()) {
            for (std::size_t i = 0; i + 1 < c.type.arguments.size(); ++i)
                out += (i == 0 ? "" : ", ") + of_type(c.type.arguments[i], depth - 1);
        } else {
            const uint32_t count = pick(4);
            for (uint32_t i = 0; i < count; ++i)
                out += (i == 0 ? "" : ", ") + of_type(types_[pick(types_.size())], depth - 1);
        }
        return out + ")";
    }

    std::string of_type(const type_expr& t, int depth)
    {
        if (chance(20))
            return odd(depth);
        std::vector<const declared_constant*> makers;
        std::vector<const declared_constant*> values;
        for (const declared_constant& c : constants_) {
            if (!c.typed) {
                makers.push_back(&c);
                values.push_back(&c);
            } else if (c.type == t) {
                values.push_back(&c);
            } else if (c.type.is_fun() && c.type.arguments.back() == t) {
                makers.push_back(&c);
            }
        }
        const bool room = depth > 0 && nodes_ < 24;
        if (room && !makers.empty() && pick(10) < 7)
            return apply(*makers[pick(makers.size())], depth);
        ++nodes_;
        std::vector<std::string> bound;
        for (const auto& [name, type] : bound_)
            if (type == t)
                bound.push_back(name);
        const bool is_int = t == type_expr{"int", {}};
        const uint32_t k = pick(10);
        if (k == 0 || (values.empty() && !is_int && bound.empty()))
            return variable(t);
        if (k == 1 && !bound.empty())
            return bound[pick(bound.size())];
        if (is_int && (values.empty() || k < 6))
            return integer();
        if (values.empty())
            return bound[pick(bound.size())];
        return written(values[pick(values.size())]->name);
    }

    // Something the types do not allow.
    std::string odd(int depth)
    {
        ++nodes_;
        const declared_constant& c = constants_[pick(constants_.size())];
        const int inner = std::max(depth - 1, 0);
        switch (pick(7)) {
        case 0: { // any constant, any arguments
            std::string out = written(c.name) + "(";
            const uint32_t count = pick(4);
            for (uint32_t i = 0; i < count; ++i)
                out += (i == 0 ? "" : ", ") + of_type(types_[pick(types_.size())], inner);
            return out + ")";
        }
        case 1:
            return written(c.name) + "()";
        case 2: { // an application as a head
            const std::string head =
                c.typed && c.type.is_fun() ? apply(c, inner) : written(c.name) + "(0)";
            return head + "(" + of_type(types_[pick(types_.size())], inner) + ")";
        }
        case 3: // a variable as a head
            return "(" + variable({"fun", {{"int", {}}, {"int", {}}}}) + ")(" +
                   of_type({"int", {}}, inner) + ")";
        case 4: { // an abstraction whose body may use its variable
            const std::string name = prefix_ + "x" + std::to_string(bound_.size());
            bound_.emplace_back(name, type_expr{"int", {}});
            const std::string body = of_type(types_[pick(types_.size())], inner);
            bound_.pop_back();
            return "\\" + name + ":int. " + body;
        }
        case 5:
            return chance(2) ? "#red:colour" : "3:nat";
        default: // a term of another type
            return of_type(types_[pick(types_.size())], inner);
        }
    }

    const std::vector<declared_constant>& constants_;
    std::mt19937_64 random_;
    std::vector<type_expr> types_;
    std::string prefix_;
    std::vector<std::pair<std::string, type_expr>> bound_;
    int nodes_ = 0;
};

// Nonzero info fields (through the header) and annotation fields on some
// nodes of a term, and an annotation field on its root.
void decorate(term_node* root, std::mt19937_64& random)
{
    std::vector<term_node*> work{root};
    root->annotation = random() | 1;
    while (!work.empty()) {
        term_node* t = work.back();
        work.pop_back();
        if (random() % 4 == 0)
            t->header |= static_cast<uint32_t>(random() % KIR_INFO_MASK) + 1;
        if (t != root && random() % 5 == 0)
            t->annotation = random() | 1;
        if (kir_kind(t) == KIR_APPLICATION)
            for (uint32_t i = 0; i < kir_argument_count(t); ++i)
                work.push_back(kir_argument_slots(t)[i]);
        else if (kir_kind(t) == KIR_ABSTRACTION)
            work.push_back(*kir_body_slot(t));
    }
}

// ------------------------------------------------------------ one file

// The files whose rules use what the engine does not run, and what its
// reason names; the engine runs every other file of the project.
struct refused_file {
    const char* file;
    const char* reason;
};
const refused_file refused_files[] = {
    {"examples/rules/sequences.xfr", "sequence variable"},
    {"examples/arith/arith.xfr", "`each` rule"},
    {"tests/rules/user_builders.xfr", "builder of the host's"},
    {"tests/golden/rules_conditions_runs.xfr", "sequence variable"},
    {"tests/golden/rules_apply.xfr", "@apply"},
    {"tests/rules/windows.xfr", "two sequence variables"},
};

const char* refusal_of(const std::string& file)
{
    for (const refused_file& r : refused_files)
        if (file == r.file)
            return r.reason;
    return nullptr;
}

// What differed between library and engine over many terms, by kind: how
// often, and the first few cases.
class differences
{
  public:
    void note(const std::string& kind, const std::string& what)
    {
        entry& e = kinds_[kind];
        if (e.count++ < 3)
            e.examples += "\n  " + what;
    }
    void expect_none(const std::string& file) const
    {
        for (const auto& [kind, e] : kinds_)
            ADD_FAILURE() << file << ": " << e.count << " terms differ in " << kind
                          << ", among them" << e.examples;
    }

  private:
    struct entry {
        uint64_t count = 0;
        std::string examples;
    };
    std::map<std::string, entry> kinds_;
};

// One rule file compiled, with an engine over it, and the comparison of the
// two on terms.
struct file_under_test {
    explicit file_under_test(const fs::path& path)
        : file_under_test(project_path(path), read_text(path), options_for(path))
    {
    }
    file_under_test(const std::string& name, const std::string& text, const xfc::options& options)
        : file(name)
    {
        t = compile_text(host, text, options);
        if (!t)
            return;
        engine = std::make_unique<xfc::engine>(*t);
        repeating = rules_with_repeated_subterms(t->engine_program());
        repeats = std::find(repeating.begin(), repeating.end(), true) != repeating.end();
    }

    // Library and engine on the same term (copies of `input`, which stays
    // the caller's): the same outcome, printed form with PIDs, info fields,
    // root annotation field and counts.
    void compare(term_node* input, const std::string& text)
    {
        _ir_context* ir = host.ir();
        term_node* library = copy_of(ir, input);
        term_node* engined = copy_of(ir, input);
        const std::string before = host.print(engined, t->pid_table());
        t->reset_counts();
        engine->reset_counts();
        std::string library_error;
        std::string engine_error;
        try {
            t->evaluate(&library);
        } catch (const ut_exception& e) {
            library_error = e.what();
        }
        std::vector<uint64_t> library_counts(t->rule_count());
        for (uint32_t r = 0; r < t->rule_count(); ++r)
            library_counts[r] = t->rule_applications(r);
        t->reset_counts();
        try {
            engine->evaluate(&engined);
        } catch (const ut_exception& e) {
            engine_error = e.what();
        }
        const auto differ = [&](const char* kind, const std::string& what) {
            found.note(kind, shortened(text) + " (sets " + std::to_string(t->enabled_rule_sets()) +
                                 "): " + shortened(what, 1200));
        };
        // Where a rule builds a subterm once for several places, the
        // engine counts fewer rewrites where the subterm rewrites, and its
        // one node has one set of info fields for every place; elsewhere
        // the counts and the info fields are the library's.
        bool repeated = false;
        for (uint32_t r = 0; r < t->rule_count(); ++r) {
            // Where the engine runs the file, its own counts; where not, the
            // library counts the run that evaluate handed to it.
            const uint64_t own = engine->rule_applications(r);
            const uint64_t handed = t->rule_applications(r);
            const uint64_t got = engine->runs_rules() ? own : handed;
            if (engine->runs_rules() ? handed != 0 : own != 0)
                differ("counts", "rule `" + t->rule_name(r) + "` counted on the wrong side");
            if (got > library_counts[r] || (!repeats && got != library_counts[r]))
                differ("counts", "rule `" + t->rule_name(r) + "` applied " +
                                     std::to_string(library_counts[r]) + " times in the library, " +
                                     std::to_string(got) + " in the engine");
            repeated =
                repeated || (engine->runs_rules() && repeating.at(r) && library_counts[r] != 0);
        }
        if (library_error != engine_error)
            differ("outcome",
                   "the library says `" + library_error + "`, the engine `" + engine_error + "`");
        // The engine keeps the term on an exception where it runs the rules;
        // where it leaves them to the library, the slot is as the library
        // leaves it.
        if (!engine_error.empty() && engine->runs_rules()) {
            if (host.print(engined, t->pid_table()) != before)
                differ("outcome", "the engine's exception changed the term");
        } else if (library_error.empty()) {
            const std::string expected = host.print(library, t->pid_table());
            const std::string got = host.print(engined, t->pid_table());
            if (expected != got)
                differ("normal form or PIDs",
                       "\n    library " + shortened(expected) + "\n    engine  " + shortened(got));
            else if (const std::string where = first_difference(library, engined, !repeated);
                     !where.empty())
                differ("info or annotation fields", shortened(expected) + " at " + where);
        }
        host.release(library);
        host.release(engined);
    }

    // Parses and compares; a text that does not parse is skipped.
    void compare_text(const std::string& text, std::mt19937_64* decoration = nullptr)
    {
        term_node* input = nullptr;
        try {
            input = host.parse(text);
        } catch (const kir_parse_error&) {
            return;
        }
        if (decoration != nullptr)
            decorate(input, *decoration);
        compare(input, text);
        host.release(input);
    }

    // Every choice of enabled sets, term i running under choice i of them;
    // every other choice is made by name.
    void choose_sets(uint64_t i)
    {
        const std::size_t sets = t->rule_sets().size();
        if (sets == 0)
            return;
        const uint32_t mask = static_cast<uint32_t>(i % (uint64_t{1} << sets));
        if ((i >> sets) % 2 == 0) {
            t->enable_rule_sets(mask);
            return;
        }
        std::vector<std::string> names;
        for (std::size_t k = 0; k < sets; ++k)
            if ((mask >> k & 1) != 0)
                names.push_back(t->rule_sets()[k]);
        std::string unknown;
        ASSERT_TRUE(t->select_rule_sets(names, &unknown)) << unknown;
        ASSERT_EQ(t->enabled_rule_sets(), mask);
    }

    uint64_t set_choices() const { return uint64_t{1} << t->rule_sets().size(); }

    std::string file;
    xfc::host host;
    std::unique_ptr<xfc::transformer> t;
    std::unique_ptr<xfc::engine> engine;
    std::vector<bool> repeating; // by rule: a case builds a subterm once for several places
    bool repeats = false;        // some rule does
    differences found;
};

// ------------------------------------------------------------ inputs

// ------------------------------------------------------------ the suite

std::vector<std::string> compiling_rule_files()
{
    std::vector<std::string> files;
    for (const fs::path& path : project_rule_files()) {
        xfc::host host;
        std::vector<xfc::diagnostic> diagnostics;
        if (xfc::transformer::compile(host, read_text(path), options_for(path), diagnostics))
            files.push_back(project_path(path));
    }
    return files;
}

class every_rule_file : public ::testing::TestWithParam<std::string>
{
};

constexpr int random_terms = 10000;

TEST_P(every_rule_file, says_whether_it_runs_the_rules)
{
    file_under_test f(source_dir() / GetParam());
    ASSERT_TRUE(f.t);
    const char* reason = refusal_of(f.file);
    if (reason == nullptr) {
        EXPECT_TRUE(f.engine->runs_rules()) << f.engine->unsupported();
        EXPECT_EQ(f.engine->unsupported(), "");
    } else {
        EXPECT_FALSE(f.engine->runs_rules());
        EXPECT_NE(f.engine->unsupported().find(reason), std::string::npos)
            << f.engine->unsupported();
    }
}

TEST_P(every_rule_file, random_terms_rewrite_as_in_the_library)
{
    file_under_test f(source_dir() / GetParam());
    ASSERT_TRUE(f.t);
    const std::vector<declared_constant> signature =
        read_signature(read_text(source_dir() / GetParam()));
    ASSERT_FALSE(signature.empty());
    const uint64_t seed = xf_suite::fnv1a(f.file);
    term_maker maker(signature, seed);
    std::mt19937_64 decoration(seed + 1);
    for (int i = 0; i < random_terms; ++i) {
        f.choose_sets(static_cast<uint64_t>(i));
        f.compare_text(maker.term(), &decoration);
    }
    f.found.expect_none(f.file);
}

TEST_P(every_rule_file, golden_inputs_and_workloads_rewrite_as_in_the_library)
{
    const fs::path path = source_dir() / GetParam();
    std::vector<std::string> terms =
        xf_inputs::terms_of(source_dir(), path);
    if (terms.empty())
        GTEST_SKIP() << "no golden input or workload runs " << GetParam();
    on_large_stack([&] {
        file_under_test f(path);
        ASSERT_TRUE(f.t);
        std::mt19937_64 decoration(7);
        for (uint64_t choice = 0; choice < f.set_choices(); ++choice) {
            f.choose_sets(choice);
            for (const std::string& text : terms)
                f.compare_text(text, choice % 2 == 0 ? nullptr : &decoration);
        }
        f.found.expect_none(f.file);
    });
}

INSTANTIATE_TEST_SUITE_P(engine, every_rule_file, ::testing::ValuesIn(compiling_rule_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (const char c : info.param.substr(0, info.param.size() - 4))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// ------------------------------------------------------------ templates

// Subterms of a template that differ are built apart, also where the names
// of its variables (backquoted, any characters) spell out other subterms.
TEST(engine_templates, unequal_subterms_are_never_built_once)
{
    const struct {
        const char* rules;
        std::vector<const char*> terms;
    } cases[] = {
        {"constant f, g, h, b\n"
         "rule r: f(`a;cb:sym`, a) => g(h(`a;cb:sym`), h(a, b))",
         {"f(1, 2)", "f(b, b)"}},
        {"constant f, g, h, b\n"
         "rule r: f(`x;)(ch:sym;vx`, x) => g(h(h(`x;)(ch:sym;vx`)), h(h(x), h(x)))",
         {"f(1, 2)"}},
        {"constant f, g, h\n"
         "rule r: f(x, y) => g(h(x, y), h(y, x), h(x, x))",
         {"f(1, 2)", "f(1, 1)"}},
    };
    for (const auto& c : cases) {
        file_under_test f("rules", c.rules, {});
        ASSERT_TRUE(f.t) << c.rules;
        ASSERT_TRUE(f.engine->runs_rules()) << f.engine->unsupported();
        for (const char* term : c.terms)
            f.compare_text(term);
        f.found.expect_none(c.rules);
    }
}

// ------------------------------------------------------------ counts

// A template that names one subterm twice builds it once in the engine:
// the subterm's rewrites happen once where the library makes them twice,
// and the normal forms are the same.
TEST(engine_counts, a_repeated_template_subterm_is_rewritten_once)
{
    const std::string rules = R"(
constant s : fun(int, int)
constant h, q, t : fun(int, int)
constant start, dup : fun(int, int)
constant res, pair : fun(int, int, int)
rule start:  start(n)  => res(s(h(n)), pair(h(n), 0))
rule h:      h(n)      => s(n)
rule dup:    dup(n)    => pair(q(q(n)), q(q(n)))
rule q:      q(n)      => s(s(n))
rule t_zero: t(0)      => 0
rule t_succ: t(s(n))   => pair(t(n), t(n))
)";
    struct row {
        std::string term;
        std::map<std::string, uint64_t> library; // rule -> count, others 0
        std::map<std::string, uint64_t> engine;
    };
    std::vector<row> rows = {
        {"start(0)", {{"start", 1}, {"h", 2}}, {{"start", 1}, {"h", 1}}},
        {"dup(s(0))", {{"dup", 1}, {"q", 4}}, {{"dup", 1}, {"q", 2}}},
        {"start(dup(0))",
         {{"start", 1}, {"h", 2}, {"dup", 1}, {"q", 4}},
         {{"start", 1}, {"h", 1}, {"dup", 1}, {"q", 2}}},
    };
    // t(s^n(0)) is the full binary tree of depth n: the library rewrites
    // each of its 2^n - 1 inner places and 2^n leaves, the engine each level once.
    for (uint64_t n : {1u, 4u, 9u}) {
        std::string numeral = "0";
        for (uint64_t i = 0; i < n; ++i)
            numeral = "s(" + numeral + ")";
        rows.push_back({"t(" + numeral + ")",
                        {{"t_succ", (uint64_t{1} << n) - 1}, {"t_zero", uint64_t{1} << n}},
                        {{"t_succ", n}, {"t_zero", 1}}});
    }
    xfc::host host;
    auto t = compile_text(host, rules, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(has_repeated_subterm(t->engine_program()));
    xfc::engine engine(*t);
    ASSERT_TRUE(engine.runs_rules()) << engine.unsupported();
    for (const row& r : rows) {
        term_node* library = host.parse(r.term);
        term_node* engined = host.parse(r.term);
        t->reset_counts();
        engine.reset_counts();
        t->evaluate(&library);
        engine.evaluate(&engined);
        EXPECT_EQ(host.print(engined, t->pid_table()), host.print(library, t->pid_table()))
            << r.term;
        EXPECT_EQ(first_difference(library, engined), "") << r.term;
        for (uint32_t k = 0; k < t->rule_count(); ++k) {
            const auto count = [&](const std::map<std::string, uint64_t>& m) {
                const auto found = m.find(t->rule_name(k));
                return found == m.end() ? uint64_t{0} : found->second;
            };
            EXPECT_EQ(t->rule_applications(k), count(r.library))
                << r.term << ", rule " << t->rule_name(k);
            EXPECT_EQ(engine.rule_applications(k), count(r.engine))
                << r.term << ", rule " << t->rule_name(k);
        }
        host.release(library);
        host.release(engined);
    }
}

// The detector that the differential comparison relies on: a variable used
// twice is one term held twice (no rewrite differs), an application or a
// builder used twice is built once.
TEST(engine_counts, repeated_subterms_are_told_apart_from_repeated_variables)
{
    const struct {
        const char* rule;
        bool repeats;
    } cases[] = {
        {"rule r: f(x) => g(x, x)", false},
        {"rule r: f(x) => g(h(x), h(0))", false},
        {"rule r: f(x) => g(h(x), h(x))", true},
        {"rule r: f(x) => g(h(h(x)), h(x))", true},
        {"rule r: f(x : integer) => g(@add(x, 1), @add(x, 1))", true},
        {"rule r: f(x : integer) => g(@add(x, 1), @add(1, x))", false},
    };
    for (const auto& c : cases) {
        xfc::host host;
        auto t = compile_text(host, std::string("constant f, g, h\n") + c.rule, {});
        ASSERT_TRUE(t) << c.rule;
        EXPECT_EQ(has_repeated_subterm(t->engine_program()), c.repeats) << c.rule;
    }
}

} // namespace

// ------------------------------------------------------------ equal terms

// A repeated variable compares its two terms as the term IR does: down a
// chain of applications, with parts that are constants, shared nodes,
// applications of their own and abstractions (whose bound variables count
// by place) on the way.
TEST(engine_conditions, repeated_variables_compare_as_the_library)
{
    file_under_test f("rules",
                      "constant same, yes, no, s, f, g\n"
                      "rule same: same(x, x) => yes\n"
                      "         | same(_x, _y) => no\n"
                      "rule dup: f(x) => same(g(x, s(x)), g(x, s(x)))\n",
                      {});
    ASSERT_TRUE(f.t);
    ASSERT_TRUE(f.engine->runs_rules()) << f.engine->unsupported();
    for (const char* term : {"same(s(s(s(0))), s(s(s(0))))", "same(s(s(s(0))), s(s(s(1))))",
                             "same(s(s(s(0))), s(s(0)))", "same(g(1, s(s(0))), g(2, s(s(0))))",
                             "same(g(s(1), s(0)), g(s(2), s(0)))", "same(g(s(1), s(0)), g(s(1), s(0)))",
                             "same(g(1, \\y:int. g(y, s(y))), g(1, \\z:int. g(z, s(z))))",
                             "same(g(1, \\y:int. g(y, s(y))), g(1, \\z:int. g(z, s(1))))",
                             "same(g(s, 0), g(s, 0, 0))", "f(s(s(0)))"})
        f.compare_text(term);
    f.found.expect_none("repeated variables");
}
