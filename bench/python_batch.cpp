// python_batch.cpp - the batches of the Python module's normalize_many, run
// from C++ with no Python around them: bench/python_bench.py compares the
// two to find what the binding costs a term.
//
//   python_batch RULES TERMS [--threads N] [--repetitions R] [--print]
//
// Compiles RULES, reads TERMS (one term a line), then runs the whole batch R
// times over the same pool of runners as the module does (runner.h), the
// first run compiling a transformer for each thread as the module's first
// call does. Prints one line a run: "run K: S seconds, T terms, W rewrites,
// F failed"; with --print, the last run's results as "TERM  [PID]" lines
// (or "LINE: error").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace
{

int usage()
{
    std::fputs("usage: python_batch RULES TERMS [--threads N] [--repetitions R] [--print]\n",
               stderr);
    return 2;
}

bool read_file(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string rules_path = argv[1];
    const std::string terms_path = argv[2];
    unsigned threads = 1;
    int repetitions = 1;
    bool print = false;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--threads" && i + 1 < argc)
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (option == "--repetitions" && i + 1 < argc)
            repetitions = std::atoi(argv[++i]);
        else if (option == "--print")
            print = true;
        else
            return usage();
    }
    if (threads == 0 || repetitions < 1)
        return usage();

    xfpy::compile_request request;
    if (!read_file(rules_path, &request.source)) {
        std::fprintf(stderr, "python_batch: cannot read %s\n", rules_path.c_str());
        return 2;
    }
    request.file = rules_path;
    std::string terms_text;
    if (!read_file(terms_path, &terms_text)) {
        std::fprintf(stderr, "python_batch: cannot read %s\n", terms_path.c_str());
        return 2;
    }
    std::vector<std::string> lines;
    std::istringstream in(terms_text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);

    // The main runner, as the module's Rules holds one: it names the PIDs.
    std::vector<xfc::diagnostic> diagnostics;
    std::unique_ptr<xfpy::runner> main =
        xfpy::runner::compile(request, xfpy::default_max_memory, diagnostics);
    for (const xfc::diagnostic& d : diagnostics)
        std::fprintf(stderr, "%s\n", d.text().c_str());
    if (main == nullptr)
        return 1;

    xfpy::runner_pool pool(request);
    xfpy::batch_settings settings;
    settings.threads = threads;
    std::vector<xfpy::term_outcome> results;
    for (int run = 1; run <= repetitions; ++run) {
        const auto start = std::chrono::steady_clock::now();
        pool.run(lines, settings, results);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint64_t rewrites = 0;
        uint64_t failed = 0;
        for (const xfpy::term_outcome& r : results) {
            rewrites += r.rewrites;
            failed += r.kind != xfpy::failure::none ? 1 : 0;
        }
        std::printf("run %d: %.6f seconds, %zu terms, %llu rewrites, %llu failed\n", run, seconds,
                    results.size(), static_cast<unsigned long long>(rewrites),
                    static_cast<unsigned long long>(failed));
    }
    if (print) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            const xfpy::term_outcome& r = results[i];
            if (r.kind != xfpy::failure::none) {
                std::printf("%zu: error\n", i + 1);
                continue;
            }
            const char* pid = main->rules().pid_name(r.pid);
            std::printf("%s  [%s]\n", r.text.c_str(), pid != nullptr ? pid : "?");
        }
    }
    return 0;
}
