// rule_application.cpp - runs a rule: sets up its binding table, binds the
// pattern, runs the side lists (new constants, copies, deletions),
// instantiates the template and cleans up.
//
// The clean-up is tied to the run's scope: it runs when the run ends and on
// every exception that passes through it, innermost run first, so that a
// failing nested rule deletes its own table's bindings before the enclosing
// run deletes its own.
#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/ir_api.h"
#include "core/rule_run.h"
#include "core/scope_guard.h"
#include "core/scratch_stack.h"
#include "core/ut_api.h"

namespace xf
{

void release_binding(_ir_context* ir, _match_list& entry)
{
    switch (entry.kind) {
    case XF_BINDING_TERM:
        kst_delete_term_recursively(ir, static_cast<term_node*>(entry.value));
        break;
    case XF_BINDING_LIST:
        kst_mem_delete_term_list(ir, static_cast<_term_list*>(entry.value));
        break;
    default: // empty and variable entries are left alone
        return;
    }
    entry.kind = XF_BINDING_EMPTY;
    entry.value = nullptr;
}

namespace
{

// One rule run: its binding table, and the clean-up that runs when the run
// goes out of scope unless it has run already.
class rule_run
{
  public:
    rule_run(_xf_transformer_* xft, const _xf_rule* rule)
        : xft_(xft), scope_(rule->scope), mark_(mark(scratch_of(xft)))
    {
    }
    rule_run(const rule_run&) = delete;
    rule_run& operator=(const rule_run&) = delete;
    ~rule_run() { clean_up(); }

    _match_list* table() const { return entries_; }

    // The table: inherited variables shared with `outer`, then the rule's
    // fresh variables, then empty entries.
    void set_up(_match_list* outer)
    {
        assert(inherited_count() + scope_.declaration_count <= scope_.binding_count);
        // One scratch unit an entry, each empty: tables are a few entries
        // long, and a call to memset would cost more than the stores.
        // The run's pool of shells lies in the unit below the table.
        scratch_stack* stack = scratch_of(xft_);
        scratch_unit* units = push(xft_, stack, size_t{scope_.binding_count} + 1);
        auto* shells = reinterpret_cast<run_shells*>(units);
        shells->enclosing = stack->shells;
        shells->first = nullptr;
        stack->shells = shells;
        _match_list* entries = reinterpret_cast<_match_list*>(units + 1);
        for (uint32_t i = 0, count = scope_.binding_count; i < count; ++i) {
            entries[i].kind = XF_BINDING_EMPTY;
            entries[i].value = nullptr;
        }
        entries_ = entries;
        if (scope_.inherited_count > 0 || scope_.declaration_count != 0) [[unlikely]]
            set_up_variables(outer);
    }

    // New constants, copies and deletions, each list in order. Most rules
    // have few of them, so each list is looked at here and run out of line.
    void run_side_lists()
    {
        if (scope_.new_constant_count != 0)
            make_new_constants();
        if (scope_.copy_count != 0)
            make_copies();
        if (scope_.deletion_count != 0)
            make_deletions();
    }

    // Releases the fresh variables still held, deletes every other binding
    // left (inherited entries are the enclosing table's) and releases the
    // table. Runs once.
    void clean_up()
    {
        if (entries_ != nullptr)
            end_table();
    }

  private:
    // The usual end: no fresh variables, and the template has taken every
    // binding, so there is nothing to delete and the table only pops. Out of
    // line, as release_table, so that the runs' frames stay small.
    [[gnu::noinline]] void end_table()
    {
        run_shells* shells = shells_of_table();
        if (shells->first != nullptr) [[unlikely]]
            delete_shells(shells);
        scratch_stack* stack = scratch_of(xft_);
        stack->shells = shells->enclosing;
        if (scope_.declaration_count == 0) {
            const _match_list* entries = entries_;
            const uint32_t count = scope_.binding_count;
            uint32_t i = inherited_count();
            while (i < count && entries[i].kind == XF_BINDING_EMPTY)
                ++i;
            if (i == count) {
                pop(xft_, stack, mark_);
                entries_ = nullptr;
                return;
            }
        }
        release_table();
    }

    run_shells* shells_of_table() const
    {
        return reinterpret_cast<run_shells*>(reinterpret_cast<scratch_unit*>(entries_) - 1);
    }

    // The shells that the template did not refill.
    [[gnu::noinline]] void delete_shells(run_shells* shells)
    {
        _ir_context* ir = xft_->ir_context;
        term_node* shell = shells->first;
        shells->first = nullptr;
        while (shell != nullptr) {
            term_node* next = reinterpret_cast<term_node*>(static_cast<uintptr_t>(shell->annotation));
            shell->annotation = 0;
            kst_delete_term_recursively(ir, shell);
            shell = next;
        }
    }

    // The inherited variables, shared with `outer`, and the rule's fresh
    // variables, for the rules that have any.
    [[gnu::noinline]] void set_up_variables(_match_list* outer)
    {
        _ir_context* ir = xft_->ir_context;
        for (uint32_t i = 0; i < inherited_count(); ++i) {
            _match_list& entry = entries_[i];
            entry.kind = XF_BINDING_VARIABLE;
            entry.value = outer[scope_.inherited[i]].value; // the enclosing table keeps it
        }
        for (uint32_t j = 0; j < scope_.declaration_count; ++j) {
            const _xf_var_decl& declaration = scope_.declarations[j];
            _match_list& entry = entries_[inherited_count() + j];
            entry.kind = XF_BINDING_VARIABLE;
            const char* name = ut_namehash_add(xft_->name_hash, declaration.name);
            variable_node* variable =
                kst_new_variable_with_annotation(ir, xft_->types[declaration.type], name);
            entry.value = kst_copy_variable(ir, variable);
        }
    }

    // Out of line, so that its guard takes no room in the frames of the
    // runs, which lie on the path of every nested run.
    [[gnu::noinline]] void release_table()
    {
        _ir_context* ir = xft_->ir_context;
        scope_guard release_entries([&] {
            pop(xft_, scratch_of(xft_), mark_);
            entries_ = nullptr;
        });
        const uint32_t others = inherited_count() + scope_.declaration_count;
        for (uint32_t i = inherited_count(); i < others; ++i) {
            _match_list& entry = entries_[i];
            // A variable whose creation failed left its entry without a value.
            if (entry.kind != XF_BINDING_EMPTY && entry.value != nullptr)
                kst_delete_variable(ir, static_cast<variable_node*>(entry.value));
            entry.kind = XF_BINDING_EMPTY;
            entry.value = nullptr;
        }
        // Most entries are empty by now: the template took their terms.
        _match_list* const entries = entries_;
        for (uint32_t i = others, count = scope_.binding_count; i < count; ++i) {
            if (entries[i].kind != XF_BINDING_EMPTY)
                release_binding(ir, entries[i]);
        }
    }

    // Stores a new binding in an entry. A term or list that the entry still
    // held is deleted first: it belongs to the table alone and nothing could
    // reach it once overwritten.
    void replace_binding(uint32_t index, uint32_t kind, void* value)
    {
        _match_list& entry = entries_[index];
        release_binding(xft_->ir_context, entry);
        entry.kind = kind;
        entry.value = value;
    }

    // A constant term of constants[r.constant] at r.binding, carrying its PID.
    [[gnu::noinline]] void make_new_constants()
    {
        _ir_context* ir = xft_->ir_context;
        for (uint32_t i = 0; i < scope_.new_constant_count; ++i) {
            const _xf_term_ref* ref = scope_.new_constants[i];
            term_node* term = kst_new_constant_term(ir, 0, xft_->constants[ref->constant]);
            replace_binding(ref->binding, XF_BINDING_TERM, term);
            _match_list& entry = entries_[ref->binding];
            term_node* evaluated = term;
            xft_->evaluator->evaluate_constant(xft_->evaluator, &evaluated);
            entry.value = evaluated;
        }
    }

    // A clone of the binding at c.from into c.to: a term clones as a term,
    // anything else as a term list (an empty entry, and a variable, which is
    // no list, give an empty one). A clone carries its source's PIDs (the term
    // IR copies annotation values), which the template's evaluations read as
    // they read those of every other binding.
    [[gnu::noinline]] void make_copies()
    {
        _ir_context* ir = xft_->ir_context;
        for (uint32_t i = 0; i < scope_.copy_count; ++i) {
            const _xf_copy& copy = scope_.copies[i];
            const _match_list& source = entries_[copy.from];
            if (source.kind == XF_BINDING_TERM) {
                const auto* original = static_cast<const term_node*>(source.value);
                replace_binding(copy.to, XF_BINDING_TERM, kst_clone_term(ir, original));
            } else {
                const auto* original = source.kind == XF_BINDING_LIST
                                           ? static_cast<const _term_list*>(source.value)
                                           : nullptr;
                replace_binding(copy.to, XF_BINDING_LIST, kst_clone_term_list(ir, original));
            }
        }
    }

    [[gnu::noinline]] void make_deletions()
    {
        for (uint32_t i = 0; i < scope_.deletion_count; ++i)
            release_binding(xft_->ir_context, entries_[scope_.deletions[i]]);
    }

    // Entries [0, inherited_count()) are the inherited variables, then come
    // scope_.declaration_count fresh variables, then the other entries, up to
    // scope_.binding_count.
    uint32_t inherited_count() const
    {
        return scope_.inherited_count > 0 ? static_cast<uint32_t>(scope_.inherited_count) : 0;
    }

    _xf_transformer_* xft_;
    const _xf_scope& scope_;
    scratch_mark mark_;
    _match_list* entries_ = nullptr; // on the scratch stack; null until taken and once released
};

// Puts the replacement into the slot with the old term's annotation field,
// and deletes what the slot held (null when the pattern took it all).
void replace(_ir_context* ir, term_node** slot, term_node* replacement, uint64_t link)
{
    if (replacement != nullptr)
        replacement->annotation = link;
    term_node* old = *slot;
    *slot = replacement;
    // A pattern that took the whole term apart left the slot null.
    if (old != nullptr)
        kst_delete_term_recursively(ir, old);
}

} // namespace

void apply_rule(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, uint32_t enabled)
{
    if ((rule->rule_sets & ~enabled) != 0)
        return;
    for (int32_t i = 0; i < xft->info_slot_count; ++i)
        xft->info_slots[i] = 0;
    rewrite(xft, slot, rule, nullptr);
}

void rewrite(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, _match_list* outer)
{
    const uint64_t link = *slot != nullptr ? (*slot)->annotation : 0;
    rule_run run(xft, rule);
    run.set_up(outer);
    bind_term(xft, xf_word_term(rule->pattern), slot, run.table());
    run.run_side_lists();
    term_node* replacement = instantiate_term(xft, xf_word_term(rule->replacement), run.table());
    replace(xft->ir_context, slot, replacement, link);
    run.clean_up();
}

_term_list* run_term_list_rule(_xf_transformer_* xft, const _xf_rule* rule, term_node** slot,
                               _match_list* outer)
{
    rule_run run(xft, rule);
    run.set_up(outer);
    bind_term(xft, xf_word_term(rule->pattern), slot, run.table());
    run.run_side_lists();
    _term_list* list = instantiate_list(xft, xf_word_list(rule->replacement), run.table());
    run.clean_up();
    return list;
}

term_node* run_list_term_rule(_xf_transformer_* xft, _xtype_parse_tree* tree, const _xf_rule* rule,
                              _match_list* outer)
{
    rule_run run(xft, rule);
    run.set_up(outer);
    bind_list(xft, xf_word_list(rule->pattern), tree, run.table());
    run.run_side_lists();
    term_node* term = instantiate_term(xft, xf_word_term(rule->replacement), run.table());
    run.clean_up();
    return term;
}

_term_list* run_list_list_rule(_xf_transformer_* xft, _xtype_parse_tree* tree, const _xf_rule* rule,
                               _match_list* outer)
{
    rule_run run(xft, rule);
    run.set_up(outer);
    bind_list(xft, xf_word_list(rule->pattern), tree, run.table());
    run.run_side_lists();
    _term_list* list = instantiate_list(xft, xf_word_list(rule->replacement), run.table());
    run.clean_up();
    return list;
}

} // namespace xf
