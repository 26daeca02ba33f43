// rules.h - the builder of rule records, shared by rules.cpp, which builds
// them from the rules' patterns and templates, and records.cpp, whose
// transformer::impl::build asks for them case by case.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records.h"

namespace xfc::detail
{

// Keys of ground terms (no variables anywhere): equal keys, equal terms.
// Each key is made once and is short (a number for an application), so that
// a deeply nested template costs time in its size alone. The expressions
// are remembered by address and must outlive the object.
class ground_keys
{
  public:
    // The key of `e`, or "" when `e` is not ground.
    const std::string& operator()(const ast::expr& e);
    // Counts every ground application in `e` (key -> how many).
    void count(const ast::expr& e, std::map<std::string, uint32_t>& counts);

  private:
    std::unordered_map<const ast::expr*, std::string> memo_;
    std::unordered_map<std::string, std::string> applications_; // the parts' keys -> key
};

// Builds the records of one rule (a case, or a nested rule of an `each` rule).
class rule_builder
{
  public:
    rule_builder(transformer::impl& t, std::vector<diagnostic>& out) : t_(t), out_(out) {}

    // Fresh variables first: they take the first binding indices.
    void declare(const ast::expr& replacement) { declare_walk(replacement); next_ = static_cast<uint32_t>(declarations_.size()); }

    const _xf_node* pattern_term(const ast::expr& e, bool root);
    const _xf_list_node* pattern_arguments(const ast::expr& application, uint64_t* word);
    const _xf_node* template_term(const ast::expr& e, bool root);
    const _xf_list_node* template_arguments(const std::vector<ast::expr>& items, size_t first);
    const _xf_list_node* template_list(const ast::expr& e);
    uint32_t new_binding() { return next_++; }
    void prepare_ground(const ast::expr& replacement) { ground_key.count(replacement, wanted_ground_); }
    _xf_scope finish();
    bool ok() const { return ok_; }

  private:
    void declare_walk(const ast::expr& e);
    uint32_t type_index(const std::string& text);
    uint32_t take(uint32_t binding);
    void error(const ast::position& where, const std::string& message)
    {
        out_.push_back({diagnostic::severity::error, t_.program.file, where.line, where.column, message});
        ok_ = false;
    }
    _xf_node* node()
    {
        t_.nodes.emplace_back();
        return &t_.nodes.back();
    }
    _xf_list_node* list_node()
    {
        t_.list_nodes.emplace_back();
        return &t_.list_nodes.back();
    }
    const _xf_term_ref* ref(int32_t constant, uint32_t binding)
    {
        t_.refs.push_back({constant, binding});
        return &t_.refs.back();
    }
    const _xf_list_node* single(const _xf_node* element)
    {
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_SINGLE;
        n->element = element;
        return n;
    }
    const _xf_list_node* list_variable(uint32_t binding)
    {
        t_.list_vars.push_back({0, nullptr, binding});
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_VARIABLE;
        n->list_var = &t_.list_vars.back();
        return n;
    }
    const _xf_list_node* sequence(std::vector<const _xf_list_node*> items)
    {
        if (items.size() == 1)
            return items[0];
        t_.item_arrays.push_back(std::move(items));
        _xf_list_node* n = list_node();
        n->kind = XF_LIST_SEQUENCE;
        n->items = t_.item_arrays.back().data();
        n->item_count = static_cast<uint32_t>(t_.item_arrays.back().size());
        return n;
    }
    uint64_t row_table(const std::vector<const ast::expr*>& items, std::vector<const _xf_list_node*>& out_items,
                       const ast::expr& application);
    uint32_t window_rows(std::vector<std::vector<_xf_dfa_entry>>& rows, uint32_t from, const ast::expr& s,
                         const std::vector<const ast::expr*>& window, std::vector<const _xf_list_node*>& out);
    uint32_t test_pid(const ast::expr& e);
    void template_items(const ast::expr& e, std::vector<const _xf_list_node*>& out);

    transformer::impl& t_;
    std::vector<diagnostic>& out_;
    bool ok_ = true;
    uint32_t next_ = 0;
    std::vector<_xf_var_decl> declarations_;
    std::vector<std::pair<std::string, uint32_t>> fresh_; // fresh variable -> binding
    uint32_t binder_counter_ = 0;
    std::vector<std::pair<std::string, uint32_t>> scope_;  // binders in the template walk
    std::map<std::string, uint32_t> variables_;           // pattern variables -> binding
    // A sequence variable before a window of several arguments binds two
    // lists, spliced one after the other: its first binding in variables_,
    // the second here.
    std::map<std::string, uint32_t> second_parts_;
    std::set<uint32_t> pattern_bindings_;
    std::set<uint32_t> taken_;
    std::vector<std::pair<int32_t, uint32_t>> pattern_constants_; // (constant, binding)
    ground_keys ground_key;
    std::map<std::string, uint32_t> wanted_ground_;
    std::multimap<std::string, uint32_t> ground_bindings_;
    std::vector<const _xf_term_ref*> new_constants_;
    std::vector<_xf_copy> copies_;
};

// The rule sets of `r`, as the rule record's bits.
uint32_t rule_sets_of(const transformer::impl& t, const ast::rule& r);

// The records of an `each` rule into `record`; false when they cannot be made.
bool build_each(transformer::impl& t, const ast::rule& r, _xf_rule& record,
                std::vector<diagnostic>& out);

} // namespace xfc::detail
