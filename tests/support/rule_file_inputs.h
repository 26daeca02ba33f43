// rule_file_inputs.h - the terms the project runs a rule file on: the lines
// of xfmr's golden inputs that use it, or, for a file of the benchmark suite
// (bench/rules), its workloads at their test sizes (bench/rules/suite.h,
// which the including suite finds on its include path).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "suite.h"

namespace xf_inputs
{

inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool in_bench_suite(const std::filesystem::path& rules)
{
    return rules.parent_path().filename() == "rules" &&
           rules.parent_path().parent_path().filename() == "bench";
}

// The workloads of a file of bench/rules at their test sizes.
inline std::vector<std::string> workload_terms(const std::filesystem::path& rules)
{
    std::vector<std::string> terms;
    std::vector<xf_suite::workload> workloads;
    std::string error;
    EXPECT_TRUE(xf_suite::read_workloads(read_text(rules), &workloads, &error)) << error;
    for (const xf_suite::workload& w : workloads)
        for (uint64_t n : w.test_sizes)
            terms.push_back(xf_suite::input_text(w.term, n));
    return terms;
}

// The terms of every golden input under `source_dir`/tests/golden that xfmr
// runs with the rule file (`--rules` naming it; for examples/peano and
// examples/arith also those of xfmr's built-in transformers).
inline std::vector<std::string> golden_terms(const std::filesystem::path& source_dir,
                                             const std::filesystem::path& rules)
{
    const std::string name = rules.filename().string();
    const std::string relative = std::filesystem::relative(rules, source_dir).generic_string();
    std::vector<std::string> terms;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir / "tests" / "golden")) {
        if (entry.path().extension() != ".in")
            continue;
        const std::string text = read_text(entry.path());
        const std::string first = text.substr(0, text.find('\n'));
        bool uses = false;
        if (first.find("--rules") != std::string::npos)
            uses = first.find("/" + name) != std::string::npos || first.find(" " + name) != std::string::npos;
        else if (relative == "examples/peano/peano.xfr")
            uses = first.find("--transformer peano") != std::string::npos;
        else if (relative == "examples/arith/arith.xfr")
            uses = first.find("--transformer") == std::string::npos;
        if (!uses)
            continue;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t start = line.find_first_not_of(" \t");
            if (start != std::string::npos && line[start] != '#')
                terms.push_back(line);
        }
    }
    return terms;
}

// A file's terms: its workloads in the benchmark suite, its golden inputs
// elsewhere.
inline std::vector<std::string> terms_of(const std::filesystem::path& source_dir,
                                         const std::filesystem::path& rules)
{
    return in_bench_suite(rules) ? workload_terms(rules) : golden_terms(source_dir, rules);
}

} // namespace xf_inputs
