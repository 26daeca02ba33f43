// driver.cpp - the xfmr program.
#include "xfmr/driver.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "arith/arith_generated.h"
#include "common/guard.h"
#include "peano/peano_generated.h"
#include "xfmr/big_stack.h"
#include "xfmr/builtin_rules.h"

#ifndef IR_XFMR_VERSION
#define IR_XFMR_VERSION "unknown"
#endif

namespace xfmr
{

namespace
{

const char program[] = "xfmr";

void write(std::FILE* out, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), out);
}

int put_text(const char* text, void* stream)
{
    return std::fputs(text, static_cast<std::FILE*>(stream));
}

std::vector<std::string> split_list(const std::string& list)
{
    std::vector<std::string> items;
    if (list.empty())
        return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// Reads one line without its line feed; false at the end of the input.
bool read_line(std::FILE* in, std::string* line)
{
    line->clear();
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c == '\n')
            return true;
        line->push_back(static_cast<char>(c));
    }
    return !line->empty();
}

using xf_examples::held_term;

std::string result_text(xfc::transformer& transformer, term_node* term)
{
    std::string text = transformer.owner().print(term);
    const char* pid = transformer.pid_name(transformer.pid_of(term));
    text += "  [";
    text += pid != nullptr ? pid : std::to_string(transformer.pid_of(term));
    text += "]";
    return text;
}

// Runs the built-in sample of a built-in transformer (the terms that its
// hand-written tables list): each term, "=>", its normal form and PID.
void run_sample(xfc::transformer& transformer, const std::string& name, std::FILE* out)
{
    const xf_examples::transformer_tables& tables = name == "peano" ? peano_tables : arith_tables;
    for (uint32_t i = 0; i < tables.sample_count; ++i) {
        const char* input = tables.sample[i];
        held_term term{transformer.owner().ir(), transformer.owner().parse(input)};
        transformer.evaluate(&term.term);
        write(out, std::string(input) + "  =>  " + result_text(transformer, term.term) + "\n");
    }
}

// Processes one input stream; returns the number of bad lines.
uint64_t run_stream(xfc::transformer& transformer, std::FILE* in, const char* name,
                    std::FILE* out, std::FILE* err)
{
    uint64_t bad = 0;
    std::string line;
    for (uint64_t number = 1; read_line(in, &line); ++number) {
        if (process_line(transformer, line, name, number, out, err) == line_outcome::bad)
            ++bad;
    }
    return bad;
}

std::string rule_set_choices(const xfc::transformer& transformer, const std::string& name)
{
    const std::vector<std::string>& sets = transformer.rule_sets();
    if (sets.empty())
        return name + " has no rule sets";
    std::string text = name + " has ";
    for (size_t i = 0; i < sets.size(); ++i)
        text += (i == 0 ? "" : ", ") + sets[i];
    return text;
}

} // namespace

bool parse_size(const std::string& text, std::size_t* size)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    std::size_t end = 0;
    unsigned long long value = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[end] - '0');
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
        ++end;
    }
    unsigned shift = 0;
    if (end < text.size()) {
        switch (text[end]) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            return false;
        }
        ++end;
    }
    if (end != text.size() || value > (static_cast<unsigned long long>(SIZE_MAX) >> shift))
        return false;
    *size = static_cast<std::size_t>(value << shift);
    return true;
}

bool parse_arguments(int argc, const char* const* argv, options* result, std::string* error)
{
    options parsed;
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (only_files || argument == "-" || argument.empty() || argument[0] != '-') {
            parsed.files.push_back(argument);
            continue;
        }
        if (argument == "--") {
            only_files = true;
            continue;
        }
        // --name VALUE or --name=VALUE
        std::string name = argument;
        std::string value;
        bool has_value = false;
        const std::size_t equals = argument.find('=');
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        const auto take_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                *error = "option '" + name + "' needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        const auto no_value = [&]() -> bool {
            if (has_value) {
                *error = "option '" + name + "' takes no value";
                return false;
            }
            return true;
        };

        if (name == "-h" || name == "--help") {
            if (!no_value())
                return false;
            parsed.help = true;
        } else if (name == "--version") {
            if (!no_value())
                return false;
            parsed.version = true;
        } else if (name == "--transformer") {
            if (!take_value())
                return false;
            bool known = false;
            for (const std::string& candidate : builtin_names())
                known = known || candidate == value;
            if (!known) {
                *error = "unknown transformer '" + value + "' (choose arith or peano)";
                return false;
            }
            parsed.transformer = value;
        } else if (name == "--rules") {
            if (!take_value())
                return false;
            if (value.empty()) {
                *error = "option '--rules' needs a file";
                return false;
            }
            parsed.rules = value;
        } else if (name == "--rule-sets") {
            if (!take_value())
                return false;
            parsed.rule_sets_given = true;
            parsed.rule_sets = split_list(value);
        } else if (name == "--coverage") {
            if (!no_value())
                return false;
            parsed.coverage = true;
        } else if (name == "--trace") {
            if (!no_value())
                return false;
            parsed.trace = true;
        } else if (name == "--unparse") {
            if (!no_value())
                return false;
            parsed.unparse = true;
        } else if (name == "--hierarchy") {
            if (!no_value())
                return false;
            parsed.hierarchy = true;
        } else if (name == "--stack-size") {
            if (!take_value())
                return false;
            std::size_t size = 0;
            if (!parse_size(value, &size)) {
                *error = "invalid stack size '" + value + "'";
                return false;
            }
            if (size < minimum_stack_size) {
                *error = "stack size '" + value + "' is below the minimum of " +
                         std::to_string(minimum_stack_size) + " bytes";
                return false;
            }
            parsed.stack_size = size;
        } else {
            *error = "unknown option '" + name + "'";
            return false;
        }
    }
    *result = std::move(parsed);
    return true;
}

void print_help(std::FILE* out)
{
    std::fputs("Usage: xfmr [OPTION]... [FILE]...\n"
               "Rewrite terms with a transformer compiled from rules and print their normal\n"
               "forms.\n"
               "\n"
               "Each FILE holds one term per line in the text form of the term IR; blank\n"
               "lines and lines starting with '#' are skipped. FILE '-' is the standard\n"
               "input. With no FILE, a built-in transformer runs its sample, and --rules\n"
               "reads the standard input.\n"
               "\n"
               "Options:\n"
               "  --transformer NAME   the built-in rules arith (the default) or peano\n"
               "  --rules FILE         compile the rule file FILE (docs/rules.md) and use it\n"
               "  --rule-sets LIST     enable only the rule sets of the comma-separated LIST\n"
               "                       (arith: fold, simplify; an empty LIST enables none)\n"
               "  --coverage           after the input, print the transformation report and\n"
               "                       the arcs of the automaton that were never taken\n"
               "  --trace              trace every step of the automaton\n"
               "  --unparse            print every rule of the transformer before the input\n"
               "  --hierarchy          print the PID hierarchy (to standard error) first\n"
               "  --stack-size BYTES   stack of the evaluating thread; suffixes K, M and G;\n"
               "                       default 1G\n"
               "  -h, --help           print this help and exit\n"
               "  --version            print the version and exit\n"
               "\n"
               "Each term is printed in normal form, followed by its PID in brackets; the\n"
               "sample prints each term, '=>' and its normal form. Traces and reports go\n"
               "to standard output with the results.\n"
               "\n"
               "Exit status: 0 on success; 1 if the rules do not compile (each diagnostic\n"
               "is printed as FILE:LINE:COLUMN: error: REASON) or a line of input could not\n"
               "be parsed (reported the same way; the other lines are still processed); 2\n"
               "on a usage error or a file that cannot be read.\n",
               out);
}

void print_version(std::FILE* out)
{
    std::fprintf(out, "xfmr (ir_xfmr) %s\n", IR_XFMR_VERSION);
}

line_outcome process_line(xfc::transformer& transformer, const std::string& line,
                          const char* file, uint64_t line_number, std::FILE* out, std::FILE* err)
{
    std::size_t length = line.size();
    if (length > 0 && line[length - 1] == '\r')
        --length;
    std::size_t first = 0;
    while (first < length && is_blank(line[first]))
        ++first;
    if (first == length || line[first] == '#')
        return line_outcome::skipped;
    // The term parser stops at a NUL; a line with one is not a term.
    const std::size_t nul = line.find('\0');
    if (nul < length) {
        std::fprintf(err, "%s:%llu:%zu: error: NUL character in the line\n", file,
                     static_cast<unsigned long long>(line_number), nul + 1);
        return line_outcome::bad;
    }

    term_node* parsed = nullptr;
    try {
        parsed = transformer.owner().parse(std::string_view(line.data(), length));
    } catch (const kir_parse_error& failure) {
        std::fprintf(err, "%s:%llu:%u: error: %s\n", file,
                     static_cast<unsigned long long>(line_number), failure.column(),
                     failure.reason().c_str());
        return line_outcome::bad;
    }
    held_term term{transformer.owner().ir(), parsed};
    transformer.evaluate(&term.term);
    write(out, result_text(transformer, term.term) + "\n");
    return line_outcome::rewritten;
}

const char* builtin_rules(const std::string& name)
{
    if (name == "arith")
        return xfmr_builtin_arith_rules;
    if (name == "peano")
        return xfmr_builtin_peano_rules;
    return nullptr;
}

const std::vector<std::string>& builtin_names()
{
    static const std::vector<std::string> names = {"arith", "peano"};
    return names;
}

std::unique_ptr<xfc::transformer> compile_transformer(const options& options, xfc::host& host,
                                                      std::FILE* err)
{
    std::vector<xfc::diagnostic> diagnostics;
    std::unique_ptr<xfc::transformer> transformer;
    if (!options.rules.empty()) {
        transformer = xfc::transformer::compile_file(host, options.rules, {}, diagnostics);
    } else {
        const char* text = builtin_rules(options.transformer);
        if (text == nullptr) {
            std::fprintf(err, "%s: unknown transformer '%s'\n", program, options.transformer.c_str());
            return nullptr;
        }
        xfc::options compile_options;
        compile_options.file = options.transformer + ".xfr";
        transformer = xfc::transformer::compile(host, text, compile_options, diagnostics);
    }
    for (const xfc::diagnostic& d : diagnostics)
        std::fprintf(err, "%s\n", d.text().c_str());
    return transformer;
}

int run(const options& options, std::FILE* out, std::FILE* err)
{
    // Memory and messages of this run: trace and report messages are printed
    // to `out`.
    xfc::host host(out);
    std::unique_ptr<xfc::transformer> transformer = compile_transformer(options, host, err);
    if (transformer == nullptr)
        return builtin_rules(options.transformer) == nullptr && options.rules.empty() ? exit_usage
                                                                                     : exit_bad_input;
    const std::string name = options.rules.empty() ? options.transformer : options.rules;

    if (options.rule_sets_given) {
        std::string unknown;
        if (!transformer->select_rule_sets(options.rule_sets, &unknown)) {
            std::fprintf(err, "%s: unknown rule set '%s' (%s)\n", program, unknown.c_str(),
                         rule_set_choices(*transformer, name).c_str());
            return exit_usage;
        }
    }
    if (options.hierarchy) {
        std::fflush(out);
        transformer->dump_hierarchy();
    }
    if (options.unparse)
        transformer->unparse_rules(&put_text, out);
    if (options.trace)
        transformer->set_debug_mode(2);
    else if (options.coverage)
        transformer->set_debug_mode(1);

    int status = exit_ok;
    std::vector<std::string> files = options.files;
    if (files.empty() && !options.rules.empty())
        files.push_back("-");
    if (files.empty()) {
        run_sample(*transformer, options.transformer, out);
    } else {
        for (const std::string& file : files) {
            const bool standard_input = file == "-";
            std::FILE* in = standard_input ? stdin : std::fopen(file.c_str(), "rb");
            if (in == nullptr) {
                std::fprintf(err, "%s: cannot open '%s': %s\n", program, file.c_str(),
                             std::strerror(errno));
                status = exit_usage;
                continue;
            }
            xf_examples::guard close_input([&] {
                if (!standard_input)
                    std::fclose(in);
            });
            const char* input_name = standard_input ? "<stdin>" : file.c_str();
            if (run_stream(*transformer, in, input_name, out, err) != 0 && status == exit_ok)
                status = exit_bad_input;
            if (std::ferror(in)) {
                std::fprintf(err, "%s: cannot read '%s': %s\n", program, input_name,
                             std::strerror(errno));
                status = exit_usage;
            }
        }
    }

    if (options.coverage) {
        transformer->transformation_report(true);
        transformer->unused_arc_report();
    }
    transformer.reset();
    std::fflush(out);
    return status;
}

int main(int argc, const char* const* argv)
{
    options options;
    std::string error;
    if (!parse_arguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                     error.c_str(), program);
        return exit_usage;
    }
    if (options.help) {
        print_help(stdout);
        return exit_ok;
    }
    if (options.version) {
        print_version(stdout);
        return exit_ok;
    }
    int status = exit_ok;
    try {
        if (!run_with_stack(
                options.stack_size, [&] { status = run(options, stdout, stderr); }, &error)) {
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return exit_usage;
        }
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: error: %s\n", program, failure.what());
        return exit_bad_input;
    }
    return status;
}

} // namespace xfmr
