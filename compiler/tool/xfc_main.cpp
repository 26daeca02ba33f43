// xfc_main.cpp - the xfc program: checks a rule file, shows what it compiles
// to, and writes it as C++ in the generated-code form.
//
//   xfc check FILE [--dump] [--dense | --hashed]
//   xfc emit FILE --name NAME -o DIR [--dense | --hashed] [--compiled] [--builder B]...
//   xfc emit-maude FILE [-o OUT]
//
// check prints every diagnostic as FILE:LINE:COL: error|warning: MESSAGE and,
// with --dump, the compiled hierarchy, automaton and rules (each rule record
// with the source text of its rule), then the record checker's findings.
// emit writes DIR/NAME_generated.h and DIR/NAME_generated.cpp; each --builder names a user builder @B, which the
// generated code calls as NAME_build_B. emit-maude writes a Maude functional
// module with the same signature and equations (xfc/emit.h: the first-order
// rules only; what Maude cannot compute the same way is refused) to OUT or
// the standard output. A rule file that is not a regular file or cannot be
// read is an error that names it. Exit status: 0 when the file compiles, 1
// when it does not (or the checker finds something), 2 on a usage error or a
// failed write (of the standard output or of a file written: the reason is
// printed, as `xfc: error: writing standard output: REASON`).
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <xfc/emit.h>
#include <xfc/xfc.h>

#include "memory_limit.h"

namespace
{

void usage(std::FILE* out)
{
    std::fputs("Usage: xfc check FILE [--dump] [--dense | --hashed]\n"
               "       xfc emit FILE --name NAME -o DIR [--dense | --hashed] [--compiled] [--builder B]...\n"
               "       xfc emit-maude FILE [-o OUT]\n"
               "check: compile the rule file FILE and print its diagnostics (and a note where\n"
               "the rewriting engine leaves the file to the library); with --dump, also\n"
               "the compiled PID hierarchy, automaton and rule records.\n"
               "emit: write FILE as C++ (DIR/NAME_generated.h and DIR/NAME_generated.cpp) in\n"
               "the generated-code form; each user builder @B is a function NAME_build_B that\n"
               "the host defines; --compiled also writes specialized C++ for every rule\n"
               "of fixed arity, installed as the evaluator's apply_rule (same results, faster).\n"
               "emit-maude: write FILE as a Maude functional module (first-order rules only)\n"
               "to OUT or the standard output.\n"
               "--max-memory BYTES (any command): the most memory the compiler may hold at once\n"
               "(default 1G; K, M, G suffixes; 0 for no bound).\n",
               out);
}

// What ends a command with an exception: status 1 and the reason; an
// allocation past --max-memory says so.
int report_failure(const std::exception& failure)
{
    if (xfc_tool::memory_limit_reached())
        std::fprintf(stderr, "xfc: error: the compiler needs more than --max-memory %zu bytes; raise it (0: no bound)\n",
                     xfc_tool::memory_limit());
    else
        std::fprintf(stderr, "xfc: error: %s\n", failure.what());
    return 1;
}

// Status 2 and the reason of a failed write.
constexpr int write_failed = 2;

bool read_text(const std::string& path, std::string* text)
{
    std::string reason;
    if (xfc::read_rule_file(path, *text, reason))
        return true;
    std::fprintf(stderr, "%s:0:0: error: cannot read the rule file: %s\n", path.c_str(), reason.c_str());
    return false;
}

// Writes `text` to the file at `path`; on failure says why.
bool write_text(const std::string& path, const std::string& text)
{
    errno = 0;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "xfc: error: writing '%s': %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    const int error = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "xfc: error: writing '%s': %s\n", path.c_str(),
                     std::strerror(!written ? error : errno));
        return false;
    }
    return true;
}

// Writes `text` to the standard output and flushes it; on failure says why.
bool write_standard_output(const std::string& text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 &&
        !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "xfc: error: writing standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return false;
}

int emit(int argc, char** argv)
{
    std::string file, name, dir;
    xfc::options options;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](std::string* into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        std::string builder;
        if (argument == "--name" ? !value(&name) : argument == "-o" ? !value(&dir) : false) {
            usage(stderr);
            return 2;
        } else if (argument == "--name" || argument == "-o") {
            continue;
        } else if (argument == "--builder") {
            if (!value(&builder)) {
                usage(stderr);
                return 2;
            }
            options.builders.push_back({builder, nullptr});
        } else if (argument == "--dense") {
            options.step = xfc::step_table::dense;
        } else if (argument == "--hashed") {
            options.step = xfc::step_table::hashed;
        } else if (argument == "--compiled") {
            options.compiled = true;
        } else if (!argument.empty() && argument[0] != '-' && file.empty()) {
            file = argument;
        } else {
            std::fprintf(stderr, "xfc: unexpected argument '%s'\n", argument.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (file.empty() || name.empty() || dir.empty()) {
        usage(stderr);
        return 2;
    }
    std::string source;
    if (!read_text(file, &source))
        return 1;
    options.file = file;
    std::vector<xfc::diagnostic> diagnostics;
    std::string header, body;
    const bool ok = xfc::emit_cpp(source, options, name, header, body, diagnostics);
    for (const xfc::diagnostic& d : diagnostics)
        std::fprintf(stderr, "%s\n", d.text().c_str());
    if (!ok)
        return 1;
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        std::fprintf(stderr, "xfc: cannot make the directory '%s': %s\n", dir.c_str(),
                     made.message().c_str());
        return 1;
    }
    for (const auto& [path, text] : {std::pair{dir + "/" + name + "_generated.h", &header},
                                     std::pair{dir + "/" + name + "_generated.cpp", &body}}) {
        if (!write_text(path, *text))
            return write_failed;
    }
    return 0;
}

int emit_maude(int argc, char** argv)
{
    std::string file, out;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else if (!argument.empty() && argument[0] != '-' && file.empty()) {
            file = argument;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (file.empty()) {
        usage(stderr);
        return 2;
    }
    std::string source;
    if (!read_text(file, &source))
        return 1;
    std::vector<xfc::diagnostic> diagnostics;
    std::string module;
    const bool ok = xfc::emit_maude(source, file, module, diagnostics);
    for (const xfc::diagnostic& d : diagnostics)
        std::fprintf(stderr, "%s\n", d.text().c_str());
    if (!ok)
        return 1;
    if (out.empty())
        return write_standard_output(module) ? 0 : write_failed;
    return write_text(out, module) ? 0 : write_failed;
}

int run(int argc, char** argv);

} // namespace

// The compiler and its writers recurse once or twice per level of a rule's
// terms (up to front/text.h's 10,000 levels), more than a main thread's stack
// may hold: xfc works on a thread with a stack of its own, as xfmr evaluates.
int main(int argc, char** argv)
{
    // --max-memory BYTES, anywhere after the command, bounds every command.
    std::vector<char*> arguments;
    std::size_t max_memory = std::size_t{1} << 30;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--max-memory") == 0) {
            if (i + 1 >= argc || !xfc::parse_size(argv[i + 1], &max_memory)) {
                std::fprintf(stderr, "xfc: --max-memory takes BYTES, with an optional K, M or G (0: no bound)\n");
                return 2;
            }
            ++i;
            continue;
        }
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    xfc_tool::set_memory_limit(max_memory);

    constexpr std::size_t stack_size = std::size_t{1} << 30;
    struct job {
        int argc;
        char** argv;
        int status;
    } work{argc, argv, 0};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_t thread;
        const bool started =
            pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
            pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                    auto* w = static_cast<job*>(argument);
                    w->status = run(w->argc, w->argv);
                    return nullptr;
                },
                &work) == 0;
        pthread_attr_destroy(&attributes);
        if (started && pthread_join(thread, nullptr) == 0)
            return work.status;
    }
    // No such thread: the work runs here, on the main thread's stack.
    return run(argc, argv);
}

namespace
{

int run(int argc, char** argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return write_standard_output("") ? 0 : write_failed;
    }
    try {
        if (argc >= 2 && std::strcmp(argv[1], "emit") == 0)
            return emit(argc, argv);
        if (argc >= 2 && std::strcmp(argv[1], "emit-maude") == 0)
            return emit_maude(argc, argv);
    } catch (const std::exception& failure) {
        return report_failure(failure);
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
            const xfc::statistics sizes = compiled->sizes();
            const auto plural = [](uint32_t count) { return count == 1 ? "" : "s"; };
            char summary[256];
            std::snprintf(summary, sizeof summary, "%u PID%s, %u state%s, %u rule%s in %u rule record%s, %s step table\n",
                          sizes.pids, plural(sizes.pids), sizes.states, plural(sizes.states), sizes.rules,
                          plural(sizes.rules), sizes.rule_records, plural(sizes.rule_records),
                          sizes.dense ? "dense" : "hashed");
            if (!write_standard_output(compiled->dump() + summary))
                return write_failed;
        }
        // What the rewriting engine cannot run yet: the file runs in the library.
        const xfc::engine_code::program engine = compiled->engine_program(false);
        if (!engine.unsupported.empty())
            std::fprintf(stderr, "%s:%u:%u: note: the engine runs this file in the library: %s\n",
                         file.c_str(), engine.unsupported_line, engine.unsupported_column,
                         engine.unsupported.c_str());
        for (const xfc::finding& f : xfc::check(compiled->state(), compiled->tables())) {
            std::fprintf(stderr, "%s: check: %s\n", file.c_str(), f.text().c_str());
            status = 1;
        }
        return status;
    } catch (const std::exception& failure) {
        return report_failure(failure);
    }
}

} // namespace
