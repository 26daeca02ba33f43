// transformer.cpp - compiling a rule file into a running transformer, and
// what a host does with it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emit/engine.h"
#include "records/builders.h"
#include "front/front_end.h"
#include "front/lower.h"
#include "records/records.h"

namespace xfc
{

namespace
{

// Collects printed text in the std::string behind out; dump() passes it as the puts callback with
// the address of its own string, and the cast is valid only for such a context.
int append_text(const char* text, void* out)
{
    static_cast<std::string*>(out)->append(text);
    return 0;
}

} // namespace

transformer::transformer(std::unique_ptr<impl> body) : impl_(std::move(body))
{
    // The implementation keeps a plain pointer back to its transformer. Both factories, compile()
    // and adopt(), create the object on the heap behind a unique_ptr, so its address stays the
    // same when the pointer is moved to the caller.
    impl_->owner = this;
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete type
// impl.
transformer::~transformer() = default;

// Runs the stages in a fixed order, each reading what the earlier ones left in body. The first
// stage that fails ends the work with a null result, and its diagnostics stay in the caller's
// vector.
std::unique_ptr<transformer> transformer::compile(host& h, std::string_view source, const options& options,
                                                  std::vector<diagnostic>& diagnostics)
{
    // Whatever the stages say comes out in file order.
    struct in_file_order {
        std::vector<diagnostic>& all;
        // Number of diagnostics the caller already had. Sorting starts there, so with 2 entries on
        // arrival entries 0 and 1 keep their places.
        size_t first;
        // Sorting in a destructor covers each early return below as well as an exception. The sort
        // is stable, so messages for the same position stay in the order the stages reported them.
        ~in_file_order()
        {
            std::stable_sort(all.begin() + static_cast<std::ptrdiff_t>(first), all.end(),
                             [](const diagnostic& a, const diagnostic& b) {
                                 // The column counts only within one line: 3:9 comes before 4:1,
                                 // and 4:1 before 4:7.
                                 return a.line != b.line ? a.line < b.line : a.column < b.column;
                             });
        }
    } sorted{diagnostics, diagnostics.size()};
    auto body = std::make_unique<impl>(h);
    if (!take_user_builders(*body, options, diagnostics))
        return nullptr;
    // The parser is given the user builder names, so take_user_builders() has to run first. The ||
    // stops at a failed parse, so lowering never sees a half-read program.
    if (!parse_rules(source, options.file, body->user_builder_names, body->program, diagnostics) ||
        !lower_rules(body->program, diagnostics))
        return nullptr;
    if (!model::build_model(body->program, body->model, diagnostics))
        return nullptr;
    if (!body->build(diagnostics, options.step, options.dense_limit))
        return nullptr;
    std::unique_ptr<transformer> result(new transformer(std::move(body)));
    try {
        // Starting comes after construction, when the implementation's owner pointer is already
        // set. If it throws kir_parse_error, the return below destroys the transformer too.
        result->impl_->start();
    } catch (const kir_parse_error& failure) {
        // A constant or type text of the file that the term IR refuses
        // (start() has given back what it made).
        diagnostics.push_back({diagnostic::severity::error, options.file, 1, 1, failure.reason()});
        return nullptr;
    }
    return result;
}

std::unique_ptr<transformer> transformer::adopt(host& h, const xfc_generated_tables& tables)
{
    // Tables of generated code take the place of parsing, lowering, model and build, so no
    // diagnostics are involved.
    std::unique_ptr<transformer> result(new transformer(std::make_unique<impl>(h)));
    result->impl_->adopt(tables);
    return result;
}

// Writes to text only after the whole file was read; on failure text is untouched and reason says
// why.
bool read_rule_file(const std::string& path, std::string& text, std::string& reason)
{
    // The error_code overload reports a failed lookup through this variable instead of throwing.
    std::error_code failed;
    const std::filesystem::file_status status = std::filesystem::status(path, failed);
    if (failed) {
        reason = failed.message();
        return false;
    }
    // Tested before the regular-file check, which a directory would also fail, to give the more
    // exact reason.
    if (std::filesystem::is_directory(status)) {
        reason = "is a directory";
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        reason = "is not a regular file";
        return false;
    }
    // Cleared so that a nonzero value seen below does not stem from an earlier call. Streams need
    // not set errno, hence the fixed texts as a fallback.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = errno != 0 ? std::strerror(errno) : "cannot be opened";
        return false;
    }
    std::ostringstream content;
    // For an empty file this sets the fail bit of content, not of in, so the function still
    // succeeds with an empty text.
    content << in.rdbuf();
    // A read that fails part way leaves the stream bad.
    if (in.bad()) {
        reason = errno != 0 ? std::strerror(errno) : "read error";
        return false;
    }
    text = content.str();
    return true;
}

std::unique_ptr<transformer> transformer::compile_file(host& h, const std::string& path, options options,
                                                       std::vector<diagnostic>& diagnostics)
{
    std::string text, reason;
    if (!read_rule_file(path, text, reason)) {
        // Position 0:0 marks a failure that belongs to no place in the text.
        diagnostics.push_back(
            {diagnostic::severity::error, path, 0, 0, "cannot read the rule file: " + reason});
        return nullptr;
    }
    // Only this exact name is replaced by the path; another name set by the caller stays in the
    // diagnostics. The options are a by-value copy, so the caller's object does not change.
    if (options.file == "<rules>")
        options.file = path;
    return compile(h, text, options, diagnostics);
}

host& transformer::owner() const
{
    return impl_->h;
}

void transformer::evaluate(term_node** slot)
{
    // A named object lives until the function returns, so the entry spans the whole evaluation and
    // not just the set-up.
    const one_thread::entry entered(impl_->evaluating, "transformer");
    _xf_evaluator* evaluator = impl_->live->xfe;
    // A limit of 0 means no bound. Otherwise the allowance is refilled on each call, so it applies
    // to one evaluation and not to the transformer's lifetime, and the counts are copied as they
    // stood at its start.
    if (impl_->rewrite_limit != 0) {
        impl_->rewrites_left = impl_->rewrite_limit;
        impl_->counts_before = impl_->counts;
    }
    evaluator->evaluate_term(evaluator, slot);
}

void transformer::set_rewrite_limit(uint64_t limit)
{
    // Reaches the running allowance only at the next evaluate(), which copies it to rewrites_left.
    impl_->rewrite_limit = limit;
}

uint64_t transformer::rewrite_limit() const
{
    return impl_->rewrite_limit;
}

void transformer::set_stack_floor(const void* floor)
{
    impl_->stack_floor = static_cast<const char*>(floor);
}

uint32_t transformer::pid_of(const term_node* term) const
{
    _xf_pid* pid = impl_->live->xfpid;
    return pid->get_pid(pid, const_cast<term_node*>(term));
}

const char* transformer::pid_name(uint32_t pid) const
{
    // A pid beyond the table gives null, so test the result before printing it.
    return pid < impl_->pid_names.size() ? impl_->pid_names[pid] : nullptr;
}

kir_annotation_table* transformer::pid_table() const
{
    return impl_->live->xfpid->annotation_table;
}

const std::vector<std::string>& transformer::rule_sets() const
{
    return impl_->rule_set_strings;
}

// All or nothing: the mask is completed before anything is enabled, so an unknown name leaves the
// selection as it was. The list replaces the old selection; an empty one turns all the named sets
// off, and a repeated name has no further effect.
bool transformer::select_rule_sets(const std::vector<std::string>& names, std::string* unknown)
{
    uint32_t mask = 0;
    for (const std::string& name : names) {
        uint32_t i = 0;
        while (i < impl_->rule_set_strings.size() && impl_->rule_set_strings[i] != name)
            ++i;
        if (i == impl_->rule_set_strings.size()) {
            if (unknown != nullptr)
                *unknown = name;
            return false;
        }
        // Bit i stands for the rule set at index i: names found at 0 and 2 give 1 | 4 = 5.
        mask |= 1u << i;
    }
    enable_rule_sets(mask);
    return true;
}

void transformer::enable_rule_sets(uint32_t mask)
{
    // The evaluator takes one flag per rule set: mask 5 with three sets becomes {1, 0, 1, 0}. The
    // extra element keeps data() pointing at a real element when there are no rule sets. Mask bits
    // past the last set are ignored.
    std::vector<uint32_t> flags(impl_->rule_set_strings.size() + 1, 0);
    for (uint32_t i = 0; i < impl_->rule_set_strings.size(); ++i)
        flags[i] = (mask >> i) & 1u;
    _xf_evaluator* evaluator = impl_->live->xfe;
    evaluator->select_rule_sets(evaluator, flags.data());
}

uint32_t transformer::enabled_rule_sets() const
{
    return impl_->live->xfe->enabled_rule_sets;
}

uint32_t transformer::rule_count() const
{
    // Counts named rules, not records; record_rule maps several records to one rule where needed.
    return static_cast<uint32_t>(impl_->rule_name_strings.size());
}

const std::string& transformer::rule_name(uint32_t rule) const
{
    // at() throws std::out_of_range for a bad index, whereas rule_applications(rule) answers 0.
    return impl_->rule_name_strings.at(rule);
}

uint64_t transformer::rule_applications(uint32_t rule) const
{
    return rule < impl_->counts.size() ? impl_->counts[rule] : 0;
}

uint64_t transformer::rule_applications() const
{
    uint64_t total = 0;
    for (uint64_t count : impl_->counts)
        total += count;
    return total;
}

void transformer::reset_counts()
{
    // Zeroes the values but keeps the length, so rule numbers still index the vector.
    impl_->counts.assign(impl_->counts.size(), 0);
}

void transformer::set_debug_mode(int mode)
{
    // Other values are ignored, 0 included, so this call cannot bring the mode back to 0.
    if (mode != 1 && mode != 2)
        return;
    impl_->live->set_debug_mode(impl_->live, mode);
    impl_->debug_mode = mode;
}

int transformer::debug_mode() const
{
    return impl_->debug_mode;
}

void transformer::transformation_report(bool all)
{
    // The three reports use xfdbg only when the recorded mode is nonzero.
    if (impl_->debug_mode != 0)
        impl_->live->xfdbg->transformation_report(impl_->live->xfdbg, all);
}

void transformer::arc_report()
{
    if (impl_->debug_mode != 0)
        impl_->live->xfdbg->arc_report(impl_->live->xfdbg, impl_->arcs.data());
}

uint32_t transformer::unused_arc_report()
{
    // A result of 0 can therefore also mean that debugging is off, not that every arc was used.
    if (impl_->debug_mode == 0)
        return 0;
    return impl_->live->xfdbg->unused_arc_report(impl_->live->xfdbg, impl_->arcs.data());
}

void transformer::unparse_rules(xf_puts_fn puts, void* puts_context) const
{
    // Walks the live records, so it also prints those of generated code, for which dump() gives
    // only a notice.
    for (uint32_t i = 0; i < impl_->record_count; ++i) {
        const _xf_rule& rule = impl_->records[i];
        kst_xf_unparse_top_level_transformation(
            impl_->h.ir()->transformer_memory, puts, puts_context, impl_->builder_names.data(),
            static_cast<uint32_t>(impl_->builder_names.size()), impl_->constant_names.data(),
            static_cast<uint32_t>(impl_->constant_names.size()), &rule,
            static_cast<uint32_t>(impl_->rule_set_names.size()), impl_->rule_set_names.data());
        // The case as written beside its record: cases whose records print
        // alike (a restriction to a class is in the automaton, not in the
        // record) are told apart. Records of generated code have no source.
        if (i < impl_->case_source.size() && !impl_->case_source[i].empty()) {
            const std::string source = "  # " + impl_->case_source[i];
            puts(source.c_str(), puts_context);
        }
        puts("\n", puts_context);
    }
}

uint32_t transformer::validate_hierarchy() const
{
    return kst_xf_validate_pid_descendants(impl_->h.ir()->transformer_memory, impl_->top, 0,
                                           impl_->descendants.data(), 0, 0, 0, impl_->pid_names.data());
}

void transformer::dump_hierarchy() const
{
    dump_pid_descendants(impl_->h.ir()->transformer_memory, impl_->top, impl_->descendants.data(),
                         0, 0, 0, impl_->pid_names.data());
}

std::string transformer::dump() const
{
    const impl& t = *impl_;
    // The listing below is drawn from the model, which only compiling a rule file fills.
    if (t.generated != nullptr)
        return "the records of generated code (" + std::string(t.generated->name) + "): compile its rule file to see them\n";
    const model::matching_model& m = t.model;
    std::string out;
    out += "PIDs (" + std::to_string(m.top_pid + 1) + "):\n";
    // The top pid is itself valid, hence <= here and + 1 in the heading: a top pid of 4 prints as
    // 5 PIDs.
    for (uint32_t pid = 0; pid <= m.top_pid; ++pid) {
        out += "  " + std::to_string(pid) + " " + m.pid_names[pid];
        if (!m.descendants[pid].empty()) {
            out += " >";
            for (uint32_t d : m.descendants[pid])
                out += " " + m.pid_names[d];
        }
        out += "\n";
    }
    out += "Automaton (" + std::to_string(m.states.size()) + " states, start " +
           std::to_string(m.start_state()) + ", " + (t.is_dense ? "dense" : "hashed") +
           " step table):\n";
    // State 0 is counted in the heading but not listed: five entries print as 5 states, numbered 1
    // to 4.
    for (uint32_t s = 1; s < m.states.size(); ++s) {
        const model::state& st = m.states[s];
        out += "  " + std::to_string(s) + " " + st.name;
        // Final states take the lowest numbers, 1 to final_count, and only they show a leaf pid.
        if (s <= m.final_count)
            out += " [" + m.pid_names[st.leaf_pid] + "]";
        // A negative case means that the state fires no rule; the test must precede the cast,
        // which would turn -1 into a huge index.
        if (st.rule_case >= 0)
            out += " fires " + std::string(t.cases[static_cast<size_t>(st.rule_case)].name);
        out += "\n";
        for (const auto& [pid, next] : m.arcs[s])
            out += "      " + m.pid_names[pid] + " -> " + std::to_string(next) + " " + m.states[next].name + "\n";
    }
    out += "Rules (" + std::to_string(t.program.written_rules) + "):\n";
    // case_source and cases run in parallel, so one index serves both.
    for (size_t i = 0; i < t.cases.size(); ++i) {
        out += "  " + t.case_source[i] + "\n      ";
        kst_xf_unparse_top_level_transformation(
            t.h.ir()->transformer_memory, &append_text, &out, t.builder_names.data(),
            static_cast<uint32_t>(t.builder_names.size()), t.constant_names.data(),
            static_cast<uint32_t>(t.constant_names.size()), &t.cases[i],
            static_cast<uint32_t>(t.rule_set_names.size()), t.rule_set_names.data());
        out += "\n";
    }
    return out;
}

statistics transformer::sizes() const
{
    statistics s;
    s.pids = impl_->top + 1;
    // Relies on the start state having the highest number: start state 6 gives 7 states, with
    // state 0 included.
    s.states = impl_->live->xfe->start_state + 1;
    s.rules = rule_count();
    // Nested records are held apart from the top-level ones, so both are added: 5 and 2 give 7.
    s.rule_records = static_cast<uint32_t>(impl_->record_count + impl_->nested_rules.size());
    s.dense = impl_->is_dense;
    return s;
}

const _xf_state& transformer::state() const
{
    return *impl_->live;
}

_xf_state& transformer::state()
{
    return *impl_->live;
}

check_tables transformer::tables() const
{
    check_tables tables;
    // These are pointers into the implementation, so the returned tables must not outlive the
    // transformer.
    tables.arcs = impl_->arcs.data();
    tables.rule_count = impl_->record_count;
    tables.rules = impl_->records;
    const xfc_generated_tables* generated = impl_->generated;
    // The null test comes first, as a transformer compiled from a rule file has no generated
    // tables and yields false.
    tables.generated_dense_step = generated != nullptr && generated->compiled != 0 && generated->dense != 0;
    return tables;
}

const _xf_arc* const* transformer::arcs() const
{
    return impl_->arcs.data();
}

uint32_t transformer::rule_record_count() const
{
    return impl_->record_count;
}

const _xf_rule* transformer::rule_records() const
{
    return impl_->records;
}

uint32_t transformer::rule_of_record(uint32_t record) const
{
    // The fallback 0 is also the index of the first rule, so check the record against
    // rule_record_count() first.
    return record < impl_->record_count ? impl_->record_rule[record] : 0;
}

engine_code::program transformer::engine_program(bool next_states) const
{
    return build_engine_program(*impl_, next_states);
}

} // namespace xfc
