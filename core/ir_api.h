// ir_api.h - what the library uses of the term IR library: the term layout
// (kind and info bits, the term id, the annotation field, the kinds'
// payloads), terms, term lists and their protected holder, variables,
// constants, types, the environment's named constants, and annotation tables.
#pragma once

#include <k_ir/k_ir.h>

namespace xf
{

// The memory context that an IR context holds (its first field).
inline _memory_context* ir_memory(_ir_context* ir)
{
    return ir->memory;
}

// Detaches a term from its slot: its annotation field becomes 0, then the slot null.
inline void detach(term_node** slot)
{
    (*slot)->annotation = 0;
    *slot = nullptr;
}

// Holds a term while more is built around it: a term still held when the
// holder goes out of scope is deleted recursively. The held term sits in a
// slot of the holder's own, so an operation that replaces the term in a slot
// (an evaluation that fires a rule) can be given slot(): the holder then holds
// whatever the slot holds, also when an exception passes.
class term_holder
{
  public:
    term_holder(_ir_context* ir, term_node* term) : ir_(ir), term_(term) {}
    term_holder(const term_holder&) = delete;
    term_holder& operator=(const term_holder&) = delete;
    // Most holders have given their term up by the time they go: no call then.
    ~term_holder()
    {
        if (term_ != nullptr)
            kst_delete_term_recursively(ir_, term_);
    }

    term_node* get() const { return term_; }
    term_node** slot() { return &term_; }
    // Holds a new term in place of one that it has been made of.
    void reset(term_node* term) { term_ = term; }
    // Gives the term up.
    term_node* release()
    {
        term_node* term = term_;
        term_ = nullptr;
        return term;
    }

  private:
    _ir_context* ir_;
    term_node* term_;
};

// The same for a term list: one still held is deleted with its terms.
class list_holder
{
  public:
    list_holder(_ir_context* ir, _term_list* list) : ir_(ir), list_(list) {}
    list_holder(const list_holder&) = delete;
    list_holder& operator=(const list_holder&) = delete;
    ~list_holder()
    {
        if (list_ != nullptr)
            kst_mem_delete_term_list(ir_, list_);
    }

    _term_list* get() const { return list_; }
    _term_list* release()
    {
        _term_list* list = list_;
        list_ = nullptr;
        return list;
    }

  private:
    _ir_context* ir_;
    _term_list* list_;
};

} // namespace xf
