// driver.h - the xfmr program: its options, its line reader and its run.
//
//   xfmr [--transformer arith|peano | --rules FILE] [--rule-sets LIST] [--echo]
//        [--coverage] [--stats] [--trace[=steps|rewrites]] [--unparse] [--hierarchy]
//        [--dot=hierarchy|automaton] [--sample] [--stack-size BYTES]
//        [--max-memory BYTES] [--max-rewrites N] [--max-line BYTES]
//        [--engine=engine|library] [--no-type-check] [--format=text|plain|json]
//        [--no-history] [FILE ...]
//
// The transformer is compiled from a rule file at start-up: one of the two
// built-in ones (examples/arith/arith.xfr, examples/peano/peano.xfr, built
// into the program) or the user's. Every term of the input is parsed,
// checked against the types the rule file declares for its constants,
// rewritten to its normal form, and printed with the name of its PID; with
// no input file on a terminal, terms are read at a prompt (prompt.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <xfc/engine.h>
#include <xfc/xfc.h>

namespace xfmr
{

// Exit statuses.
enum : int {
    exit_ok = 0,
    exit_bad_input = 1, // a line that failed (see process_line), or rules that do not compile
    exit_usage = 2,     // a usage error, or a file that cannot be read
    exit_overflow = 3   // the evaluating thread's stack overflowed
};

// A Peano numeral of depth 100,000 and rewrites nested as deep need a few
// hundred bytes of stack per level; the default leaves room for many times
// that (the stack is reserved, not committed, until it is used).
constexpr std::size_t default_stack_size = std::size_t{1} << 30;
constexpr std::size_t minimum_stack_size = std::size_t{1} << 16;

// The live bytes of the run's heap (the transformer and the line's terms):
// twenty times what a product of 2 and a Peano numeral of depth 100,000
// takes (under 50 MB; a numeral takes about 140 bytes a level), and far less
// than a machine has, so that a term that grows without end fails its line
// within seconds. Compiling the rules may hold as much (compile_bound).
// 0 sets no limit.
constexpr std::size_t default_max_memory = std::size_t{1} << 30;
// The longest line of an input file, without its line feed; a longer one is
// reported and skipped, read in pieces and never held whole.
constexpr std::size_t default_max_line = std::size_t{1} << 20;
// The rewrites of one line in the engine: far more than any program of
// bench/rules does at its largest size (tens of millions), so that a rule
// that keeps matching its own result fails its line within a minute.
constexpr std::size_t default_max_rewrites = std::size_t{1} << 30;

// What --dot draws.
enum class dot_graph { none, hierarchy, automaton };

// What runs the rules of --rules FILE (--engine=NAME).
enum class engine_choice { engine, library };

// How the results are printed (--format=NAME): text, each normal form with
// its PID in brackets; plain, the normal form alone; json, one object a
// line (see line_options). The prompt prints text whatever the format.
enum class output_format { text, plain, json };

struct options {
    std::string transformer = "arith";
    std::string rules; // a rule file, in place of the built-in transformer
    bool rule_sets_given = false;
    std::vector<std::string> rule_sets;
    bool echo = false;
    bool coverage = false;
    bool stats = false;
    bool trace = false;          // every step of the automaton (--trace, --trace=steps)
    bool trace_rewrites = false; // every rewrite (--trace=rewrites)
    bool unparse = false;
    bool hierarchy = false;
    dot_graph dot = dot_graph::none;
    bool sample = false; // the built-in sample, whatever the input
    std::size_t stack_size = default_stack_size;
    std::size_t max_memory = default_max_memory; // 0: no limit
    std::size_t max_line = default_max_line;
    std::size_t max_rewrites = default_max_rewrites; // 0: no limit
    engine_choice engine = engine_choice::engine;
    bool type_check = true;         // a term that does not fit the declared types fails its line
    output_format format = output_format::text;
    bool history = true;            // the prompt's history in ~/.xfmr_history (with libedit)
    std::vector<std::string> files; // "-" is the standard input
    bool help = false;
    bool version = false;
};

// Reads the command line (argv[0] is the program). Returns false with the
// reason in `error` on a usage error.
bool parse_arguments(int argc, const char* const* argv, options* result, std::string* error);

void print_help(std::FILE* out);
void print_version(std::FILE* out);

// Reads a size such as 1048576, 512K, 64M or 1G (binary multiples).
using xfc::parse_size;

// "1 rule", "2 rules": a count and its noun, in the plural unless the count
// is one (the noun's plural takes an s).
std::string count_of(uint64_t count, const std::string& noun);

// Reads one line of `in` without its line feed into `line`; false at the end
// of the input. A line longer than `max_line` bytes is not stored: as soon
// as its byte max_line + 1 is read, `line` is emptied, `*too_long` set and
// true returned, and the rest of the line is left for skip_line, so that the
// line can be reported before its end comes (if ever).
bool read_line(std::FILE* in, std::size_t max_line, std::string* line, bool* too_long);
// Reads through the next line feed (or the end of the input), keeping
// nothing.
void skip_line(std::FILE* in);

// What became of one line of input.
enum class line_outcome {
    skipped,   // blank, or a comment
    rewritten, // parsed, rewritten and printed
    bad        // reported on `err`
};

// What the line reader counts, when it is given somewhere to count.
struct line_counts {
    uint64_t terms = 0; // lines that held a term (good or bad)
    uint64_t bad = 0;   // of them, those reported as errors
    double seconds = 0; // spent evaluating
};

// How the line reader prints.
struct line_options {
    // text: "NORMAL-FORM  [PID]". plain: "NORMAL-FORM". json: the object
    //   {"line": N, "input": "...", "normal_form": "...", "pid": "...",
    //    "rewrites": K}
    // (K the rule applications of the line), and for a bad line
    //   {"line": N, "input": "...",
    //    "error": {"line": N, "column": C, "message": "..."}}
    // whose input is the line without its line end (null for a line too
    // long to keep), besides its report on `err`; echo and mark_errors do
    // not apply.
    output_format format = output_format::text;
    // "LINE: INPUT  =>  NORMAL-FORM  [PID]" (plain: without "  [PID]")
    // instead of the normal form alone, and "LINE: INPUT  =>  error:
    // REASON" for a bad line.
    bool echo = false;
    // A bad line also gets "LINE: error" on `out`, so that the results can
    // be matched with the lines of the input.
    bool mark_errors = true;
    // Nothing on `out` at all (the line is still rewritten).
    bool quiet = false;
    // At a prompt: a bad line is reported on `err` as a caret under the
    // column (the input begins `prompt_width` columns in) and
    // "error: REASON", and nothing goes to `out` for it.
    bool interactive = false;
    std::size_t prompt_width = 0;
    line_counts* counts = nullptr;
    // Where the terms are rewritten: this engine (over the transformer
    // given to process_line), or the transformer itself when null.
    xfc::engine* engine = nullptr;
    // A term that does not fit the types the rule file declares for its
    // constants (transformer::type_mismatch) fails its line, whichever
    // rewrites it.
    bool check_types = true;
};

// The line reader: skips a blank line or a comment (first non-blank '#',
// unless it begins a symbol constant: '#', a name, ':' as in #red:colour);
// otherwise parses the line as one term, checks its types (as `how` says),
// rewrites it, prints "NORMAL-FORM  [PID]" on `out`, and deletes it. A line
// that fails is reported on `err` as "FILE:LINE:COLUMN: error: REASON" and
// marked on `out` as "LINE: error": one that does not parse (COLUMN where it
// goes wrong), whose term does not fit the declared types, that is too deep
// for what is left of the calling thread's stack (stack_guard.h; the engine
// takes no stack per level), or whose parse, rewrite or printing throws
// anything else (an allocation that fails or passes the memory limit, an
// error of the term IR, a rule that throws); COLUMN is where the term starts
// but for a parse error. Everything the line made is given back, the type
// constructors that only its types registered included, so that the next
// line starts from the same state; only a failed write to `out` (which ends
// the run) passes through.
line_outcome process_line(xfc::transformer& transformer, const std::string& line, const char* file,
                          uint64_t line_number, std::FILE* out, std::FILE* err);
line_outcome process_line(xfc::transformer& transformer, const std::string& line, const char* file,
                          uint64_t line_number, std::FILE* out, std::FILE* err,
                          const line_options& how);
// Reports a line that read_line dropped for being longer than `max_line`,
// as process_line reports a bad line (column 1).
line_outcome report_long_line(std::size_t max_line, const char* file, uint64_t line_number,
                              std::FILE* out, std::FILE* err, const line_options& how);

// The text of a built-in rule file ("arith", "peano"), or null.
const char* builtin_rules(const std::string& name);
// The built-in transformers' names, the default first.
const std::vector<std::string>& builtin_names();

// Compiles the transformer that the options name on `host`, printing the
// diagnostics on `err`; null when it does not compile.
std::unique_ptr<xfc::transformer> compile_transformer(const options& options, xfc::host& host,
                                                      std::FILE* err);

// Whether a run with these options rewrites in the engine: a rule file of
// the user's, --engine=engine (the default), and no option that needs the
// library's debugging (--trace, --coverage).
bool uses_engine(const options& options);

// The program's bound on the bytes its C++ allocations hold at once, which
// --max-memory sets while the rules are compiled (and the engine's tables
// made for them) and lifts afterwards: `set_limit` sets it (0: none) and
// `limit_reached` says whether an allocation was refused for it. The xfmr
// program passes those of compiler/tool/memory_limit.h, whose operator new
// counts the bytes; left empty, as in the programs that link this driver
// alone, compiling is bounded only where it uses the run's heap.
struct compile_bound {
    void (*set_limit)(std::size_t bytes) = nullptr;
    bool (*limit_reached)() = nullptr;
};

// Runs xfmr on the calling thread with its own memory, IR context and
// transformer; trace and report messages go to `out` along with the results.
// Terms are read at a prompt when there is no input file and the standard
// input is a terminal. Compiling the rules past --max-memory (the bound, or
// the run's heap with the records it builds there) is reported on `err` as
// "xfmr: error: compiling the rules needs more than --max-memory N bytes;
// ..." and returns exit_bad_input, as rules that do not compile. Returns
// the exit status.
int run(const options& options, std::FILE* out, std::FILE* err, const compile_bound& bound = {});

// The whole program: reads the command line, then runs on a thread with the
// requested stack, whose overflow ends it with exit_overflow.
int main(int argc, const char* const* argv, const compile_bound& bound = {});

} // namespace xfmr
