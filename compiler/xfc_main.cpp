// xfc_main.cpp - the xfc program: checks a rule file and shows what it
// compiles to.
//
//   xfc check FILE [--dump] [--dense | --hashed]
//
// Prints every diagnostic as FILE:LINE:COL: error|warning: MESSAGE and, with
// --dump, the compiled hierarchy, automaton and rules (each rule record with
// the source text of its rule), then the record checker's findings. Exit
// status: 0 when the file compiles, 1 when it does not (or the checker finds
// something), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <xfc/xfc.h>

namespace
{

void usage(std::FILE* out)
{
    std::fputs("Usage: xfc check FILE [--dump] [--dense | --hashed]\n"
               "Compile the rule file FILE and print its diagnostics; with --dump, also the\n"
               "compiled PID hierarchy, automaton and rule records.\n",
               out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc < 3 || std::strcmp(argv[1], "check") != 0) {
        usage(stderr);
        return 2;
    }
    std::string file;
    bool dump = false;
    xfc::options options;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--dump")
            dump = true;
        else if (argument == "--dense")
            options.step = xfc::step_table::dense;
        else if (argument == "--hashed")
            options.step = xfc::step_table::hashed;
        else if (!argument.empty() && argument[0] == '-') {
            std::fprintf(stderr, "xfc: unknown option '%s'\n", argument.c_str());
            usage(stderr);
            return 2;
        } else if (file.empty())
            file = argument;
        else {
            usage(stderr);
            return 2;
        }
    }
    if (file.empty()) {
        usage(stderr);
        return 2;
    }
    try {
        xfc::host host;
        std::vector<xfc::diagnostic> diagnostics;
        auto compiled = xfc::transformer::compile_file(host, file, options, diagnostics);
        for (const xfc::diagnostic& d : diagnostics)
            std::fprintf(stderr, "%s\n", d.text().c_str());
        if (compiled == nullptr)
            return 1;
        int status = 0;
        if (dump) {
            std::fputs(compiled->dump().c_str(), stdout);
            const xfc::statistics sizes = compiled->sizes();
            std::printf("%u PIDs, %u states, %u rules in %u rule records, %s step table\n", sizes.pids,
                        sizes.states, sizes.rules, sizes.rule_records, sizes.dense ? "dense" : "hashed");
        }
        for (const xfc::finding& f : xfc::check(compiled->state(), compiled->tables())) {
            std::fprintf(stderr, "%s: check: %s\n", file.c_str(), f.text().c_str());
            status = 1;
        }
        return status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "xfc: error: %s\n", failure.what());
        return 1;
    }
}
