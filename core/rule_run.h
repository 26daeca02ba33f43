// rule_run.h - rule application, pattern binding and template instantiation:
// the internal operations behind the transformer record's apply_rule and
// rewrite.
//
// A rule run owns one binding table, on the transformer's scratch stack
// (core/scratch_stack.h), from its set-up to its clean-up. Bindings move
// linearly: pattern binding moves the parts of a term into the table, the
// template moves them out again into the terms it builds, and whatever is
// left is deleted by the clean-up, which runs on success and on every
// exception. The unit below the table holds the run's pool of emptied
// application shells (run_shells, core/scratch_stack.h): pattern binding
// leaves them there, the template refills those of the counts it makes, and
// the clean-up deletes the rest.
//
// Binding table entries, by binding index:
//   [0, inherited_count)                        variables shared with the enclosing table
//   [inherited_count, + fresh_count)            the rule's fresh variables (one hold each)
//   [inherited_count + fresh_count, entry_count) terms, term lists, anything else
#pragma once

#include <cstdint>

#include <ir_xfmr/dfa_parser.h>
#include <ir_xfmr/rule.h>
#include <ir_xfmr/transformer.h>

namespace xf
{

// --- Rule application -------------------------------------------------------

// The transformer's apply_rule: skips a rule whose rule sets are not all
// enabled, clears the info slots and rewrites the term in the slot.
void apply_rule(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, uint32_t enabled);

// The transformer's rewrite: runs a term-pattern, term-template rule on the
// term in the slot, within the enclosing table `outer` (null at the top), and
// puts the replacement into the slot.
void rewrite(_xf_transformer_* xft, term_node** slot, const _xf_rule* rule, _match_list* outer);

// Term pattern, list template: binds the term in the slot and returns the list
// built. The slot is not written after binding.
_term_list* run_term_list_rule(_xf_transformer_* xft, const _xf_rule* rule, term_node** slot,
                               _match_list* outer);

// List pattern, term template: binds a parse tree and returns the term built.
term_node* run_list_term_rule(_xf_transformer_* xft, _xtype_parse_tree* tree, const _xf_rule* rule,
                              _match_list* outer);

// List pattern, list template: binds a parse tree and returns the list built.
_term_list* run_list_list_rule(_xf_transformer_* xft, _xtype_parse_tree* tree, const _xf_rule* rule,
                               _match_list* outer);

// --- Pattern binding --------------------------------------------------------

// Takes the term in the slot apart along a term pattern node, filing the parts
// in `table`.
void bind_term(_xf_transformer_* xft, const _xf_node* node, term_node** slot, _match_list* table);

// Binds a parse tree of argument slots along a list pattern node.
void bind_list(_xf_transformer_* xft, const _xf_list_node* node, _xtype_parse_tree* tree,
               _match_list* table);

// --- Template instantiation -------------------------------------------------

// Builds the term of a term template node from `table`; every term built is
// evaluated at once (which may fire further rules). Bound terms are taken out
// of the table.
term_node* instantiate_term(_xf_transformer_* xft, const _xf_node* node, _match_list* table);

// Builds the term list of a list template node from `table`.
_term_list* instantiate_list(_xf_transformer_* xft, const _xf_list_node* node, _match_list* table);

// Takes a binding out of the table: returns its value and leaves the entry
// empty. The kind is not looked at.
inline void* take_binding(_match_list* table, uint32_t index)
{
    void* value = table[index].value;
    table[index].kind = XF_BINDING_EMPTY;
    table[index].value = nullptr;
    return value;
}

// Deletes a term or term list that an entry holds and leaves the entry empty;
// empty and variable entries are left alone.
void release_binding(_ir_context* ir, _match_list& entry);

} // namespace xf
