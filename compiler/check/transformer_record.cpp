// transformer_record.cpp - the transformer record and its parser context:
// findings for each operation or link not set, each table missing, and each
// need of the rules that they do not meet.
#include "checker.h"

#include <utility>

namespace xfc::checks
{

// Compares the transformer record with the state it belongs to and reports each mismatch through
// add, carrying on after a finding so that one run lists as many as it can. Only a null record, or
// later a null parser context, ends a check early, since what follows reads through that pointer.
// The needs of the rules come from info_slots_, fixed_arguments_ and single_arguments_, which are
// only read here and so must be gathered before this runs; while their any flag is unset, the
// comparison is skipped.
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
    // Both pointers are tested again because a missing link was only reported above, not returned
    // on.
    if (xft->environment != nullptr && xft->ir_context != nullptr &&
        xft->environment->ir != xft->ir_context)
        add("transformer.environment", -1, "the environment is over another IR context");
    if (xft->evaluator != state_.xfe)
        add("transformer.evaluator", -1, "not the state's evaluator");
    if (xft->pid_record != state_.xfpid)
        add("transformer.pid_record", -1, "not the state's PID record");

    // The else keeps the loop from indexing a null array. With a count of 0 the loop does nothing,
    // so a null array is then accepted.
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
    // A negative count becomes 0 before the unsigned comparison; converted directly, -1 would turn
    // into a huge limit that no slot exceeds.
    const uint64_t slots = xft->info_slot_count > 0 ? xft->info_slot_count : 0;
    // Slot numbers start at 1, as the emitted code keeps slot n in info_slots[n - 1]. With a count
    // of 2, slot 2 passes and slot 3 is reported.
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
    // A different parser context is still checked below, because it is the one this transformer
    // holds.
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
    // The list takes one place beside the single arguments: 2 of them and a list need 3, so a
    // capacity of 2 is reported and 3 is enough.
    if (single_arguments_.any && single_arguments_.value + 1 > parser->capacity)
        add("parser.capacity", -1,
            cat("parser stack of ", parser->capacity, " is too small for a pattern of ",
                single_arguments_.value, " single arguments and a list (",
                single_arguments_.label, ")"));
}

} // namespace xfc::checks
