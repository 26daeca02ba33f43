// pattern_binding.cpp - takes a term apart along a rule's pattern and files
// the parts in the running rule's binding table.
//
// Binding never rejects a term: the evaluator's automaton has already led the
// term to the rule, and binding only finds the parts again. Parts are moved,
// never cloned: a bound term is detached from its slot (annotation field 0,
// slot null); the emptied shells of applications go into the running rule's
// pool for its template to refill, those of abstractions are deleted. An
// application's arguments after the head are
// read through the DFA parser's tree, which is released as soon as they are
// bound, on every way out.
#include <cstdint>

#include "automaton/parse_tree.h"
#include "core/ir_api.h"
#include "core/rule_run.h"
#include "core/scope_guard.h"
#include "core/scratch_stack.h"
#include "core/ut_api.h"

namespace xf
{
namespace
{

// Saves the low 30 bits of a matched term's first header word in the node's
// info slot (1-based; 0 or less: none).
void save_info(_xf_transformer_* xft, int32_t info_slot, const term_node* term)
{
    if (info_slot > 0)
        xft->info_slots[info_slot - 1] = term->header & KIR_INFO_MASK;
}

void store(_match_list& entry, uint32_t kind, void* value)
{
    entry.kind = kind;
    entry.value = value;
}

// Runs the rule that a term alternative chose on the term in the slot, within
// this table, and binds its outcome: the list that a list template built, or
// the term that a term template put in the slot.
void run_term_choice(_xf_transformer_* xft, const _xf_rule* rule, term_node** slot,
                     _match_list* table, uint32_t binding)
{
    if (xf_word_is_list(rule->replacement)) {
        _term_list* list = run_term_list_rule(xft, rule, slot, table);
        store(table[binding], XF_BINDING_LIST, list);
        return;
    }
    rewrite(xft, slot, rule, table);
    store(table[binding], XF_BINDING_TERM, *slot);
    if (*slot != nullptr)
        detach(slot);
}

// By PID: the first listed PID that the term's PID lies beneath picks the
// rule (not the most specific one). No choice: nothing is bound.
void choose_by_pid(_xf_transformer_* xft, const _xf_alternatives* alternatives, term_node** slot,
                   _match_list* table)
{
    _xf_pid* pids = xft->pid_record;
    const uint32_t pid = pids->get_pid(pids, *slot);
    const auto* rules = static_cast<const _xf_rule* const*>(alternatives->choices);
    for (uint32_t i = 0; i < alternatives->count; ++i) {
        if (pids->pid_is_beneath(pids, pid, alternatives->pids[i])) {
            run_term_choice(xft, rules[i], slot, table, alternatives->binding);
            return;
        }
    }
}

// By constant: the first pair whose constant is the very object that the
// constant term holds (pointers compared, not values) gives the substitute.
// The term node itself is bound, holding the substitute, and is evaluated
// again for the PID of its new constant. No choice: nothing is bound.
void choose_by_constant(_xf_transformer_* xft, const _xf_alternatives* alternatives,
                        term_node** slot, _match_list* table)
{
    term_node* term = *slot;
    if (kir_kind(term) != KIR_CONSTANT)
        return;
    constant_node* constant = kir_constant_of(term);
    const auto* pairs = static_cast<const _xf_constant_pair*>(alternatives->choices);
    for (uint32_t i = 0; i < alternatives->count; ++i) {
        if (constant != xft->constants[pairs[i].constant])
            continue;
        _ir_context* environment_ir = xft->environment->ir;
        // Take the new hold before anything changes, so that a failure leaves
        // the term as it was, in its slot.
        constant_node* substitute =
            kst_copy_constant(environment_ir, xft->constants[pairs[i].substitute]);
        detach(slot);
        kst_delete_constant(environment_ir, constant);
        reinterpret_cast<kir_constant_term*>(term)->constant = substitute;
        _match_list& entry = table[alternatives->binding];
        store(entry, XF_BINDING_TERM, term);
        term_node* bound = term;
        xft->evaluator->evaluate_constant(xft->evaluator, &bound);
        entry.value = bound;
        return;
    }
}

// Deletes the shell of an abstraction or application that binding has taken
// apart. Every part that a pattern node took has left its slot (detached, or
// taken over by a collected list), so the shell is mostly just its own node;
// whatever still sits in it is a part that no node took (an alternative
// without a choice leaves its term in place) and that nothing else would
// ever delete. The term IR deletes an emptied shell, the usual case, as one
// node without walking it.
void delete_shell(_xf_transformer_* xft, term_node* shell)
{
    kst_delete_term_recursively(xft->ir_context, shell);
}

// The end of an application's shell: an emptied one goes into the running
// rule's pool (core/scratch_stack.h), for its template to refill; one that
// still holds a part, or one taken apart outside a rule run, is deleted.
void retire_application_shell(_xf_transformer_* xft, term_node* shell)
{
    run_shells* pool = scratch_of(xft)->shells;
    if (pool != nullptr) [[likely]] {
        term_node* const* slots = kir_argument_slots(shell);
        uint32_t i = 0;
        const uint32_t count = kir_argument_count(shell);
        while (i < count && slots[i] == nullptr)
            ++i;
        if (i == count) [[likely]] {
            shell->annotation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pool->first));
            pool->first = shell;
            return;
        }
    }
    delete_shell(xft, shell);
}

// Kind 0: alternatives.
[[gnu::noinline]] void bind_alternatives(_xf_transformer_* xft, const _xf_node* node,
                                         term_node** slot, _match_list* table)
{
    save_info(xft, node->info_slot, *slot);
    if (node->alternatives->pids != nullptr)
        choose_by_pid(xft, node->alternatives, slot, table);
    else
        choose_by_constant(xft, node->alternatives, slot, table);
}

// Kind 1: the whole term.
void bind_term_variable(_xf_transformer_* xft, const _xf_node* node, term_node** slot,
                        _match_list* table)
{
    term_node* term = *slot;
    detach(slot);
    save_info(xft, node->info_slot, term);
    store(table[node->term_ref->binding], XF_BINDING_TERM, term);
}

// Kind 3: the body, then the abstraction's shell is deleted.
[[gnu::noinline]] void bind_abstraction(_xf_transformer_* xft, const _xf_node* node,
                                        term_node** slot, _match_list* table)
{
    term_node* term = *slot;
    bind_term(xft, node->body, kir_body_slot(term), table);
    save_info(xft, node->info_slot, term);
    detach(slot);
    delete_shell(xft, term);
}

// Whether the parser operations are the library's own, so that the tree of a
// fixed-form word would be the library's own too (a bare leaf for one
// argument, else a sequence of one leaf per argument, child i the leaf of
// argument i), read by its own operations.
bool own_parser(const _xf_transformer_* xft)
{
    return xft->parse == &parse_tree::parse && xft->leaf == &parse_tree::leaf &&
           xft->child == &parse_tree::child && xft->free_tree == &parse_tree::free_tree;
}

// Whether, with the library's own parser, the arguments after the head bind
// straight from their slots, as they would through the tree: the word is the
// fixed form and the list node gives each argument a single item of its own (a
// single item for one argument, else a sequence of as many single items as
// there are arguments). Binding item i then binds its element at the slot of
// argument i.
bool binds_in_place(const _xf_node* node, uint32_t arguments)
{
    if ((node->automaton & 0xFFFFFFFFu) != 0xFFFFFFFFu)
        return false;
    const _xf_list_node* list = node->arguments;
    if (list->kind == XF_LIST_SINGLE)
        return arguments == 1;
    if (list->kind != XF_LIST_SEQUENCE || list->item_count != arguments || arguments == 1)
        return false;
    for (uint32_t i = 0; i < arguments; ++i) {
        if (list->items[i]->kind != XF_LIST_SINGLE)
            return false;
    }
    return true;
}

void bind_application_in_place(_xf_transformer_* xft, const _xf_node* node, term_node** slot,
                               _match_list* table);

// bind_term, with its commonest nodes bound without its dispatch: a term
// variable in place, and, when the parser is known to be the library's own
// (`Own`), an application through bind_application_in_place.
template <bool Own>
inline void bind_node(_xf_transformer_* xft, const _xf_node* node, term_node** slot,
                      _match_list* table)
{
    if (*slot == nullptr)
        return; // nothing left to take apart
    if (node->kind == XF_NODE_TERM_VARIABLE)
        bind_term_variable(xft, node, slot, table);
    else if (Own && node->kind == XF_NODE_APPLICATION)
        bind_application_in_place(xft, node, slot, table);
    else
        bind_term(xft, node, slot, table);
}

// The head, then the other arguments through their parse tree, then the
// application's shell is retired (retire_application_shell).
[[gnu::noinline]] void bind_application_through_tree(_xf_transformer_* xft, const _xf_node* node,
                                                     term_node** slot, _match_list* table)
{
    term_node* term = *slot;
    term_node** arguments = kir_argument_slots(term);
    bind_node<false>(xft, node->head, &arguments[0], table);
    const uint32_t count = kir_argument_count(term);
    _xtype_parse_tree* tree = xft->parse(xft->parser, node->automaton, count - 1, arguments + 1);
    scope_guard free_tree([&] { xft->free_tree(xft->memory, tree); });
    bind_list(xft, node->arguments, tree, table);
    save_info(xft, node->info_slot, term);
    free_tree.run_now();
    detach(slot);
    retire_application_shell(xft, term);
}

// An application under the library's own parser: the head directly, the
// other arguments in place when binds_in_place says so (an application among
// them the same way), else through their parse tree.
[[gnu::noinline]] void bind_application_in_place(_xf_transformer_* xft, const _xf_node* node,
                                                 term_node** slot, _match_list* table)
{
    term_node* term = *slot;
    const uint32_t count = kir_argument_count(term);
    if (!binds_in_place(node, count - 1)) [[unlikely]] {
        bind_application_through_tree(xft, node, slot, table);
        return;
    }
    term_node** arguments = kir_argument_slots(term);
    bind_node<true>(xft, node->head, &arguments[0], table);
    const _xf_list_node* list = node->arguments;
    if (list->kind == XF_LIST_SINGLE) {
        bind_node<true>(xft, list->element, &arguments[1], table);
    } else {
        for (uint32_t i = 1; i < count; ++i)
            bind_node<true>(xft, list->items[i - 1]->element, &arguments[i], table);
    }
    save_info(xft, node->info_slot, term);
    detach(slot);
    retire_application_shell(xft, term);
}

// Kind 4: the head directly, the other arguments in place or through their
// parse tree, then the application's shell is retired.
void bind_application(_xf_transformer_* xft, const _xf_node* node, term_node** slot,
                      _match_list* table)
{
    if (own_parser(xft)) [[likely]]
        bind_application_in_place(xft, node, slot, table);
    else
        bind_application_through_tree(xft, node, slot, table);
}

// List kind 0: the alternative that the parser chose picks the rule, which
// runs on the chosen sub-tree within this table.
[[gnu::noinline]] void bind_list_alternatives(_xf_transformer_* xft, const _xf_list_node* node,
                                              _xtype_parse_tree* tree, _match_list* table)
{
    const _xf_alternatives* alternatives = node->alternatives;
    uint32_t number = 0;
    _xtype_parse_tree* chosen = xft->alternative(&number, xft->parser, tree);
    const _xf_rule* rule = static_cast<const _xf_rule* const*>(alternatives->choices)[number];
    if (xf_word_is_list(rule->replacement)) {
        _term_list* list = run_list_list_rule(xft, chosen, rule, table);
        store(table[alternatives->binding], XF_BINDING_LIST, list);
    } else {
        term_node* term = run_list_term_rule(xft, chosen, rule, table);
        store(table[alternatives->binding], XF_BINDING_TERM, term);
    }
}

// The terms of every leaf of a tree, in leaf order, as one list. The list
// takes the terms over, so their slots are cleared: neither the application's
// shell nor, should a later part of the pattern fail, the application left in
// its slot reaches them any more, and they are deleted once, with the list.
_term_list* collect_leaves(_xf_transformer_* xft, _xtype_parse_tree* tree)
{
    uint32_t count = 0;
    xft->for_each_leaf(xft->parser, tree, &count,
                       [](void* data, term_node**) { ++*static_cast<uint32_t*>(data); });
    struct filling {
        _ir_context* ir;
        _term_list* list;
    };
    kst_protect_new_term_list list(xft->ir_context, count);
    filling fill{xft->ir_context, list.list};
    xft->for_each_leaf(xft->parser, tree, &fill, [](void* data, term_node** slot) {
        auto* fill = static_cast<filling*>(data);
        kst_fill_term_list(fill->ir, fill->list, *slot);
        *slot = nullptr;
    });
    return list.release();
}

// Mode 1: the list-pattern, list-template run of the variable's rule on every
// child, concatenated in child order.
_term_list* map_children(_xf_transformer_* xft, const _xf_list_var* variable,
                         _xtype_parse_tree* tree, _match_list* table)
{
    _ir_context* ir = xft->ir_context;
    const uint32_t count = xft->child_count(xft->parser, tree);
    kst_protect_new_term_list list(ir, 2 * count);
    for (uint32_t i = 0; i < count; ++i) {
        _xtype_parse_tree* child = xft->child(xft->parser, tree, i);
        list_holder part(ir, run_list_list_rule(xft, child, variable->rule, table));
        kst_concat_term_list(ir, list.list, part.get());
        part.release();
    }
    return list.release();
}

// List kind 1: a list variable, mode 0 (the leaves as one list) or mode 1
// (mapped through its rule).
[[gnu::noinline]] void bind_list_variable(_xf_transformer_* xft, const _xf_list_node* node,
                                          _xtype_parse_tree* tree, _match_list* table)
{
    const _xf_list_var* variable = node->list_var;
    switch (variable->mode) {
    case 0:
        store(table[variable->binding], XF_BINDING_LIST, collect_leaves(xft, tree));
        break;
    case 1: {
        _term_list* list = map_children(xft, variable, tree, table);
        store(table[variable->binding], XF_BINDING_LIST, list);
        break;
    }
    default:
        break;
    }
}

// List kind 2: the one leaf's term.
void bind_single(_xf_transformer_* xft, const _xf_list_node* node, _xtype_parse_tree* tree,
                 _match_list* table)
{
    bind_node<false>(xft, node->element, xft->leaf(xft->parser, tree), table);
}

// List kind 3: child i with item i; single items, the commonest, in place.
[[gnu::noinline]] void bind_sequence(_xf_transformer_* xft, const _xf_list_node* node,
                                     _xtype_parse_tree* tree, _match_list* table)
{
    for (uint32_t i = 0; i < node->item_count; ++i) {
        const _xf_list_node* item = node->items[i];
        _xtype_parse_tree* child = xft->child(xft->parser, tree, i);
        if (item->kind == XF_LIST_SINGLE)
            bind_single(xft, item, child, table);
        else
            bind_list(xft, item, child, table);
    }
}

} // namespace

void bind_term(_xf_transformer_* xft, const _xf_node* node, term_node** slot, _match_list* table)
{
    if (*slot == nullptr)
        return; // nothing left to take apart
    switch (node->kind) {
    case XF_NODE_ALTERNATIVES:
        bind_alternatives(xft, node, slot, table);
        break;
    case XF_NODE_TERM_VARIABLE:
        bind_term_variable(xft, node, slot, table);
        break;
    case XF_NODE_ABSTRACTION:
        bind_abstraction(xft, node, slot, table);
        break;
    case XF_NODE_APPLICATION:
        bind_application(xft, node, slot, table);
        break;
    default: // variable terms and builders bind nothing
        break;
    }
}

void bind_list(_xf_transformer_* xft, const _xf_list_node* node, _xtype_parse_tree* tree,
               _match_list* table)
{
    switch (node->kind) {
    case XF_LIST_ALTERNATIVES:
        bind_list_alternatives(xft, node, tree, table);
        break;
    case XF_LIST_VARIABLE:
        bind_list_variable(xft, node, tree, table);
        break;
    case XF_LIST_SINGLE:
        bind_single(xft, node, tree, table);
        break;
    case XF_LIST_SEQUENCE:
        bind_sequence(xft, node, tree, table);
        break;
    default:
        break;
    }
}

} // namespace xf
