/* compiled.h - what the specialized rule functions of `xfc emit --compiled`
 * use besides the records: small owners of terms that delete what they still
 * hold when an exception passes, so that a rule that fails half-way leaves
 * nothing behind.
 *
 * A compiled rule keeps every term it owns in one xfc_terms<N>, its frame:
 * the bindings (the binding table of the records, one term a binding), the
 * emptied shells of the pattern's applications, the parts of an application
 * under construction and a term being evaluated (whose slot the evaluator
 * may rewrite). A term on its way into a builder's input sits in an
 * xfc_held. The lists that sequence variables bind sit in an xfc_lists<N>
 * (one list a binding), and a list on its way into an application in an
 * xfc_held_list. */
#ifndef XFC_COMPILED_H
#define XFC_COMPILED_H

#include <stddef.h>
#include <stdint.h>

#include <k_ir/k_ir.h>

#ifdef __cplusplus

#include <vector>

/* N owned pointers (terms or term lists), null when empty; the ones still
 * held are given to `Delete` at the end, unless forget() said that none is. */
template <class T, unsigned N, void (*Delete)(_ir_context*, T*)> struct xfc_owners {
    _ir_context* ir;
    bool forgotten = false;
    T* t[N];

    explicit xfc_owners(_ir_context* context) : ir(context)
    {
        for (unsigned i = 0; i < N; ++i)
            t[i] = nullptr;
    }
    xfc_owners(const xfc_owners&) = delete;
    xfc_owners& operator=(const xfc_owners&) = delete;
    ~xfc_owners()
    {
        if (forgotten)
            return;
        for (unsigned i = 0; i < N; ++i)
            if (t[i] != nullptr)
                Delete(ir, t[i]);
    }
    /* Takes entry i out: returns it and leaves null. */
    T* take(unsigned i)
    {
        T* owned = t[i];
        t[i] = nullptr;
        return owned;
    }
    /* Deletes entry i, if it holds anything. */
    void drop(unsigned i)
    {
        if (t[i] != nullptr) {
            T* owned = t[i];
            t[i] = nullptr;
            Delete(ir, owned);
        }
    }
    /* Forgets every entry: what they held went elsewhere, or they are empty. */
    void forget() { forgotten = true; }
};

/* N terms, each deleted with its subterms. */
template <unsigned N> using xfc_terms = xfc_owners<term_node, N, &kst_delete_term_recursively>;
/* N term lists, each deleted with its terms. */
template <unsigned N> using xfc_lists = xfc_owners<_term_list, N, &kst_mem_delete_term_list>;

/* One term list (perhaps null) of its own; deleted with its terms at the end
 * unless released. */
struct xfc_held_list {
    _ir_context* ir;
    _term_list* list;

    xfc_held_list(_ir_context* context, _term_list* l) : ir(context), list(l) {}
    xfc_held_list(const xfc_held_list&) = delete;
    xfc_held_list& operator=(const xfc_held_list&) = delete;
    ~xfc_held_list() { kst_mem_delete_term_list(ir, list); }
    _term_list* release()
    {
        _term_list* l = list;
        list = nullptr;
        return l;
    }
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
