// transformer.h - a running example transformer, as a host program sees it.
//
// The records of a transformer are filled and initialized by its generated
// code (examples/peano/peano_generated.cpp, examples/arith/arith_generated.cpp).
// This class owns those records for the host: it starts the generated code
// on an IR environment, runs terms through the evaluator, counts the rule
// applications, switches coverage and tracing on, prints the reports and the
// rules, and shuts the generated code down again.
//
// One transformer is used by one thread at a time (the library takes no
// locks); several transformers, each over its own IR context, may run on
// several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace xf_examples
{

// What the generated code of a transformer publishes besides its records:
// the names and tables that the reports, the unparser and the hierarchy
// check read. Everything points to static data of the generated code.
struct transformer_tables {
    const char* name;

    // PIDs 0 .. pid_count - 1; top_pid is the highest.
    uint32_t pid_count;
    const char* const* pid_names;
    const uint32_t* const* descendants;
    uint32_t top_pid;
    uint32_t base_origin;
    uint32_t complement_origin; // 0: no complement PIDs
    uint32_t complement_end;

    // The argument automaton as arc lists, by state (entry 0 is not read).
    const _xf_arc* const* arcs;

    // The top-level rules, contiguous, in rule-index order.
    uint32_t rule_count;
    const _xf_rule* rules;

    // Names for the unparser.
    uint32_t constant_count;
    const char* const* constant_names;
    uint32_t builder_name_count;
    const _xf_builder_name* builder_names;
    uint32_t rule_set_count;
    const char* const* rule_set_names;

    // Terms that show what the transformer does, one per entry.
    uint32_t sample_count;
    const char* const* sample;
};

class transformer
{
  public:
    virtual ~transformer();
    transformer(const transformer&) = delete;
    transformer& operator=(const transformer&) = delete;

    const transformer_tables& tables() const { return tables_; }
    const char* name() const { return tables_.name; }
    kir_environment* environment() const { return environment_; }
    _xf_state& state() { return *state_; }

    // Labels the term in `slot` bottom up and rewrites it to its normal form
    // (the evaluator's evaluate_term).
    void evaluate(term_node** slot);

    // The PID that a term carries (0 when it has none) and the name of a PID
    // (null for a PID outside the transformer's table).
    uint32_t pid_of(term_node* term) const;
    const char* pid_name(uint32_t pid) const;
    // The PID annotation table, for printing terms with their PIDs.
    kir_annotation_table* pid_table() const;

    // Enables exactly the rule sets whose bits are set in `mask` (bit i is
    // rule set i), through the evaluator's select_rule_sets.
    void enable_rule_sets(uint32_t mask);
    // The mask of the rule sets named (each must be one of the transformer's);
    // returns false and the offending name in `unknown` otherwise.
    bool rule_set_mask(const std::vector<std::string>& names, uint32_t* mask,
                       std::string* unknown) const;
    uint32_t enabled_rule_sets() const;

    // Rule applications that took place (rules whose sets were enabled),
    // in total and by rule index, since creation or reset_counts().
    uint64_t rule_applications() const;
    uint64_t rule_applications(uint32_t rule) const;
    void reset_counts();

    // 1: coverage counting; 2: tracing (which counts as well). Once switched
    // on, debugging stays on; a later call switches modes and restarts the
    // counts.
    void set_debug_mode(int mode);
    bool debugging() const { return debug_mode_ != 0; }
    // The coverage reports; they need debugging switched on.
    void transformation_report(bool all);
    void arc_report();
    uint32_t unused_arc_report();

    // Prints every top-level rule through the unparser, one line each.
    void unparse_rules(xf_puts_fn puts, void* puts_context) const;

    // The PID hierarchy check (PIDs not beneath TOP other than PID 0) and the
    // hierarchy dump, both on the standard error stream.
    uint32_t validate_hierarchy() const;
    void dump_hierarchy() const;

  protected:
    transformer(const transformer_tables& tables, kir_environment* environment);

    // Called by the derived class once its generated code has started:
    // remembers the state and puts the counting step in front of the
    // evaluator's apply_rule.
    void attach(_xf_state* state);
    ut_namehash* name_hash() { return &names_; }
    _memory_context* memory() const { return environment_->ir->transformer_memory; }

  private:
    static void count_and_apply(void* self, term_node** slot, const _xf_rule* rule,
                                uint32_t enabled);

    const transformer_tables& tables_;
    kir_environment* environment_;
    ut_namehash names_{};
    _xf_state* state_ = nullptr;
    xf_apply_rule_fn apply_rule_ = nullptr;
    void* rule_context_ = nullptr;
    std::vector<uint64_t> counts_;
    int debug_mode_ = 0;
};

// The example transformers by name ("arith", "peano"); null for another name.
std::unique_ptr<transformer> make_transformer(const std::string& name,
                                              kir_environment* environment);
// Their names, the default first.
const std::vector<std::string>& transformer_names();

} // namespace xf_examples
