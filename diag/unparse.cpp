// unparse.cpp - prints a rule record as one line of text through a string
// sink, one piece per sink call.
//
//   rule      name ":: " body [ "SETS: " { set-name " " } ]
//   body      pattern " => " template scope-comment
//   label     tag number "/" binding        (T term ref, U alternatives,
//                                            L list var, CL mapped list var)
//
// Label numbers count 1, 2, 3 ... in the order in which labelled records are
// first met, whatever their tags. An alternatives record or a mapped list
// variable met again prints its label but not its contents; a term
// reference prints its label (and its constant's name) every time.
//
// A builder function without an entry in the builder-name table (always so
// through kst_dbg_unparse_transformation) prints as "<builder>".
#include <ir_xfmr/unparse.h>

#include <cstdio>
#include <cstring>

#include "core/scope_guard.h"
#include "core/ut_api.h"

namespace
{

// Printed in place of the name of a builder function that has none.
constexpr const char* unnamed_builder = "<builder>";

// The text of the number most recently printed by this thread. A sink may
// look at a piece only during its call, but the text stays valid afterwards
// until the thread prints its next number; each thread has its own, so rules
// may be printed on several threads at once.
thread_local char number_text[16];

// Table layouts: an 8-byte key (an address) at offset 0, the value at 8.
constexpr uint64_t key_size = 8;
constexpr uint32_t value_position = 8;
constexpr uint64_t label_value_size = 4;
constexpr uint64_t name_value_size = 8;
constexpr uint32_t entry_size = 16;

void initialize_table(ut_ghash_table* table, _memory_context* memory, uint64_t value_size)
{
    ut_initialize_ghash_table(table, memory, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              key_size, value_position, value_size, entry_size, nullptr, 13, 0.2f,
                              1.0f);
}

uint64_t address_key(const void* record)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
}

uint64_t function_key(xf_function_address function)
{
    uint64_t key = 0;
    static_assert(sizeof(function) == sizeof(key));
    std::memcpy(&key, &function, sizeof(key));
    return key;
}

class rule_printer
{
  public:
    rule_printer(xf_puts_fn puts, void* puts_context, ut_ghash_table* labels,
                 ut_ghash_table* builder_names, const char* const* constant_names)
        : puts_(puts), puts_context_(puts_context), labels_(labels), builder_names_(builder_names),
          constant_names_(constant_names)
    {
    }

    void put(const char* text) { puts_(text, puts_context_); }

    void number(int32_t value)
    {
        std::snprintf(number_text, sizeof number_text, "%d", value);
        put(number_text);
    }

    void unsigned_number(uint32_t value) { number(static_cast<int32_t>(value)); }

    void rule_body(const _xf_rule* rule)
    {
        node_word(rule->pattern);
        put(" => ");
        node_word(rule->replacement);
        scope_comment(rule->scope);
    }

  private:
    void node_word(uint64_t word)
    {
        if (xf_word_is_list(word))
            list(xf_word_list(word));
        else
            term(xf_word_term(word));
    }

    // Prints the label of `record` and returns whether it had one before.
    bool label(const void* record, const char* tag, uint32_t binding)
    {
        const uint64_t key = address_key(record);
        const uint32_t fresh = counter_;
        uint32_t number_of_record = 0;
        const bool known = ut_ghash_query_insert(labels_, &key, &fresh, &number_of_record) != 0;
        if (!known) {
            number_of_record = fresh;
            ++counter_;
        }
        put(tag);
        unsigned_number(number_of_record);
        put("/");
        unsigned_number(binding);
        return known;
    }

    void term_ref(const _xf_term_ref* ref)
    {
        label(ref, "T", ref->binding);
        if (ref->constant >= 0) {
            put(":");
            put(constant_names_[ref->constant]);
        }
    }

    void bound_variables(const uint32_t* variables, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            unsigned_number(variables[i]);
    }

    void term(const _xf_node* node)
    {
        if (node == nullptr)
            return;
        switch (node->kind) {
        case XF_NODE_ALTERNATIVES:
            alternatives(node->alternatives);
            break;
        case XF_NODE_TERM_VARIABLE:
            term_ref(node->term_ref);
            break;
        case XF_NODE_VARIABLE_TERM:
            unsigned_number(node->variable);
            break;
        case XF_NODE_ABSTRACTION:
            put(" `");
            bound_variables(node->bound_variables, node->bound_variable_count);
            put("` ");
            term(node->body);
            break;
        case XF_NODE_APPLICATION:
            application(node);
            break;
        case XF_NODE_BUILDER:
            builder(node->builder, node->builder_input);
            break;
        default:
            break;
        }
    }

    void application(const _xf_node* node)
    {
        const _xf_node* head = node->head;
        if (head == nullptr || head->kind != XF_NODE_ABSTRACTION) {
            term(head);
            put("( ");
            list(node->arguments);
            put(" )");
        } else {
            // A let form: the head's bound variables take the arguments.
            put("{");
            if (head->bound_variable_count != 0) {
                put(" ");
                bound_variables(head->bound_variables, head->bound_variable_count);
                put(" = ");
                list(node->arguments);
            }
            put(" ` ");
            term(head->body);
            put(" }");
        }
        // All ones: no automaton (a template); even: a row table; odd: the
        // n-then-list form, printed as its low 32 bits.
        if (node->automaton != ~uint64_t{0}) {
            put(":");
            if ((node->automaton & 1u) == 0)
                put("general");
            else
                number(static_cast<int32_t>(static_cast<uint32_t>(node->automaton)));
        }
    }

    void list(const _xf_list_node* node)
    {
        if (node == nullptr)
            return;
        switch (node->kind) {
        case XF_LIST_ALTERNATIVES:
            alternatives(node->alternatives);
            break;
        case XF_LIST_VARIABLE:
            list_variable(node->list_var);
            break;
        case XF_LIST_SINGLE:
            term(node->element);
            break;
        case XF_LIST_SEQUENCE:
            for (uint32_t i = 0; i < node->item_count; ++i) {
                if (i != 0)
                    put(", ");
                list(node->items[i]);
            }
            break;
        case XF_LIST_BUILDER:
            builder(node->builder, node->builder_input);
            break;
        default:
            break;
        }
    }

    void alternatives(const _xf_alternatives* alternatives)
    {
        const bool known = label(alternatives, "U", alternatives->binding);
        if (!known) {
            put("[ ");
            for (uint32_t i = 0; i < alternatives->count; ++i) {
                if (i != 0)
                    put("; ");
                if (alternatives->pids == nullptr) {
                    const auto* pairs =
                        static_cast<const _xf_constant_pair*>(alternatives->choices);
                    put(constant_names_[pairs[i].constant]);
                    put(" => ");
                    put(constant_names_[pairs[i].substitute]);
                } else {
                    const auto* rules = static_cast<const _xf_rule* const*>(alternatives->choices);
                    rule_body(rules[i]);
                }
            }
            put(" ] ");
        }
        put(" ");
    }

    void list_variable(const _xf_list_var* variable)
    {
        if (variable->mode == 0) {
            label(variable, "L", variable->binding);
        } else if (variable->mode == 1) {
            const bool known = label(variable, "CL", variable->binding);
            if (!known) {
                put("{ ");
                rule_body(variable->rule);
                put(" } ");
            }
        }
    }

    void builder(const _xf_builder* builder, const _xf_list_node* input)
    {
        const xf_function_address function =
            builder->build_term != nullptr
                ? reinterpret_cast<xf_function_address>(builder->build_term)
                : reinterpret_cast<xf_function_address>(builder->build_list);
        const char* name = nullptr;
        if (function != nullptr) {
            const uint64_t key = function_key(function);
            ut_ghash_query(builder_names_, &key, &name);
        }
        put(name != nullptr ? name : unnamed_builder);
        if (builder->consume != 0)
            put("#consume");
        put("( ");
        list(input);
        put(" ) ");
    }

    void scope_comment(const _xf_scope& scope)
    {
        put(" /* ");
        if (scope.new_constant_count != 0) {
            put("Cr: ");
            for (uint32_t i = 0; i < scope.new_constant_count; ++i) {
                if (i != 0)
                    put(", ");
                term_ref(scope.new_constants[i]);
            }
            put(" ");
        }
        if (scope.copy_count != 0) {
            put("Co: ");
            for (uint32_t i = 0; i < scope.copy_count; ++i) {
                if (i != 0)
                    put(", ");
                unsigned_number(scope.copies[i].from);
                put("->");
                unsigned_number(scope.copies[i].to);
            }
            put(" ");
        }
        if (scope.deletion_count != 0) {
            put("D: ");
            for (uint32_t i = 0; i < scope.deletion_count; ++i) {
                if (i != 0)
                    put(", ");
                unsigned_number(scope.deletions[i]);
            }
            put(" ");
        }
        put("N: ");
        unsigned_number(scope.binding_count);
        put("*/  ");
    }

    xf_puts_fn puts_;
    void* puts_context_;
    ut_ghash_table* labels_;
    ut_ghash_table* builder_names_;
    const char* const* constant_names_;
    uint32_t counter_ = 1;
};

} // namespace

void kst_xf_unparse_top_level_transformation(
    _memory_context* memory, xf_puts_fn puts, void* puts_context,
    const _xf_builder_name* builder_names, uint32_t builder_name_count,
    const char* const* constant_names, uint32_t constant_name_count, const _xf_rule* rule,
    uint32_t rule_set_count, const char* const* rule_set_names)
{
    (void)constant_name_count; // constant indices are trusted, as everywhere

    // Both tables are cleared on every way out, also when the sink throws.
    ut_ghash_table labels;
    initialize_table(&labels, memory, label_value_size);
    xf::scope_guard clear_labels([&labels] { ut_clear_ghash_table(&labels); });
    ut_ghash_table names;
    initialize_table(&names, memory, name_value_size);
    xf::scope_guard clear_names([&names] { ut_clear_ghash_table(&names); });

    for (uint32_t i = 0; i < builder_name_count; ++i) {
        const uint64_t key = function_key(builder_names[i].function);
        ut_ghash_insert(&names, &key, &builder_names[i].name);
    }

    rule_printer printer(puts, puts_context, &labels, &names, constant_names);
    printer.put(rule->name);
    printer.put(":: ");
    printer.rule_body(rule);

    if (rule->rule_sets != 0) {
        printer.put("SETS: ");
        // A rule's rule_sets has 32 bits: no more names can match.
        const uint32_t sets = rule_set_count < 32 ? rule_set_count : 32;
        for (uint32_t i = 0; i < sets; ++i) {
            if ((rule->rule_sets & (uint32_t{1} << i)) != 0) {
                printer.put(rule_set_names[i]);
                printer.put(" ");
            }
        }
    }

    clear_labels.run_now();
    clear_names.run_now();
}

void kst_dbg_unparse_transformation(_memory_context* memory, const char* const* constant_names,
                                    uint32_t constant_name_count, const _xf_rule* rule)
{
    ut_putsn_pair to_stderr = {&ut_fputsn, stderr};
    kst_xf_unparse_top_level_transformation(memory, &ut_putsn_to_puts, &to_stderr, nullptr, 0,
                                            constant_names, constant_name_count, rule, 0, nullptr);
}
