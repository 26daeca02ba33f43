// builders.cpp - column function, sign chooser and builders of a compiled
// transformer: the built-in integer builders, the builders that lowered
// conditions call, and the user's.
#include "builders.h"

#include <xfc/beta.h>

#include <array>
#include <utility>

namespace xfc
{

uint32_t dense_column(void* context, term_node* term)
{
    const auto* columns = static_cast<const dense_columns*>(context);
    const uint32_t pid = columns->pid->get_pid(columns->pid, term);
    // A leaf PID is its own column; 0 and anything beyond the leaves (as
    // text input can give) is no class.
    return pid - 1 < columns->leaves ? pid : columns->leaves + 1;
}

uint32_t choose_by_sign(uint64_t /*classifier_context*/, const void* value)
{
    const int64_t integer = *static_cast<const int64_t*>(value);
    return integer < 0 ? 0 : integer == 0 ? 1 : 2;
}

namespace
{

// The integer value of argument i of a built-in builder.
int64_t integer_argument(const _term_list* input, uint32_t i, const char* builder)
{
    const term_node* term = i < input->count ? input->terms[i] : nullptr;
    if (term == nullptr || kir_kind(term) != KIR_CONSTANT ||
        kir_constant_of(term)->value_kind != KIR_VALUE_INTEGER)
        throw ut_exception(std::string("@") + builder + ": argument " + std::to_string(i + 1) +
                           " is not an integer constant");
    return kir_constant_of(term)->value.integer;
}

// A new constant term of `value`, of the type of the first argument,
// labelled by the evaluator.
term_node* integer_result(void* context, const _term_list* input, int64_t value)
{
    auto* t = static_cast<transformer::impl*>(context);
    _xf_transformer_* xft = &t->state.xft_storage;
    _ir_context* ir = xft->ir_context;
    constant_node* constant = kst_new_constant(ir, kir_constant_of(input->terms[0])->type, &value);
    term_node* term = nullptr;
    try {
        term = kst_new_constant_term(ir, 0, constant);
    } catch (...) {
        kst_delete_constant(ir, constant);
        throw;
    }
    kst_delete_constant(ir, constant); // the term holds it
    try {
        xft->evaluator->evaluate_constant(xft->evaluator, &term);
    } catch (...) {
        kst_delete_term_recursively(ir, term);
        throw;
    }
    return term;
}

// Arithmetic in 64-bit two's complement: results wrap around.
int64_t wrap(uint64_t value)
{
    return static_cast<int64_t>(value);
}

term_node* build_add(void* context, _term_list* input)
{
    const uint64_t a = static_cast<uint64_t>(integer_argument(input, 0, "add"));
    const uint64_t b = static_cast<uint64_t>(integer_argument(input, 1, "add"));
    return integer_result(context, input, wrap(a + b));
}

term_node* build_sub(void* context, _term_list* input)
{
    const uint64_t a = static_cast<uint64_t>(integer_argument(input, 0, "sub"));
    const uint64_t b = static_cast<uint64_t>(integer_argument(input, 1, "sub"));
    return integer_result(context, input, wrap(a - b));
}

term_node* build_mul(void* context, _term_list* input)
{
    const uint64_t a = static_cast<uint64_t>(integer_argument(input, 0, "mul"));
    const uint64_t b = static_cast<uint64_t>(integer_argument(input, 1, "mul"));
    return integer_result(context, input, wrap(a * b));
}

term_node* build_neg(void* context, _term_list* input)
{
    const uint64_t a = static_cast<uint64_t>(integer_argument(input, 0, "neg"));
    return integer_result(context, input, wrap(uint64_t{0} - a));
}

term_node* build_sign(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "sign");
    return integer_result(context, input, a < 0 ? -1 : a == 0 ? 0 : 1);
}

// Truncating division and its remainder, as C++'s / and %; the one quotient
// that overflows (INT64_MIN / -1) wraps to INT64_MIN, its remainder is 0.
int64_t divisor(const _term_list* input, const char* builder)
{
    const int64_t b = integer_argument(input, 1, builder);
    if (b == 0)
        throw ut_exception(std::string("@") + builder + ": division by zero");
    return b;
}

term_node* build_quo(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "quo");
    const int64_t b = divisor(input, "quo");
    return integer_result(context, input, b == -1 ? wrap(uint64_t{0} - static_cast<uint64_t>(a)) : a / b);
}

term_node* build_rem(void* context, _term_list* input)
{
    const int64_t a = integer_argument(input, 0, "rem");
    const int64_t b = divisor(input, "rem");
    return integer_result(context, input, b == -1 ? 0 : a % b);
}

// ------------------------------------------------- the builders of lowering
//
// They take their input's terms over (consume): on success every term of
// the input is either the result or deleted; when they throw, the input
// still holds every term (or none, its count set to 0, when they took the
// terms over and gave them back), for the caller to delete.

_xf_transformer_* transformer_of(void* context)
{
    return &static_cast<transformer::impl*>(context)->state.xft_storage;
}

// Term `keep` of the input, the others deleted.
term_node* keep_one(void* context, _term_list* input, uint32_t keep)
{
    _ir_context* ir = transformer_of(context)->ir_context;
    for (uint32_t i = 0; i < input->count; ++i)
        if (i != keep)
            kst_delete_term_recursively(ir, input->terms[i]);
    term_node* kept = input->terms[keep];
    input->count = 0;
    return kept;
}

void expect_arguments(const _term_list* input, uint32_t count, const char* builder)
{
    if (input == nullptr || input->count != count)
        throw ut_exception(std::string("@") + builder + ": takes " + std::to_string(count) +
                           " arguments, given " + std::to_string(input == nullptr ? 0 : input->count));
}

// (A, B, Y, N): Y when `holds` of A and B, else N.
template <class Test> term_node* choose(void* context, _term_list* input, const char* builder, Test holds)
{
    expect_arguments(input, 4, builder);
    return keep_one(context, input, holds(input->terms[0], input->terms[1]) ? 2 : 3);
}

bool equal_terms(void* context, const term_node* a, const term_node* b)
{
    return kst_isomorphic_terms_ignore_annot(transformer_of(context)->ir_context, a, b) != 0;
}

term_node* build_equal_test(void* context, _term_list* input)
{
    return choose(context, input, "equal", [&](const term_node* a, const term_node* b) {
        return equal_terms(context, a, b);
    });
}

term_node* build_differ_test(void* context, _term_list* input)
{
    return choose(context, input, "differ", [&](const term_node* a, const term_node* b) {
        return !equal_terms(context, a, b);
    });
}

template <class Compare> term_node* compare(void* context, _term_list* input, const char* builder, Compare c)
{
    expect_arguments(input, 4, builder);
    const int64_t a = integer_argument(input, 0, builder);
    const int64_t b = integer_argument(input, 1, builder);
    return keep_one(context, input, c(a, b) ? 2 : 3);
}

term_node* build_lt_test(void* context, _term_list* input)
{
    return compare(context, input, "lt", [](int64_t a, int64_t b) { return a < b; });
}

term_node* build_le_test(void* context, _term_list* input)
{
    return compare(context, input, "le", [](int64_t a, int64_t b) { return a <= b; });
}

term_node* build_gt_test(void* context, _term_list* input)
{
    return compare(context, input, "gt", [](int64_t a, int64_t b) { return a > b; });
}

term_node* build_ge_test(void* context, _term_list* input)
{
    return compare(context, input, "ge", [](int64_t a, int64_t b) { return a >= b; });
}

term_node* build_eq_test(void* context, _term_list* input)
{
    return compare(context, input, "eq", [](int64_t a, int64_t b) { return a == b; });
}

term_node* build_ne_test(void* context, _term_list* input)
{
    return compare(context, input, "ne", [](int64_t a, int64_t b) { return a != b; });
}

// (M, Y, N): Y when every rule set of the mask M is enabled, else N.
term_node* build_enabled_test(void* context, _term_list* input)
{
    expect_arguments(input, 3, "enabled");
    const auto mask = static_cast<uint64_t>(integer_argument(input, 0, "enabled"));
    const uint64_t enabled = transformer_of(context)->evaluator->enabled_rule_sets;
    return keep_one(context, input, (mask & ~enabled) == 0 ? 1 : 2);
}

void apply_no_rule(void*, term_node**, const _xf_rule*, uint32_t) {}

// (H, A1..An): the application H(A1..An), labelled by the automaton with no
// rule applied to it (H() for n = 0: a pattern is an application).
term_node* build_restore_test(void* context, _term_list* input)
{
    if (input == nullptr || input->count == 0)
        throw ut_exception("@restore: takes a head");
    _xf_transformer_* xft = transformer_of(context);
    _ir_context* ir = xft->ir_context;
    term_node* term = kst_new_application_n(ir, 0, input->count, input->terms);
    input->count = 0; // the application holds them
    _xf_evaluator* evaluator = xft->evaluator;
    const xf_apply_rule_fn apply_rule = evaluator->apply_rule;
    evaluator->apply_rule = &apply_no_rule;
    try {
        evaluator->evaluate_application(evaluator, &term);
    } catch (...) {
        evaluator->apply_rule = apply_rule;
        kst_delete_term_recursively(ir, term);
        throw;
    }
    evaluator->apply_rule = apply_rule;
    return term;
}

// A builder's result, evaluated before it takes its place (taken over; given
// back if the evaluation throws).
term_node* evaluated(_xf_transformer_* xft, term_node* result)
{
    try {
        xft->evaluator->evaluate_term(xft->evaluator, &result);
    } catch (...) {
        kst_delete_term_recursively(xft->ir_context, result);
        throw;
    }
    return result;
}

// @apply(F, A1..An): F's body with the Ai for its binders, normalized.
term_node* build_apply(void* context, _term_list* input)
{
    auto* t = static_cast<transformer::impl*>(context);
    _xf_transformer_* xft = &t->state.xft_storage;
    return evaluated(xft, xfc_beta_apply(xft->ir_context, input));
}

const _xf_builder builtin_records[] = {
    {0, &build_add, nullptr},          {0, &build_sub, nullptr},          {0, &build_mul, nullptr},
    {0, &build_neg, nullptr},          {0, &build_sign, nullptr},         {0, &build_quo, nullptr},
    {0, &build_rem, nullptr},          {1, &build_equal_test, nullptr},   {1, &build_differ_test, nullptr},
    {1, &build_lt_test, nullptr},      {1, &build_le_test, nullptr},      {1, &build_gt_test, nullptr},
    {1, &build_ge_test, nullptr},      {1, &build_eq_test, nullptr},      {1, &build_ne_test, nullptr},
    {1, &build_enabled_test, nullptr}, {1, &build_restore_test, nullptr}, {1, &build_apply, nullptr},
};
const char* const builtin_names[] = {"add",    "sub",     "mul", "neg", "sign", "quo", "rem", "equal?", "differ?",
                                     "lt?",    "le?",     "gt?", "ge?", "eq?",  "ne?", "enabled?", "restore?", "apply"};
static_assert(std::size(builtin_records) == std::size(builtin_names));

// A user builder: its arguments are lent to the function, whose result is
// evaluated before it takes its place.
term_node* call_user(void* context, _term_list* input, std::size_t index)
{
    auto* t = static_cast<transformer::impl*>(context);
    _xf_transformer_* xft = &t->state.xft_storage;
    const std::vector<term_node*> arguments(input->terms, input->terms + input->count);
    transformer* owner = t->owner;
    term_node* result = t->user_builders.at(index)(builder_call{t->h, *owner, arguments});
    if (result == nullptr)
        throw ut_exception("@" + t->user_builder_names.at(index) + " returned no term");
    return evaluated(xft, result);
}

template <std::size_t N> term_node* user_trampoline(void* context, _term_list* input)
{
    return call_user(context, input, N);
}

template <std::size_t... N>
constexpr std::array<_xf_builder, sizeof...(N)> make_user_records(std::index_sequence<N...>)
{
    return {_xf_builder{0, &user_trampoline<N>, nullptr}...};
}

constexpr auto user_records = make_user_records(std::make_index_sequence<user_builder_limit>{});

} // namespace

const _xf_builder* builder_record(transformer::impl& t, const std::string& name)
{
    // A built-in builder wins over a user builder of the same name, as the
    // front end checks its arguments.
    for (std::size_t i = 0; i < std::size(builtin_names); ++i)
        if (name == builtin_names[i])
            return &builtin_records[i];
    for (std::size_t i = 0; i < t.user_builder_names.size() && i < user_records.size(); ++i)
        if (t.user_builder_names[i] == name)
            return &user_records[i];
    return nullptr;
}

bool take_user_builders(transformer::impl& t, const options& options, std::vector<diagnostic>& diagnostics)
{
    if (options.builders.size() > user_builder_limit) {
        diagnostics.push_back({diagnostic::severity::error, options.file, 1, 1,
                               std::to_string(options.builders.size()) + " user builders, more than the " +
                                   std::to_string(user_builder_limit) + " a transformer holds"});
        return false;
    }
    for (const auto& [name, function] : options.builders) {
        t.user_builder_names.push_back(name);
        t.user_builders.push_back(function);
    }
    return true;
}

std::string builtin_function(const std::string& name)
{
    for (const char* builtin : builtin_names) {
        if (name != builtin)
            continue;
        std::string function = "build_" + name;
        if (function.back() == '?')
            function.replace(function.size() - 1, 1, "_test");
        return function;
    }
    return "";
}

std::vector<_xf_builder_name> builder_name_table(const transformer::impl& t)
{
    std::vector<_xf_builder_name> table;
    for (std::size_t i = 0; i < std::size(builtin_names); ++i)
        table.push_back({reinterpret_cast<xf_function_address>(builtin_records[i].build_term),
                         builtin_names[i]});
    for (std::size_t i = 0; i < t.user_builder_names.size() && i < user_records.size(); ++i)
        table.push_back({reinterpret_cast<xf_function_address>(user_records[i].build_term),
                         t.user_builder_names[i].c_str()});
    return table;
}

} // namespace xfc
