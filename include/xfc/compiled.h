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

/* N term lists, null when empty; the ones still held are deleted at the end
 * with their terms, unless forget() said that none is. */
template <unsigned N> struct xfc_lists {
    _ir_context* ir;
    bool forgotten = false;
    _term_list* t[N];

    explicit xfc_lists(_ir_context* context) : ir(context)
    {
        for (unsigned i = 0; i < N; ++i)
            t[i] = nullptr;
    }
    xfc_lists(const xfc_lists&) = delete;
    xfc_lists& operator=(const xfc_lists&) = delete;
    ~xfc_lists()
    {
        if (forgotten)
            return;
        for (unsigned i = 0; i < N; ++i)
            kst_mem_delete_term_list(ir, t[i]);
    }
    /* Takes entry i out: returns it and leaves null. */
    _term_list* take(unsigned i)
    {
        _term_list* list = t[i];
        t[i] = nullptr;
        return list;
    }
    /* Deletes entry i with its terms, if it holds a list. */
    void drop(unsigned i)
    {
        _term_list* list = t[i];
        t[i] = nullptr;
        kst_mem_delete_term_list(ir, list);
    }
    /* Forgets every entry: their lists went elsewhere, or they are empty. */
    void forget() { forgotten = true; }
};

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
