// template_instantiation.cpp - builds a rule's replacement from its template
// and the binding table.
//
// Every term made here is evaluated at once, bottom up, through the
// evaluator's fields; evaluating an application may fire a further rule that
// puts another term in its place. The term built so far for a node sits in a
// term_holder, so that an exception from anywhere below (the term IR, the
// memory context, a builder, a nested rule) deletes it on its way out; lists
// under construction are protected the same way, and a builder's input list is
// deleted on every way out of its node.
#include <cstdint>

#include "core/ir_api.h"
#include "core/rule_run.h"
#include "core/scope_guard.h"
#include "core/scratch_stack.h"
#include "core/ut_api.h"

namespace xf
{
namespace
{

// The builders of new terms and lists are kept out of line, so that the two
// walkers stay small dispatchers: taking a bound term or list, the most
// common node, then costs no more than a call.

// Copies the saved info field of the node's info slot into a new term whose
// own info field is still 0; the term's kind bits stay.
void copy_info(const _xf_transformer_* xft, const _xf_node* node, term_node* term)
{
    if (node->info_slot <= 0 || term == nullptr || (term->header & KIR_INFO_MASK) != 0)
        return;
    term->header |= xft->info_slots[node->info_slot - 1] & KIR_INFO_MASK;
}

// Kinds 0 and 1: a bound term, taken out of the table; not evaluated again.
term_node* take_bound_term(_xf_transformer_* xft, const _xf_node* node, uint32_t binding,
                           _match_list* table)
{
    auto* term = static_cast<term_node*>(take_binding(table, binding));
    copy_info(xft, node, term);
    return term;
}

term_node* make_application(_xf_transformer_* xft, const _xf_node* node, _match_list* table);

// instantiate_term, with its commonest nodes without its dispatch: a term
// variable taken in place, an application made at once.
inline term_node* instantiate_node(_xf_transformer_* xft, const _xf_node* node, _match_list* table)
{
    if (node->kind == XF_NODE_TERM_VARIABLE)
        return take_bound_term(xft, node, node->term_ref->binding, table);
    if (node->kind == XF_NODE_APPLICATION)
        return make_application(xft, node, table);
    return instantiate_term(xft, node, table);
}

// Appends the instantiated term of `node` to `list`; the term is deleted if
// the append fails.
inline void fill_instantiated(_xf_transformer_* xft, _term_list* list, const _xf_node* node,
                              _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    term_holder element(ir, instantiate_node(xft, node, table));
    kst_fill_term_list(ir, list, element.get());
    element.release();
}

// Kind 2: a new variable term; the variable stays bound for further uses.
[[gnu::noinline]] term_node* make_variable_term(_xf_transformer_* xft, const _xf_node* node,
                                                _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    auto* variable = static_cast<variable_node*>(table[node->variable].value);
    term_holder term(ir, kst_new_variable_term(ir, 0, variable));
    xft->evaluator->evaluate_variable(xft->evaluator, term.slot());
    copy_info(xft, node, term.get());
    return term.release();
}

// Kind 3: an abstraction over the instantiated body. The abstraction takes
// over the bound variables; the table gives its holds on them up.
[[gnu::noinline]] term_node* make_abstraction(_xf_transformer_* xft, const _xf_node* node,
                                              _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    term_holder term(ir, instantiate_term(xft, node->body, table));
    const uint32_t count = node->bound_variable_count;
    if (count == 0) {
        term.reset(kst_new_abstraction(ir, 0, 0, nullptr, term.get()));
    } else {
        auto* variables =
            static_cast<variable_node**>(ut_mem_alloc(xft->memory, count * sizeof(variable_node*)));
        scope_guard release_variables([&] { release(xft->memory, variables); });
        for (uint32_t i = 0; i < count; ++i)
            variables[i] = static_cast<variable_node*>(table[node->bound_variables[i]].value);
        term.reset(kst_new_abstraction(ir, 0, count, variables, term.get()));
        release_variables.run_now();
        for (uint32_t i = 0; i < count; ++i) {
            _match_list& entry = table[node->bound_variables[i]];
            // A variable bound twice by one abstraction has been given up already.
            if (entry.value != nullptr)
                kst_delete_variable(ir, static_cast<variable_node*>(entry.value));
            entry.kind = XF_BINDING_EMPTY;
            entry.value = nullptr;
        }
    }
    xft->evaluator->evaluate_abstraction(xft->evaluator, term.slot());
    copy_info(xft, node, term.get());
    return term.release();
}

// The number of arguments after the head when the template's list node
// gives each one single item (a single item, or a sequence of single items),
// else -1: the list is then built as a term list.
int64_t single_items(const _xf_list_node* list)
{
    if (list->kind == XF_LIST_SINGLE)
        return 1;
    if (list->kind != XF_LIST_SEQUENCE)
        return -1;
    for (uint32_t i = 0; i < list->item_count; ++i) {
        if (list->items[i]->kind != XF_LIST_SINGLE)
            return -1;
    }
    return list->item_count;
}

// The slots of an application being built, on the scratch stack: unit 0
// holds the stack's mark from before the push, the slots follow. The terms
// filled in so far are deleted, and the units popped, on every way out. The
// frame holds little of its own, for it lies on the path of every nested
// rule run.
class slot_frame
{
  public:
    slot_frame(_xf_transformer_* xft, uint32_t count) : xft_(xft)
    {
        scratch_stack* stack = scratch_of(xft);
        const scratch_mark before = mark(stack);
        base_ = push(xft, stack, 1 + (size_t{count} + 1) / 2);
        *reinterpret_cast<scratch_mark*>(base_) = before;
    }
    slot_frame(const slot_frame&) = delete;
    slot_frame& operator=(const slot_frame&) = delete;
    ~slot_frame()
    {
        if (filled_ != 0) [[unlikely]]
            delete_terms();
        pop(xft_, scratch_of(xft_), *reinterpret_cast<scratch_mark*>(base_));
    }

    term_node** slots() const { return reinterpret_cast<term_node**>(base_ + 1); }
    // The next slot takes the term.
    void fill(term_node* term) { slots()[filled_++] = term; }
    // The terms have been taken over.
    void release() { filled_ = 0; }

  private:
    [[gnu::noinline]] void delete_terms()
    {
        for (uint32_t i = filled_; i-- > 0;)
            kst_delete_term_recursively(xft_->ir_context, slots()[i]);
    }

    _xf_transformer_* xft_;
    scratch_unit* base_;
    uint32_t filled_ = 0;
};

// A shell of `count` slots from the running rule's pool, given the state of a
// new application; null when the pool has none (or there is no rule run).
term_node* take_shell(_xf_transformer_* xft, uint32_t count)
{
    run_shells* pool = scratch_of(xft)->shells;
    if (pool == nullptr)
        return nullptr;
    for (term_node** link = &pool->first; *link != nullptr;) {
        term_node* shell = *link;
        term_node** next = reinterpret_cast<term_node**>(&shell->annotation);
        if (kir_argument_count(shell) == count) {
            *link = *next;
            kst_renew_application(xft->ir_context, shell, 0);
            return shell;
        }
        link = next;
    }
    return nullptr;
}

// The application of new_application_of_items in a refilled shell: each item
// is instantiated straight into the shell's slot, the head first. A failure
// deletes the shell with what it holds so far.
[[gnu::noinline]] term_node* fill_shell(_xf_transformer_* xft, const _xf_node* node,
                                        _match_list* table, term_node* shell)
{
    term_holder term(xft->ir_context, shell);
    term_node** slots = kir_argument_slots(shell);
    slots[0] = instantiate_node(xft, node->head, table);
    const _xf_list_node* list = node->arguments;
    if (list->kind == XF_LIST_SINGLE) {
        slots[1] = instantiate_node(xft, list->element, table);
    } else {
        for (uint32_t i = 1, count = kir_argument_count(shell); i < count; ++i)
            slots[i] = instantiate_node(xft, list->items[i - 1]->element, table);
    }
    return term.release();
}

// An application of the head and `count` - 1 single items, each instantiated
// straight into its slot, the head first: in a shell that the rule's pattern
// left, else in slots on the scratch stack, from which the application is
// made. Out of line, so that its slots' frame is gone before the application
// is evaluated.
[[gnu::noinline]] term_node* new_application_of_items(_xf_transformer_* xft, const _xf_node* node,
                                                      _match_list* table, uint32_t count)
{
    if (term_node* shell = take_shell(xft, count))
        return fill_shell(xft, node, table, shell);
    slot_frame frame(xft, count);
    frame.fill(instantiate_node(xft, node->head, table));
    const _xf_list_node* list = node->arguments;
    if (list->kind == XF_LIST_SINGLE) {
        frame.fill(instantiate_node(xft, list->element, table));
    } else {
        for (uint32_t i = 1; i < count; ++i)
            frame.fill(instantiate_node(xft, list->items[i - 1]->element, table));
    }
    term_node* term = kst_new_application_n(xft->ir_context, 0, count, frame.slots());
    frame.release();
    return term;
}

// The same through a term list, for any list node.
[[gnu::noinline]] term_node* new_application_of_list(_xf_transformer_* xft, const _xf_node* node,
                                                     _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    term_holder head(ir, instantiate_node(xft, node->head, table));
    list_holder arguments(ir, instantiate_list(xft, node->arguments, table));
    term_node* term = kst_new_application_consume_term_list(ir, 0, head.get(), arguments.get());
    head.release();
    arguments.release();
    return term;
}

// Kind 4: an application of the instantiated head to the instantiated
// arguments. Its evaluation may rewrite it; the info field goes into whatever
// term stands in its place afterwards.
[[gnu::noinline]] term_node* make_application(_xf_transformer_* xft, const _xf_node* node,
                                              _match_list* table)
{
    const int64_t items = single_items(node->arguments);
    term_holder term(
        xft->ir_context,
        items >= 0 ? new_application_of_items(xft, node, table, static_cast<uint32_t>(items) + 1)
                   : new_application_of_list(xft, node, table));
    xft->evaluator->evaluate_application(xft->evaluator, term.slot());
    copy_info(xft, node, term.get());
    return term.release();
}

// Calls a builder on its instantiated input list. The input is deleted on
// every way out; a consuming builder has taken its terms over, so the list is
// emptied first. The builder's result is returned as it is: not evaluated,
// no info field copied.
template <class Result, class Build>
Result* run_builder(_xf_transformer_* xft, const _xf_builder* builder,
                    const _xf_list_node* builder_input, _match_list* table, Build build)
{
    _ir_context* ir = xft->ir_context;
    _term_list* input = instantiate_list(xft, builder_input, table);
    scope_guard delete_input([&] { kst_mem_delete_term_list(ir, input); });
    Result* result = build(xft->builder_context, input);
    if (builder->consume != 0 && input != nullptr)
        input->count = 0;
    delete_input.run_now();
    return result;
}

// Kind 5: the term that the builder's term function returns.
term_node* build_term(_xf_transformer_* xft, const _xf_node* node, _match_list* table)
{
    return run_builder<term_node>(xft, node->builder, node->builder_input, table,
                                  node->builder->build_term);
}

// List kinds 0 and 1: a bound list, taken out of the table.
_term_list* take_bound_list(uint32_t binding, _match_list* table)
{
    return static_cast<_term_list*>(take_binding(table, binding));
}

// List kind 2: a list of one instantiated term.
[[gnu::noinline]] _term_list* make_single_list(_xf_transformer_* xft, const _xf_list_node* node,
                                               _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    kst_protect_new_term_list list(ir, 1);
    fill_instantiated(xft, list.list, node->element, table);
    return list.release();
}

// List kind 3: the instantiated parts, concatenated in order.
[[gnu::noinline]] _term_list* make_concatenation(_xf_transformer_* xft, const _xf_list_node* node,
                                                 _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    kst_protect_new_term_list list(ir, 2 * node->item_count);
    for (uint32_t i = 0; i < node->item_count; ++i) {
        const _xf_list_node* item = node->items[i];
        if (item->kind == XF_LIST_SINGLE) {
            // A single term goes straight into the list: the same terms in
            // the same order as a one-term list concatenated, without it.
            fill_instantiated(xft, list.list, item->element, table);
            continue;
        }
        list_holder part(ir, instantiate_list(xft, item, table));
        kst_concat_term_list(ir, list.list, part.get());
        part.release();
    }
    return list.release();
}

// List kind 4: the list that the builder's list function returns.
_term_list* build_list(_xf_transformer_* xft, const _xf_list_node* node, _match_list* table)
{
    return run_builder<_term_list>(xft, node->builder, node->builder_input, table,
                                   node->builder->build_list);
}

} // namespace

term_node* instantiate_term(_xf_transformer_* xft, const _xf_node* node, _match_list* table)
{
    switch (node->kind) {
    case XF_NODE_ALTERNATIVES:
        return take_bound_term(xft, node, node->alternatives->binding, table);
    case XF_NODE_TERM_VARIABLE:
        return take_bound_term(xft, node, node->term_ref->binding, table);
    case XF_NODE_VARIABLE_TERM:
        return make_variable_term(xft, node, table);
    case XF_NODE_ABSTRACTION:
        return make_abstraction(xft, node, table);
    case XF_NODE_APPLICATION:
        return make_application(xft, node, table);
    case XF_NODE_BUILDER:
        return build_term(xft, node, table);
    default:
        return nullptr;
    }
}

_term_list* instantiate_list(_xf_transformer_* xft, const _xf_list_node* node, _match_list* table)
{
    switch (node->kind) {
    case XF_LIST_ALTERNATIVES:
        return take_bound_list(node->alternatives->binding, table);
    case XF_LIST_VARIABLE:
        return take_bound_list(node->list_var->binding, table);
    case XF_LIST_SINGLE:
        return make_single_list(xft, node, table);
    case XF_LIST_SEQUENCE:
        return make_concatenation(xft, node, table);
    case XF_LIST_BUILDER:
        return build_list(xft, node, table);
    default:
        return nullptr;
    }
}

} // namespace xf
