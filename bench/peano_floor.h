// peano_floor.h - the seven Peano equations written by hand as direct
// recursive functions over the term IR: no PIDs, no automaton, no tables, no
// binding table. It is the floor that the table-driven engine is measured
// against (bench/rewrite_bench.cpp, bench/compare).
//
// It does the term work of the rules and nothing else, in the same order:
// innermost first, every term built evaluated at once; the matched head
// constants and the pieces a right-hand side reuses are moved, the
// application shells the left-hand side takes apart are deleted, the
// constants a right-hand side adds are new constant terms and a variable
// used twice is cloned. Applications are built through the IR's public
// operations (from their slots, head first), as any host would.
//
//   add(x, 0)     => x                     mul(x, 0)     => 0
//   add(x, s(y))  => s(add(x, y))          mul(x, s(y))  => add(mul(x, y), x)
//   fib(0) => 0   fib(s(0)) => s(0)        fib(s(s(x)))  => add(fib(s(x)), fib(x))
#pragma once

#include <cstdint>
#include <cstring>

#include <k_ir/k_ir.h>

namespace xf_bench
{

class peano_floor
{
  public:
    // The constants are those of the Peano transformer running on the
    // environment: the named s, add, mul and fib, and the integer 0.
    explicit peano_floor(kir_environment* environment)
        : ir_(environment->ir), s_(kst_name_to_constant(environment, "s")),
          add_(kst_name_to_constant(environment, "add")),
          mul_(kst_name_to_constant(environment, "mul")),
          fib_(kst_name_to_constant(environment, "fib"))
    {
        const kir_text zero_text = {"0", 1};
        zero_ = kst_parse_constant(environment, &zero_text);
    }
    ~peano_floor() { kst_delete_constant(ir_, zero_); }
    peano_floor(const peano_floor&) = delete;
    peano_floor& operator=(const peano_floor&) = delete;

    uint64_t applications() const { return applications_; }
    void reset_count() { applications_ = 0; }

    // Rewrites the term in the slot to its normal form.
    void evaluate(term_node** slot) { *slot = normalize(*slot); }

  private:
    // The parts first, then the term itself. A constant or variable is in
    // normal form as it stands; one level of the recursion keeps a small
    // frame (it is not inlined into itself).
    [[gnu::noinline]] term_node* normalize(term_node* term)
    {
        if (kir_kind(term) == KIR_APPLICATION) {
            for (term_node **slot = kir_argument_slots(term),
                           **end = slot + kir_argument_count(term);
                 slot != end; ++slot)
                if (kir_kind(*slot) > KIR_VARIABLE)
                    *slot = normalize(*slot);
            return reduce(term);
        }
        if (kir_kind(term) == KIR_ABSTRACTION) {
            term_node** body = kir_body_slot(term);
            *body = normalize(*body);
        }
        return term;
    }

    bool is_constant(const term_node* term, const constant_node* constant) const
    {
        return kir_kind(term) == KIR_CONSTANT && kir_constant_of(term) == constant;
    }
    // s(_): the argument, else null.
    term_node* successor_of(term_node* term) const
    {
        if (kir_kind(term) != KIR_APPLICATION || kir_argument_count(term) != 2 ||
            !is_constant(kir_argument_slots(term)[0], s_))
            return nullptr;
        return kir_argument_slots(term)[1];
    }

    // Out of line, so that the slots live in their own frame and not in the
    // frames of the recursion.
    [[gnu::noinline]] term_node* application(term_node* head, term_node* argument)
    {
        term_node* const slots[] = {head, argument};
        return kst_new_application_n(ir_, 0, 2, slots);
    }
    [[gnu::noinline]] term_node* application(term_node* head, term_node* first,
                                             term_node* second)
    {
        term_node* const slots[] = {head, first, second};
        return kst_new_application_n(ir_, 0, 3, slots);
    }
    term_node* constant_term(constant_node* constant)
    {
        return kst_new_constant_term(ir_, 0, constant);
    }

    // An application whose arguments are in normal form: the equation that
    // applies, if any. The equations of each head are a function apiece,
    // called last, so that the dispatch needs no frame of its own; an
    // application that an equation builds goes straight to the function of
    // its head, which is the same.
    term_node* reduce(term_node* term)
    {
        term_node** a = kir_argument_slots(term);
        if (kir_kind(a[0]) != KIR_CONSTANT)
            return term;
        const constant_node* head = kir_constant_of(a[0]);
        const uint32_t count = kir_argument_count(term);
        if (head == add_ && count == 3)
            return add(term, a[0], a[1], a[2]);
        if (head == mul_ && count == 3)
            return mul(term, a[0], a[1], a[2]);
        if (head == fib_ && count == 2)
            return fib(term, a[0], a[1]);
        return term;
    }

    // add(x, s(y)) recurses once per s: its frame keeps s alone (the rest of
    // the step is out of line), so that a deep sum takes little stack.
    [[gnu::noinline]] term_node* add(term_node* term, term_node* head, term_node* x, term_node* y)
    {
        if (is_constant(y, zero_)) // add(x, 0) => x
            return add_zero(term, head, x, y);
        term_node* inner = successor_of(y);
        if (inner == nullptr)
            return term;
        // add(x, s(y)) => s(add(x, y))
        term_node* s = kir_argument_slots(y)[0];
        term_node* sum = add_succ(term, head, x, y, inner);
        term_node** a = kir_argument_slots(sum);
        // s(_) heads no equation: the new s(...) is in normal form
        return application(s, add(sum, a[0], a[1], a[2]));
    }
    [[gnu::noinline]] term_node* add_zero(term_node* term, term_node* head, term_node* x,
                                          term_node* y)
    {
        ++applications_;
        kst_delete_term(ir_, head);
        kst_delete_term(ir_, y);
        kst_delete_term(ir_, term);
        return x;
    }
    // The shells of add(x, s(y)) go, and add(x, y) is built.
    [[gnu::noinline]] term_node* add_succ(term_node* term, term_node* head, term_node* x,
                                          term_node* y, term_node* inner)
    {
        ++applications_;
        kst_delete_term(ir_, y);
        kst_delete_term(ir_, term);
        return application(head, x, inner);
    }

    [[gnu::noinline]] term_node* mul(term_node* term, term_node* head, term_node* x, term_node* y)
    {
        if (is_constant(y, zero_)) { // mul(x, 0) => 0
            ++applications_;
            kst_delete_term(ir_, head);
            kst_delete_term_recursively(ir_, x);
            kst_delete_term(ir_, term);
            return y;
        }
        if (term_node* inner = successor_of(y)) { // mul(x, s(y)) => add(mul(x, y), x)
            ++applications_;
            term_node* add_head = constant_term(add_);
            term_node* x_again = kst_clone_term(ir_, x);
            kst_delete_term(ir_, kir_argument_slots(y)[0]);
            kst_delete_term(ir_, y);
            kst_delete_term(ir_, term);
            term_node* product = mul(application(head, x, inner), head, x, inner);
            return add(application(add_head, product, x_again), add_head, product, x_again);
        }
        return term;
    }

    [[gnu::noinline]] term_node* fib(term_node* term, term_node* head, term_node* k)
    {
        if (is_constant(k, zero_)) { // fib(0) => 0
            ++applications_;
            kst_delete_term(ir_, head);
            kst_delete_term(ir_, term);
            return k;
        }
        term_node* less = successor_of(k);
        if (less == nullptr)
            return term;
        if (is_constant(less, zero_)) { // fib(s(0)) => s(0)
            ++applications_;
            kst_delete_term(ir_, head);
            kst_delete_term(ir_, term);
            return k;
        }
        if (term_node* x = successor_of(less)) { // fib(s(s(x))) => add(fib(s(x)), fib(x))
            ++applications_;
            term_node* add_head = constant_term(add_);
            term_node* fib_again = constant_term(fib_);
            term_node* x_again = kst_clone_term(ir_, x);
            term_node* s = kir_argument_slots(k)[0];
            kst_delete_term(ir_, kir_argument_slots(less)[0]);
            kst_delete_term(ir_, less);
            kst_delete_term(ir_, k);
            kst_delete_term(ir_, term);
            term_node* less_again = application(s, x);
            term_node* first = fib(application(head, less_again), head, less_again);
            term_node* second = fib(application(fib_again, x_again), fib_again, x_again);
            return add(application(add_head, first, second), add_head, first, second);
        }
        return term;
    }

    _ir_context* ir_;
    constant_node* s_;
    constant_node* add_;
    constant_node* mul_;
    constant_node* fib_;
    constant_node* zero_ = nullptr;
    uint64_t applications_ = 0;
};

} // namespace xf_bench
