// xfc_bench_rules_test.cpp - the rule-file suite of bench/rules/ against
// Maude: every workload of every program, at the small sizes of its
// `# test:` line (bench/rules/suite.h), is rewritten by the rules compiled
// at run time and reduced by Maude in the module that xfc::emit_maude writes
// of the same file; the normal forms must be the same. Without maude on the
// PATH the comparison is skipped; the programs must still compile, emit and
// give a test size to every workload.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <xfc/emit.h>
#include <xfc/xfc.h>

#include "../../bench/rules/suite.h"

namespace
{

namespace fs = std::filesystem;

// Sorted, because a directory iterator gives its entries in no fixed order and the tests should
// run in the same order everywhere.
std::vector<std::string> suite_files()
{
    std::vector<std::string> files;
    const fs::path dir = fs::path(XF_SOURCE_DIR) / "bench" / "rules";
    // With an error code the constructor does not throw: a directory that cannot be opened gives
    // an empty list, which has_the_programs reports as a failure.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error))
        if (entry.path().extension() == ".xfr")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Walks PATH by hand instead of running a command. An unset PATH counts as no maude.
bool maude_installed()
{
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return false;
    const std::string dirs = path;
    std::size_t at = 0;
    while (at <= dirs.size()) {
        // The last entry has no colon after it, so find gives npos and min cuts it to the length.
        // For "/a:/b", of length 5, the entries end at 2 and 5; then `at` becomes 6 and the loop
        // stops.
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / "maude";
        // An empty entry (end == at) is passed over; without the test it would look for maude in
        // the current directory.
        if (end > at && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// Maude's standard output for a file of commands.
std::string run_maude(const fs::path& commands)
{
    // Without wrapping each result stays on one line, which result_lines depends on; input from
    // /dev/null keeps Maude from waiting at a terminal.
    const std::string command =
        "maude -no-banner -no-advise -no-wrap '" + commands.string() + "' < /dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        out.append(buffer, n);
    return out;
}

// Picks the lines that start with "result ", in the order printed, so that entry i belongs to the
// i-th red command. Statistics and echoed commands are dropped.
std::vector<std::string> result_lines(const std::string& output)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t end = std::min(output.find('\n', at), output.size());
        if (output.compare(at, 7, "result ") == 0)
            lines.push_back(output.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

class bench_rules : public ::testing::TestWithParam<std::string>
{
};

// A directory with no rule files would leave the parameterized suite without a single test and so
// without a failure; this test fails in its place.
TEST(bench_rules_suite, has_the_programs)
{
    EXPECT_GE(suite_files().size(), 8u);
}

TEST_P(bench_rules, normal_forms_equal_maudes)
{
    const std::string file = GetParam();
    std::string source;
    ASSERT_TRUE(xf_suite::read_file(file, &source)) << file;
    std::vector<xf_suite::workload> workloads;
    std::string error;
    ASSERT_TRUE(xf_suite::read_workloads(source, &workloads, &error)) << file << ": " << error;

    xfc::host host;
    std::vector<xfc::diagnostic> diagnostics;
    xfc::options options;
    options.file = file;
    const auto rules = xfc::transformer::compile(host, source, options, diagnostics);
    ASSERT_TRUE(rules) << (diagnostics.empty() ? file : diagnostics.front().text());

    std::string module;
    // Cleared so that a failure below shows the emitter's message and not a warning left by the
    // compiler.
    diagnostics.clear();
    ASSERT_TRUE(xfc::emit_maude(source, file, module, diagnostics))
        << (diagnostics.empty() ? file : diagnostics.front().text());

    // Ours, and the reductions for Maude, in the same order.
    struct reduction {
        std::string label;
        std::string ours;
    };
    std::vector<reduction> reductions;
    std::string commands = module + "\n";
    for (const xf_suite::workload& w : workloads) {
        EXPECT_FALSE(w.test_sizes.empty()) << w.name << " has no test sizes";
        for (const uint64_t n : w.test_sizes) {
            const std::string input = xf_suite::input_text(w.term, n);
            ASSERT_FALSE(input.empty()) << w.name << ": " << w.term;
            // evaluate may replace the root, so it takes the term's address, and it is the
            // rewritten term that is printed and then released.
            term_node* term = host.parse(input);
            rules->evaluate(&term);
            reductions.push_back({w.name + " at " + std::to_string(n), host.print(term)});
            host.release(term);
            // Maude gets the input, not our normal form, so both sides reduce the same term
            // independently.
            commands += "red " + xfc::maude_term(input) + " .\n";
        }
    }
    commands += "q\n";

    // The skip comes after the loop, so compiling, emitting, the test sizes and our own rewriting
    // are checked without Maude too.
    if (!maude_installed())
        GTEST_SKIP() << "maude is not installed";
    // The process id and the file's stem keep tests that run at the same time in separate
    // processes from writing the same file.
    const fs::path path =
        fs::temp_directory_path() / ("xfc_bench_rules_" + std::to_string(::getpid()) + "_" +
                                     fs::path(file).stem().string() + ".maude");
    {
        std::FILE* out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr) << path;
        std::fwrite(commands.data(), 1, commands.size(), out);
        std::fclose(out);
    }
    const std::vector<std::string> results = result_lines(run_maude(path));
    fs::remove(path);
    // Must stop the test on a mismatch: the loop below indexes results by the positions of
    // reductions.
    ASSERT_EQ(results.size(), reductions.size()) << "Maude reduced a different number of terms";
    for (size_t i = 0; i < reductions.size(); ++i) {
        SCOPED_TRACE(reductions[i].label);
        EXPECT_EQ(xfc::from_maude_result(results[i]), reductions[i].ours);
    }
}

INSTANTIATE_TEST_SUITE_P(programs, bench_rules, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The stem becomes part of the test's name, where googletest takes
                             // only letters, digits and underscores, and each stem must occur
                             // once.
                             return fs::path(info.param).stem().string();
                         });

} // namespace
