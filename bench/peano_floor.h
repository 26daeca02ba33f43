// peano_floor.h - the seven Peano equations written by hand as direct
// functions over the term IR: no PIDs, no automaton, no tables, no binding
// table. It is the floor that the table-driven engine is measured against
// (bench/rewrite_bench.cpp, bench/compare).
//
// It does the term work of the rules and nothing else, in the same order:
// innermost first, every term built evaluated at once; the matched head
// constants and the pieces a right-hand side reuses are moved, the shell of
// an application that the left-hand side takes apart becomes an
// application of the right-hand side with as many slots, refilled and
// renewed (kst_renew_application, as compiled rules do), the other shells
// are deleted, the constants a right-hand side adds are new constant terms
// and a variable used twice is cloned. New applications are built through
// the IR's public operations (from their slots, head first), as any host
// would.
//
//   add(x, 0)     => x                     mul(x, 0)     => 0
//   add(x, s(y))  => s(add(x, y))          mul(x, s(y))  => add(mul(x, y), x)
//   fib(0) => 0   fib(s(0)) => s(0)        fib(s(s(x)))  => add(fib(s(x)), fib(x))
//
// The deep walks take no stack per level: normalizing goes down the last
// argument of an application whose head heads no equation (s(s(...)))
// in a loop, and add(x, s(y)) runs as a loop down y, each s(_) shell of y
// renewed as an s(_) of the sum.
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
    // normal form as it stands. Below an application whose head heads no
    // equation (it stays as it is once its parts are) the last argument is
    // the last work of the level: the walk goes on into it in the loop,
    // and so into an abstraction's body. One level of the recursion keeps a
    // small frame (it is not inlined into itself).
    [[gnu::noinline]] term_node* normalize(term_node* term)
    {
        term_node* root = term;
        term_node** slot = &root;
        for (;;) {
            term = *slot;
            if (kir_kind(term) == KIR_APPLICATION) {
                term_node** a = kir_argument_slots(term);
                const uint32_t count = kir_argument_count(term);
                if (!heads_an_equation(a[0])) {
                    for (uint32_t i = 0; i + 1 < count; ++i)
                        if (kir_kind(a[i]) > KIR_VARIABLE)
                            a[i] = normalize(a[i]);
                    slot = &a[count - 1];
                    continue;
                }
                for (uint32_t i = 0; i < count; ++i)
                    if (kir_kind(a[i]) > KIR_VARIABLE)
                        a[i] = normalize(a[i]);
                *slot = reduce(term);
                return root;
            }
            if (kir_kind(term) == KIR_ABSTRACTION) {
                slot = kir_body_slot(term);
                continue;
            }
            return root;
        }
    }

    bool heads_an_equation(const term_node* head) const
    {
        if (kir_kind(head) != KIR_CONSTANT)
            return false;
        const constant_node* c = kir_constant_of(head);
        return c == add_ || c == mul_ || c == fib_;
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

    // add(x, s(y)) => s(add(x, y)), as a loop: the add(_, _) shell is
    // refilled as add(x, y) and evaluated at once (the next round), and the
    // s(_) shell is renewed as the s(_) of the result, whose argument is the
    // sum of add(x, y): that sum is the next round's s(_) shell, which the
    // slot holds already, or, where the chain ends, x (add(x, 0) => x) or
    // add(x, y) itself (no equation takes it), written into the last s(_).
    // So a sum takes one pass down y and no stack.
    [[gnu::noinline]] term_node* add(term_node* term, term_node* head, term_node* x, term_node* y)
    {
        term_node* outer = nullptr; // the first s(_) shell: the sum, once the chain ends
        term_node** last = nullptr; // the argument slot of the last one
        term_node* sum;
        for (;;) {
            if (is_constant(y, zero_)) { // add(x, 0) => x
                sum = add_zero(term, head, y, x);
                break;
            }
            term_node* inner = successor_of(y);
            if (inner == nullptr) {
                sum = term;
                break;
            }
            ++applications_;
            kir_argument_slots(term)[2] = inner;
            kst_renew_application(ir_, term, 0);
            kst_renew_application(ir_, y, 0);
            if (outer == nullptr)
                outer = y;
            last = &kir_argument_slots(y)[1];
            y = inner;
        }
        if (last == nullptr)
            return sum;
        *last = sum;
        return outer;
    }
    [[gnu::noinline]] term_node* add_zero(term_node* term, term_node* head, term_node* zero,
                                          term_node* x)
    {
        ++applications_;
        kst_delete_term(ir_, head);
        kst_delete_term(ir_, zero);
        kst_delete_term(ir_, term);
        return x;
    }

    // mul(x, s(y)) => add(mul(x, y), x): the mul(_, _) shell is refilled as
    // mul(x, y); the s(_) shell and its head go (no application of two
    // slots is built); add and the copy of x are new.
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
            kir_argument_slots(term)[2] = inner;
            kst_renew_application(ir_, term, 0);
            term_node* product = mul(term, head, x, inner);
            return add(application(add_head, product, x_again), add_head, product, x_again);
        }
        return term;
    }

    // fib(s(s(x))) => add(fib(s(x)), fib(x)): the fib(_) shell is refilled
    // as fib(s(x)), the outer s(_) shell as s(x) and the inner one as
    // fib(x) (its s head goes, a new fib comes); add and the copy of x are
    // new.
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
            term_node** inner = kir_argument_slots(less);
            kst_delete_term(ir_, inner[0]);
            inner[0] = fib_again;
            inner[1] = x_again;
            kst_renew_application(ir_, less, 0);
            kir_argument_slots(k)[1] = x;
            kst_renew_application(ir_, k, 0);
            kst_renew_application(ir_, term, 0);
            term_node* first = fib(term, head, k);
            term_node* second = fib(less, fib_again, x_again);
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
