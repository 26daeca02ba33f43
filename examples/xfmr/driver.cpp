// driver.cpp - the xfmr program.
#include "xfmr/driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "arith/arith_generated.h"
#include "common/guard.h"
#include "peano/peano_generated.h"
#include "xfmr/big_stack.h"
#include "xfmr/builtin_rules.h"
#include "xfmr/dot.h"
#include "xfmr/json.h"
#include "xfmr/prompt.h"
#include "xfmr/session.h"
#include "xfmr/stack_guard.h"

#ifndef IR_XFMR_VERSION
// Taken when the build passes no version of its own; print_version then prints "xfmr (ir_xfmr)
// unknown".
#define IR_XFMR_VERSION "unknown"
#endif

namespace xfmr
{

namespace
{

// Begins the messages that concern the whole run. Messages about a line of input begin with the
// name of its file instead.
const char program[] = "xfmr";

// The result of fwrite is not looked at here. A failed write leaves the stream's error flag set,
// and check_output or flush_output turns that flag into an output_failure later, so a caller that
// must stop early calls check_output after it.
void write(std::FILE* out, const std::string& text)
{
    // Has to be open before fwrite starts and until it returns: a stack overflow within the call
    // must not make the overflow report flush a stream that stdio is still changing.
    const output_section writing;
    std::fwrite(text.data(), 1, text.size(), out);
}

// A write or flush of standard output failed: the run ends, and xfmr with
// exit_usage. what() is the reason.
struct output_failure : std::runtime_error {
    // The text is fetched at the throw, because errno may have changed by the time a handler
    // prints what().
    explicit output_failure(int error) : std::runtime_error(std::strerror(error)) {}
};

// Flushes `out`; throws output_failure when that or an earlier write to it
// failed (a write that failed sets the stream's error flag). The reason is
// the flush's, or else `earlier` (the errno left by the failed write, when
// the flush had nothing left to write), or else EIO.
void flush_output(std::FILE* out, int earlier = 0)
{
    // Library calls that succeed need not reset errno, so a value left by something unrelated
    // would otherwise be reported as the reason.
    errno = 0;
    // Both tests are needed. After a write that failed earlier the buffer can be empty, and fflush
    // then succeeds while the error flag is still set.
    if (std::fflush(out) == 0 && std::ferror(out) == 0)
        return;
    // For example, a full disk fails an fwrite with ENOSPC and the flush after it has nothing to
    // do: errno is 0, `earlier` is ENOSPC, and ENOSPC is reported. With both at 0 the reason is
    // EIO.
    throw output_failure(errno != 0 ? errno : earlier != 0 ? earlier : EIO);
}

// Ends the run at the first failed write, without flushing a healthy stream.
void check_output(std::FILE* out)
{
    // errno is copied into the argument before flush_output clears it, so the failed write must be
    // the last thing that set it. Call this directly after the writes it is meant to check.
    if (std::ferror(out) != 0)
        flush_output(out, errno);
}

// The callback through which unparse_rules prints: `stream` is the FILE* passed beside it, and a
// negative result reports a failed write, as fputs does.
int put_text(const char* text, void* stream)
{
    const output_section writing;
    return std::fputs(text, static_cast<std::FILE*>(stream));
}

// Splits at commas and keeps empty items: "a,b" gives "a" and "b", "a,,b" has an empty item in the
// middle, and "a," ends with one. An empty list gives no items rather than one empty item, which
// is how `--rule-sets=` comes to name no set.
std::vector<std::string> split_list(const std::string& list)
{
    std::vector<std::string> items;
    if (list.empty())
        return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        // Without a further comma, `comma` is npos and the count is larger than what is left;
        // substr cuts it at the end of the list. After a trailing comma `start` equals the size,
        // which substr accepts and answers with an empty item.
        items.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// A fixed set, independent of the locale. A carriage return is not in it: process_line takes one
// off the end of a line, and one elsewhere belongs to the text.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// ASCII letters and the underscore. Bytes of a multi-byte UTF-8 character fall outside the ranges
// whether char is signed or not, so such a name has to be quoted to pass begins_symbol_constant.
bool is_name_first(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Digits and the apostrophe may continue a plain name but not begin one, so "#1:t" is a comment
// and "#x1':t" is a term.
bool is_name_rest(char c)
{
    return is_name_first(c) || (c >= '0' && c <= '9') || c == '\'';
}

// Whether the '#' at `at` begins a symbol constant of the text form: '#',
// a name (plain, or quoted in '`' with "``" for a '`'), then ':' after any
// blanks. Such a line is a term; any other line beginning with '#' is a
// comment.
bool begins_symbol_constant(const std::string& line, std::size_t at, std::size_t length)
{
    // Traced for "#red:colour" with `at` 0: the name runs over places 1 to 3 and the ':' at 4
    // makes it a term. In "# red" place 1 is a blank, which begins no name, so the line is a
    // comment.
    std::size_t i = at + 1;
    if (i < length && line[i] == '`') {
        // Starts behind the opening quote and stops on the closing one.
        for (++i;; ++i) {
            // The quote is not closed within the line, so this is no symbol constant and the line
            // counts as a comment.
            if (i >= length)
                return false;
            if (line[i] != '`')
                continue;
            // A doubled quote stands for one quote within the name: the second is stepped over
            // here, and the loop's own increment passes the first. A quote without a second one
            // ends the name.
            if (i + 1 < length && line[i + 1] == '`')
                ++i;
            else
                break;
        }
        ++i;
    } else {
        if (i >= length || !is_name_first(line[i]))
            return false;
        while (i < length && is_name_rest(line[i]))
            ++i;
    }
    // Blanks may stand between the name and the colon, so "#red : colour" is a term too.
    while (i < length && is_blank(line[i]))
        ++i;
    return i < length && line[i] == ':';
}

// The input as --echo shows it, from `first` to `end`: without the blanks
// after it, and with control characters written as \xNN, so that an echo
// cannot act on a terminal.
std::string echo_text(const std::string& line, std::size_t first, std::size_t end)
{
    // The bound at `first` keeps a text of blanks alone from running below its start; it comes out
    // empty.
    while (end > first && is_blank(line[end - 1]))
        --end;
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = first; i < end; ++i) {
        // Unsigned, because a byte of 0x80 or more could be negative as a plain char: it would
        // pass for a control character and index `hex` below its start.
        const auto c = static_cast<unsigned char>(line[i]);
        // An escape character, 0x1B, becomes \x1B: 0x1B >> 4 is 1 and 0x1B & 15 is 11, the digit
        // B. Tabs and bytes from 0x80 up stay as they are, and so does a backslash, so the echo
        // cannot be turned back into the input without doubt.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

using xf_examples::held_term;

// The name of the term's PID (its number when it has none).
std::string pid_text(xfc::transformer& transformer, term_node* term)
{
    // A PID without a name yields a null pointer here, which must not reach std::string.
    const char* pid = transformer.pid_name(transformer.pid_of(term));
    return pid != nullptr ? pid : std::to_string(transformer.pid_of(term));
}

// The normal form as a format prints it: with "  [PID]" but in plain.
std::string result_text(xfc::transformer& transformer, term_node* term,
                        output_format format = output_format::text)
{
    // Used for text and plain output; result_json prints the term itself and puts the PID into a
    // member of its own.
    std::string text = transformer.owner().print(term);
    if (format != output_format::plain)
        text += "  [" + pid_text(transformer, term) + "]";
    return text;
}

// The object of --format=json for a rewritten line.
std::string result_json(xfc::transformer& transformer, term_node* term, uint64_t line_number,
                        std::string_view input, uint64_t rewrites)
{
    // `rewrites` is the count for this line alone, which callers get by subtracting the total
    // before the evaluation from the total after it. The newline ends the object, so the output
    // holds one object a line.
    return json::object()
               .number("line", line_number)
               .text("input", input)
               .text("normal_form", transformer.owner().print(term))
               .text("pid", pid_text(transformer, term))
               .number("rewrites", rewrites)
               .str() +
           "\n";
}

// The rule applications so far, in the engine and the library (as --stats
// counts them).
uint64_t applications_so_far(const xfc::transformer& transformer, const xfc::engine* engine)
{
    // Both counters are added because terms can be rewritten on either side in one run. The sum
    // covers the whole run; for one line, take it before and after the evaluation and subtract.
    return engine != nullptr ? engine->rule_applications() + transformer.rule_applications()
                             : transformer.rule_applications();
}

// Rewrites the term in `slot` in the engine, or by the transformer when
// there is none.
void rewrite(xfc::transformer& transformer, xfc::engine* engine, term_node** slot)
{
    // The result replaces the term in `*slot`, so whoever holds the slot holds the normal form
    // afterwards and a pointer copied before the call must not be used.
    if (engine != nullptr)
        engine->evaluate(slot);
    else
        transformer.evaluate(slot);
}

// Evaluates the term in `slot`, adding the time it takes to `counts`.
void evaluate_counted(xfc::transformer& transformer, xfc::engine* engine, term_node** slot,
                      line_counts* counts)
{
    // Without counts there is nowhere to add the time, so the clock is not read.
    if (counts == nullptr) {
        rewrite(transformer, engine, slot);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Set up before the rewrite and run when the scope ends, by a return or an exception, so the
    // time of a line that fails enters the rate of --stats as well.
    xf_examples::guard count_time([&] {
        counts->seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    rewrite(transformer, engine, slot);
}

// Runs the built-in sample of a built-in transformer (the terms that its
// hand-written tables list): each term, "=>", its normal form and PID.
void run_sample(session& s, const std::string& name)
{
    // A name other than "peano" selects the arith tables. parse_arguments admits just these two
    // names, and it refuses --sample together with --rules, so no rule file's run gets here.
    const xf_examples::transformer_tables& tables = name == "peano" ? peano_tables : arith_tables;
    for (uint32_t i = 0; i < tables.sample_count; ++i) {
        const char* input = tables.sample[i];
        // Unlike in rewrite_line, no handler stands around a sample term: an exception from
        // parsing or rewriting it leaves run and ends the program through main.
        held_term term{s.transformer.owner().ir(), s.transformer.owner().parse(input)};
        ++s.counts.terms;
        // An overflow within the sample is reported at "<sample>" with the term's position counted
        // from 1, the same number that result_json gets as its line.
        set_overflow_line("<sample>", i + 1);
        // Read after the parse and before the evaluation, so that the difference below is this
        // term's own count.
        const uint64_t before = applications_so_far(s.transformer, s.engine);
        evaluate_counted(s.transformer, s.engine, &term.term, &s.counts);
        set_overflow_line(nullptr, 0);
        if (s.opts.format == output_format::json)
            write(s.out, result_json(s.transformer, term.term, i + 1, input,
                                     applications_so_far(s.transformer, s.engine) - before));
        else
            write(s.out, std::string(input) + "  =>  " +
                             result_text(s.transformer, term.term, s.opts.format) + "\n");
    }
}

// Processes one input stream; returns the number of bad lines.
uint64_t run_stream(session& s, std::FILE* in, const char* name)
{
    uint64_t bad = 0;
    // Made once for the stream, as the options do not change between its lines. It points into the
    // session's counts, which therefore add up over several files.
    const line_options how = s.lines();
    std::string line;
    bool too_long = false;
    // Blank lines, comments and lines that are too long advance `number` too, so the reported
    // places agree with the lines of the file. The string is reused, which spares an allocation
    // for most lines.
    for (uint64_t number = 1; read_line(in, s.opts.max_line, &line, &too_long); ++number) {
        line_outcome outcome;
        if (too_long) {
            outcome = report_long_line(s.opts.max_line, name, number, s.out, s.err, how);
            // Tested before the rest of the line is skipped, so that a dead output ends the run
            // without first reading what may be a very long line.
            check_output(s.out);
            // read_line stopped in the middle of the line. Without this, its remainder would be
            // taken for the next line and shift the numbers after it.
            skip_line(in);
        } else {
            outcome = process_line(s.transformer, line, name, number, s.out, s.err, how);
        }
        if (outcome == line_outcome::bad)
            ++bad;
        // A closed pipe or a full disk ends the run after the line that hit it, instead of
        // rewriting the rest of the input for nobody.
        check_output(s.out);
    }
    return bad;
}

// The part in brackets of the unknown-rule-set message, such as "arith has fold, simplify".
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

// The arcs of the automaton (the ending pairs left out) and those that no
// step took, as the unused-arc report counts them.
struct arc_tally {
    // False when the transformer has no arc counters; the other two members then stay 0 and mean
    // nothing, and callers print "n/a" or null.
    bool known = false;
    uint64_t arcs = 0;
    uint64_t unused = 0;
};

arc_tally count_arcs(const xfc::transformer& transformer)
{
    arc_tally tally;
    const _xf_debug_states* debug = transformer.state().xfdbg;
    const _xf_arc* const* arcs = transformer.arcs();
    // The counters exist only while debugging is on, so this tells "not counted" apart from "no
    // arc unused".
    if (debug == nullptr || debug->arc_counts == nullptr || arcs == nullptr)
        return tally;
    tally.known = true;
    const uint32_t start = transformer.state().xfe->start_state;
    // The start state has the highest number that is looked at, and state 0 is left out.
    for (uint32_t s = 1; s <= start; ++s) {
        // A state's arcs lie one behind the other and end at a pair whose PID is 0; a null pointer
        // is a state without arcs.
        for (const _xf_arc* a = arcs[s]; a != nullptr && a->pid != 0; ++a) {
            ++tally.arcs;
            // The first test keeps the column index within the states that are walked. An arc to a
            // state above the start state is counted in `arcs` but not as unused.
            if (a->next_state <= start && debug->arc_counts[s][a->next_state] == 0)
                ++tally.unused;
        }
    }
    return tally;
}

// The rules that fired, in the engine or the library.
uint32_t rules_that_fired(const session& s)
{
    // Counts rules, not applications: one that fired a thousand times adds 1.
    uint32_t fired = 0;
    for (uint32_t r = 0; r < s.transformer.rule_count(); ++r)
        fired += s.applications(r) != 0 ? 1 : 0;
    return fired;
}

// An option that writes on standard output, which --dot keeps for the graph.
const char* conflicts_with_dot(const options& o)
{
    // Answers with the first conflict in this order, or null. --coverage is missing on purpose,
    // since with a graph it labels the arrows, and so is --hierarchy, which prints on standard
    // error. A new option that writes on standard output belongs in this list.
    if (o.format == output_format::plain)
        return "--format=plain";
    if (o.format == output_format::json)
        return "--format=json";
    if (o.echo)
        return "--echo";
    if (o.stats)
        return "--stats";
    if (o.trace)
        return "--trace=steps";
    if (o.trace_rewrites)
        return "--trace=rewrites";
    if (o.unparse)
        return "--unparse";
    if (o.sample)
        return "--sample";
    return nullptr;
}

} // namespace

std::string count_of(uint64_t count, const std::string& noun)
{
    // 0 and 2 give "0 bytes" and "2 bytes", 1 gives "1 byte". It suits nouns whose plural just
    // adds an s.
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

bool parse_arguments(int argc, const char* const* argv, options* result, std::string* error)
{
    // Options are collected here and moved to `*result` after the last check, so a failed parse
    // leaves the caller's options untouched.
    options parsed;
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // "-" alone names the standard input, and an empty argument is kept as a file name. After
        // "--" even "--echo" is a file.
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
        // The first '=' divides name and value, so "--rules=a=b.xfr" asks for the file "a=b.xfr".
        // A single-dash argument is not split, and "-h=1" ends as an unknown option.
        const std::size_t equals = argument.find('=');
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        // Takes the value after '=' if there was one, even an empty one, and otherwise the next
        // argument.
        const auto take_value = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                *error = "option '" + name + "' needs a value";
                return false;
            }
            // Advancing `i` keeps the loop from reading the value as an argument of its own. The
            // value may begin with a dash: "--rules --echo" asks for a file named "--echo".
            value = argv[++i];
            return true;
        };
        // Refuses "--echo=1" rather than ignoring the value, which might have been meant to switch
        // the option off.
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
            // Checked against builtin_names, so that a name which passes here also has its rules
            // in builtin_rules. The message lists the choices by hand.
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
            // An empty `rules` means "no --rules" in the rest of the program, so an empty name
            // would quietly run the built-in transformer.
            if (value.empty()) {
                *error = "option '--rules' needs a file";
                return false;
            }
            parsed.rules = value;
        } else if (name == "--rule-sets") {
            if (!take_value())
                return false;
            // Kept apart from the list, because an empty list is a request of its own (enable no
            // rule set) and differs from leaving the option out. A repeated option replaces the
            // earlier list.
            parsed.rule_sets_given = true;
            parsed.rule_sets = split_list(value);
        } else if (name == "--echo") {
            if (!no_value())
                return false;
            parsed.echo = true;
        } else if (name == "--coverage") {
            if (!no_value())
                return false;
            parsed.coverage = true;
        } else if (name == "--stats") {
            if (!no_value())
                return false;
            parsed.stats = true;
        } else if (name == "--trace") {
            // The value only after '=': "--trace FILE" traces FILE's terms.
            if (!has_value) {
                parsed.trace = true;
                continue;
            }
            // Several kinds may be joined: "--trace=steps,rewrites" sets both flags. A trailing
            // comma leaves an empty kind, which is refused below as unknown.
            const std::vector<std::string> kinds = split_list(value);
            if (kinds.empty()) {
                *error = "option '--trace=' needs steps or rewrites";
                return false;
            }
            for (const std::string& kind : kinds) {
                if (kind == "steps") {
                    parsed.trace = true;
                } else if (kind == "rewrites") {
                    parsed.trace_rewrites = true;
                } else {
                    *error = "unknown trace '" + kind + "' (choose steps or rewrites)";
                    return false;
                }
            }
        } else if (name == "--unparse") {
            if (!no_value())
                return false;
            parsed.unparse = true;
        } else if (name == "--hierarchy") {
            if (!no_value())
                return false;
            parsed.hierarchy = true;
        } else if (name == "--dot") {
            if (!take_value())
                return false;
            if (value == "hierarchy") {
                parsed.dot = dot_graph::hierarchy;
            } else if (value == "automaton") {
                parsed.dot = dot_graph::automaton;
            } else {
                *error = "unknown graph '" + value + "' (choose hierarchy or automaton)";
                return false;
            }
        } else if (name == "--engine") {
            if (!take_value())
                return false;
            if (value == "engine") {
                parsed.engine = engine_choice::engine;
            } else if (value == "library") {
                parsed.engine = engine_choice::library;
            } else {
                *error = "unknown engine '" + value + "' (choose engine or library)";
                return false;
            }
        } else if (name == "--format") {
            if (!take_value())
                return false;
            if (value == "text") {
                parsed.format = output_format::text;
            } else if (value == "plain") {
                parsed.format = output_format::plain;
            } else if (value == "json") {
                parsed.format = output_format::json;
            } else {
                *error = "unknown format '" + value + "' (choose text, plain or json)";
                return false;
            }
        } else if (name == "--no-history") {
            if (!no_value())
                return false;
            parsed.history = false;
        } else if (name == "--no-type-check") {
            if (!no_value())
                return false;
            parsed.type_check = false;
        } else if (name == "--sample") {
            if (!no_value())
                return false;
            parsed.sample = true;
        } else if (name == "--stack-size") {
            if (!take_value())
                return false;
            // Parsed into a local first, so that a size below the minimum does not reach the
            // options.
            std::size_t size = 0;
            if (!parse_size(value, &size)) {
                *error = "invalid stack size '" + value + "'";
                return false;
            }
            if (size < minimum_stack_size) {
                *error = "stack size '" + value + "' is below the minimum of " +
                         count_of(minimum_stack_size, "byte");
                return false;
            }
            parsed.stack_size = size;
        } else if (name == "--max-memory") {
            if (!take_value())
                return false;
            // 0 is accepted and means no limit, as it does for --max-rewrites, whereas --max-line
            // refuses it.
            if (!parse_size(value, &parsed.max_memory)) {
                *error = "invalid memory limit '" + value + "'";
                return false;
            }
        } else if (name == "--max-rewrites") {
            if (!take_value())
                return false;
            if (!parse_size(value, &parsed.max_rewrites)) {
                *error = "invalid rewrite limit '" + value + "'";
                return false;
            }
        } else if (name == "--max-line") {
            if (!take_value())
                return false;
            // With a limit of 0, read_line would call a line too long at its first character.
            if (!parse_size(value, &parsed.max_line) || parsed.max_line == 0) {
                *error = "invalid line length '" + value + "' (at least 1 byte)";
                return false;
            }
        } else {
            *error = "unknown option '" + name + "'";
            return false;
        }
    }
    // Tested after the loop, so that the order of the options on the command line makes no
    // difference.
    if (parsed.dot != dot_graph::none) {
        if (const char* other = conflicts_with_dot(parsed)) {
            *error = std::string("option '--dot' writes the graph alone on standard output; it "
                                 "cannot be combined with '") +
                     other + "'";
            return false;
        }
    }
    if (parsed.sample && !parsed.rules.empty()) {
        *error = "option '--sample' runs the sample of a built-in transformer, not of '--rules'";
        return false;
    }
    *result = std::move(parsed);
    return true;
}

// One literal passed to fputs, so a percent sign needs no doubling. The options, choices and
// defaults are written out by hand: a change in parse_arguments or to a default has to be made
// here too.
void print_help(std::FILE* out)
{
    std::fputs("Usage: xfmr [OPTION]... [FILE]...\n"
               "Rewrite terms with a transformer compiled from rules and print their normal\n"
               "forms.\n"
               "\n"
               "Each FILE holds one term per line in the text form of the term IR; blank\n"
               "lines are skipped, and so are comments: lines starting with '#', except\n"
               "where the '#' begins a symbol constant ('#', a name, then ':'), so that\n"
               "#red:colour is a term and '# red' and '#!' are comments. FILE '-' is the\n"
               "standard input. With no FILE, terms are read at a prompt when the standard\n"
               "input is a terminal (:help lists its commands); otherwise a built-in\n"
               "transformer runs its sample, and --rules reads the standard input.\n"
               "\n"
               "Options:\n"
               "  --transformer NAME   the built-in rules arith (the default) or peano\n"
               "  --rules FILE         compile the rule file FILE (docs/rules.md) and use it\n"
               "  --rule-sets LIST     enable only the rule sets of the comma-separated LIST\n"
               "                       (arith: fold, simplify; an empty LIST enables none)\n"
               "  --echo               print each term as LINE: TERM  =>  NORMAL-FORM  [PID]\n"
               "  --format=FORMAT      print the results as text (the default: each normal\n"
               "                       form and its PID), plain (the normal form alone) or\n"
               "                       json (one object a line; see below)\n"
               "  --coverage           after the input, print the transformation report, the\n"
               "                       arcs of the automaton that were never taken, and a\n"
               "                       summary of both\n"
               "  --stats              after the input, print the terms read, the rewrites and\n"
               "                       their rate, the rules fired, the unused arcs and the\n"
               "                       peak memory of the heap\n"
               "  --trace, --trace=steps\n"
               "                       trace every step of the automaton\n"
               "  --trace=rewrites     trace every rewrite: RULE: REDEX  =>  REPLACEMENT,\n"
               "                       indented by the nesting of rule runs\n"
               "  --unparse            print every rule of the transformer before the input\n"
               "  --hierarchy          print the PID hierarchy (to standard error) first\n"
               "  --dot=GRAPH          print GRAPH, hierarchy (the PIDs) or automaton, in\n"
               "                       Graphviz's dot language instead of the results; the\n"
               "                       FILEs are still rewritten, and with --coverage the\n"
               "                       automaton's arcs and rules carry their counts\n"
               "  --engine=NAME        what rewrites the terms of --rules FILE: engine (the\n"
               "                       default: shared terms, equal subterms of a rule's\n"
               "                       result built once) or library (the records run by\n"
               "                       the library); --trace and --coverage use the library\n"
               "  --no-type-check      rewrite a term even where it applies a typed constant\n"
               "                       of the rules to arguments of other types or number\n"
               "                       (by default its line fails)\n"
               "  --sample             run the built-in sample of the transformer\n"
               "  --no-history         keep no history of the prompt's lines in\n"
               "                       ~/.xfmr_history (kept there by default when xfmr\n"
               "                       has line editing)\n"
               "  --stack-size BYTES   stack of the evaluating thread; suffixes K, M and G;\n"
               "                       default 1G\n"
               "  --max-memory BYTES   at most BYTES of heap memory in use (the transformer\n"
               "                       and the line's terms); a line that needs more fails\n"
               "                       and the next runs; compiling the rules may hold at\n"
               "                       most BYTES too, or xfmr ends; suffixes K, M and G;\n"
               "                       0 for no limit; default 1G\n"
               "  --max-rewrites N     at most N rewrites a line (engine and library);\n"
               "                       a line that needs more fails and the next runs;\n"
               "                       suffixes K, M and G; 0 for no limit; default 1G\n"
               "  --max-line BYTES     the longest line of a FILE; a longer one is reported\n"
               "                       and skipped without being kept; suffixes K, M and G;\n"
               "                       default 1M\n"
               "  -h, --help           print this help and exit\n"
               "  --version            print the version and exit\n"
               "\n"
               "Each term is printed in normal form, followed by its PID in brackets, and a\n"
               "line that fails as LINE: error; the sample prints each term, '=>' and its\n"
               "normal form. Traces and reports go to standard output with the results. A\n"
               "line fails when it does not parse, does not fit the types that the rules\n"
               "declare for their constants (unless --no-type-check), is longer than\n"
               "--max-line, nests deeper than the stack holds (refused before it is\n"
               "rewritten), needs more than --max-memory, or its parse or rewrite fails\n"
               "otherwise (a rule that throws, a limit of the term IR); it is reported on\n"
               "standard error as FILE:LINE:COLUMN: error: REASON, everything it made is\n"
               "given back, and the next line runs.\n"
               "\n"
               "--format=plain prints the normal form without its PID (LINE: error for a\n"
               "line that fails), so that the results can be the terms of another xfmr;\n"
               "with --echo, LINE: TERM  =>  NORMAL-FORM. --format=json prints an object a\n"
               "line, for a term that is rewritten\n"
               "  {\"line\": N, \"input\": \"...\", \"normal_form\": \"...\", \"pid\": \"...\",\n"
               "   \"rewrites\": K}\n"
               "(K the rule applications of the line), and for a line that fails\n"
               "  {\"line\": N, \"input\": \"...\",\n"
               "   \"error\": {\"line\": N, \"column\": C, \"message\": \"...\"}}\n"
               "(reported on standard error too; the input of a line longer than\n"
               "--max-line is null); --stats and --coverage print an object each,\n"
               "{\"statistics\": {...}} and {\"coverage\": {...}}, after the results, and\n"
               "traces, --unparse and the library's messages go to standard error; --echo\n"
               "adds nothing. The prompt prints text in every format.\n"
               "\n"
               "Exit status: 0 on success; 1 if the rules do not compile (each diagnostic\n"
               "is printed as FILE:LINE:COLUMN: error: REASON, and rules that need more\n"
               "than --max-memory to compile as xfmr: error: compiling the rules needs\n"
               "more than --max-memory N bytes) or a line of input failed (the other lines\n"
               "are still processed); 2 on a usage error, a file that cannot be read, or a\n"
               "failed write to the standard output (xfmr: error: writing standard output:\n"
               "REASON; the run ends there); 3 if the stack overflowed (rule runs nested\n"
               "deeper than the term).\n",
               out);
}

void print_version(std::FILE* out)
{
    std::fprintf(out, "xfmr (ir_xfmr) %s\n", IR_XFMR_VERSION);
}

line_outcome process_line(xfc::transformer& transformer, const std::string& line, const char* file,
                          uint64_t line_number, std::FILE* out, std::FILE* err)
{
    // For callers without settings of their own: the defaults of line_options apply.
    return process_line(transformer, line, file, line_number, out, err, line_options{});
}

namespace
{

// What a bad line's report on `out` shows of the line: its text as --echo
// shows it, and as --format=json holds it (null: the line was not kept).
struct bad_line_text {
    // Filled by process_line only under --echo, and empty otherwise, because no other output looks
    // at it.
    std::string echo;
    // Points at the caller's view, which has to live until the report is written.
    const std::string_view* input;
};

// Reports a bad line on `err` (and marks it on `out`) as `how` says.
line_outcome report_bad_line(const char* file, uint64_t line_number, std::size_t column,
                             const std::string& reason, const bad_line_text& text, std::FILE* out,
                             std::FILE* err, const line_options& how)
{
    // Counted before the early returns below, so bad lines at the prompt and under --dot enter the
    // statistics too.
    if (how.counts != nullptr)
        ++how.counts->bad;
    // Spans the messages on `err` as well. write opens a section of its own inside this one, which
    // works because sections are counted and so may nest.
    const output_section writing;
    if (how.interactive) {
        // Pads with blanks so that the caret lands under the failing column of the line just typed
        // behind the prompt. With a prompt of 6 characters and column 3, 6 + 3 - 1 = 8 blanks come
        // first and the caret stands in the ninth place.
        std::fprintf(err, "%*s^\nerror: %s\n", static_cast<int>(how.prompt_width + column - 1), "",
                     reason.c_str());
        return line_outcome::bad;
    }
    std::fprintf(err, "%s:%llu:%zu: error: %s\n", file,
                 static_cast<unsigned long long>(line_number), column, reason.c_str());
    // Standard output is kept for the graph of --dot; the message on `err` above has been printed
    // all the same.
    if (how.quiet)
        return line_outcome::bad;
    if (how.format == output_format::json) {
        json::object line;
        // The members are added in the order in which the help text shows them.
        line.number("line", line_number);
        if (text.input != nullptr)
            line.text("input", *text.input);
        else
            line.null("input");
        // Built as a finished object first and then set in as a member, which puts it into the
        // line as JSON instead of as a quoted string.
        const std::string error = json::object()
                                      .number("line", line_number)
                                      .number("column", column)
                                      .text("message", reason)
                                      .str();
        write(out, line.member("error", error).str() + "\n");
        return line_outcome::bad;
    }
    if (!how.mark_errors)
        return line_outcome::bad;
    if (how.echo)
        write(out,
              std::to_string(line_number) + ": " + text.echo + "  =>  error: " + reason + "\n");
    else
        write(out, std::to_string(line_number) + ": error\n");
    return line_outcome::bad;
}

// Where a line failed and why.
struct line_failure {
    // Counted from 1, as the reports print it and as the caret's padding expects.
    std::size_t column;
    std::string reason;
};

// Gives back, when the line is done, the type constructors that only its
// types registered: its terms, constants, variables and types are gone by
// then, and so the registry does not fill up over a long input.
class constructor_mark
{
  public:
    // Remembers how many constructors are registered now. If that is 12 and the line registers two
    // more, the destructor forgets those from 12 on.
    explicit constructor_mark(_ir_context* ir) : ir_(ir), mark_(kst_type_constructor_count(ir)) {}
    constructor_mark(const constructor_mark&) = delete;
    constructor_mark& operator=(const constructor_mark&) = delete;
    // Whatever uses the line's constructors has to be gone before this runs, so an object of this
    // class must be declared before the term it outlives.
    ~constructor_mark() { kst_forget_type_constructors_from(ir_, mark_); }

  private:
    _ir_context* ir_;
    uint32_t mark_;
};

// Parses, rewrites and prints the term of a line that holds one (from
// `first` to `length`); returns false with `failure` set if any of that
// fails. The term and all it made are gone when this returns.
bool rewrite_line(xfc::transformer& transformer, const std::string& line, std::size_t first,
                  std::size_t length, const char* file, uint64_t line_number, std::FILE* out,
                  const line_options& how, line_failure* failure)
{
    // Where the term starts: the column of a failure that has no place of
    // its own.
    const std::size_t column = first + 1;
    // Put before the reason of an exception that has no handler of its own. It moves on with the
    // work, and is empty while the line is parsed and checked.
    const char* stage = "";
    // Declared outside the try block and so destroyed after the term inside it. The other order
    // would forget constructors that the term's types still use.
    const constructor_mark forget_constructors(transformer.owner().ir());
    try {
        // Holds the slot before there is a term, so that whatever is put into it is given back on
        // each way out, exceptions included.
        held_term term{transformer.owner().ir(), nullptr};
        try {
            // The text is passed from the start of the line, leading blanks included, so that the
            // column of a parse error is already a column of the line.
            term.term = transformer.owner().parse(std::string_view(line.data(), length));
        } catch (const kir_parse_error& error) {
            *failure = {error.column(), error.reason()};
            return false;
        }
        if (how.check_types) {
            // An empty string means that the term fits the declared types. This comes before the
            // rewrite, so a refused term has run no rule.
            const std::string mismatch = transformer.type_mismatch(term.term);
            if (!mismatch.empty()) {
                *failure = {column, mismatch + " (--no-type-check accepts it)"};
                return false;
            }
        }

        // Evaluation recurses once per level: a term deeper than what is
        // left of the stack would overflow it.
        const stack_room room = current_stack_room();
        // An engine that runs the rules itself, with debugging off, needs neither the depth check
        // nor the stack floor below. Otherwise both apply, as far as the room left on the stack is
        // known.
        const bool stackless = how.engine != nullptr && how.engine->runs_rules() &&
                               transformer.debug_mode() == 0;
        if (room.known && !stackless) {
            const uint64_t depth = term_depth(term.term);
            // Compared with what is left of the stack at this point, not with its full size,
            // because the frames up to here have used some. The message names the full size, which
            // is what --stack-size sets.
            if (depth > levels_that_fit(room.left)) {
                *failure = {column, "term nests " + count_of(depth, "level") +
                                        ", more than the stack of " + count_of(room.size, "byte") +
                                        " holds; raise --stack-size"};
                return false;
            }
        }

        // Rule runs that nest deeper than the term (a rule that keeps
        // matching its own result) stop before the stack runs out: the
        // floor leaves room for the frames of the deepest run.
        if (room.known && !stackless) {
            // Twice the constant of the stack guard is kept free below the floor.
            const std::size_t reserve = 2 * stack_reserve;
            // Its address serves as the current stack position. It lies slightly off the true one,
            // a difference that the reserve absorbs.
            const char here = 0;
            const auto sp = reinterpret_cast<uintptr_t>(&here);
            // The stack grows downwards, so its end is about sp - room.left and the floor lies
            // `reserve` bytes above that. With 100 MiB left and a reserve of 1 MiB, the floor is
            // 99 MiB below here. With no more than twice the reserve left, the pointer is null and
            // no floor is set.
            transformer.set_stack_floor(room.left > 2 * reserve
                                            ? reinterpret_cast<const void*>(sp - (room.left - reserve))
                                            : nullptr);
        }
        stage = "the rewrite failed: ";
        // Read right before the evaluation; the JSON object shows how far the total has grown
        // since.
        const uint64_t before = applications_so_far(transformer, how.engine);
        {
            // `file` is kept as a pointer, so the guard below takes it back when the evaluation
            // ends or throws. An overflow outside this block is reported without a place.
            set_overflow_line(file, line_number);
            xf_examples::guard no_line([] { set_overflow_line(nullptr, 0); });
            evaluate_counted(transformer, how.engine, &term.term, how.counts);
        }
        stage = "printing the normal form failed: ";
        // Under --dot the rewrite was still needed, since its steps feed the counts that the graph
        // may show; just the printing is left out.
        if (how.quiet)
            return true;
        if (how.format == output_format::json) {
            // The input is the line as read, with its leading blanks but without the final
            // carriage return, while the echo below starts at the term.
            write(out, result_json(transformer, term.term, line_number,
                                   std::string_view(line.data(), length),
                                   applications_so_far(transformer, how.engine) - before));
            return true;
        }
        const std::string text = result_text(transformer, term.term, how.format);
        if (how.echo)
            write(out, std::to_string(line_number) + ": " + echo_text(line, first, length) +
                           "  =>  " + text + "\n");
        else
            write(out, text + "\n");
        return true;
    } catch (const output_failure&) {
        // output_failure is a std::exception too, and the last handler would take it for a fault
        // of this line. The handlers for the limits also stand ahead of the general ones, so that
        // their messages appear without the stage.
        throw;
    } catch (const memory_limit_reached& error) {
        *failure = {column, error.what()};
    } catch (const xfc::rewrite_limit_reached& error) {
        *failure = {column, error.what()};
    } catch (const xfc::nesting_limit_reached& error) {
        *failure = {column, std::string(error.what()) + "; raise --stack-size if it ends"};
    } catch (const std::bad_alloc&) {
        *failure = {column, std::string(stage) + "out of memory"};
    } catch (const std::exception& error) {
        *failure = {column, std::string(stage) + error.what()};
    }
    // Reached from the handlers alone; each of those that gets here has filled in `*failure`.
    return false;
}

} // namespace

line_outcome process_line(xfc::transformer& transformer, const std::string& line, const char* file,
                          uint64_t line_number, std::FILE* out, std::FILE* err,
                          const line_options& how)
{
    // The length without the carriage return of a CRLF ending. The string itself stays whole, so
    // the code below must go by `length` and not by line.size().
    std::size_t length = line.size();
    if (length > 0 && line[length - 1] == '\r')
        --length;
    std::size_t first = 0;
    while (first < length && is_blank(line[first]))
        ++first;
    // Skipped lines return before the counting, so the terms of --stats leave out blank lines and
    // comments.
    if (first == length || (line[first] == '#' && !begins_symbol_constant(line, first, length)))
        return line_outcome::skipped;
    // Counted before the term is parsed: "terms read" includes the lines that turn out bad.
    if (how.counts != nullptr)
        ++how.counts->terms;

    line_failure failure;
    // The term parser stops at a NUL; a line with one is not a term.
    const std::size_t nul = line.find('\0');
    // Without a NUL, find returns npos, which is not below `length`, and the line is rewritten.
    // The column is the place counted from 1.
    if (nul < length)
        failure = {nul + 1, "NUL character in the line"};
    else if (rewrite_line(transformer, line, first, length, file, line_number, out, how,
                          &failure))
        return line_outcome::rewritten;
    // A view into `line`, which outlives the report that reads it.
    const std::string_view input(line.data(), length);
    return report_bad_line(file, line_number, failure.column, failure.reason,
                           {how.echo ? echo_text(line, first, length) : std::string(), &input}, out,
                           err, how);
}

line_outcome report_long_line(std::size_t max_line, const char* file, uint64_t line_number,
                              std::FILE* out, std::FILE* err, const line_options& how)
{
    // The text was not kept, so it cannot be told whether the line was a comment; it counts as a
    // term and, through report_bad_line, as a bad one.
    if (how.counts != nullptr)
        ++how.counts->terms;
    // An echo shows "..." in place of the text, and the null pointer makes the JSON input null.
    return report_bad_line(file, line_number, 1,
                           "line longer than " + count_of(max_line, "byte") +
                               " (--max-line); skipped",
                           {"...", nullptr}, out, err, how);
}

// Reads one line without its newline. An empty line gives true with an empty string; false means
// that the input ended with nothing read. After a result with `*too_long` set, the caller has to
// call skip_line before it reads on.
bool read_line(std::FILE* in, std::size_t max_line, std::string* line, bool* too_long)
{
    line->clear();
    *too_long = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        if (c == '\n')
            return true;
        // With a limit of 4, "abcd" and CRLF is accepted: the carriage return is found when four
        // bytes are held, and a look at the next byte shows the line's end.
        if (line->size() == max_line && c == '\r') {
            // The CR of a CRLF ending does not count against the limit.
            const int next = std::getc(in);
            if (next == '\n' || next == EOF) {
                // Kept although the line is then one byte over the limit, because process_line
                // takes it off again.
                line->push_back('\r');
                return true;
            }
            // The line goes on after all. One pushed-back character is what the standard
            // guarantees, and no more is needed; control then falls to the test below, which
            // rejects the line.
            std::ungetc(next, in);
        }
        // The character in `c` is read but is no newline, so the line's end still lies ahead and
        // skip_line stops at the right place.
        if (line->size() == max_line) {
            // Not kept: the rest goes through skip_line.
            std::string().swap(*line);
            *too_long = true;
            return true;
        }
        line->push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts. A read error ends the loop like the end of the
    // file does; run tells the two apart with ferror.
    return !line->empty();
}

// Drops the rest of the current line up to and including its newline, holding one character at a
// time whatever the line's length.
void skip_line(std::FILE* in)
{
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') {
    }
}

// Null for an unknown name, which compile_transformer and run both test for. A new built-in
// transformer has to be added here, to builtin_names and to the choice of tables in run_sample.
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
    // Built at the first call and kept, so the returned reference stays valid.
    static const std::vector<std::string> names = {"arith", "peano"};
    return names;
}

std::unique_ptr<xfc::transformer> compile_transformer(const options& options, xfc::host& host,
                                                      std::FILE* err)
{
    // Filled by either way of compiling and printed below whether or not there is a transformer.
    std::vector<xfc::diagnostic> diagnostics;
    std::unique_ptr<xfc::transformer> transformer;
    if (!options.rules.empty()) {
        transformer = xfc::transformer::compile_file(host, options.rules, {}, diagnostics);
    } else {
        const char* text = builtin_rules(options.transformer);
        // parse_arguments refuses such names already; this serves a caller that filled in the
        // options itself.
        if (text == nullptr) {
            std::fprintf(err, "%s: unknown transformer '%s'\n", program,
                         options.transformer.c_str());
            return nullptr;
        }
        xfc::options compile_options;
        // The text comes from memory, so this name gives its diagnostics a place such as
        // arith.xfr.
        compile_options.file = options.transformer + ".xfr";
        transformer = xfc::transformer::compile(host, text, compile_options, diagnostics);
    }
    for (const xfc::diagnostic& d : diagnostics)
        std::fprintf(err, "%s\n", d.text().c_str());
    return transformer;
}

// ------------------------------------------------------------------ session

line_options session::lines()
{
    // The members not set here keep their defaults. The result points into this session and must
    // not outlive it.
    line_options how;
    how.format = opts.format;
    how.echo = opts.echo;
    how.quiet = opts.dot != dot_graph::none;
    how.counts = &counts;
    how.engine = engine;
    how.check_types = opts.type_check;
    return how;
}

void session::set_rewrite_trace(bool on)
{
    // Switching on twice keeps the trace that is there; switching off destroys it.
    if (on && trace == nullptr)
        trace = std::make_unique<rewrite_trace>(transformer, reports);
    else if (!on)
        trace.reset();
}

uint64_t session::applications(uint32_t rule) const
{
    // A rule's total over both places where it can have run, like the sum over the rules below.
    return engine != nullptr ? engine->rule_applications(rule) + transformer.rule_applications(rule)
                             : transformer.rule_applications(rule);
}

uint64_t session::applications() const
{
    return engine != nullptr ? engine->rule_applications() + transformer.rule_applications()
                             : transformer.rule_applications();
}

std::string session::rules_fired() const
{
    // Gives, for example, "2 of 9: " and then the two names with their counts, in the order of the
    // rules. When nothing fired the text stops at "0 of 9".
    std::string text = std::to_string(rules_that_fired(*this)) + " of " +
                       std::to_string(transformer.rule_count());
    // A colon before the first name and a comma before the later ones, so that no separator is
    // left hanging when no rule fired.
    const char* separator = ": ";
    for (uint32_t r = 0; r < transformer.rule_count(); ++r) {
        const uint64_t applied = applications(r);
        if (applied == 0)
            continue;
        text += separator + xfc::one_line(transformer.rule_name(r)) + " " + std::to_string(applied);
        separator = ", ";
    }
    return text;
}

std::string session::unused_arcs() const
{
    const arc_tally tally = count_arcs(transformer);
    // The empty string stands for "not counted", which print_statistics shows as "n/a"; "0 of N"
    // would claim that no arc was unused.
    if (!tally.known)
        return std::string();
    return std::to_string(tally.unused) + " of " + std::to_string(tally.arcs);
}

void session::print_statistics(std::FILE* to) const
{
    // Gathered in one string and written with a single call, so the block is not mixed with other
    // messages.
    std::string text = "xfmr statistics:\n";
    text += "  terms read:           " + std::to_string(counts.terms);
    if (counts.bad != 0)
        text += " (" + std::to_string(counts.bad) + " with errors)";
    text += "\n";
    const uint64_t rewrites = applications();
    text += "  rewrites:             " + std::to_string(rewrites) + "\n";
    text += "  rewrites per second:  ";
    // Nothing was evaluated, or the clock did not advance: a rate would divide by zero.
    if (counts.seconds > 0) {
        // Large enough: even the highest 64-bit count within a nanosecond is a number of 29
        // digits.
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(rewrites) / counts.seconds);
        text += rate;
    } else {
        text += "n/a";
    }
    text += "\n";
    text += "  rules fired:          " + rules_fired() + "\n";
    const std::string arcs = unused_arcs();
    text += "  unused arcs:          " + (arcs.empty() ? std::string("n/a") : arcs) + "\n";
    text += "  peak heap memory:     " + std::to_string(memory.peak_bytes()) + " bytes\n";
    write(to, text);
}

std::string session::statistics_json() const
{
    // Holds the rules that fired; the others are left out, and rule_count tells how many there are
    // in total.
    json::object fired;
    for (uint32_t r = 0; r < transformer.rule_count(); ++r) {
        const uint64_t applied = applications(r);
        if (applied != 0)
            fired.number(transformer.rule_name(r), applied);
    }
    json::object figures;
    figures.number("terms", counts.terms).number("bad_terms", counts.bad);
    const uint64_t rewrites = applications();
    figures.number("rewrites", rewrites);
    // The key is present either way, with null for an unknown rate, so a reader of the object
    // finds the same members in each run.
    if (counts.seconds > 0)
        figures.rounded("rewrites_per_second", static_cast<double>(rewrites) / counts.seconds);
    else
        figures.null("rewrites_per_second");
    figures.member("rules_fired", fired.str()).number("rule_count", transformer.rule_count());
    const arc_tally tally = count_arcs(transformer);
    if (tally.known)
        figures.number("unused_arcs", tally.unused).number("arcs", tally.arcs);
    else
        figures.null("unused_arcs").null("arcs");
    figures.number("peak_heap_bytes", memory.peak_bytes());
    return json::object().member("statistics", figures.str()).str() + "\n";
}

std::string session::coverage_json() const
{
    // Every rule with the count of the library's report: the runs that
    // reached the rule's state, the one that a limit stopped included.
    const _xf_debug_states* debug = transformer.state().xfdbg;
    // The counters are indexed by rule number below, so they have to exist and cover as many rules
    // as the transformer has. Otherwise the applications are listed instead.
    const bool counted = debug != nullptr && debug->rule_counts != nullptr &&
                         debug->rule_count == transformer.rule_count();
    // Unlike in the statistics, rules that did not fire are listed too, with 0: they are what a
    // coverage report is read for.
    json::object rules;
    for (uint32_t r = 0; r < transformer.rule_count(); ++r)
        rules.number(transformer.rule_name(r), counted ? debug->rule_counts[r] : applications(r));
    const arc_tally tally = count_arcs(transformer);
    json::object figures;
    figures.member("rules", rules.str())
        .number("rules_fired", rules_that_fired(*this))
        .number("rule_count", transformer.rule_count());
    if (tally.known)
        figures.number("unused_arcs", tally.unused).number("arcs", tally.arcs);
    else
        figures.null("unused_arcs").null("arcs");
    return json::object().member("coverage", figures.str()).str() + "\n";
}

// ---------------------------------------------------------------------- run

namespace
{

// Runs `work`, a part of compiling the rules, with the program's bound on
// its C++ allocations at `max_memory`, and lifts the bound after it (a run
// is bounded by its heap alone). False, once reported on `err`, when the
// work needed more than --max-memory: more than the bound, or more of the
// run's heap than its limit (the records that compiling builds there).
template <typename Work>
bool within_compile_bound(const compile_bound& bound, std::size_t max_memory, std::FILE* err,
                          Work&& work, bool report = true)
{
    // Lifts the bound in its destructor, so it is gone on the way out by an exception as well and
    // does not weigh on what runs afterwards.
    struct lifted {
        const compile_bound& bound;
        ~lifted()
        {
            if (bound.set_limit != nullptr)
                bound.set_limit(0);
        }
    };
    try {
        // Lives inside the try block, so the bound is lifted before a handler below starts. The
        // handler can then print its message without running into the bound itself.
        const lifted after{bound};
        // A caller without such a bound leaves the hooks null; the run's own heap limit then
        // remains the sole check.
        if (bound.set_limit != nullptr)
            bound.set_limit(max_memory);
        work();
        return true;
    } catch (const memory_limit_reached&) {
    } catch (const std::bad_alloc&) {
        // A failed allocation that the bound did not cause is real exhaustion and passes on. The
        // question is asked after the bound was lifted, so limit_reached has to remember the event
        // beyond set_limit(0).
        if (bound.limit_reached == nullptr || !bound.limit_reached())
            throw;
    }
    if (report)
        std::fprintf(err,
                     "%s: error: compiling the rules needs more than --max-memory %zu bytes; raise it (0: no bound)\n",
                     program, max_memory);
    // The work was given up halfway: what it was to assign keeps its earlier value.
    return false;
}

} // namespace

int run(const options& given, std::FILE* out, std::FILE* err, const compile_bound& bound)
{
    // Terms are read at a prompt when there is nothing else to read, and
    // the prompt prints text whatever the format.
    const bool at_prompt = given.files.empty() && given.dot == dot_graph::none && !given.sample &&
                           isatty(fileno(stdin)) != 0;
    // A copy, because the prompt overrides the format and the caller's options are const.
    xfmr::options options = given;
    if (at_prompt)
        options.format = output_format::text;
    const bool json = options.format == output_format::json;
    // Memory and messages of this run: trace and report messages are printed
    // to `out` with the results, but for JSON, whose standard output holds
    // its objects alone.
    std::FILE* reports = json ? err : out;
    // Declared before the host, the transformer and the engine, so that it is destroyed after
    // them: they live in its memory.
    run_memory memory(reports);
    // Set before the compilation, so that the records built there count against the limit as well.
    memory.set_limit(options.max_memory);
    xfc::host host(memory.context());
    std::unique_ptr<xfc::transformer> transformer;
    if (!within_compile_bound(bound, options.max_memory, err,
                              [&] { transformer = compile_transformer(options, host, err); }))
        return exit_bad_input;
    // A null transformer has two causes: a built-in name that does not exist is a usage error,
    // while rules that do not compile are bad input. The diagnostics have been printed by now.
    if (transformer == nullptr)
        return builtin_rules(options.transformer) == nullptr && options.rules.empty()
                   ? exit_usage
                   : exit_bad_input;
    // What messages and the prompt call the transformer: the built-in name or the path of the rule
    // file.
    const std::string name = options.rules.empty() ? options.transformer : options.rules;

    // Done before the engine is built from the transformer and before a rule runs.
    if (options.rule_sets_given) {
        std::string unknown;
        if (!transformer->select_rule_sets(options.rule_sets, &unknown)) {
            std::fprintf(err, "%s: unknown rule set '%s' (%s)\n", program, unknown.c_str(),
                         rule_set_choices(*transformer, name).c_str());
            return exit_usage;
        }
    }
    if (options.hierarchy) {
        // The hierarchy goes to standard error. Flushing first keeps the two streams in order
        // where both end up in the same place.
        std::fflush(out);
        transformer->dump_hierarchy();
    }
    if (options.unparse)
        transformer->unparse_rules(&put_text, reports);
    // The engine counts its own rewrites: --stats needs no coverage counters
    // there (its unused arcs are then not known).
    std::unique_ptr<xfc::engine> engine;
    if (uses_engine(options)) {
        // The engine's tables (states times PIDs) may not fit where the
        // records do: the rules then run in the library.
        if (within_compile_bound(
                bound, options.max_memory, err, [&] { engine = std::make_unique<xfc::engine>(*transformer); },
                false)) {
            // The engine and the transformer carry separate limits, and the transformer's is set
            // below whichever of them runs the rules.
            engine->set_rewrite_limit(options.max_rewrites);
        } else {
            engine.reset();
            // A note and not an error: the run goes on without the engine and the exit status is
            // unaffected.
            std::fprintf(err,
                         "%s: note: the engine's tables need more than --max-memory %zu bytes; the rules run "
                         "in the library\n",
                         program, options.max_memory);
        }
    }
    transformer->set_rewrite_limit(options.max_rewrites);
    // Takes in the case where the engine was given up above or does not run the rules; --stats
    // then needs the library's counters.
    const bool engine_runs = engine != nullptr && engine->runs_rules();
    if (options.trace)
        transformer->set_debug_mode(2);
    else if (options.coverage || (options.stats && !engine_runs))
        transformer->set_debug_mode(1);

    // Holds references to objects of this function and a bare pointer to the engine, so it must
    // not be used once they are reset at the end.
    session s{options, *transformer, engine.get(), memory, out, err, reports, {}, nullptr};
    s.set_rewrite_trace(options.trace_rewrites);

    int status = exit_ok;
    std::vector<std::string> files = options.files;
    const bool dot = options.dot != dot_graph::none;
    // With --dot and no files nothing is read: the graph shows the transformer as compiled,
    // without waiting at the standard input.
    if (files.empty() && !dot) {
        if (options.sample)
            run_sample(s, options.transformer);
        else if (at_prompt) {
            // Counted from the start, for :stats.
            if (transformer->debug_mode() == 0)
                transformer->set_debug_mode(1);
            // The prompt supplies the status itself, as it has no stream whose bad lines could be
            // counted here.
            status = run_prompt(s, stdin, name);
        } else if (options.rules.empty())
            run_sample(s, options.transformer);
        else
            files.push_back("-");
    } else if (options.sample) {
        // --sample together with files: the sample runs first, then the files below.
        run_sample(s, options.transformer);
    }
    for (const std::string& file : files) {
        const bool standard_input = file == "-";
        // Opened in binary mode, so line endings arrive unchanged; read_line and process_line deal
        // with CRLF themselves.
        std::FILE* in = standard_input ? stdin : std::fopen(file.c_str(), "rb");
        // A missing file sets the status and does not stop the others from being processed.
        if (in == nullptr) {
            std::fprintf(err, "%s: cannot open '%s': %s\n", program, file.c_str(),
                         std::strerror(errno));
            status = exit_usage;
            continue;
        }
        // Closes the file also when a failed write ends run_stream by an exception. The standard
        // input was not opened here and stays open.
        xf_examples::guard close_input([&] {
            if (!standard_input)
                std::fclose(in);
        });
        const char* input_name = standard_input ? "<stdin>" : file.c_str();
        // Bad lines do not lower an exit_usage left by an earlier file that could not be read.
        if (run_stream(s, in, input_name) != 0 && status == exit_ok)
            status = exit_bad_input;
        // read_line ends at a read error just as at the end of the file, so without this test a
        // file cut short would pass as complete.
        if (std::ferror(in)) {
            std::fprintf(err, "%s: cannot read '%s': %s\n", program, input_name,
                         std::strerror(errno));
            status = exit_usage;
        }
    }

    // Drawn after the files, so that the counts on the graph cover the whole input.
    if (options.dot == dot_graph::hierarchy) {
        write(out, hierarchy_dot(*transformer));
    } else if (options.dot == dot_graph::automaton) {
        // --coverage has switched debug mode 1 on and the engine off, so the counters that the
        // labels need exist.
        write(out, automaton_dot(*transformer, options.coverage));
    } else {
        if (options.coverage && json) {
            write(out, s.coverage_json());
        } else if (options.coverage) {
            // The library prints its report through the run's messages, which for this format go
            // to `out`; the summary line therefore follows it in the same stream.
            transformer->transformation_report(true);
            const uint32_t unused = transformer->unused_arc_report();
            write(out, "Coverage summary: " + std::to_string(rules_that_fired(s)) +
                           " of " + std::to_string(transformer->rule_count()) + " rules fired, " +
                           std::to_string(unused) + " of " +
                           std::to_string(count_arcs(*transformer).arcs) + " arcs unused\n");
        }
        if (options.stats && json)
            write(out, s.statistics_json());
        else if (options.stats)
            s.print_statistics(out);
    }
    // Released from the dependent to what it depends on: the trace and the engine were both made
    // from the transformer, which in turn uses the host and the memory that go last.
    s.trace.reset();
    engine.reset();
    transformer.reset();
    // The last check on the output. A failure throws output_failure past the status gathered
    // above, and main then ends with exit_usage.
    flush_output(out);
    return status;
}

bool uses_engine(const options& options)
{
    // Tracing and coverage need the library to run the rules, and built-in transformers run there
    // in any case. The answer is about the options alone: run may still fall back to the library
    // for want of memory.
    return !options.rules.empty() && options.engine == engine_choice::engine && !options.trace &&
           !options.trace_rewrites && !options.coverage;
}

namespace
{

// Writes to standard error, since standard output is what has just failed.
int report(const output_failure& failure)
{
    std::fprintf(stderr, "%s: error: writing standard output: %s\n", program, failure.what());
    return exit_usage;
}

// The status of a run whose output went to standard output: exit_usage, with
// the reason on standard error, if a write or the final flush failed.
// `earlier` is the errno that a failed write left, for when the flush has
// nothing left to write (a text longer than the stream's buffer fails in
// the middle).
int finish_output(int status, int earlier = 0)
{
    try {
        // A failure here replaces `status`, even one that already reports an error: output that
        // was lost outweighs it.
        flush_output(stdout, earlier);
    } catch (const output_failure& failure) {
        return report(failure);
    }
    return status;
}

} // namespace

int main(int argc, const char* const* argv, const compile_bound& bound)
{
    options options;
    std::string error;
    if (!parse_arguments(argc, argv, &options, &error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                     error.c_str(), program);
        return exit_usage;
    }
    // Tested before --version, so with both options the help is printed.
    if (options.help) {
        // Cleared so that a value found after printing comes from the printing.
        errno = 0;
        print_help(stdout);
        // The first argument that matters is the error flag: errno is passed on only if the
        // printing failed, since it has no meaning after a success.
        return finish_output(exit_ok, std::ferror(stdout) != 0 ? errno : 0);
    }
    if (options.version) {
        errno = 0;
        print_version(stdout);
        return finish_output(exit_ok, std::ferror(stdout) != 0 ? errno : 0);
    }
    int status = exit_ok;
    try {
        // run works on the new thread while this one waits, so the lambda may write `status` and
        // refer to locals of main. Exceptions derived from std::exception that leave run are
        // thrown again here, and an overflow of the stack ends the process inside the call with
        // exit_overflow.
        if (!run_with_overflow_report(
                options.stack_size, stdout, exit_overflow,
                [&] { status = run(options, stdout, stderr, bound); }, &error)) {
            // The thread could not be started and nothing has run; the usual cause is a
            // --stack-size that the system does not grant, hence exit_usage.
            std::fprintf(stderr, "%s: %s\n", program, error.c_str());
            return exit_usage;
        }
    } catch (const output_failure& failure) {
        // This handler has to stand before the general one, which would match output_failure too
        // and return exit_bad_input.
        return report(failure);
    } catch (const std::exception& failure) {
        // Lets the results printed so far come out before the message.
        std::fflush(stdout);
        std::fprintf(stderr, "%s: error: %s\n", program, failure.what());
        return exit_bad_input;
    }
    return finish_output(status);
}

} // namespace xfmr
