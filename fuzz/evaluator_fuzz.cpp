// evaluator_fuzz.cpp - the term evaluator's operations on parsed terms:
// evaluate_unlabelled on a term whose chosen subterms are labelled (and
// rewritten) already, and replace_and_reevaluate on a normal form, with the
// hand-written example transformers (peano, arith) and a rule file of
// abstraction patterns compiled by libxfc; before the terms, the rule
// printer and the hierarchy check and dump; and a failing allocation chosen
// by the input wherever it falls, in the transformer's initializers among
// other places.
//
// The input is a header of four bytes, then lines of text:
//
//   byte 0   bits 0-1  the transformer: 0 peano, 1 arith (both written by
//                      hand, examples/), 2 the abstraction rules below with
//                      the automatic step table, 3 the same, hashed
//            bits 2-3  the debug mode (0 off, 1 coverage, 2 tracing; 3 is 1)
//            bit 4     only the rule sets of byte 3's low four bits
//            bit 5     the k-th allocation fails (k from bytes 1 and 2,
//                      little-endian, plus 1), counted from before the
//                      transformer starts
//            bit 6     the rules through the unparser, then the hierarchy
//                      check and dump, before the terms
//   byte 3   which subterms of the first term are labelled first (below)
//   line 1   a term T
//   then     pairs of lines: a pattern and a replacement
//
// The run:
//   1. T is parsed twice. In one copy, U, the subterms chosen by byte 3 (in
//      pre-order, below the root: the i-th one when bit i % 8 is set, and
//      then nothing below it) are evaluated in place; then evaluate_unlabelled
//      labels the rest, leaving the labelled ones alone. The other copy is
//      evaluated whole.
//   2. For each pair, the pattern is parsed and the replacement parsed and
//      evaluated (labelled honestly: the evaluator trusts the PIDs it finds),
//      and replace_and_reevaluate puts copies of it in place of every match
//      in the normal form of T.
//
// What must hold (besides no sanitizer report and no block left once
// everything is gone):
//   - every result (U, and T after each replacement) is a normal form with
//     the right PIDs: printed with its PIDs, it reads back to a term that,
//     evaluated from scratch, prints the same;
//   - with peano, whose rules do not overlap, U and the whole evaluation of T
//     print the same.
// A failing allocation, a run out of its rule applications (2,000 per
// evaluation) or the memory budget (8 MiB of live blocks) ends the input's
// checks; the clean-up is what is tested then. All the work of one input is
// bounded (2^15 automaton steps, 2^17 allocations, 32 MiB asked for), so
// that a term that grows at each rule costs little.
//
// The hierarchy dump writes to the standard error stream; it goes to
// /dev/null unless EVALUATOR_FUZZ_VERBOSE is set in the environment, which
// also prints each result. Everything runs on a thread with a large stack:
// the evaluator recurses once per level of a term.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>
#include <xfc/xfc.h>

#include "common/transformer.h"
#include "fuzz_support.h"
#include "xfmr/big_stack.h"

namespace
{

using fuzz::held_term;

constexpr size_t max_input = 4096;
constexpr size_t header_size = 4;
constexpr size_t memory_budget = size_t{8} << 20;
constexpr uint64_t rule_budget = 2000;
constexpr uint64_t step_budget = uint64_t{1} << 15;
constexpr size_t work_allocations = size_t{1} << 17;
constexpr size_t work_bytes = size_t{32} << 20;
constexpr size_t stack_size = size_t{256} << 20;
constexpr size_t max_pairs = 16;

// Abstractions in patterns (bound by pattern binding's abstraction node), in
// templates and as arguments.
constexpr std::string_view abstraction_rules = R"(constant twice : fun(fun(int, int), fun(int, int))
constant apply : fun(fun(int, int), int, int)
constant wrap, unwrap, pair, k, s
rule twice: twice(f) => \x:int. f(f(x))
rule apply: apply(f, x) => f(x)
rule unwrap_s: unwrap(\v:int. s(\w:int. u)) => k(u)
rule unwrap: unwrap(\v:int. u) => pair(u, u)
rule wrap: wrap(x) => \y:int. \z:int. pair(y, x, z)
rule k: k(x) => (\y:int. pair(y, x))(x)
)";

bool verbose()
{
    static const bool on = std::getenv("EVALUATOR_FUZZ_VERBOSE") != nullptr;
    return on;
}

int discard_text(const char*, void*)
{
    return 0;
}

// One transformer of either kind, as the run needs it.
class subject
{
  public:
    virtual ~subject() = default;
    virtual _xf_state& state() = 0;
    virtual kir_annotation_table* pid_table() = 0;
    virtual void set_debug_mode(int mode) = 0;
    virtual void enable_rule_sets(uint32_t mask) = 0;
    virtual void unparse() = 0;
    virtual void check_hierarchy() = 0;
    virtual void reports() = 0;
};

class example_subject : public subject
{
  public:
    example_subject(const char* name, kir_environment* environment)
        : running_(xf_examples::make_transformer(name, environment))
    {
        if (running_ == nullptr)
            fuzz::fail("an example transformer is missing");
    }
    _xf_state& state() override { return running_->state(); }
    kir_annotation_table* pid_table() override { return running_->pid_table(); }
    void set_debug_mode(int mode) override { running_->set_debug_mode(mode); }
    void enable_rule_sets(uint32_t mask) override { running_->enable_rule_sets(mask); }
    void unparse() override { running_->unparse_rules(&discard_text, nullptr); }
    void check_hierarchy() override
    {
        uint32_t outside = 0;
        {
            fuzz::quiet_stderr quiet(!verbose());
            outside = running_->validate_hierarchy();
            running_->dump_hierarchy();
        }
        if (outside != 0)
            fuzz::fail("an example's PID hierarchy has PIDs outside TOP");
    }
    void reports() override
    {
        running_->transformation_report(true);
        running_->arc_report();
        running_->unused_arc_report();
    }

  private:
    std::unique_ptr<xf_examples::transformer> running_;
};

class compiled_subject : public subject
{
  public:
    compiled_subject(_memory_context* memory, bool hashed) : host_(memory)
    {
        xfc::options options;
        options.file = "abstractions.xfr";
        options.step = hashed ? xfc::step_table::hashed : xfc::step_table::automatic;
        std::vector<xfc::diagnostic> diagnostics;
        compiled_ = xfc::transformer::compile(host_, abstraction_rules, options, diagnostics);
        if (compiled_ == nullptr) {
            for (const xfc::diagnostic& d : diagnostics)
                std::fprintf(stderr, "%s\n", d.text().c_str());
            fuzz::fail("the abstraction rules do not compile");
        }
    }
    ~compiled_subject() override { compiled_.reset(); } // before the host
    xfc::host& host() { return host_; }
    _xf_state& state() override { return compiled_->state(); }
    kir_annotation_table* pid_table() override { return compiled_->pid_table(); }
    void set_debug_mode(int mode) override { compiled_->set_debug_mode(mode); }
    void enable_rule_sets(uint32_t mask) override { compiled_->enable_rule_sets(mask); }
    void unparse() override { compiled_->unparse_rules(&discard_text, nullptr); }
    void check_hierarchy() override
    {
        uint32_t outside = 0;
        {
            fuzz::quiet_stderr quiet(!verbose());
            outside = compiled_->validate_hierarchy();
            compiled_->dump_hierarchy();
        }
        if (outside != 0)
            fuzz::fail("a compiled PID hierarchy has PIDs outside TOP");
    }
    void reports() override
    {
        compiled_->transformation_report(true);
        compiled_->arc_report();
        compiled_->unused_arc_report();
    }

  private:
    xfc::host host_;
    std::unique_ptr<xfc::transformer> compiled_;
};

// Where terms are parsed, printed and deleted.
struct term_space {
    kir_environment* environment;
    _ir_context* ir;
};

// What ends an input's checks without telling of a fault.
struct stop {
};

class run
{
  public:
    run(subject& s, const term_space& space, fuzz::rule_counter& counter)
        : subject_(s), space_(space), counter_(counter), evaluator_(s.state().xfe)
    {
    }

    term_node* parse(const std::string& text)
    {
        const kir_text span{text.data(), text.size()};
        try {
            return kst_parse_term(space_.environment, &span, nullptr, 0);
        } catch (const kir_parse_error&) {
            throw stop{};
        } catch (const ut_exception&) {
            throw stop{}; // a name too long, a type the IR cannot register
        }
    }

    std::string print(const term_node* term)
    {
        kir_annotation_table* table = subject_.pid_table();
        return kst_term_to_string(space_.environment, term, &table, 1);
    }

    void evaluate(term_node** slot)
    {
        counter_.left = rule_budget;
        evaluator_->evaluate_term(evaluator_, slot);
    }

    // The term in the slot is a normal form with the right PIDs.
    void expect_normal_form(const term_node* term, const char* what)
    {
        const std::string printed = print(term);
        held_term again(space_.ir);
        const std::string text = kst_term_to_string(space_.environment, term);
        try {
            const kir_text span{text.data(), text.size()};
            again.term = kst_parse_term(space_.environment, &span, nullptr, 0);
        } catch (const kir_parse_error& e) {
            std::fprintf(stderr, "%s: %s\nerror: %s\n", what, text.c_str(), e.what());
            fuzz::fail("the printed text of a result does not parse");
        }
        evaluate(&again.term);
        const std::string reprinted = print(again.term);
        if (verbose())
            std::fprintf(stderr, "%s: %s\n", what, printed.c_str());
        if (reprinted != printed) {
            std::fprintf(stderr, "%s:  %s\nevaluated again: %s\n", what, printed.c_str(),
                         reprinted.c_str());
            fuzz::fail("a result is not a normal form with the PIDs of its evaluation");
        }
    }

    // Evaluates the chosen subterms below the slot's term in place (pre-order,
    // the root not counted), leaving the rest unlabelled.
    void label_chosen(term_node** slot, uint8_t choice, size_t& index, bool root)
    {
        term_node* term = *slot;
        if (!root) {
            const bool chosen = (choice >> (index++ % 8)) & 1;
            if (chosen) {
                evaluate(slot);
                return;
            }
        }
        if (kir_kind(term) == KIR_APPLICATION) {
            for (uint32_t i = 0; i < kir_argument_count(*slot); ++i)
                label_chosen(&kir_argument_slots(*slot)[i], choice, index, false);
        } else if (kir_kind(term) == KIR_ABSTRACTION) {
            label_chosen(kir_body_slot(term), choice, index, false);
        }
    }

    void unlabelled(held_term& u, uint8_t choice)
    {
        size_t index = 0;
        label_chosen(&u.term, choice, index, true);
        counter_.left = rule_budget;
        evaluator_->evaluate_unlabelled(evaluator_, &u.term);
        expect_normal_form(u.term, "evaluate_unlabelled");
    }

    // Replaces every match of the pattern in the normal form in the slot.
    void replace(term_node** slot, const std::string& pattern_text,
                 const std::string& replacement_text)
    {
        held_term pattern(space_.ir);
        pattern.term = parse(pattern_text);
        held_term replacement(space_.ir);
        replacement.term = parse(replacement_text);
        evaluate(&replacement.term);
        counter_.left = rule_budget;
        evaluator_->replace_and_reevaluate(evaluator_, space_.ir, slot, pattern.term,
                                           replacement.term);
        expect_normal_form(*slot, "replace_and_reevaluate");
    }

  private:
    subject& subject_;
    term_space space_;
    fuzz::rule_counter& counter_;
    _xf_evaluator* evaluator_;
};

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size() && lines.size() < 1 + 2 * max_pairs) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void run_terms(subject& s, const term_space& space, fuzz::budget_memory& memory, uint8_t flags,
               uint8_t choice, bool peano, const std::vector<std::string>& lines)
{
    if (flags & 64) {
        s.unparse();
        s.check_hierarchy();
    }
    memory.limit_work(work_allocations, work_bytes);
    fuzz::rule_counter counter;
    counter.attach(s.state());
    counter.steps_left = step_budget;
    const int debug_mode = (flags >> 2) & 3;
    if (debug_mode != 0)
        s.set_debug_mode(debug_mode == 3 ? 1 : debug_mode);
    if (flags & 16)
        s.enable_rule_sets(choice & 15u);
    run r(s, space, counter);

    if (lines.empty() || lines[0].find('\0') != std::string::npos)
        return;
    held_term whole(space.ir);
    whole.term = r.parse(lines[0]);
    held_term u(space.ir);
    u.term = r.parse(lines[0]);
    r.unlabelled(u, choice);
    r.evaluate(&whole.term);
    if (peano && r.print(whole.term) != r.print(u.term)) {
        std::fprintf(stderr, "evaluated whole:       %s\nevaluate_unlabelled: %s\n",
                     r.print(whole.term).c_str(), r.print(u.term).c_str());
        fuzz::fail("peano: labelling some subterms first changed the normal form");
    }
    for (size_t i = 1; i + 1 < lines.size(); i += 2) {
        if (lines[i].find('\0') != std::string::npos ||
            lines[i + 1].find('\0') != std::string::npos)
            continue;
        r.replace(&whole.term, lines[i], lines[i + 1]);
    }
    if (debug_mode != 0)
        s.reports();
}

void run_input(const uint8_t* data, size_t size)
{
    const uint8_t flags = data[0];
    const uint8_t choice = data[3];
    const std::vector<std::string> lines = split_lines(
        std::string_view(reinterpret_cast<const char*>(data) + header_size, size - header_size));
    const unsigned kind = flags & 3u;

    fuzz::ir_world world(memory_budget);
    if (flags & 32)
        world.memory.fail_at(1 + (size_t{data[1]} | size_t{data[2]} << 8));
    try {
        if (kind < 2) {
            example_subject s(kind == 0 ? "peano" : "arith", world.environment);
            run_terms(s, {world.environment, world.ir}, world.memory, flags, choice, kind == 0,
                      lines);
        } else {
            compiled_subject s(world.memory.context(), kind == 3);
            run_terms(s, {s.host().environment(), s.host().ir()}, world.memory, flags, choice,
                      false, lines);
        }
    } catch (const stop&) {
        // a line that is no term of the transformer
    } catch (const fuzz::out_of_rule_budget&) {
        // a rewrite that did not end within its budget
    } catch (const std::bad_alloc&) {
        // the chosen allocation, or over the memory or work budget
    }
    world.memory.fail_at(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < header_size || size > max_input)
        return 0;
    std::string error;
    if (!xfmr::run_with_stack(
            stack_size, [&] { run_input(data, size); }, &error))
        fuzz::fail(error.c_str());
    return 0;
}
