// store.h - the engine's term store: immutable nodes, shared freely and
// counted, in chunks of memory of the host's memory context.
//
// A node is never changed once it is made, so a term can sit in any number
// of places at once: a variable used twice is one pointer held twice. Every
// holder (a parent node, a register of a running rule, the caller) holds one
// reference; the node is given back to its size class's free list when the
// last one goes, and what it holds is let go in turn, with a list of its own
// instead of the C stack, so that a list of a million cells goes in a loop.
//
//   node:  header (u32)   the term IR's layout: bits 30-31 kind, 0-29 info
//          pid (u32)      the PID the library gives the term
//          refs (u32)     the references held
//          count (u32)    application: slots (the head included);
//                         abstraction: bound variables; else 0
//          slots[]        constant: the constant_node; variable: the
//                         variable_node; abstraction: the body, then the
//                         variables; application: the head, then the
//                         arguments
//
// A node of up to `small_slots` slots comes from its size class, refilled a
// chunk at a time; larger ones are blocks of their own. Chunks go back to
// the memory context when the store is destroyed. Free blocks are marked
// inaccessible for AddressSanitizer and valgrind, so that a use after the
// last reference fails there.
//
// A constant node holds one hold on its constant, a variable node on its
// variable, an abstraction on each bound variable (the term IR's holds), so
// that the store may outlive the terms it was made from. Immortal nodes (a
// program's constants) carry a count that never reaches 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

// Free blocks are inaccessible to AddressSanitizer, and to valgrind's
// memcheck where its headers were found and the program runs under it (its
// requests are skipped otherwise: they cost a few instructions each).
// XFE_UNPOISON makes a free block usable again; its first word, the link of
// its free list, reads as the value it holds (memcheck keeps the bytes of an
// inaccessible block, not whether they were written), the rest as unwritten.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define XFE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define XFE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#elif defined(XFE_HAVE_VALGRIND)
#include <valgrind/memcheck.h>
#define XFE_POISON(p, n)                                                                           \
    do {                                                                                           \
        if (under_valgrind_) [[unlikely]]                                                          \
            VALGRIND_MAKE_MEM_NOACCESS((p), (n));                                                  \
    } while (0)
#define XFE_UNPOISON(p, n)                                                                         \
    do {                                                                                           \
        if (under_valgrind_) [[unlikely]] {                                                        \
            VALGRIND_MAKE_MEM_UNDEFINED((p), (n));                                                 \
            VALGRIND_MAKE_MEM_DEFINED((p), sizeof(void*));                                         \
        }                                                                                          \
    } while (0)
#else
#define XFE_POISON(p, n) ((void)(p), (void)(n))
#define XFE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace xfc::engine_store
{

struct node {
    uint32_t header;
    uint32_t pid;
    uint32_t refs;
    uint32_t count;
    void* slots[1]; // as many as the kind needs

    uint32_t kind() const { return header >> KIR_KIND_SHIFT; }
    uint32_t info() const { return header & KIR_INFO_MASK; }
    node** parts() { return reinterpret_cast<node**>(slots); }
    node* part(uint32_t i) const { return static_cast<node*>(slots[i]); }
    constant_node* constant() const { return static_cast<constant_node*>(slots[0]); }
    variable_node* variable() const { return static_cast<variable_node*>(slots[0]); }
    node* body() const { return static_cast<node*>(slots[0]); }
    variable_node* bound_variable(uint32_t i) const { return static_cast<variable_node*>(slots[1 + i]); }
};

inline constexpr uint32_t immortal = 0x80000000u;

inline std::size_t node_bytes(uint32_t slots)
{
    return offsetof(node, slots) + sizeof(void*) * (slots > 1 ? slots : 1);
}

// The slots a node of this kind and count takes.
inline uint32_t slots_of(const node* n)
{
    switch (n->kind()) {
    case KIR_APPLICATION:
        return n->count;
    case KIR_ABSTRACTION:
        return 1 + n->count;
    default:
        return 1;
    }
}

inline void hold(node* n) { ++n->refs; }

class store
{
  public:
    static constexpr uint32_t small_slots = 16;

    store(_memory_context* memory, _ir_context* ir);
    ~store();
    store(const store&) = delete;
    store& operator=(const store&) = delete;

    // New nodes, each with one reference (the caller's). Each takes a hold
    // on its constant or variables; an application and an abstraction take
    // over the references of the parts they are given. Throw what the
    // memory context throws, having taken nothing over.
    node* new_constant(uint32_t info, uint32_t pid, constant_node* constant);
    node* new_variable(uint32_t info, uint32_t pid, variable_node* variable);
    node* new_abstraction(uint32_t info, uint32_t pid, node* body, uint32_t count,
                          variable_node* const* variables);
    // An application of `count` slots, the parts not yet written: the caller
    // fills parts()[0 .. count) before anyone else sees it.
    node* new_application(uint32_t info, uint32_t count)
    {
        node* n = take(count);
        n->header = (uint32_t{KIR_APPLICATION} << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
        n->pid = 0;
        n->refs = 1;
        n->count = count;
        return n;
    }

    // Lets go of one reference; the node and what only it held go back.
    void release(node* n)
    {
        if (--n->refs == 0)
            free_from(n);
    }

    // Nodes live now, and the most that lived at once.
    std::size_t live() const { return live_; }
    std::size_t peak() const { return peak_; }
    // Bytes taken from the memory context.
    std::size_t bytes() const { return bytes_; }

    // Called for a node about to go back (the engine's side tables).
    void (*on_free)(void* context, node* n) = nullptr;
    void* on_free_context = nullptr;

  private:
    // A block for a node of `slots` slots (a small one from its class).
    node* take(uint32_t slots)
    {
        if (slots <= small_slots && free_[slots] != nullptr) [[likely]] {
            void* block = free_[slots];
            XFE_UNPOISON(block, node_bytes(slots));
            free_[slots] = *static_cast<void**>(block);
            if (++live_ > peak_)
                peak_ = live_;
            return static_cast<node*>(block);
        }
        return take_slowly(slots);
    }
    void give_back(node* n, uint32_t slots)
    {
        --live_;
        if (slots > small_slots) [[unlikely]] {
            give_back_large(n, slots);
            return;
        }
        *reinterpret_cast<void**>(n) = free_[slots];
        free_[slots] = n;
        XFE_POISON(n, node_bytes(slots));
    }
    node* take_slowly(uint32_t slots);
    void give_back_large(node* n, uint32_t slots);
    void free_from(node* n);
    void refill(uint32_t slots);

    _memory_context* memory_;
    _ir_context* ir_;
    bool under_valgrind_ = false;
    void* free_[small_slots + 1] = {};
    std::vector<void*> chunks_;
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
    std::size_t bytes_ = 0;
};

} // namespace xfc::engine_store
