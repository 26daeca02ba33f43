// xfc.h - the rule compiler and the host side of a compiled transformer.
//
//   xfc::host host;                                  // heap, messages, IR context, environment
//   std::vector<xfc::diagnostic> diagnostics;
//   auto peano = xfc::transformer::compile(host, rules_text, {.file = "peano.xfr"}, diagnostics);
//   if (!peano) { for (auto& d : diagnostics) std::puts(d.text().c_str()); return 1; }
//   term_node* term = host.parse("add(s(0), s(0))");
//   peano->evaluate(&term);                          // s(s(0))
//   host.print(term);                                // "s(s(0))"
//   host.release(term);
//
// A rule file (docs/rules.md) is compiled into the records that generated
// code would declare: the PID hierarchy and names, the constant classifier,
// the argument automaton with a dense or a hashed step table, the parser
// words and row tables of the argument runs, the rule records, the
// transformer record and the debug states, all initialized through the
// library's exported operations. The transformer object owns them; its
// destruction clears the state and releases the step table and every array.
//
// One transformer is used by one thread at a time. Several may run at once,
// each over its own host. The named constants of a transformer live in its
// host's environment while it runs: run one transformer per host at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>
#include <xfc/check.h>
#include <xfc/diagnostic.h>
#include <xfc/engine_program.h>
#include <xfc/generated.h>

namespace xfc
{

// Memory, messages, the IR context and its environment, and a name hash.
class host
{
  public:
    // An own heap whose messages (traces, coverage reports) are written to
    // `messages` (standard error by default).
    explicit host(std::FILE* messages = stderr);
    // Over a memory context of the caller's (its first field, the message
    // context, receives the messages). It must outlive the host.
    explicit host(_memory_context* memory);
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    _memory_context* memory() const { return memory_; }
    _ir_context* ir() const { return ir_; }
    kir_environment* environment() const { return environment_; }
    ut_namehash* names() { return &names_; }

    // Parses a term in the text form (docs/text_form.md); throws
    // kir_parse_error on bad text. The caller owns the term.
    term_node* parse(std::string_view text) const;
    // The text form of a term, optionally with the values of a table.
    std::string print(const term_node* term, kir_annotation_table* table = nullptr) const;
    // Deletes a term (null is accepted).
    void release(term_node* term) const;
    // Blocks still live in the host's own heap (0 over a caller's memory).
    std::size_t live_blocks() const;
    // Where the own heap's messages go; may be changed at any time.
    void set_message_stream(std::FILE* stream);

  private:
    static void write_message(void* stream, const char* text, std::size_t length);
    ut_message_registry registry_{};
    _message_context messages_{};
    ut_heap_context heap_{};
    bool own_heap_ = false;
    _memory_context* memory_ = nullptr;
    _ir_context* ir_ = nullptr;
    kir_environment* environment_ = nullptr;
    ut_namehash names_{};
};

class transformer;

// What a user builder is given: its arguments (borrowed: clone what the
// result keeps, with kst_clone_term) and the transformer and host it runs in.
struct builder_call {
    host& h;
    transformer& t;
    const std::vector<term_node*>& arguments;
};
// A builder returns a new term that it owns (never null; throw to fail). The
// result is evaluated (labelled and rewritten) before it takes its place.
using builder_fn = std::function<term_node*(const builder_call&)>;

enum class step_table { automatic, dense, hashed };

struct options {
    std::string file = "<rules>";  // the name in diagnostics
    step_table step = step_table::automatic;
    // Dense when the matrix has at most this many entries (and the automaton
    // allows it), hashed otherwise, unless `step` forces one.
    std::size_t dense_limit = std::size_t{1} << 18;
    // User builders, called from templates as @NAME(args...); at most 32.
    std::vector<std::pair<std::string, builder_fn>> builders;
    // emit_cpp: also write specialized C++ for every rule record it can
    // (term variables, applications of fixed arity, builders), which the start-up
    // installs as the evaluator's apply_rule (and, dense, its step); other
    // records, and every record in a debug mode, run in the library.
    bool compiled = false;
};

// Sizes of a compiled transformer.
struct statistics {
    uint32_t pids = 0;        // PIDs, 0 and TOP included
    uint32_t states = 0;      // automaton states, the dead state included
    uint32_t rules = 0;       // rules of the file
    uint32_t rule_records = 0; // rule records (a rule's cases, nested rules)
    bool dense = false;       // the step table's form
};

// Reads a size such as 1048576, 512K, 64M or 1G (binary multiples; k, m
// and g too), as xfc's and xfmr's options take them; false when the text is
// not one or the size does not fit.
bool parse_size(std::string_view text, std::size_t* size);

// What evaluate() throws when a term needs more rewrites than the limit
// (transformer::set_rewrite_limit, engine::set_rewrite_limit): "rewrite
// limit of N reached; `RULE` fired most (K times)".
class rewrite_limit_reached : public ut_exception
{
  public:
    using ut_exception::ut_exception;
};

// What transformer::evaluate throws when another thread is inside the same
// transformer's evaluate(): a transformer (its records, heap and counts) is
// for one thread at a time, and each thread needs a transformer of its own.
// The term in the slot is left as it was.
class concurrent_use : public ut_exception
{
  public:
    using ut_exception::ut_exception;
};

// What transformer::evaluate throws when rule runs nest so deep that the
// stack would run out (transformer::set_stack_floor): "rule runs nested
// deeper than the stack holds, at rule `R` (a rule that keeps matching its
// own result never ends)".
class nesting_limit_reached : public ut_exception
{
  public:
    using ut_exception::ut_exception;
};

class transformer
{
  public:
    // Compiles `source`; on an error returns null (everything made so far is
    // given back). Diagnostics (errors and warnings) are appended.
    static std::unique_ptr<transformer> compile(host& h, std::string_view source,
                                                const options& options,
                                                std::vector<diagnostic>& diagnostics);
    // Runs the records of C++ that `xfc emit` wrote (generated.h): starts
    // them on the host and gives them the same host side as compiled ones.
    static std::unique_ptr<transformer> adopt(host& h, const xfc_generated_tables& tables);
    // The same from a file; a file that cannot be read is an error diagnostic.
    static std::unique_ptr<transformer> compile_file(host& h, const std::string& path,
                                                     options options,
                                                     std::vector<diagnostic>& diagnostics);
    ~transformer();
    transformer(const transformer&) = delete;
    transformer& operator=(const transformer&) = delete;

    host& owner() const;
    // Labels the term in `slot` bottom up and rewrites it to its normal form.
    // Throws what the rules throw, and the limits below; the slot then holds
    // what the library left there (the caller still deletes it). One thread
    // at a time: a second thread that enters while another is inside gets
    // concurrent_use (the same thread may enter again, as a builder does).
    void evaluate(term_node** slot);
    // Whether `term` fits the types that the rule file declares for its
    // constants, as the compiler checks rules: empty when it does, else what
    // the first application that does not (innermost first) does wrong, as
    // "argument 1 of `s` has type bool, expected int" or "`s` takes 1
    // argument, given 2". A typed constant takes the arguments of its fun
    // type (none for another type), any head of a fun type those of its
    // type; an untyped constant and an abstraction take anything. evaluate()
    // does not check: a term that does not fit is rewritten like any other.
    // A transformer adopted from generated code knows no types.
    std::string type_mismatch(const term_node* term) const;

    // Limits of one evaluate() in the library: at most `limit` rule runs
    // (0, the default: none), one more throws rewrite_limit_reached; and,
    // with a floor set, a rule run that starts with the calling thread's
    // stack below `floor` (an address in that stack, some way above its end,
    // for the frames of one run: a megabyte or more) throws
    // nesting_limit_reached instead of overflowing the stack (a rule that
    // keeps matching its own result). Null: no floor. Compiled rules of
    // generated code count for themselves and are not limited.
    void set_rewrite_limit(uint64_t limit);
    uint64_t rewrite_limit() const;
    void set_stack_floor(const void* floor);

    // PIDs: the PID a term carries (0 when none), a PID's name (null beyond
    // the table), the annotation table (for printing terms with PIDs).
    uint32_t pid_of(const term_node* term) const;
    const char* pid_name(uint32_t pid) const;
    kir_annotation_table* pid_table() const;

    // Rule sets, in the order the file first names them (bit i is set i).
    const std::vector<std::string>& rule_sets() const;
    // Enables exactly the named sets; false and the offending name otherwise.
    bool select_rule_sets(const std::vector<std::string>& names, std::string* unknown);
    void enable_rule_sets(uint32_t mask);
    uint32_t enabled_rule_sets() const;

    // Rules, in file order, and how often each was applied (only applications
    // whose rule sets were enabled) since compiling or reset_counts().
    uint32_t rule_count() const;
    const std::string& rule_name(uint32_t rule) const;
    uint64_t rule_applications(uint32_t rule) const;
    uint64_t rule_applications() const;
    void reset_counts();

    // 1: coverage counting; 2: tracing. Reports need one of them switched on.
    void set_debug_mode(int mode);
    int debug_mode() const;
    void transformation_report(bool all);
    void arc_report();
    uint32_t unused_arc_report();

    // Every rule record of the file's rules through the unparser, one per line,
    // followed by "  # " and the case as written (not for generated code).
    void unparse_rules(xf_puts_fn puts, void* puts_context) const;
    // The hierarchy check (PIDs not beneath TOP, PID 0 exempt) and the
    // hierarchy dump, on the standard error stream.
    uint32_t validate_hierarchy() const;
    void dump_hierarchy() const;
    // The compiled hierarchy, automaton and rules in readable form, each rule
    // record with the source text of its case.
    std::string dump() const;

    statistics sizes() const;
    // The records, for the record checker and for tests.
    const _xf_state& state() const;
    _xf_state& state();
    check_tables tables() const;
    // Arc lists by state (entry 0 unused), as the coverage reports read them.
    const _xf_arc* const* arcs() const;
    // The top-level rule records, contiguous (a rule's cases side by side),
    // and the rule of each record.
    uint32_t rule_record_count() const;
    const _xf_rule* rule_records() const;
    uint32_t rule_of_record(uint32_t record) const;

    // The rule file as the rewriting engine runs it (xfc/engine.h); its
    // `unsupported` says what the engine cannot run, if anything. With
    // `next_states` false its next-state table (`next`, states times leaf
    // PIDs) is left empty: enough to know what the engine runs.
    engine_code::program engine_program(bool next_states = true) const;

    struct impl;

  private:
    explicit transformer(std::unique_ptr<impl> body);
    std::unique_ptr<impl> impl_;
};

// Reads the rule file at `path` into `text`. False, with `reason` ("is a
// directory", "is not a regular file", or the system's reason), when it is not
// a regular file or cannot be read whole: a folder or a device never reads as
// an empty or endless rule file.
bool read_rule_file(const std::string& path, std::string& text, std::string& reason);

// The generated-code form of a rule file (generated.h): writes the text of
// NAME_generated.h into `header` and of NAME_generated.cpp into `body`.
// `name` must be a C++ identifier; `options.builders` names the user
// builders, which become functions NAME_build_B that the host defines (their
// functions are not used). False, with diagnostics, when it does not compile.
bool emit_cpp(std::string_view source, const options& options, const std::string& name, std::string& header,
              std::string& body, std::vector<diagnostic>& diagnostics);

} // namespace xfc
