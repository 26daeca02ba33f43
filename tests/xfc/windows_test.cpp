// Windows: fixed runs of arguments between two sequence variables of a
// pattern (prog(xs..., push(a), push(b), add, ys...)). A window is taken at
// the leftmost place after the window before it where each of its arguments
// matches its pattern, the sequence variable before it taking everything in
// between. Here the compiled records run in the library and in the engine
// (which leaves such rules to the library), on a table of cases and on
// random patterns and argument lists against a matcher written out below
// from that rule alone; the records pass the record checker, and argument
// lists that cannot be taken apart are still errors.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/check.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

namespace
{

std::string all_diagnostics(const std::vector<xfc::diagnostic>& diagnostics)
{
    std::string text;
    for (const xfc::diagnostic& d : diagnostics)
        text += d.text() + "\n";
    return text;
}

// A rule file compiled, with an engine over it.
struct compiled {
    compiled(const std::string& rules, xfc::step_table step = xfc::step_table::automatic)
    {
        xfc::options options;
        options.file = "w.xfr";
        options.step = step;
        t = xfc::transformer::compile(host, rules, options, diagnostics);
        if (t)
            engine = std::make_unique<xfc::engine>(*t);
    }

    // The normal form of `text` with its PIDs, by the library or the engine,
    // and the rule counts of that run.
    std::string rewrite(const std::string& text, bool by_engine, std::vector<uint64_t>* counts = nullptr)
    {
        term_node* term = host.parse(text);
        t->reset_counts();
        if (by_engine)
            engine->evaluate(&term);
        else
            t->evaluate(&term);
        std::string result = host.print(term, t->pid_table());
        host.release(term);
        if (counts != nullptr) {
            counts->clear();
            for (uint32_t r = 0; r < t->rule_count(); ++r)
                counts->push_back(t->rule_applications(r));
        }
        return result;
    }
    // The same without PIDs, by the library.
    std::string normal_form(const std::string& text)
    {
        term_node* term = host.parse(text);
        t->evaluate(&term);
        std::string result = host.print(term);
        host.release(term);
        return result;
    }
    void expect_clean_records() const
    {
        for (const xfc::finding& f : xfc::check(t->state(), t->tables()))
            ADD_FAILURE() << f.text();
    }

    xfc::host host;
    std::vector<xfc::diagnostic> diagnostics;
    std::unique_ptr<xfc::transformer> t;
    std::unique_ptr<xfc::engine> engine;
};

// ------------------------------------------------------------ cases

struct window_case {
    const char* rules;
    std::vector<std::pair<const char*, const char*>> terms; // term, normal form
};

const window_case window_cases[] = {
    // Length 2 and 3, with nested patterns and classes; the peephole runs
    // again on its own result.
    {"constant prog, push, add\n"
     "rule fold: prog(xs..., push(a : integer), push(b : integer), add, ys...) => prog(xs..., push(@add(a, b)), ys...)\n",
     {{"prog(push(1), push(2), add)", "prog(push(3))"},
      {"prog(push(1), push(2), push(3), add)", "prog(push(1), push(5))"},
      {"prog(push(1), push(2), push(3), add, add)", "prog(push(6))"},
      {"prog(add, push(1), add, push(2), push(3), add, push(4))", "prog(add, push(1), add, push(5), push(4))"},
      {"prog(push(1), push(2), push(3))", "prog(push(1), push(2), push(3))"},
      {"prog(push(1), add, push(2), add)", "prog(push(1), add, push(2), add)"},
      {"prog(push(1), push(x:int), add)", "prog(push(1), push(x:int), add)"},
      {"prog()", "prog()"}}},
    // Overlapping candidates: a failed try holds the start of the match.
    {"constant f, a, b, seq\n"
     "rule aab: f(xs..., a, a, b, ys...) => seq(seq(xs...), seq(ys...))\n",
     {{"f(a, a, a, b)", "seq(seq(a), seq())"},
      {"f(a, a, a, a, b, a)", "seq(seq(a, a), seq(a))"},
      {"f(a, b, a, a, b, a, a, b)", "seq(seq(a, b), seq(a, a, b))"},
      {"f(b, a, b, a, a, a, b)", "seq(seq(b, a, b, a), seq())"},
      {"f(a, a, a)", "f(a, a, a)"},
      {"f(a, b, a, b)", "f(a, b, a, b)"}}},
    // Variables and nested patterns in one window, whose candidates
    // overlap: an m(_) may be its second argument or its fourth.
    {"constant f, m, seq, pair\n"
     "rule r: f(xs..., x, m(z), y, m(w), ys...) => seq(seq(xs...), pair(x, y), pair(z, w), seq(ys...))\n",
     {{"f(m(1), m(2), m(3), m(4))", "seq(seq(), pair(m(1), m(3)), pair(2, 4), seq())"},
      {"f(0, 1, m(2), 3, 4, m(5), 6, m(7))", "seq(seq(0, 1, m(2), 3), pair(4, 6), pair(5, 7), seq())"},
      {"f(1, m(2), 3, m(4), m(5))", "seq(seq(), pair(1, 3), pair(2, 4), seq(m(5)))"},
      {"f(m(1), m(2), m(3))", "f(m(1), m(2), m(3))"}}},
    // Two windows, a first argument and final ones: the second window is
    // the leftmost after the first, and room is left for the final ones.
    {"constant f, a, b, seq\n"
     "class bit = 0 | 1\n"
     "rule r: f(h, xs..., a, x : bit, ys..., y : bit, b, zs..., t, u) => seq(h, x, y, t, u, seq(xs...), seq(ys...), seq(zs...))\n",
     {{"f(9, a, 1, 0, b, 7, 8)", "seq(9, 1, 0, 7, 8, seq(), seq(), seq())"},
      {"f(9, 5, a, 2, a, 0, 1, 6, 0, b, 1, b, 7, 8)", "seq(9, 0, 0, 7, 8, seq(5, a, 2), seq(1, 6), seq(1, b))"},
      {"f(9, a, 1, 0, b, 7)", "f(9, a, 1, 0, b, 7)"},
      {"f(9, a, 1, b, 7, 8)", "f(9, a, 1, b, 7, 8)"}}},
    // The run before a window spliced twice and not at all, and a window in
    // an argument of a fixed pattern.
    {"constant f, g, k, c, seq\n"
     "rule twice: f(xs..., c, c, _ys...) => seq(xs..., xs...)\n"
     "rule inner: g(k(_xs..., c, c, ys...), w) => seq(w, ys...)\n",
     {{"f(1, c, 2, c, c, 3)", "seq(1, c, 2, 1, c, 2)"},
      {"f(c, c, c)", "seq()"},
      {"g(k(1, c, 2, c, c, 3, c, c), 4)", "seq(4, 3, c, c)"},
      {"g(k(c), 4)", "g(k(c), 4)"}}},
    // Windows of different lengths in one list, the second of one argument.
    {"constant f, a, b, c, seq\n"
     "rule r: f(xs..., a, b, ys..., c, zs...) => seq(seq(xs...), seq(ys...), seq(zs...))\n",
     {{"f(a, a, b, a, c, b, c)", "seq(seq(a), seq(a), seq(b, c))"},
      {"f(c, a, b, c)", "seq(seq(c), seq(), seq())"},
      {"f(a, b)", "f(a, b)"}}},
};

TEST(xfc_windows, each_window_is_taken_at_its_leftmost_place_in_the_library_and_the_engine)
{
    for (const window_case& wc : window_cases) {
        SCOPED_TRACE(wc.rules);
        for (xfc::step_table step : {xfc::step_table::dense, xfc::step_table::hashed}) {
            compiled c(wc.rules, step);
            ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
            c.expect_clean_records();
            // The engine leaves these rules to the library.
            EXPECT_FALSE(c.engine->runs_rules());
            EXPECT_NE(c.engine->unsupported().find("two sequence variables"), std::string::npos)
                << c.engine->unsupported();
            for (const auto& [term, expected] : wc.terms) {
                EXPECT_EQ(c.normal_form(term), expected) << term;
                std::vector<uint64_t> library_counts;
                std::vector<uint64_t> engine_counts;
                const std::string library = c.rewrite(term, false, &library_counts);
                const std::string engine = c.rewrite(term, true, &engine_counts);
                EXPECT_EQ(engine, library) << term;
                EXPECT_EQ(engine_counts, library_counts) << term;
            }
        }
    }
}

TEST(xfc_windows, sequence_variables_side_by_side_are_still_an_error)
{
    const char* const rules[] = {
        "constant f\nrule r: f(xs..., ys...) => f\n",
        "constant f, a, b\nrule r: f(xs..., a, b, ys..., zs..., a) => f\n",
        "constant f, g, a, b\nrule r: f(g(a, xs..., ys..., b)) => f\n",
    };
    for (const char* text : rules) {
        compiled c(text);
        EXPECT_EQ(c.t, nullptr) << text;
        EXPECT_NE(all_diagnostics(c.diagnostics)
                      .find("between two sequence variables there must be at least one argument"),
                  std::string::npos)
            << all_diagnostics(c.diagnostics);
    }
}

// The scan's states are the sets of window prefixes that the last arguments
// may begin: a, then variables, has one for each set of places an `a` took
// among the last k - 1 arguments, 2^(k-1) of them. Ten arguments fit in a
// table; thirteen do not, and say so.
TEST(xfc_windows, a_window_whose_scan_outgrows_the_table_is_an_error)
{
    const auto rules = [](int k) {
        std::string window = "a, x1";
        for (int i = 2; i < k; ++i)
            window += ", _x" + std::to_string(i);
        return "constant f, a, seq\nrule r: f(xs..., " + window + ", ys...) => seq(seq(xs...), x1, seq(ys...))\n";
    };
    compiled fits(rules(10));
    ASSERT_NE(fits.t, nullptr) << all_diagnostics(fits.diagnostics);
    fits.expect_clean_records();
    EXPECT_EQ(fits.normal_form("f(1, a, a, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)"), "seq(seq(1), a, seq(10, 11))");
    EXPECT_EQ(fits.normal_form("f(1, 2, a, 3, a, 4, 5, 6, 7, 8, 9, a, 10)"), "seq(seq(1, 2), 3, seq(10))");
    EXPECT_EQ(fits.normal_form("f(1, a, 2, 3, a, 4, 5, 6, 7)"), "f(1, a, 2, 3, a, 4, 5, 6, 7)");
    compiled too_many(rules(13));
    EXPECT_EQ(too_many.t, nullptr);
    EXPECT_NE(all_diagnostics(too_many.diagnostics).find("needs a parser table of"), std::string::npos)
        << all_diagnostics(too_many.diagnostics);
}

// ------------------------------------------------------------ random windows

// A term of the random argument lists: a constant, or m of one term.
struct term {
    std::string name;
    std::vector<term> arguments;
    std::string text() const
    {
        std::string out = name;
        if (!arguments.empty()) {
            out += "(";
            for (size_t i = 0; i < arguments.size(); ++i)
                out += (i == 0 ? "" : ", ") + arguments[i].text();
            out += ")";
        }
        return out;
    }
};

// An argument pattern: a constant, a variable (of class ab = a | b, or of
// none), m of a variable, or m of a constant.
struct element {
    enum class kind { constant, variable, in_ab, m_of_variable, m_of_constant } k = kind::variable;
    std::string constant; // constant, m_of_constant
    std::string variable; // variable, in_ab, m_of_variable

    std::string text() const
    {
        switch (k) {
        case kind::constant:
            return constant;
        case kind::variable:
            return variable;
        case kind::in_ab:
            return variable + " : ab";
        case kind::m_of_variable:
            return "m(" + variable + ")";
        case kind::m_of_constant:
            return "m(" + constant + ")";
        }
        return "";
    }
    // Whether the element matches `t`, and what its variable binds.
    bool matches(const term& t, std::string* bound) const
    {
        switch (k) {
        case kind::constant:
            return t.arguments.empty() && t.name == constant;
        case kind::variable:
            *bound = t.text();
            return true;
        case kind::in_ab:
            *bound = t.text();
            return t.arguments.empty() && (t.name == "a" || t.name == "b");
        case kind::m_of_variable:
            if (t.name != "m" || t.arguments.size() != 1)
                return false;
            *bound = t.arguments[0].text();
            return true;
        case kind::m_of_constant:
            return t.name == "m" && t.arguments.size() == 1 && t.arguments[0].arguments.empty() &&
                   t.arguments[0].name == constant;
        }
        return false;
    }
    bool binds() const { return k == kind::variable || k == kind::in_ab || k == kind::m_of_variable; }
};

// A pattern w(P0 S1 W1 S2 W2 ... Sm T): the first arguments, the windows
// (a window after each sequence variable but the last) and the final
// arguments.
struct window_pattern {
    std::vector<element> first;
    std::vector<std::vector<element>> windows;
    std::vector<element> last;
    std::vector<uint32_t> splices; // how often the template splices each sequence variable

    size_t sequence_count() const { return windows.size() + 1; }
    // s0, s1, ...: _s0 for one that the template leaves out
    std::string sequence_name(size_t s) const { return (splices[s] == 0 ? "_s" : "s") + std::to_string(s); }
    std::string text() const
    {
        std::vector<std::string> items;
        for (const element& e : first)
            items.push_back(e.text());
        for (size_t s = 0; s < sequence_count(); ++s) {
            items.push_back(sequence_name(s) + "...");
            if (s < windows.size())
                for (const element& e : windows[s])
                    items.push_back(e.text());
        }
        for (const element& e : last)
            items.push_back(e.text());
        std::string out = "w(";
        for (size_t i = 0; i < items.size(); ++i)
            out += (i == 0 ? "" : ", ") + items[i];
        return out + ")";
    }
    // out(v..., seq(s0...), seq(s1..., s1...), ...): the elements' variables
    // in pattern order, then each sequence variable as often as `splices` says.
    std::string template_text() const
    {
        std::vector<std::string> items;
        const auto add = [&](const std::vector<element>& es) {
            for (const element& e : es)
                if (e.binds())
                    items.push_back(e.variable);
        };
        add(first);
        for (const auto& w : windows)
            add(w);
        add(last);
        for (size_t s = 0; s < sequence_count(); ++s) {
            std::string part = "seq(";
            for (uint32_t n = 0; n < splices[s]; ++n)
                part += (n == 0 ? "" : ", ") + sequence_name(s) + "...";
            items.push_back(part + ")");
        }
        std::string out = "out(";
        for (size_t i = 0; i < items.size(); ++i)
            out += (i == 0 ? "" : ", ") + items[i];
        return out + ")";
    }
};

// The rule's meaning, written out from it: the first and final arguments in
// their places, then each window at the leftmost place from where the one
// before it ended; the normal form of w(args) ("" where the rule does not
// match).
std::string expected_rewrite(const window_pattern& p, const std::vector<term>& args)
{
    const size_t n = args.size();
    if (n < p.first.size() + p.last.size())
        return "";
    std::vector<std::string> bound;
    const auto match_at = [&](const std::vector<element>& es, size_t at, std::vector<std::string>* out) {
        for (size_t j = 0; j < es.size(); ++j) {
            std::string b;
            if (!es[j].matches(args[at + j], &b))
                return false;
            if (es[j].binds())
                out->push_back(b);
        }
        return true;
    };
    std::vector<std::string> first_bound;
    if (!match_at(p.first, 0, &first_bound))
        return "";
    const size_t end = n - p.last.size(); // where the final arguments begin
    std::vector<std::string> last_bound;
    if (!match_at(p.last, end, &last_bound))
        return "";
    std::vector<std::pair<size_t, size_t>> runs; // each sequence variable's [from, to)
    std::vector<std::string> window_bound;
    size_t from = p.first.size();
    for (const auto& window : p.windows) {
        size_t at = from;
        std::vector<std::string> got;
        for (; at + window.size() <= end; ++at) {
            got.clear();
            if (match_at(window, at, &got))
                break;
        }
        if (at + window.size() > end)
            return "";
        runs.emplace_back(from, at);
        window_bound.insert(window_bound.end(), got.begin(), got.end());
        from = at + window.size();
    }
    runs.emplace_back(from, end);
    std::vector<std::string> items = first_bound;
    items.insert(items.end(), window_bound.begin(), window_bound.end());
    items.insert(items.end(), last_bound.begin(), last_bound.end());
    for (size_t s = 0; s < runs.size(); ++s) {
        std::string part = "seq(";
        bool any = false;
        for (uint32_t k = 0; k < p.splices[s]; ++k)
            for (size_t i = runs[s].first; i < runs[s].second; ++i) {
                part += (any ? ", " : "") + args[i].text();
                any = true;
            }
        items.push_back(part + ")");
    }
    std::string out = "out(";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : ", ") + items[i];
    return out + ")";
}

class random_windows
{
  public:
    explicit random_windows(uint64_t seed) : random_(seed) {}

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    term constant() { return {std::string(1, "abc"[below(3)]), {}}; }
    term argument()
    {
        switch (below(6)) {
        case 0:
            return {"m", {constant()}};
        case 1:
            return {"m", {{"m", {constant()}}}};
        default:
            return constant();
        }
    }
    element pattern_element()
    {
        element e;
        switch (below(6)) {
        case 0:
        case 1:
            e.k = element::kind::constant;
            e.constant = std::string(1, "abc"[below(3)]);
            break;
        case 2:
            e.k = element::kind::variable;
            break;
        case 3:
            e.k = element::kind::in_ab;
            break;
        case 4:
            e.k = element::kind::m_of_variable;
            break;
        default:
            e.k = element::kind::m_of_constant;
            e.constant = std::string(1, "abc"[below(3)]);
            break;
        }
        if (e.binds())
            e.variable = "v" + std::to_string(variables_++);
        return e;
    }
    window_pattern pattern()
    {
        variables_ = 0;
        window_pattern p;
        for (uint32_t i = below(3); i > 0; --i)
            p.first.push_back(pattern_element());
        for (uint32_t w = 1 + below(3); w > 0; --w) {
            std::vector<element> window;
            for (uint32_t i = 1 + below(3); i > 0; --i)
                window.push_back(pattern_element());
            p.windows.push_back(std::move(window));
        }
        for (uint32_t i = below(3); i > 0; --i)
            p.last.push_back(pattern_element());
        for (size_t s = 0; s < p.sequence_count(); ++s)
            p.splices.push_back(below(3));
        return p;
    }
    // Arguments at random, or an instance of the pattern with arguments at
    // random in the runs of its sequence variables (which may hold a match
    // further left than the one it was made for).
    std::vector<term> arguments(const window_pattern& p)
    {
        std::vector<term> args;
        if (below(3) == 0) {
            for (uint32_t i = below(10); i > 0; --i)
                args.push_back(argument());
            return args;
        }
        const auto instance = [&](const std::vector<element>& es) {
            for (const element& e : es) {
                switch (e.k) {
                case element::kind::constant:
                    args.push_back({e.constant, {}});
                    break;
                case element::kind::variable:
                    args.push_back(argument());
                    break;
                case element::kind::in_ab:
                    args.push_back({below(2) == 0 ? "a" : "b", {}});
                    break;
                case element::kind::m_of_variable:
                    args.push_back({"m", {argument()}});
                    break;
                case element::kind::m_of_constant:
                    args.push_back({"m", {{e.constant, {}}}});
                    break;
                }
            }
        };
        instance(p.first);
        for (size_t s = 0; s < p.sequence_count(); ++s) {
            for (uint32_t i = below(4); i > 0; --i)
                args.push_back(argument());
            if (s < p.windows.size())
                instance(p.windows[s]);
        }
        instance(p.last);
        // Now and then one argument changed, to make near misses.
        if (!args.empty() && below(4) == 0)
            args[below(static_cast<uint32_t>(args.size()))] = argument();
        return args;
    }

  private:
    std::mt19937_64 random_;
    uint32_t variables_ = 0;
};

TEST(xfc_windows, random_windows_bind_what_the_leftmost_rule_says)
{
    random_windows r(20260104);
    uint64_t matched = 0;
    uint64_t unmatched = 0;
    for (int p = 0; p < 300; ++p) {
        const window_pattern pattern = r.pattern();
        const std::string rules = "constant w, out, m, a, b, c, seq\nclass ab = a | b\nrule r: " +
                                  pattern.text() + " => " + pattern.template_text() + "\n";
        SCOPED_TRACE(rules);
        compiled c(rules, p % 2 == 0 ? xfc::step_table::dense : xfc::step_table::hashed);
        ASSERT_NE(c.t, nullptr) << all_diagnostics(c.diagnostics);
        c.expect_clean_records();
        for (int i = 0; i < 40; ++i) {
            const std::vector<term> args = r.arguments(pattern);
            const term input{"w", args};
            const std::string text = args.empty() ? "w()" : input.text(); // w alone is a constant
            std::string expected = expected_rewrite(pattern, args);
            if (expected.empty()) {
                expected = text;
                ++unmatched;
            } else {
                ++matched;
            }
            EXPECT_EQ(c.normal_form(text), expected) << text;
            std::vector<uint64_t> library_counts;
            std::vector<uint64_t> engine_counts;
            const std::string library = c.rewrite(text, false, &library_counts);
            EXPECT_EQ(c.rewrite(text, true, &engine_counts), library) << text;
            EXPECT_EQ(engine_counts, library_counts) << text;
        }
    }
    // Both outcomes are common enough to count.
    EXPECT_GT(matched, 2000u);
    EXPECT_GT(unmatched, 2000u);
}

} // namespace
