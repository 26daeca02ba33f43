// evaluator.cpp - the term evaluator: labels terms with PIDs bottom up and
// applies the rule of a top-level final state.
//
//   constant      classify_constant(constant)
//   variable      variable_pid
//   abstraction   abstraction table[PID of the body], else abstraction_default_pid
//   application   run the argument automaton over the arguments, head first:
//                   dead (0)                 -> application_default_pid
//                   1..top_level_final_count -> final_pids[state - 1], then apply_rule
//                   ..final_count            -> final_pids[state - 1]
//                   above final_count        -> application_default_pid
//
// Building the abstraction table (kst_xfe_initialize) is kept apart from
// running: evaluation does a fixed amount of work per term and allocates
// nothing. The recursion of evaluate_term follows the term on the C stack.
#include "ir_xfmr/evaluator.h"
#include "automaton/dense_step.h"
#include "core/ir_api.h"
#include "core/scope_guard.h"
#include "core/ut_api.h"

namespace
{

// ------------------------------------------------------------ building

// Puts every leaf beneath `pid` (`pid` itself if it is a leaf) under
// `abstraction_pid`, depth first and once per path: there is no visited set.
void insert_leaves(_xf_evaluator* rec, uint32_t pid, uint32_t abstraction_pid)
{
    const uint32_t* list = rec->get_descendants(rec->pid_context, pid);
    if (*list == 0) {
        ut_ghash_insert(rec->abstraction_table, &pid, &abstraction_pid);
        return;
    }
    for (; *list != 0; ++list)
        insert_leaves(rec, *list, abstraction_pid);
}

// ------------------------------------------------------ the four kinds
//
// Labelling calls these once per node, so they are kept lean: each reads the
// record's fields as it needs them and leaves through a tail call where it
// can (set_pid last), so that a leaf costs no frame of its own.

[[gnu::noinline]] void evaluate_constant(_xf_evaluator* rec, term_node** slot)
{
    term_node* term = *slot;
    const uint32_t pid = rec->classify_constant(rec->constant_context, kir_constant_of(term));
    rec->set_pid(rec->pid_context, term, pid);
}

inline void evaluate_variable(_xf_evaluator* rec, term_node** slot)
{
    rec->set_pid(rec->pid_context, *slot, rec->variable_pid);
}

[[gnu::noinline]] void evaluate_abstraction(_xf_evaluator* rec, term_node** slot)
{
    term_node* term = *slot;
    const uint32_t body_pid = rec->get_pid(rec->pid_context, *kir_body_slot(term));
    uint32_t pid = rec->abstraction_default_pid;
    ut_ghash_query(rec->abstraction_table, &body_pid, &pid); // leaves pid alone on a miss
    rec->set_pid(rec->pid_context, term, pid);
}

// The dense table's step, run in place when the record's field holds it (the
// usual records), else through the field.
inline uint32_t step_of(_xf_evaluator* rec, uint32_t state, term_node* argument)
{
    if (rec->step == reinterpret_cast<xf_step_fn>(&xf::dense::installed_step)) [[likely]]
        return xf::dense::step(static_cast<_xf_2dstep*>(rec->step_context), state, argument);
    return rec->step(rec->step_context, state, argument);
}

// The end of a run that did not die: the PID of the final state (or the
// default), then the rule of a top-level final state. Apart from the argument
// loop, and the rule apart again, so that the common ends (no rule) leave
// through a tail call of set_pid without a frame.
[[gnu::noinline]] void set_pid_then_apply_rule(_xf_evaluator* rec, term_node** slot,
                                               term_node* term, uint32_t state)
{
    rec->set_pid(rec->pid_context, term, rec->final_pids[state - 1]);
    rec->apply_rule(rec->rule_context, slot, rec->state_rules[state], rec->enabled_rule_sets);
}

inline void end_run(_xf_evaluator* rec, term_node** slot, term_node* term, uint32_t state)
{
    if (state > rec->final_count) {
        rec->set_pid(rec->pid_context, term, rec->application_default_pid);
        return;
    }
    if (state > rec->top_level_final_count) { // final, without a rule
        rec->set_pid(rec->pid_context, term, rec->final_pids[state - 1]);
        return;
    }
    set_pid_then_apply_rule(rec, slot, term, state);
}

// The same with the end marker first, when debugging.
[[gnu::noinline]] void end_run_debugged(_xf_evaluator* rec, term_node** slot, term_node* term,
                                        uint32_t state)
{
    const uint32_t end_of_run = 2u * rec->enabled_rule_sets + 1u; // doubled in 32 bits
    rec->debug_step(rec->debug_context, state, end_of_run);
    end_run(rec, slot, term, state);
}

// The run through the record's fields, with the debug step: for a step
// other than the dense table's, and when debugging.
[[gnu::noinline]] void evaluate_application_by_fields(_xf_evaluator* rec, term_node** slot)
{
    term_node* const term = *slot;
    uint32_t state = rec->start_state;
    for (uint32_t i = 0;; ++i) {
        term_node* current = *slot; // re-read before every argument
        if (i >= kir_argument_count(current))
            break;
        term_node* argument = kir_argument_slots(current)[i];
        if (rec->debug_step != nullptr) [[unlikely]]
            rec->debug_step(rec->debug_context, state, reinterpret_cast<uintptr_t>(argument));
        state = step_of(rec, state, argument);
        if (state == 0) {
            rec->set_pid(rec->pid_context, term, rec->application_default_pid);
            return;
        }
    }
    if (rec->debug_step != nullptr) [[unlikely]]
        end_run_debugged(rec, slot, term, state);
    else
        end_run(rec, slot, term, state);
}

// The usual run: the dense table's step in place, no debug step. The table's
// fields are read once: only the column function runs between the steps.
[[gnu::noinline]] void evaluate_application(_xf_evaluator* rec, term_node** slot)
{
    if (rec->debug_step != nullptr ||
        rec->step != reinterpret_cast<xf_step_fn>(&xf::dense::installed_step)) [[unlikely]] {
        evaluate_application_by_fields(rec, slot);
        return;
    }
    term_node* const term = *slot;
    auto* dense = static_cast<_xf_2dstep*>(rec->step_context);
    const uint32_t columns = dense->columns;
    const uint16_t* const table = dense->table;
    uint32_t state = rec->start_state;
    for (uint32_t i = 0;; ++i) {
        term_node* current = *slot; // re-read before every argument
        if (i >= kir_argument_count(current))
            break;
        const uint32_t column = dense->column(dense->column_context, kir_argument_slots(current)[i]);
        assert(column >= 1 && column <= columns && "column outside the dense table");
        state = table[columns * state + column - 1];
        if (state == 0) {
            rec->set_pid(rec->pid_context, term, rec->application_default_pid);
            return;
        }
    }
    end_run(rec, slot, term, state);
}

// The evaluators by kind, for the whole-term walks (not the record's fields).
// Applications first: after its subterms, a term is most often one still.
inline void evaluate_by_kind(_xf_evaluator* rec, term_node** slot)
{
    const uint32_t kind = kir_kind(*slot);
    if (kind == KIR_APPLICATION) [[likely]]
        evaluate_application(rec, slot);
    else if (kind == KIR_ABSTRACTION)
        evaluate_abstraction(rec, slot);
    else if (kind == KIR_CONSTANT)
        evaluate_constant(rec, slot);
    else
        evaluate_variable(rec, slot);
}

// Post-order over an abstraction or application: the subterms through
// `Recurse` (a field of the record), then the term itself by its kind. The
// slot is read again after each subterm, since evaluating it may have
// rewritten it. One level of the recursion is this function's frame: it
// holds the record, the slot and the argument index, and hands the term's
// own evaluation on by a tail call.
template <void (*_xf_evaluator::*Recurse)(_xf_evaluator*, term_node**)>
[[gnu::noinline]] void evaluate_parts_then_term(_xf_evaluator* rec, term_node** slot)
{
    term_node* term = *slot;
    if (kir_kind(term) == KIR_APPLICATION) {
        for (uint32_t i = 0; i < kir_argument_count(*slot); ++i)
            (rec->*Recurse)(rec, &kir_argument_slots(*slot)[i]);
    } else {
        (rec->*Recurse)(rec, kir_body_slot(term));
    }
    evaluate_by_kind(rec, slot);
}

// A whole-term walk from one term: constants and variables, which have no
// subterms, go straight to their evaluators, without a frame; the others
// through evaluate_parts_then_term. Always inlined, so that one level of the
// recursion takes two frames in every build, also without optimization.
template <void (*_xf_evaluator::*Recurse)(_xf_evaluator*, term_node**)>
[[gnu::always_inline]] inline void evaluate_whole(_xf_evaluator* rec, term_node** slot)
{
    const uint32_t kind = kir_kind(*slot);
    if (kind == KIR_CONSTANT)
        evaluate_constant(rec, slot);
    else if (kind == KIR_VARIABLE)
        evaluate_variable(rec, slot);
    else
        evaluate_parts_then_term<Recurse>(rec, slot);
}

void evaluate_term(_xf_evaluator* rec, term_node** slot)
{
    evaluate_whole<&_xf_evaluator::evaluate_term>(rec, slot);
}

void evaluate_unlabelled(_xf_evaluator* rec, term_node** slot)
{
    if (rec->get_pid(rec->pid_context, *slot) != 0)
        return;
    evaluate_whole<&_xf_evaluator::evaluate_unlabelled>(rec, slot);
}

// ------------------------------------------------------------ replacing

// Replaces the term in the slot by a copy of `replacement`; the copy takes
// over the old term's info field (when its own is 0), its annotation field and
// its place.
void replace_in_slot(_ir_context* ir, term_node** slot, term_node* replacement)
{
    term_node* old = *slot;
    // The copy carries the replacement's PIDs (the term IR copies annotation
    // values), so only the terms above it need evaluating again.
    term_node* copy = kst_clone_term(ir, replacement);

    *slot = copy;
    if ((copy->header & KIR_INFO_MASK) == 0)
        copy->header |= old->header & KIR_INFO_MASK;
    copy->annotation = old->annotation;
    old->annotation = 0;
    kst_delete_term_recursively(ir, old);
}

// Whether the PID of the term in the slot changed; re-evaluates a term only
// when the PID of one of its subterms changed.
bool replace_below(_xf_evaluator* rec, _ir_context* ir, term_node** slot, term_node* pattern,
                   term_node* replacement)
{
    term_node* old = *slot;
    const uint32_t before = rec->get_pid(rec->pid_context, old);
    if (kst_isomorphic_terms_ignore_annot(ir, pattern, old) != 0) {
        replace_in_slot(ir, slot, replacement); // the replacement is not searched
    } else {
        switch (kir_kind(old)) {
        case KIR_ABSTRACTION:
            if (!replace_below(rec, ir, kir_body_slot(old), pattern, replacement))
                return false;
            evaluate_abstraction(rec, slot);
            break;
        case KIR_APPLICATION: {
            const auto count = static_cast<int32_t>(kir_argument_count(old));
            if (count <= 0)
                return false;
            bool changed = false;
            for (int32_t i = 0; i < count; ++i)
                changed |=
                    replace_below(rec, ir, &kir_argument_slots(*slot)[i], pattern, replacement);
            if (!changed)
                return false;
            evaluate_application(rec, slot);
            break;
        }
        default:
            return false;
        }
    }
    return rec->get_pid(rec->pid_context, *slot) != before;
}

bool replace_and_reevaluate(_xf_evaluator* rec, _ir_context* ir, term_node** slot,
                            term_node* pattern, term_node* replacement)
{
    return replace_below(rec, ir, slot, pattern, replacement);
}

void select_rule_sets(_xf_evaluator* rec, const uint32_t* flags)
{
    uint32_t enabled = 0;
    for (uint32_t i = 0; i < rec->rule_set_count; ++i) {
        if (flags[i] != 0)
            enabled |= rec->rule_set_bits[i];
    }
    rec->enabled_rule_sets = enabled;
}

} // namespace

extern "C" {

void kst_xfe_initialize(_xf_evaluator* rec)
{
    rec->evaluate_constant = &evaluate_constant;
    rec->evaluate_variable = &evaluate_variable;
    rec->evaluate_abstraction = &evaluate_abstraction;
    rec->evaluate_application = &evaluate_application;
    rec->evaluate_term = &evaluate_term;
    rec->evaluate_unlabelled = &evaluate_unlabelled;
    rec->replace_and_reevaluate = &replace_and_reevaluate;
    rec->select_rule_sets = &select_rule_sets;

    ut_initialize_ghash_table(&rec->abstraction_table_storage, rec->memory, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, sizeof(uint32_t), 4,
                              sizeof(uint32_t), 8, nullptr, 13, 0.2f, 1.0f);
    rec->abstraction_table = &rec->abstraction_table_storage;
    xf::scope_guard clear_on_failure([rec] { kst_xfe_clear(rec); });
    for (uint32_t i = 0; i < rec->abstraction_pair_count; ++i)
        insert_leaves(rec, rec->abstraction_pairs[i].body_pid,
                      rec->abstraction_pairs[i].abstraction_pid);
    clear_on_failure.dismiss();
}

void kst_xfe_clear(_xf_evaluator* rec)
{
    if (rec->abstraction_table == nullptr)
        return;
    ut_clear_ghash_table(rec->abstraction_table);
    rec->abstraction_table = nullptr;
}

} // extern "C"
