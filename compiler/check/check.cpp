// check.cpp - the record checker (xfc/check.h): the order of its checks and
// the helpers they share; each record's checks are in a file of their own.
//
// The checks run in an order in which each one learns what the next may
// trust: the PID record gives the PID count and, when its descendant table is
// complete, in range and acyclic, a hierarchy that can be walked; the
// evaluator gives the state numbers; the arc lists are read against both
// before the step table is compared with them; the rules are walked once
// each, and what they need of the transformer record and the parser context
// is gathered on the way and checked afterwards.
#include <xfc/check.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "checker.h"

namespace xfc
{

std::string finding::text() const
{
    std::string result = record;
    if (index != -1)
        result += "[" + std::to_string(index) + "]";
    return result + ": " + message;
}

namespace checks
{

std::vector<finding> checker::run()
{
    try {
        check_pid_record();
        check_evaluator();
        check_arcs();
        check_step_table();
        check_rules();
        check_debug_states();
        check_transformer();
        check_classifier();
    } catch (const std::exception& error) {
        add("check", -1, cat("stopped: ", error.what()));
    }
    return std::move(findings_);
}

void checker::add(std::string record, int64_t index, std::string message)
{
    if (seen_.emplace(record, index, message).second)
        findings_.push_back({std::move(record), index, std::move(message)});
}

std::string checker::pid_label(uint64_t pid) const
{
    const _xf_pid* pids = state_.xfpid;
    if (pids != nullptr && pids->pid_names != nullptr && pid_count_known_ && pid < pid_count_ &&
        pids->pid_names[pid] != nullptr)
        return cat(pid, " (", pids->pid_names[pid], ")");
    return std::to_string(pid);
}

void checker::check_transformer()
{
    const _xf_transformer_* xft = state_.xft;
    if (xft == nullptr) {
        add("state.xft", -1, "no transformer record");
        return;
    }
    const std::pair<const char*, bool> operations[] = {
        {"transformer.parse", xft->parse != nullptr},
        {"transformer.for_each_leaf", xft->for_each_leaf != nullptr},
        {"transformer.alternative", xft->alternative != nullptr},
        {"transformer.child_count", xft->child_count != nullptr},
        {"transformer.child", xft->child != nullptr},
        {"transformer.free_tree", xft->free_tree != nullptr},
        {"transformer.leaf", xft->leaf != nullptr},
        {"transformer.apply_rule", xft->apply_rule != nullptr},
        {"transformer.rewrite", xft->rewrite != nullptr},
    };
    for (const auto& [record, present] : operations)
        if (!present)
            add(record, -1, "the operation is not set");
    const std::pair<const char*, bool> links[] = {
        {"transformer.memory", xft->memory != nullptr},
        {"transformer.environment", xft->environment != nullptr},
        {"transformer.ir_context", xft->ir_context != nullptr},
    };
    for (const auto& [record, present] : links)
        if (!present)
            add(record, -1, "not set");
    if (xft->environment != nullptr && xft->ir_context != nullptr &&
        xft->environment->ir != xft->ir_context)
        add("transformer.environment", -1, "the environment is over another IR context");
    if (xft->evaluator != state_.xfe)
        add("transformer.evaluator", -1, "not the state's evaluator");
    if (xft->pid_record != state_.xfpid)
        add("transformer.pid_record", -1, "not the state's PID record");

    if (xft->constant_count > 0 && xft->constants == nullptr)
        add("transformer.constants", -1,
            cat("constant_count is ", xft->constant_count, " but there are no constants"));
    else
        for (uint64_t i = 0; i < xft->constant_count; ++i)
            if (xft->constants[i] == nullptr)
                add("transformer.constants", static_cast<int64_t>(i), "no constant");
    if (xft->type_count > 0 && xft->types == nullptr)
        add("transformer.types", -1,
            cat("type_count is ", xft->type_count, " but there are no types"));

    if (xft->info_slot_count < 0)
        add("transformer.info_slot_count", -1,
            cat("info_slot_count ", xft->info_slot_count, " is negative"));
    else if (xft->info_slot_count > 0 && xft->info_slots == nullptr)
        add("transformer.info_slots", -1,
            cat(xft->info_slot_count, " info slots without their storage"));
    const uint64_t slots = xft->info_slot_count > 0 ? xft->info_slot_count : 0;
    if (info_slots_.any && info_slots_.value > slots)
        add("transformer.info_slot_count", static_cast<int64_t>(info_slots_.value),
            cat(info_slots_.label, " uses info slot ", info_slots_.value,
                ", beyond info_slot_count ", xft->info_slot_count));

    check_parser(*xft);
}

void checker::check_parser(const _xf_transformer_& xft)
{
    const _dfa_parser_context* parser = xft.parser;
    if (parser == nullptr) {
        add("transformer.parser", -1, "no parser context");
        return;
    }
    if (parser != state_.parser)
        add("transformer.parser", -1, "not the state's parser context");
    if (parser->test == nullptr)
        add("parser.test", -1, "no PID test");
    if (parser->memory == nullptr)
        add("parser.memory", -1, "no memory context");
    if (parser->capacity > 0 && parser->stack == nullptr)
        add("parser.stack", -1, cat("a stack of ", parser->capacity, " without storage"));
    // A fixed tree of n leaves and an n-then-list tree take n + 1 places.
    if (fixed_arguments_.any && fixed_arguments_.value + 1 > parser->capacity)
        add("parser.capacity", -1,
            cat("parser stack of ", parser->capacity, " is too small for a pattern of ",
                fixed_arguments_.value, " arguments (", fixed_arguments_.label, ")"));
    if (single_arguments_.any && single_arguments_.value + 1 > parser->capacity)
        add("parser.capacity", -1,
            cat("parser stack of ", parser->capacity, " is too small for a pattern of ",
                single_arguments_.value, " single arguments and a list (",
                single_arguments_.label, ")"));
}

void checker::check_classifier()
{
    const _xf_constant_pid* classifier = state_.xfcpid;
    if (classifier == nullptr)
        return;
    if (pid_beyond(classifier->default_pid))
        add("classifier.default_pid", classifier->default_pid,
            cat("the default PID is beyond the PID count ", pid_count_));
    if (classifier->type_entry_count > 0 && classifier->type_entries == nullptr)
        add("classifier.type_entries", -1,
            cat(classifier->type_entry_count, " type entries without their storage"));
    else
        for (uint32_t i = 0; i < classifier->type_entry_count; ++i)
            check_type_entry(i, classifier->type_entries[i]);
    if (classifier->type_pid_pair_count > 0 && classifier->type_pid_pairs == nullptr)
        add("classifier.type_pid_pairs", -1,
            cat(classifier->type_pid_pair_count, " type PID pairs without their storage"));
    else
        for (uint32_t i = 0; i < classifier->type_pid_pair_count; ++i) {
            const _xf_type_pid_pair& pair = classifier->type_pid_pairs[i];
            if (pid_beyond(pair.pid) || pid_beyond(pair.type_pid))
                add("classifier.type_pid_pairs", i,
                    cat("the pair {", pair.pid, ", ", pair.type_pid,
                        "} is beyond the PID count ", pid_count_));
        }
    check_constant_table(*classifier);
}

void checker::check_type_entry(uint32_t i, const _xf_type_entry& entry)
{
    if ((entry.pid_or_classifier & 1) != 0) {
        const uint64_t pid = entry.pid_or_classifier >> 1;
        if (pid_beyond(pid))
            add("classifier.type_entries", i,
                cat("PID ", pid, " is beyond the PID count ", pid_count_));
        return;
    }
    const auto* chooser = reinterpret_cast<const _xf_pid_chooser*>(entry.pid_or_classifier);
    if (chooser == nullptr)
        add("classifier.type_entries", i, "neither a PID nor a chooser");
    else if (chooser->choose == nullptr || chooser->pids == nullptr)
        add("classifier.type_entries", i, "a chooser without its function or its PIDs");
}

void checker::check_constant_table(const _xf_constant_pid& classifier)
{
    const ut_ghash_table* table = classifier.constant_table;
    if (table == nullptr) {
        add("classifier.constant_table", -1, "no constant table");
        return;
    }
    if (table->key_size != sizeof(constant_node*) || table->value_size != sizeof(uint32_t) ||
        table->value_position < sizeof(constant_node*) ||
        table->entry_size < table->value_position + sizeof(uint32_t)) {
        add("classifier.constant_table", -1, "the table does not map constants to PIDs");
        return;
    }
    const _xf_transformer_* xft = state_.xft;
    ut_ghash_cursor cursor;
    ut_ghash_cursor_init(table, &cursor);
    void* key = nullptr;
    void* value = nullptr;
    while (ut_ghash_iterate(table, &cursor, &key, &value) != 0) {
        constant_node* constant = nullptr;
        uint32_t pid = 0;
        std::memcpy(&constant, key, sizeof constant);
        std::memcpy(&pid, value, sizeof pid);
        if (constant == nullptr) {
            add("classifier.constant_table", -1, "a null constant");
            continue;
        }
        if (pid_beyond(pid))
            add("classifier.constant_table", pid,
                cat("a listed constant's PID is beyond the PID count ", pid_count_));
        // A symbol of the name type is a named constant: the environment
        // must give the very object for its name.
        if (xft == nullptr || xft->environment == nullptr ||
            xft->name_constant_type == nullptr || constant->value_kind != KIR_VALUE_SYMBOL ||
            constant->type != xft->name_constant_type || constant->value.symbol == nullptr)
            continue;
        if (kst_name_to_constant(xft->environment, constant->value.symbol) != constant)
            add("classifier.constant_table", -1,
                cat("classifier constant `", constant->value.symbol,
                    "` is not a named constant of the environment"));
    }
}

} // namespace checks

std::vector<finding> check(const _xf_state& state, const check_tables& tables)
{
    return checks::checker(state, tables).run();
}

} // namespace xfc
