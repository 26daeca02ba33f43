// peano.cpp - the Peano transformer as a host object, and numerals.
#include "peano/peano.h"

#include <cstring>

#include "common/guard.h"
#include "peano/peano_generated.h"

namespace xf_examples
{

namespace
{

// Owns the records that the generated code fills. The destructor body runs before the members and
// the base are destroyed, so peano_stop still finds the records and the base's name table alive.
class peano_transformer final : public transformer
{
  public:
    explicit peano_transformer(kir_environment* environment)
        : transformer(peano_tables, environment)
    {
        // Start comes before attach because it installs the evaluator's apply_rule, which attach
        // then wraps with the counting step. If start throws, this destructor does not run;
        // peano_start's own guard stops the records instead.
        peano_start(&records_, environment, name_hash());
        attach(&records_.state);
    }
    ~peano_transformer() override { peano_stop(&records_); }

  private:
    peano_records records_{};
};

// The caller owns the result and must delete it with kst_delete_constant; the callers here leave
// that to a guard.
constant_node* parse_constant(kir_environment* environment, const char* text)
{
    const kir_text span = {text, std::strlen(text)};
    return kst_parse_constant(environment, &span);
}

} // namespace

std::unique_ptr<transformer> make_peano(kir_environment* environment)
{
    return std::make_unique<peano_transformer>(environment);
}

term_node* peano_numeral(kir_environment* environment, uint64_t n)
{
    _ir_context* ir = environment->ir;
    constant_node* s = parse_constant(environment, "s");
    guard drop_s([&] { kst_delete_constant(ir, s); });
    constant_node* zero = parse_constant(environment, "0");
    guard drop_zero([&] { kst_delete_constant(ir, zero); });

    // Built from the inside out: for n = 2 the held term is 0, then s(0), then s(s(0)). With n = 0
    // the loop is skipped and plain 0 is returned.
    held_term numeral{ir, kst_new_constant_term(ir, 0, zero)};
    for (uint64_t i = 0; i < n; ++i) {
        held_term head{ir, kst_new_constant_term(ir, 0, s)};
        kst_protect_new_term_list argument(ir, 1);
        kst_fill_term_list(ir, argument.list, numeral.term);
        // Cleared before the next call, which may throw: otherwise both the list and the holder
        // would free the same term.
        numeral.term = nullptr; // the list holds it now
        numeral.term = kst_new_application_consume_term_list(ir, 0, head.term, argument.list);
        head.term = nullptr;
        argument.release();
    }
    term_node* result = numeral.term;
    numeral.term = nullptr;
    return result;
}

term_node* peano_application(kir_environment* environment, const char* name,
                             std::initializer_list<term_node*> arguments)
{
    _ir_context* ir = environment->ir;
    size_t taken = 0; // arguments that the list holds
    // Set up before anything that can throw, so a failed parse deletes every argument. With three
    // arguments and a failure while filling in the second, taken is 1: the list frees the first,
    // this guard the other two.
    guard drop_rest([&] {
        for (auto it = arguments.begin() + taken; it != arguments.end(); ++it)
            kst_delete_term_recursively(ir, *it);
    });
    constant_node* constant = parse_constant(environment, name);
    guard drop_constant([&] { kst_delete_constant(ir, constant); });

    held_term head{ir, kst_new_constant_term(ir, 0, constant)};
    kst_protect_new_term_list list(ir, static_cast<uint32_t>(arguments.size()));
    for (term_node* argument : arguments) {
        kst_fill_term_list(ir, list.list, argument);
        // Counted only once the fill has returned, so an argument is never left without an owner.
        ++taken;
    }
    term_node* application = kst_new_application_consume_term_list(ir, 0, head.term, list.list);
    head.term = nullptr;
    list.release();
    return application;
}

term_node* peano_operation(kir_environment* environment, const char* name,
                           std::initializer_list<uint64_t> arguments)
{
    _ir_context* ir = environment->ir;
    constant_node* constant = parse_constant(environment, name);
    guard drop_constant([&] { kst_delete_constant(ir, constant); });

    held_term head{ir, kst_new_constant_term(ir, 0, constant)};
    kst_protect_new_term_list list(ir, static_cast<uint32_t>(arguments.size()));
    for (uint64_t n : arguments) {
        // Held until the list has it, so a failing fill leaks nothing.
        held_term numeral{ir, peano_numeral(environment, n)};
        kst_fill_term_list(ir, list.list, numeral.term);
        numeral.term = nullptr;
    }
    term_node* application = kst_new_application_consume_term_list(ir, 0, head.term, list.list);
    head.term = nullptr;
    list.release();
    return application;
}

int64_t peano_value(const term_node* term)
{
    int64_t n = 0;
    term_node* t = const_cast<term_node*>(term);
    // The count includes the head, so 2 means one argument: slot 0 is the head, slot 1 the
    // argument. add(0, 0) has 3, leaves the loop and yields -1.
    while (kir_kind(t) == KIR_APPLICATION && kir_argument_count(t) == 2) {
        const term_node* head = kir_argument_slots(t)[0];
        if (kir_kind(head) != KIR_CONSTANT)
            return -1;
        const constant_node* constant = kir_constant_of(head);
        if (constant->value_kind != KIR_VALUE_SYMBOL ||
            std::strcmp(constant->value.symbol, "s") != 0)
            return -1;
        ++n;
        t = kir_argument_slots(t)[1];
    }
    if (kir_kind(t) != KIR_CONSTANT)
        return -1;
    const constant_node* constant = kir_constant_of(t);
    return constant->value_kind == KIR_VALUE_INTEGER && constant->value.integer == 0 ? n : -1;
}

} // namespace xf_examples
