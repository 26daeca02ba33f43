// The compiled rule files examples/peano/peano.xfr and examples/arith/arith.xfr
// against the hand-written tables of the same transformers: on every term of
// xfmr's golden inputs and on 10,000 random terms over each signature, both
// give the same normal form and the same number of applications of every
// rule. The compiled records also pass the record checker.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "arith/arith.h"
#include "large_stack.h"
#include "peano/peano.h"

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR must name the source tree"
#endif

namespace
{

// Reads the bytes unchanged, so a `\r` before a line's end is kept; golden_terms takes it off
// itself. A path that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The same transformer twice: compiled from its rule file and hand-written,
// each over a host of its own (their named constants live in the
// environment).
class pair_of_transformers
{
  public:
    // Each diagnostic, a warning included, fails the test but does not stop the constructor, where
    // ASSERT macros cannot be used. The compiled transformer may therefore be null afterwards: a
    // test asserts compiled() before it calls compare or enable_rule_sets, which dereference it.
    explicit pair_of_transformers(const std::string& name) : name_(name)
    {
        xfc::options options;
        options.file = name + ".xfr";
        std::vector<xfc::diagnostic> diagnostics;
        const std::string rules =
            read_file(std::string(XF_SOURCE_DIR) + "/examples/" + name + "/" + name + ".xfr");
        compiled_ = xfc::transformer::compile(compiled_host_, rules, options, diagnostics);
        for (const xfc::diagnostic& d : diagnostics)
            ADD_FAILURE() << d.text();
        hand_ = name == "peano" ? xf_examples::make_peano(hand_host_.environment())
                                : xf_examples::make_arith(hand_host_.environment());
    }

    // The pair keeps ownership; null if compiling gave no transformer.
    xfc::transformer* compiled() { return compiled_.get(); }
    xf_examples::transformer& hand() { return *hand_; }

    // Rewrites `text` with both; false when it does not parse. Compares the
    // normal forms and the applications of every rule.
    bool compare(const std::string& text)
    {
        // Parsing is guarded for the first host alone: a text it refuses is skipped before the
        // second host sees it, and an exception from the second parse goes on to the caller.
        term_node* a = nullptr;
        try {
            a = compiled_host_.parse(text);
        } catch (const kir_parse_error&) {
            return false;
        }
        term_node* b = hand_host_.parse(text);
        // The counters add up over evaluations. Without the reset, a mismatch on one term would be
        // reported again for each later one, under the wrong input.
        compiled_->reset_counts();
        hand_->reset_counts();
        // evaluate takes the address of the pointer: from here on `a` and `b` are the normal
        // forms, and it is these that are printed and released.
        compiled_->evaluate(&a);
        hand_->evaluate(&b);
        rewrites_ += compiled_->rule_applications();
        EXPECT_EQ(compiled_host_.print(a), hand_host_.print(b)) << "input " << text;
        const xf_examples::transformer_tables& tables = hand_->tables();
        // Rules are paired by name, since the two tables need not number them alike: `r` counts in
        // the compiled table and `h` in the hand-written one. If the search ends with `h` at
        // rule_count, there is no partner, and the `continue` keeps that index from being used.
        for (uint32_t r = 0; r < compiled_->rule_count(); ++r) {
            uint32_t h = 0;
            while (h < tables.rule_count && compiled_->rule_name(r) != tables.rules[h].name)
                ++h;
            if (h == tables.rule_count) {
                ADD_FAILURE() << "no hand-written rule " << compiled_->rule_name(r);
                continue;
            }
            EXPECT_EQ(compiled_->rule_applications(r), hand_->rule_applications(h))
                << "rule " << compiled_->rule_name(r) << ", input " << text;
        }
        compiled_host_.release(a);
        hand_host_.release(b);
        // True says that the term was compared, not that both sides agreed; a disagreement is
        // reported by the expectations above.
        return true;
    }

    // Rule applications of the compiled transformer over every comparison.
    uint64_t rewrites() const { return rewrites_; }

    // Both sides must get the same mask, or a rule switched on in just one of them would make the
    // counts differ. The mask stays in force for later comparisons.
    void enable_rule_sets(uint32_t mask)
    {
        compiled_->enable_rule_sets(mask);
        hand_->enable_rule_sets(mask);
    }

  private:
    std::string name_;
    // The hosts are declared before the transformers built over them, so that destruction, which
    // runs in reverse, takes the transformers first.
    xfc::host compiled_host_;
    xfc::host hand_host_;
    std::unique_ptr<xfc::transformer> compiled_;
    std::unique_ptr<xf_examples::transformer> hand_;
    uint64_t rewrites_ = 0;
};

// Random terms over a signature, at most `depth` deep.
class term_generator
{
  public:
    // A fixed seed gives the same stream of numbers on each run. Which operand of a `+` draws from
    // it first is the compiler's choice, so the terms may differ between compilers.
    explicit term_generator(uint32_t seed) : random_(seed) {}

    std::string peano(uint32_t depth)
    {
        // At depth 0 the pick is 0 to 3, which are the leaves, so `depth - 1` is never taken of 0.
        // Above that, 8 of the 12 picks nest further.
        const uint32_t pick = depth == 0 ? below(4) : below(12);
        switch (pick) {
        case 0:
        case 1:
            return "0";
        case 2:
            return below(2) == 0 ? "x:int" : std::to_string(below(5));
        case 3:
            return "s(0)";
        case 4:
        case 5:
        case 6:
            return "s(" + peano(depth - 1) + ")";
        case 7:
        case 8:
            return "add(" + small_peano(depth - 1) + ", " + small_peano(depth - 1) + ")";
        case 9:
            return "mul(" + small_peano(depth - 1) + ", " + small_peano(depth - 1) + ")";
        case 10:
            return "fib(" + small_peano(depth - 1) + ")";
        default:
            return "(f:fun(int, int))(" + peano(depth - 1) + ")";
        }
    }

    std::string arith(uint32_t depth)
    {
        // Integers, booleans and a colour are mixed without regard to type, so terms such as
        // plus(true, 2) come up. The largest leaf is the greatest signed 64-bit integer: adding 1
        // to it leaves the range.
        static const char* const leaves[] = {"0", "1", "-1", "2", "7", "-3", "9223372036854775807",
                                             "a:int", "b:int", "true", "false", "#red:colour"};
        // Depth 0 must end here, before `depth - 1` below would wrap around. At greater depths one
        // draw in four ends the branch early.
        if (depth == 0 || below(4) == 0)
            return leaves[below(sizeof leaves / sizeof leaves[0])];
        switch (below(9)) {
        case 0:
            return "plus(" + arith(depth - 1) + ", " + arith(depth - 1) + ")";
        case 1:
            return "times(" + arith(depth - 1) + ", " + arith(depth - 1) + ")";
        case 2:
            return "sign(" + arith(depth - 1) + ")";
        case 3:
            return "not(" + arith(depth - 1) + ")";
        case 4:
            return "twice(" + arith(depth - 1) + ")";
        case 5:
        case 6: {
            std::string text = "sum(";
            // 0 to 3 arguments, so the empty `sum()` occurs too.
            const uint32_t n = below(4);
            for (uint32_t i = 0; i < n; ++i)
                text += (i == 0 ? "" : ", ") + arith(depth - 1);
            return text + ")";
        }
        case 7:
            return "\\n:int. " + arith(depth - 1);
        default:
            return "plus(" + arith(depth - 1) + ")";
        }
    }

  private:
    // Peano terms whose value stays small, so that mul and fib stay cheap.
    std::string small_peano(uint32_t depth) { return peano(depth < 3 ? depth : 2); }
    // A number from 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
    std::mt19937 random_;
};

// The filter "peano" selects the peano inputs; another value selects the remaining ones. The
// directory is read in no fixed order, so callers must not rely on the order of the terms.
std::vector<std::string> golden_terms(const std::string& prefix_filter)
{
    std::vector<std::string> terms;
    const std::filesystem::path dir = std::filesystem::path(XF_SOURCE_DIR) / "tests" / "golden";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".in")
            continue;
        const std::string name = entry.path().stem().string();
        const std::string text = read_file(entry.path().string());
        // rfind with position 0 can match at the start alone, which makes it a prefix test. A file
        // of another name counts as peano if its text asks for that transformer.
        const bool peano = name.rfind("peano", 0) == 0 || text.find("--transformer peano") != std::string::npos;
        if ((prefix_filter == "peano") != peano)
            continue;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t first = line.find_first_not_of(" \t");
            // Blank lines and lines that start with `#` hold no term. The others are passed on
            // unparsed, and compare decides whether they are terms.
            if (first == std::string::npos || line[first] == '#')
                continue;
            terms.push_back(line);
        }
    }
    return terms;
}

TEST(xfc_examples, compiled_records_pass_the_checker)
{
    for (const char* name : {"peano", "arith"}) {
        SCOPED_TRACE(name);
        pair_of_transformers both(name);
        ASSERT_NE(both.compiled(), nullptr);
        for (const xfc::finding& f : xfc::check(both.compiled()->state(), both.compiled()->tables()))
            ADD_FAILURE() << f.text();
    }
}

TEST(xfc_examples, peano_agrees_on_golden_and_random_terms)
{
    // The goldens hold terms whose rule runs nest 15,000 deep: a large stack.
    on_large_stack([] {
        pair_of_transformers both("peano");
        ASSERT_NE(both.compiled(), nullptr);
        uint32_t compared = 0;
        for (const std::string& term : golden_terms("peano"))
            compared += both.compare(term) ? 1 : 0;
        // Lines that do not parse are not counted, so this bound keeps the test from passing when
        // hardly a golden term was compared.
        EXPECT_GT(compared, 5u);
        term_generator generate(20261224);
        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE(both.compare(generate.peano(8)));
        // The random terms do rewrite: most of them hold a redex.
        EXPECT_GT(both.rewrites(), 10000u);
    });
}

TEST(xfc_examples, arith_agrees_on_golden_and_random_terms_with_every_choice_of_rule_sets)
{
    pair_of_transformers both("arith");
    ASSERT_NE(both.compiled(), nullptr);
    const std::vector<std::string> golden = golden_terms("arith");
    EXPECT_GT(golden.size(), 20u);
    term_generator generate(1224);
    // Two bits, one for each rule set: the masks 0 to 3 are the four choices. The generator runs
    // on between them, so each mask gets other random terms.
    for (uint32_t mask = 0; mask < 4; ++mask) {
        SCOPED_TRACE("rule sets " + std::to_string(mask));
        both.enable_rule_sets(mask);
        for (const std::string& term : golden)
            both.compare(term);
        // 10,000 terms with both sets on and 1,000 for each other mask, 13,000 in total.
        for (int i = 0; i < (mask == 3 ? 10000 : 1000); ++i)
            ASSERT_TRUE(both.compare(generate.arith(8)));
    }
    EXPECT_GT(both.rewrites(), 10000u);
}

} // namespace
