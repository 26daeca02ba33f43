// builders.cpp - column function, sign chooser and builders of a compiled
// transformer.
#include "builders.h"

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

const _xf_builder builtin_records[] = {
    {0, &build_add, nullptr}, {0, &build_sub, nullptr}, {0, &build_mul, nullptr},
    {0, &build_neg, nullptr}, {0, &build_sign, nullptr},
};
const char* const builtin_names[] = {"add", "sub", "mul", "neg", "sign"};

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
    try {
        xft->evaluator->evaluate_term(xft->evaluator, &result);
    } catch (...) {
        kst_delete_term_recursively(xft->ir_context, result);
        throw;
    }
    return result;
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
    for (std::size_t i = 0; i < t.user_builder_names.size(); ++i)
        if (t.user_builder_names[i] == name)
            return &user_records[i];
    return nullptr;
}

std::vector<_xf_builder_name> builder_name_table(const transformer::impl& t)
{
    std::vector<_xf_builder_name> table;
    for (std::size_t i = 0; i < std::size(builtin_names); ++i)
        table.push_back({reinterpret_cast<xf_function_address>(builtin_records[i].build_term),
                         builtin_names[i]});
    for (std::size_t i = 0; i < t.user_builder_names.size(); ++i)
        table.push_back({reinterpret_cast<xf_function_address>(user_records[i].build_term),
                         t.user_builder_names[i].c_str()});
    return table;
}

} // namespace xfc
