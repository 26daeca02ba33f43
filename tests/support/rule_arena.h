// rule_arena.h - builds rule records for tests: the same plain records that a
// rule compiler emits (nodes, list nodes, alternatives, list variables,
// scopes, rules), kept at stable addresses for as long as the arena lives.
//
//   xf_test::rule_arena a;
//   const _xf_node* x = a.term_variable(0);
//   const _xf_rule* r = a.rule("id", xf_term_word(x), xf_term_word(a.take(0)),
//                              {.binding_count = 1});
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <ir_xfmr/rule.h>

namespace xf_test
{

// The automaton word of an application whose arguments are items of their own
// (all ones: what a template application carries, and the fixed form of a
// pattern).
constexpr uint64_t fixed_arguments = ~uint64_t{0};
// The automaton word "n single items, then one list of the rest".
constexpr uint64_t n_then_list(uint32_t n)
{
    return (uint64_t{n} << 1) | 1u;
}

// What goes into a rule's scope; the arena keeps the arrays.
struct scope_spec {
    std::vector<uint32_t> inherited = {};
    std::vector<_xf_var_decl> declarations = {};
    std::vector<_xf_term_ref> new_constants = {}; // {constant index, binding}
    std::vector<_xf_copy> copies = {};
    std::vector<uint32_t> deletions = {};
    uint32_t binding_count = 0;
};

class rule_arena
{
  public:
    // --- term nodes (patterns and templates) ---

    // Pattern: binds the whole term at `binding`. Template: takes that binding.
    const _xf_node* term_variable(uint32_t binding, int32_t info_slot = 0)
    {
        _xf_node& n = node(XF_NODE_TERM_VARIABLE, info_slot);
        n.term_ref = &refs_.emplace_back(_xf_term_ref{-1, binding});
        return &n;
    }
    // The same node read as a template: takes the binding.
    const _xf_node* take(uint32_t binding, int32_t info_slot = 0)
    {
        return term_variable(binding, info_slot);
    }
    const _xf_node* alternatives(const _xf_alternatives* alternatives, int32_t info_slot = 0)
    {
        _xf_node& n = node(XF_NODE_ALTERNATIVES, info_slot);
        n.alternatives = alternatives;
        return &n;
    }
    // Template: a new variable term of the variable at `binding`.
    const _xf_node* variable_term(uint32_t binding, int32_t info_slot = 0)
    {
        _xf_node& n = node(XF_NODE_VARIABLE_TERM, info_slot);
        n.variable = binding;
        return &n;
    }
    const _xf_node* abstraction(std::vector<uint32_t> bound, const _xf_node* body,
                                int32_t info_slot = 0)
    {
        const std::vector<uint32_t>& kept = indices_.emplace_back(std::move(bound));
        _xf_node& n = node(XF_NODE_ABSTRACTION, info_slot);
        n.bound_variables = kept.empty() ? nullptr : kept.data();
        n.bound_variable_count = static_cast<uint32_t>(kept.size());
        n.body = body;
        return &n;
    }
    const _xf_node* application(const _xf_node* head, const _xf_list_node* arguments,
                                uint64_t automaton = fixed_arguments, int32_t info_slot = 0)
    {
        _xf_node& n = node(XF_NODE_APPLICATION, info_slot);
        n.head = head;
        n.arguments = arguments;
        n.automaton = automaton;
        return &n;
    }
    const _xf_node* builder(const _xf_builder* builder, const _xf_list_node* input,
                            int32_t info_slot = 0)
    {
        _xf_node& n = node(XF_NODE_BUILDER, info_slot);
        n.builder = builder;
        n.builder_input = input;
        return &n;
    }

    // --- list nodes ---

    const _xf_list_node* single(const _xf_node* element)
    {
        _xf_list_node& n = list(XF_LIST_SINGLE);
        n.element = element;
        return &n;
    }
    const _xf_list_node* sequence(std::vector<const _xf_list_node*> items)
    {
        const auto& kept = list_arrays_.emplace_back(std::move(items));
        _xf_list_node& n = list(XF_LIST_SEQUENCE);
        n.items = kept.data();
        n.item_count = static_cast<uint32_t>(kept.size());
        return &n;
    }
    // A sequence of single terms.
    const _xf_list_node* singles(std::vector<const _xf_node*> elements)
    {
        std::vector<const _xf_list_node*> items;
        for (const _xf_node* element : elements)
            items.push_back(single(element));
        return sequence(std::move(items));
    }
    // Mode 0: the leaves as one list; mode 1: `rule` mapped over the children.
    const _xf_list_node* list_variable(uint32_t mode, uint32_t binding,
                                       const _xf_rule* rule = nullptr)
    {
        _xf_list_node& n = list(XF_LIST_VARIABLE);
        n.list_var = &list_vars_.emplace_back(_xf_list_var{mode, rule, binding});
        return &n;
    }
    // Template: takes the list at `binding`.
    const _xf_list_node* take_list(uint32_t binding) { return list_variable(0, binding); }
    const _xf_list_node* list_alternatives(const _xf_alternatives* alternatives)
    {
        _xf_list_node& n = list(XF_LIST_ALTERNATIVES);
        n.alternatives = alternatives;
        return &n;
    }
    const _xf_list_node* list_builder(const _xf_builder* builder, const _xf_list_node* input)
    {
        _xf_list_node& n = list(XF_LIST_BUILDER);
        n.builder = builder;
        n.builder_input = input;
        return &n;
    }

    // --- alternatives ---

    // By PID: the first of `pids` that the term's PID lies beneath picks its rule.
    const _xf_alternatives* pid_alternatives(std::vector<uint32_t> pids,
                                             std::vector<const _xf_rule*> rules, uint32_t binding)
    {
        const auto& kept_pids = indices_.emplace_back(std::move(pids));
        const auto& kept_rules = rule_arrays_.emplace_back(std::move(rules));
        return &alternatives_.emplace_back(
            _xf_alternatives{kept_pids.data(), kept_rules.data(),
                             static_cast<uint32_t>(kept_rules.size()), 0, binding});
    }
    // By constant identity: {constant index, substitute index} pairs.
    const _xf_alternatives* constant_alternatives(std::vector<_xf_constant_pair> pairs,
                                                  uint32_t binding)
    {
        const auto& kept = pairs_.emplace_back(std::move(pairs));
        return &alternatives_.emplace_back(
            _xf_alternatives{nullptr, kept.data(), static_cast<uint32_t>(kept.size()), 0, binding});
    }
    // In a list pattern: the parser's alternative number picks the rule.
    const _xf_alternatives* list_choices(std::vector<const _xf_rule*> rules, uint32_t binding)
    {
        const auto& kept_rules = rule_arrays_.emplace_back(std::move(rules));
        return &alternatives_.emplace_back(_xf_alternatives{
            nullptr, kept_rules.data(), static_cast<uint32_t>(kept_rules.size()), 0, binding});
    }

    // --- rules ---

    const _xf_rule* rule(const char* name, uint64_t pattern, uint64_t replacement, scope_spec scope,
                         uint32_t rule_sets = 0)
    {
        scope_spec& kept = scopes_.emplace_back(std::move(scope));
        std::vector<const _xf_term_ref*>& constant_refs = ref_arrays_.emplace_back();
        for (const _xf_term_ref& ref : kept.new_constants)
            constant_refs.push_back(&ref);
        _xf_scope record{};
        record.inherited = data_or_null(kept.inherited);
        record.inherited_count = static_cast<int32_t>(kept.inherited.size());
        record.declarations = data_or_null(kept.declarations);
        record.declaration_count = static_cast<uint32_t>(kept.declarations.size());
        record.new_constants = data_or_null(constant_refs);
        record.new_constant_count = static_cast<uint32_t>(constant_refs.size());
        record.copies = data_or_null(kept.copies);
        record.copy_count = static_cast<uint32_t>(kept.copies.size());
        record.deletions = data_or_null(kept.deletions);
        record.deletion_count = static_cast<uint32_t>(kept.deletions.size());
        record.binding_count = kept.binding_count;
        return &rules_.emplace_back(_xf_rule{name, pattern, replacement, record, rule_sets});
    }

    const _xf_builder* builder_record(uint32_t consume,
                                      term_node* (*build_term)(void*, _term_list*),
                                      _term_list* (*build_list)(void*, _term_list*))
    {
        return &builders_.emplace_back(_xf_builder{consume, build_term, build_list});
    }

  private:
    template <class T> static const T* data_or_null(const std::vector<T>& v)
    {
        return v.empty() ? nullptr : v.data();
    }
    // A new node of the kind, every other field zero.
    _xf_node& node(uint32_t kind, int32_t info_slot)
    {
        _xf_node& n = nodes_.emplace_back();
        n.info_slot = info_slot;
        n.kind = kind;
        return n;
    }
    _xf_list_node& list(uint32_t kind)
    {
        _xf_list_node& n = lists_.emplace_back();
        n.kind = kind;
        return n;
    }

    // deques keep every element at its address as more are added
    std::deque<_xf_node> nodes_;
    std::deque<_xf_list_node> lists_;
    std::deque<_xf_term_ref> refs_;
    std::deque<_xf_alternatives> alternatives_;
    std::deque<_xf_list_var> list_vars_;
    std::deque<_xf_builder> builders_;
    std::deque<_xf_rule> rules_;
    std::deque<scope_spec> scopes_;
    std::deque<std::vector<uint32_t>> indices_;
    std::deque<std::vector<const _xf_list_node*>> list_arrays_;
    std::deque<std::vector<const _xf_rule*>> rule_arrays_;
    std::deque<std::vector<_xf_constant_pair>> pairs_;
    std::deque<std::vector<const _xf_term_ref*>> ref_arrays_;
};

} // namespace xf_test
