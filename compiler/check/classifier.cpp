// classifier.cpp - the constant classifier: findings for each PID beyond the PID
// count, each type entry without a PID or a chooser, and each listed named
// constant that is not the environment's.
#include "checker.h"

#include <cstring>
#include <map>
#include <string_view>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace xfc::checks
{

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
    // The named constants of the file, by name, with their index in the
    // transformer record's names.
    const _xf_transformer_* xft = state_.xft;
    std::map<std::string_view, uint64_t> named;
    if (xft != nullptr && xft->names != nullptr)
        for (uint64_t i = 0; i < xft->name_count && i < list_limit; ++i)
            if (xft->names[i] != nullptr)
                named.emplace(xft->names[i], i);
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
        // A symbol of the name type that the file names is a named constant:
        // the environment must give the very object for its name, or terms
        // that name it would not be classified as the rules expect. Any other
        // symbol of that type (#x:sym, written as a symbol) is a constant of
        // its own, whatever the environment says of its characters.
        if (xft == nullptr || xft->environment == nullptr ||
            xft->name_constant_type == nullptr || constant->value_kind != KIR_VALUE_SYMBOL ||
            constant->type != xft->name_constant_type || constant->value.symbol == nullptr)
            continue;
        const auto name = named.find(constant->value.symbol);
        if (name == named.end())
            continue;
        if (kst_name_to_constant(xft->environment, constant->value.symbol) != constant)
            add("transformer.names", static_cast<int64_t>(name->second),
                cat("the environment's named constant `", constant->value.symbol,
                    "` is not the one that the classifier lists"));
    }
}

} // namespace xfc::checks
