// records.h - the records of a compiled transformer: everything that
// generated code would declare as static tables, built from the matching
// model into storage with stable addresses, and the start-up sequence that
// initializes them through the library's exported operations.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <ir_xfmr/ir_xfmr.h>
#include <xfc/generated.h>
#include <xfc/xfc.h>

#include "front/ast.h"
#include "model/model.h"
#include "runtime/one_thread.h"

namespace xfc
{

// The context of a dense table's column function: a leaf PID is its own
// column, every other PID (0, groups, TOP, anything beyond) the last one.
struct dense_columns {
    _xf_pid* pid = nullptr;
    uint32_t leaves = 0;
};

struct transformer::impl {
    explicit impl(host& owner) : h(owner) {}
    ~impl();

    host& h;
    transformer* owner = nullptr; // set once the transformer object exists
    ast::program program;
    model::matching_model model;
    std::vector<builder_fn> user_builders;
    std::vector<std::string> user_builder_names;

    // --- rule records and what they point to (addresses never move)
    std::deque<_xf_node> nodes;
    std::deque<_xf_list_node> list_nodes;
    std::deque<_xf_term_ref> refs;
    std::deque<_xf_alternatives> alternatives;
    std::deque<_xf_list_var> list_vars;
    std::deque<_xf_rule> nested_rules;
    std::deque<std::vector<const _xf_list_node*>> item_arrays;
    std::deque<std::vector<const _xf_term_ref*>> ref_arrays;
    std::deque<std::vector<const _xf_rule*>> rule_arrays;
    std::deque<std::vector<uint32_t>> index_arrays;
    std::deque<std::vector<_xf_copy>> copy_arrays;
    std::deque<std::vector<_xf_var_decl>> declaration_arrays;
    std::deque<std::vector<_xf_dfa_entry>> rows;
    std::deque<std::vector<const _xf_dfa_entry*>> row_tables;
    std::deque<std::string> strings;
    std::vector<_xf_rule> cases;          // the top-level rule records, one per case
    std::vector<uint32_t> rule_of_case;   // rule index of each
    std::vector<std::string> case_source; // source text of each
    uint32_t parser_stack = 1;

    // --- tables of the records
    std::vector<const char*> pid_names;
    std::vector<std::vector<uint32_t>> descendant_lists;
    std::vector<const uint32_t*> descendants;
    std::vector<const char*> state_names;
    std::vector<const _xf_rule*> state_rules;
    std::vector<uint32_t> final_pids;
    std::vector<uint32_t> state_rule_index;
    std::vector<const char*> rule_names;
    std::vector<std::vector<_xf_arc>> arc_lists;
    std::vector<const _xf_arc*> arcs;
    std::vector<uint16_t> matrix;
    std::vector<_xf_abstraction_pair> abstraction_pairs;
    std::vector<_xf_constant_list_entry> classified;
    std::vector<_xf_type_list_entry> type_entries;
    _xf_pid_chooser sign_chooser{};
    uint32_t sign_pids[3] = {0, 0, 0};
    std::vector<const char*> constant_strings; // the transformer record's constants
    std::vector<const char*> constant_names;   // how the rule printer names them
    std::vector<const char*> names;            // the named constants
    std::vector<const char*> type_strings;
    std::vector<uint32_t> rule_set_bits;
    std::vector<const char*> rule_set_names;
    std::vector<_xf_builder_name> builder_names;
    std::deque<_xf_builder> builders;

    // --- the records themselves
    _xf_state state{};
    _xf_2dstep dense{};
    _xf_hstep hashed{};
    bool is_dense = true;
    bool hashed_started = false;
    dense_columns columns{};
    type_node* name_type = nullptr;
    bool started = false;

    // --- what the host side reads, the same for records compiled here and
    // for records of generated code adopted from their tables
    _xf_state* live = &state;
    const _xf_rule* records = nullptr; // the top-level rule records, contiguous
    uint32_t record_count = 0;
    const uint32_t* record_rule = nullptr; // the rule of each
    std::vector<std::string> rule_name_strings;
    std::vector<std::string> rule_set_strings;
    uint32_t top = 0;
    const xfc_generated_tables* generated = nullptr;
    std::unique_ptr<unsigned char[]> generated_records;

    // --- the host's side: counting applications on the way to apply_rule
    xf_apply_rule_fn apply_rule = nullptr;
    void* rule_context = nullptr;
    std::vector<uint64_t> counts;
    int debug_mode = 0;
    // The limits of one evaluate(): rule runs left before the limit (0: no
    // limit), the counts when it began, the lowest stack address allowed.
    uint64_t rewrite_limit = 0;
    // One thread at a time in transformer::evaluate.
    one_thread evaluating;
    uint64_t rewrites_left = 0;
    std::vector<uint64_t> counts_before;
    const char* stack_floor = nullptr;
    [[noreturn]] void limit_reached(const _xf_rule* rule);
    [[noreturn]] void too_deep(const _xf_rule* rule);

    const char* keep(std::string text);
    // Builds every record from the model; false (with diagnostics) when a
    // rule cannot be put into records.
    bool build(std::vector<diagnostic>& diagnostics, step_table step, std::size_t dense_limit);
    // Initializes the records through the exports; throws what they throw,
    // after stop() has given back what was made.
    void start();
    void stop();
    // Starts the records of generated code described by `tables`.
    void adopt(const xfc_generated_tables& tables);
    // Puts the counting step in front of the evaluator's apply_rule.
    void attach();

    static void count_and_apply(void* self, term_node** slot, const _xf_rule* rule,
                                uint32_t enabled);
};

} // namespace xfc
