/* compiled.h - what the specialized rule functions of `xfc emit --compiled`
 * use besides the records: small owners of terms that delete what they still
 * hold when an exception passes, so that a rule that fails half-way leaves
 * nothing behind.
 *
 * A compiled rule keeps its bindings in an xfc_terms<N> (the binding table
 * of the records, one term a binding), and the parts of an application under
 * construction in another; a term being evaluated sits in an xfc_held, whose
 * slot the evaluator may rewrite. */
#ifndef XFC_COMPILED_H
#define XFC_COMPILED_H

#include <stddef.h>
#include <stdint.h>

#include <k_ir/k_ir.h>

#ifdef __cplusplus

#include <vector>

/* N terms, null when empty; the ones still held are deleted at the end,
 * unless forget() said that none is. */
template <unsigned N> struct xfc_terms {
    _ir_context* ir;
    bool forgotten = false;
    term_node* t[N];

    explicit xfc_terms(_ir_context* context) : ir(context)
    {
        for (unsigned i = 0; i < N; ++i)
            t[i] = nullptr;
    }
    xfc_terms(const xfc_terms&) = delete;
    xfc_terms& operator=(const xfc_terms&) = delete;
    ~xfc_terms()
    {
        if (forgotten)
            return;
        for (unsigned i = 0; i < N; ++i)
            if (t[i] != nullptr)
                kst_delete_term_recursively(ir, t[i]);
    }
    /* Takes entry i out: returns it and leaves null. */
    term_node* take(unsigned i)
    {
        term_node* term = t[i];
        t[i] = nullptr;
        return term;
    }
    /* Deletes entry i, if it holds a term. */
    void drop(unsigned i)
    {
        if (t[i] != nullptr) {
            term_node* term = t[i];
            t[i] = nullptr;
            kst_delete_term_recursively(ir, term);
        }
    }
    /* Forgets every entry: their terms went elsewhere, or they are empty. */
    void forget() { forgotten = true; }
};

/* One term in a slot of its own; deleted at the end unless released. */
struct xfc_held {
    _ir_context* ir;
    term_node* term;

    xfc_held(_ir_context* context, term_node* t) : ir(context), term(t) {}
    xfc_held(const xfc_held&) = delete;
    xfc_held& operator=(const xfc_held&) = delete;
    ~xfc_held()
    {
        if (term != nullptr)
            kst_delete_term_recursively(ir, term);
    }
    term_node* release()
    {
        term_node* t = term;
        term = nullptr;
        return t;
    }
};

#endif
#endif
