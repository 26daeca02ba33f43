// kir_terms.cpp - terms and term lists: term ids, construction, deletion,
// cloning and comparison. The walkers keep their work on explicit stacks, so
// that a term of any depth is handled on a small C stack.
#include "kir_internal.h"

#include <string>

namespace kir
{

namespace
{

// ------------------------------------------------------------------
// Term ids
// ------------------------------------------------------------------

// Takes the next new id when no id is at hand (see id_at_hand): the free
// stack is grown here, while a failure is still allowed, so that giving an
// id back never allocates.
[[gnu::noinline]] uint32_t take_new_id(context* ir)
{
    if (ir->next_id == std::numeric_limits<uint32_t>::max())
        throw ut_exception("k_ir: too many live terms");
    if (ir->next_id == ir->free_capacity) {
        const uint64_t wanted = uint64_t{ir->free_capacity} * 2;
        const uint32_t capacity = wanted > std::numeric_limits<uint32_t>::max()
                                      ? std::numeric_limits<uint32_t>::max()
                                      : static_cast<uint32_t>(wanted);
        auto* ids = static_cast<uint32_t*>(allocate(ir->memory(), capacity * sizeof(uint32_t)));
        std::memcpy(ids, ir->free_ids, ir->free_count * sizeof(uint32_t));
        if (ir->free_ids != ir->inline_free_ids)
            release(ir->memory(), ir->free_ids);
        ir->free_ids = ids;
        ir->free_capacity = capacity;
    }
    return ir->next_id++;
}

// No term lives any more: ids start again from 0 and a grown stack goes.
[[gnu::noinline, gnu::cold]] void forget_ids(context* ir) noexcept
{
    ir->next_id = 0;
    ir->free_count = 0;
    if (ir->free_ids != ir->inline_free_ids) {
        release(ir->memory(), ir->free_ids);
        ir->free_ids = ir->inline_free_ids;
        ir->free_capacity = context::inline_id_room;
    }
}

// Whether an id can be taken without a failure: a freed one, or a new one
// within the free stack's room.
inline bool id_at_hand(const context* ir) noexcept
{
    return ir->free_count != 0 || ir->next_id < ir->free_capacity;
}

// Takes such an id: the most recently freed one when there is one.
inline uint32_t take_id_at_hand(context* ir) noexcept
{
    if (ir->free_count != 0) [[likely]]
        return ir->free_ids[--ir->free_count];
    return ir->next_id++;
}

// The id of a new term.
inline uint32_t take_id(context* ir)
{
    if (id_at_hand(ir)) [[likely]]
        return take_id_at_hand(ir);
    return take_new_id(ir);
}

inline void set_up_node(term_node* t, uint32_t id, uint32_t kind, uint32_t info) noexcept
{
    t->header = (kind << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
    t->id = id;
    t->annotation = 0;
}

// A new id for the node in `block`, whose block goes back when that fails.
[[gnu::noinline]] uint32_t take_new_id_for(context* ir, void* block)
{
    cleanup give_back([&] { release_block(ir, block); });
    const uint32_t id = take_new_id(ir);
    give_back.dismiss();
    return id;
}

// A node of `size` bytes with its header, id and annotation field set.
inline term_node* new_node(context* ir, size_t size, uint32_t kind, uint32_t info)
{
    auto* t = static_cast<term_node*>(allocate_block(ir, size));
    const uint32_t id = id_at_hand(ir) ? take_id_at_hand(ir) : take_new_id_for(ir, t);
    set_up_node(t, id, kind, info);
    return t;
}

size_t abstraction_size(uint32_t count) noexcept
{
    return offsetof(kir_abstraction, variables) + size_t{count} * sizeof(variable_node*);
}

size_t application_size(uint32_t count) noexcept
{
    return offsetof(kir_application, arguments) + size_t{count} * sizeof(term_node*);
}

// Gives an id back: onto the free stack, or, when it is the last live one,
// ids start again from 0.
inline void give_back_id(context* ir, uint32_t id) noexcept
{
    if (ir->free_count + 1 == ir->next_id) [[unlikely]]
        forget_ids(ir);
    else
        ir->free_ids[ir->free_count++] = id;
}

// Gives back the holds of the node itself (not of its children).
inline void release_holds(context* ir, term_node* t) noexcept
{
    switch (kir_kind(t)) {
    case KIR_CONSTANT:
        release(ir, kir_constant_of(t));
        break;
    case KIR_VARIABLE:
        release(ir, kir_variable_of(t));
        break;
    case KIR_ABSTRACTION: {
        auto* a = reinterpret_cast<kir_abstraction*>(t);
        for (uint32_t i = 0; i < a->variable_count; ++i)
            release(ir, a->variables[i]);
        break;
    }
    default:
        break;
    }
}

// The rest of freeing a node whose holds are given back: its id, its
// annotation values (when a table has held any) and its block. Never
// throws (no release function does); the block goes last, so that its
// release is a tail call, which a noexcept function could not make.
[[gnu::noinline]] void retire(context* ir, term_node* t)
{
    const uint32_t id = t->id;
    give_back_id(ir, id);
    if (ir->valued_tables != 0)
        clear_annotations(ir, id);
    release_block(ir, t);
}

[[gnu::noinline]] void free_node_in_full(context* ir, term_node* t)
{
    release_holds(ir, t);
    retire(ir, t);
}

// Frees a node: gives back its holds, its id and its block, and clears its
// annotation values. The common case (an application, or a constant or
// variable term whose object keeps other holds; ids still live; no value
// set, or only the PID table's) goes without a call but the block's
// release, and without a stack frame.
[[gnu::always_inline]] inline void free_node(context* ir, term_node* t)
{
    const uint32_t kind = kir_kind(t);
    uint32_t* holds = nullptr;
    if (kind == KIR_CONSTANT) {
        constant_node* c = kir_constant_of(t);
        if (c == nullptr || c->holds <= 1) [[unlikely]]
            return free_node_in_full(ir, t); // the constant may go
        holds = &c->holds;
    } else if (kind == KIR_VARIABLE) {
        variable_node* v = kir_variable_of(t);
        if (v == nullptr || v->holds <= 1) [[unlikely]]
            return free_node_in_full(ir, t); // the variable may go
        holds = &v->holds;
    } else if (kind == KIR_ABSTRACTION) [[unlikely]] {
        return free_node_in_full(ir, t);
    }
    const uint32_t clearing = ir->clear_mode;
    if (ir->free_count + 1 == ir->next_id || clearing == context::clear_every) [[unlikely]] {
        if (holds != nullptr)
            --*holds;
        return retire(ir, t);
    }
    if (holds != nullptr)
        --*holds;
    const uint32_t id = t->id;
    ir->free_ids[ir->free_count++] = id;
    if (clearing == context::clear_first)
        clear_first_values(ir, id);
    release_block(ir, t);
}

// An application all of whose slots are empty.
inline bool is_empty_application(term_node* t) noexcept
{
    if (kir_kind(t) != KIR_APPLICATION)
        return false;
    term_node** slots = kir_argument_slots(t);
    for (uint32_t i = 0, n = kir_argument_count(t); i < n; ++i)
        if (slots[i] != nullptr)
            return false;
    return true;
}

// A constant or variable term of an object that is there. The node is made
// before the hold is taken, so that a failure has nothing to give back.
inline term_node* new_leaf(context* ir, uint32_t info, constant_node* c)
{
    if (c->holds == std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw_hold_overflow();
    term_node* t = new_node(ir, sizeof(kir_constant_term), KIR_CONSTANT, info);
    ++c->holds;
    reinterpret_cast<kir_constant_term*>(t)->constant = c;
    return t;
}
inline term_node* new_leaf(context* ir, uint32_t info, variable_node* v)
{
    if (v->holds == std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw_hold_overflow();
    term_node* t = new_node(ir, sizeof(kir_variable_term), KIR_VARIABLE, info);
    ++v->holds;
    reinterpret_cast<kir_variable_term*>(t)->variable = v;
    return t;
}

// The same without a call, or null where that needs one (no id or no
// block at hand, a hold count at its limit): the caller then makes the
// leaf the general way.
template <class Leaf, class Object>
inline term_node* leaf_at_hand(context* ir, uint32_t kind, uint32_t info, Object* object) noexcept
{
    if (object->holds == std::numeric_limits<uint32_t>::max() || !id_at_hand(ir)) [[unlikely]]
        return nullptr;
    auto* t = static_cast<Leaf*>(take_small_block(ir, sizeof(Leaf)));
    if (t == nullptr) [[unlikely]]
        return nullptr;
    set_up_node(&t->base, take_id_at_hand(ir), kind, info);
    ++object->holds;
    std::memcpy(reinterpret_cast<unsigned char*>(t) + sizeof(term_node), &object, sizeof object);
    return &t->base;
}

inline bool is_leaf(const term_node* t) noexcept
{
    return kir_kind(t) <= KIR_VARIABLE;
}

// A copy of a constant or variable term; one without its object cannot be
// copied (as it could not be made).
inline term_node* copy_leaf(context* ir, const term_node* source)
{
    if (kir_kind(source) == KIR_CONSTANT) {
        if (kir_constant_of(source) == nullptr) [[unlikely]]
            fail("k_ir: a constant term needs a constant (null given)");
        return new_leaf(ir, kir_info(source), kir_constant_of(source));
    }
    if (kir_variable_of(source) == nullptr) [[unlikely]]
        fail("k_ir: a variable term needs a variable (null given)");
    return new_leaf(ir, kir_info(source), kir_variable_of(source));
}

// Empties `count` slots; the common counts go without a call to memset.
inline void empty_slots(term_node** slots, uint32_t count) noexcept
{
    switch (count) {
    case 3:
        slots[2] = nullptr;
        [[fallthrough]];
    case 2:
        slots[1] = nullptr;
        [[fallthrough]];
    case 1:
        slots[0] = nullptr;
        return;
    default:
        std::memset(static_cast<void*>(slots), 0, size_t{count} * sizeof(term_node*));
        return;
    }
}

// A copy of one node: same kind, info field and payload, new id, annotation
// field 0, the children's slots empty. Takes the node's holds.
term_node* copy_node(context* ir, const term_node* source)
{
    const uint32_t info = kir_info(source);
    switch (kir_kind(source)) {
    case KIR_CONSTANT:
    case KIR_VARIABLE:
        return copy_leaf(ir, source);
    case KIR_ABSTRACTION: {
        auto* a = reinterpret_cast<const kir_abstraction*>(source);
        return make_abstraction(ir, info, a->variable_count, a->variables, nullptr);
    }
    default: {
        auto* a = reinterpret_cast<const kir_application*>(source);
        const uint32_t count = a->argument_count;
        auto* t = reinterpret_cast<kir_application*>(
            new_node(ir, application_size(count), KIR_APPLICATION, info));
        t->argument_count = count;
        t->reserved = 0;
        empty_slots(t->arguments, count);
        return &t->base;
    }
    }
}

// Gives the copy the annotation-table values of its source, when a table
// has held any.
inline void copy_values(context* ir, const term_node* source, const term_node* copy)
{
    switch (ir->clear_mode) {
    case context::clear_nothing:
        return;
    case context::clear_first:
        return copy_first_values(ir, source->id, copy->id);
    default:
        return copy_annotations(ir, source->id, copy->id);
    }
}

// Copies in preorder (a node, then its children from the first). The node
// to copy next is kept at hand; the others still to come wait on the stack.
// The leaves among an application's arguments that come before any other
// argument are copied with the application (they are next in preorder), so
// that a chain such as s(s(...)) goes without the stack.
term_node* clone_tree(context* ir, const term_node* source)
{
    if (source == nullptr)
        return nullptr;
    struct item {
        const term_node* source;
        term_node** target;
    };
    term_node* root = nullptr;
    // The copy is complete at every step, with empty slots where children
    // are still to come, so a failure deletes it as it stands.
    cleanup on_failure([&] { delete_term_tree(ir, root); });
    if (is_leaf(source)) {
        root = copy_leaf(ir, source);
        copy_values(ir, source, root);
        on_failure.dismiss();
        return root;
    }
    work_stack<item, 64> work(ir->memory());
    item next{source, &root};
    for (;;) {
        const term_node* from = next.source;
        const uint32_t kind = kir_kind(from);
        if (kind == KIR_APPLICATION) {
            auto* a = reinterpret_cast<const kir_application*>(from);
            const uint32_t count = a->argument_count;
            auto* t = reinterpret_cast<kir_application*>(
                new_node(ir, application_size(count), KIR_APPLICATION, kir_info(from)));
            t->argument_count = count;
            t->reserved = 0;
            empty_slots(t->arguments, count);
            *next.target = &t->base;
            copy_values(ir, from, &t->base);
            uint32_t rest = 0; // the first argument that is not copied here
            for (; rest < count; ++rest) {
                const term_node* child = a->arguments[rest];
                if (child == nullptr)
                    continue;
                if (!is_leaf(child))
                    break;
                t->arguments[rest] = copy_leaf(ir, child);
                copy_values(ir, child, t->arguments[rest]);
            }
            if (rest < count) {
                if (count - rest > 1) {
                    work.reserve_more(count - rest - 1);
                    for (uint32_t i = count - 1; i > rest; --i)
                        if (a->arguments[i] != nullptr)
                            work.push({a->arguments[i], &t->arguments[i]});
                }
                next = {a->arguments[rest], &t->arguments[rest]};
                continue;
            }
        } else if (kind == KIR_ABSTRACTION) {
            term_node* copy = copy_node(ir, from);
            *next.target = copy;
            copy_values(ir, from, copy);
            const term_node* body = reinterpret_cast<const kir_abstraction*>(from)->body;
            if (body != nullptr) {
                next = {body, kir_body_slot(copy)};
                continue;
            }
        } else {
            term_node* copy = copy_leaf(ir, from);
            *next.target = copy;
            copy_values(ir, from, copy);
        }
        if (work.empty())
            break;
        next = work.pop();
    }
    on_failure.dismiss();
    return root;
}

// ------------------------------------------------------------------
// Comparison
// ------------------------------------------------------------------

// Where a variable is bound: the number of abstractions between the
// occurrence and its binder, and its index there (the last of equal entries
// wins). depth < 0: free.
struct binding_position {
    int64_t depth;
    uint32_t index;
};

template <class Stack>
binding_position find_binding(const Stack& binders, const variable_node* v) noexcept
{
    for (size_t d = binders.size(); d-- > 0;) {
        const kir_abstraction* a = binders[d];
        for (uint32_t i = a->variable_count; i-- > 0;)
            if (a->variables[i] == v)
                return {static_cast<int64_t>(binders.size() - 1 - d), i};
    }
    return {-1, 0};
}

bool isomorphic(context* ir, const term_node* a, const term_node* b)
{
    if (a == b)
        return true;
    struct item {
        const term_node* a;
        const term_node* b;
        bool leave; // leaving an abstraction pair: drop its binders
    };
    work_stack<item, 64> work(ir->memory());
    work_stack<const kir_abstraction*, 32> binders_a(ir->memory());
    work_stack<const kir_abstraction*, 32> binders_b(ir->memory());
    work.push({a, b, false});
    while (!work.empty()) {
        const item next = work.pop();
        if (next.leave) {
            binders_a.pop();
            binders_b.pop();
            continue;
        }
        const term_node* x = next.a;
        const term_node* y = next.b;
        if (x == nullptr || y == nullptr) {
            if (x != y)
                return false;
            continue;
        }
        const uint32_t kind = kir_kind(x);
        if (kind != kir_kind(y))
            return false;
        switch (kind) {
        case KIR_CONSTANT:
            if (kir_constant_of(x) != kir_constant_of(y))
                return false;
            break;
        case KIR_VARIABLE: {
            const variable_node* u = kir_variable_of(x);
            const variable_node* v = kir_variable_of(y);
            const binding_position p = find_binding(binders_a, u);
            const binding_position q = find_binding(binders_b, v);
            if (p.depth != q.depth)
                return false;
            if (p.depth < 0 ? u != v : p.index != q.index)
                return false;
            break;
        }
        case KIR_ABSTRACTION: {
            auto* s = reinterpret_cast<const kir_abstraction*>(x);
            auto* t = reinterpret_cast<const kir_abstraction*>(y);
            if (s->variable_count != t->variable_count)
                return false;
            for (uint32_t i = 0; i < s->variable_count; ++i)
                if (s->variables[i]->type != t->variables[i]->type)
                    return false;
            binders_a.push(s);
            binders_b.push(t);
            work.push({nullptr, nullptr, true});
            work.push({s->body, t->body, false});
            break;
        }
        default: {
            auto* s = reinterpret_cast<const kir_application*>(x);
            auto* t = reinterpret_cast<const kir_application*>(y);
            if (s->argument_count != t->argument_count)
                return false;
            work.reserve_more(s->argument_count);
            for (uint32_t i = s->argument_count; i-- > 0;)
                work.push({s->arguments[i], t->arguments[i], false});
            break;
        }
        }
    }
    return true;
}

// ------------------------------------------------------------------
// Lists
// ------------------------------------------------------------------

_term_list* new_list(context* ir, uint32_t capacity)
{
    auto* block = static_cast<list_block*>(
        allocate_block(ir, sizeof(list_block) + size_t{capacity} * sizeof(term_node*)));
    _term_list* list = &block->list;
    list->count = 0;
    list->capacity = capacity;
    list->terms = inline_terms(list);
    return list;
}

// Makes room for `extra` more terms; the list is unchanged on failure.
[[gnu::noinline]] void grow(context* ir, _term_list* list, uint32_t extra)
{
    const uint64_t needed = uint64_t{list->count} + extra;
    if (needed > std::numeric_limits<uint32_t>::max())
        throw ut_exception("k_ir: a term list longer than 2^32 - 1 terms");
    uint64_t capacity = list->capacity < 4 ? 4 : uint64_t{list->capacity} * 2;
    if (capacity < needed)
        capacity = needed;
    if (capacity > std::numeric_limits<uint32_t>::max())
        capacity = std::numeric_limits<uint32_t>::max();
    auto* terms = static_cast<term_node**>(allocate(ir->memory(), capacity * sizeof(term_node*)));
    std::memcpy(terms, list->terms, size_t{list->count} * sizeof(term_node*));
    if (list->terms != inline_terms(list))
        release(ir->memory(), list->terms);
    list->terms = terms;
    list->capacity = static_cast<uint32_t>(capacity);
}

inline void reserve(context* ir, _term_list* list, uint32_t extra)
{
    if (uint64_t{list->count} + extra > list->capacity) [[unlikely]]
        grow(ir, list, extra);
}

void free_list_shell(context* ir, _term_list* list) noexcept
{
    if (list->terms != inline_terms(list))
        release(ir->memory(), list->terms);
    release_block(ir, block_of(list));
}

// At most this many unused slots of a consumed list's block are carried over
// into the application made in it; a list with more room is copied into a
// block of the application's own size.
constexpr uint32_t in_place_slack = 4;

// Whether the application that consumes `list` can be made in the list's own
// block (see list_block): the terms are inline, the block has little room to
// spare, and one more slot (the head) keeps the count within 32 bits.
inline bool fits_in_place(_term_list* list) noexcept
{
    return list->terms == inline_terms(list) && list->capacity - list->count <= in_place_slack &&
           list->count != std::numeric_limits<uint32_t>::max();
}

// Makes the application in the list's block, under the id given: the terms
// stay where they are, the head goes where the list's record was.
inline term_node* form_in_place(uint32_t id, uint32_t info, term_node* head,
                                _term_list* list) noexcept
{
    const uint32_t count = list->count;
    auto* a = reinterpret_cast<kir_application*>(block_of(list));
    set_up_node(&a->base, id, KIR_APPLICATION, info);
    a->argument_count = count + 1;
    a->reserved = 0;
    a->arguments[0] = head;
    return &a->base;
}

// Everything but the common case of kst_new_application_consume_term_list:
// no list, a list to copy, or no id at hand.
[[gnu::noinline]] term_node* consume_list(context* ir, uint32_t info, term_node* head,
                                          _term_list* list)
{
    if (list == nullptr)
        return make_application(ir, info, head, nullptr, 0);
    if (fits_in_place(list))
        return form_in_place(take_id(ir), info, head, list); // only take_id may throw
    term_node* t = make_application(ir, info, head, list->terms, list->count);
    free_list_shell(ir, list);
    return t;
}

// Copies 1 to 4 slots without a call to memcpy.
inline void copy_slots(term_node** target, term_node* const* source, uint32_t count) noexcept
{
    target[0] = source[0];
    if (count > 1)
        target[1] = source[1];
    if (count > 2)
        target[2] = source[2];
    if (count > 3)
        target[3] = source[3];
}

// Everything but the common case of kst_new_application_n: bad arguments,
// many slots, no id at hand, or no block at hand.
[[gnu::noinline]] term_node* application_of_slots(context* ir, uint32_t info, uint32_t count,
                                                  term_node* const* slots)
{
    if (count - 1 < 4 && slots != nullptr && id_at_hand(ir)) {
        // The id is taken first (and given back if the block cannot be
        // had), so that little needs keeping across the allocation.
        const uint32_t id = take_id_at_hand(ir);
        kir_application* a;
        try {
            a = static_cast<kir_application*>(allocate_block(ir, application_size(count)));
        } catch (...) {
            give_back_id(ir, id);
            throw;
        }
        set_up_node(&a->base, id, KIR_APPLICATION, info);
        a->argument_count = count;
        a->reserved = 0;
        copy_slots(a->arguments, slots, count);
        return &a->base;
    }
    if (count == 0)
        fail("k_ir: an application needs at least its head (argument count 0 given)");
    if (slots == nullptr)
        fail("k_ir: an application's slots are missing (null given)");
    return make_application(ir, info, slots[0], slots + 1, count - 1);
}

// Appends to a list that is full (or null, which throws); out of line, so that
// the common append needs no stack frame.
[[gnu::noinline]] void fill_growing(context* ir, _term_list* list, term_node* term)
{
    if (list == nullptr)
        throw ut_exception("k_ir: kst_fill_term_list into a null list");
    reserve(ir, list, 1);
    list->terms[list->count++] = term;
}

void delete_list(context* ir, _term_list* list) noexcept
{
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; ++i)
        delete_term_tree(ir, list->terms[i]);
    free_list_shell(ir, list);
}

} // namespace

// The node is made before the hold is taken, so that a failure has nothing
// to give back.
term_node* make_constant_term(context* ir, uint32_t info, constant_node* c)
{
    if (c == nullptr)
        fail("k_ir: a constant term needs a constant (null given)");
    return new_leaf(ir, info, c);
}

term_node* make_variable_term(context* ir, uint32_t info, variable_node* v)
{
    if (v == nullptr)
        fail("k_ir: a variable term needs a variable (null given)");
    return new_leaf(ir, info, v);
}

term_node* make_abstraction(context* ir, uint32_t info, uint32_t count,
                            variable_node* const* variables, term_node* body)
{
    if (count != 0 && variables == nullptr)
        throw ut_exception("k_ir: an abstraction of " + std::to_string(count) +
                           " variables without the variables");
    for (uint32_t i = 0; i < count; ++i) {
        if (variables[i] == nullptr)
            throw ut_exception("k_ir: an abstraction with a null variable");
        // Room for one hold per listing (a variable may be listed twice).
        if (uint64_t{variables[i]->holds} + count > std::numeric_limits<uint32_t>::max())
            throw ut_exception("k_ir: an object's hold count would overflow");
    }
    auto* a = reinterpret_cast<kir_abstraction*>(
        new_node(ir, abstraction_size(count), KIR_ABSTRACTION, info));
    a->body = body;
    a->variable_count = count;
    a->reserved = 0;
    for (uint32_t i = 0; i < count; ++i) {
        a->variables[i] = variables[i];
        ++variables[i]->holds;
    }
    return &a->base;
}

term_node* make_application(context* ir, uint32_t info, term_node* head, term_node* const* args,
                            uint32_t count)
{
    if (count == std::numeric_limits<uint32_t>::max())
        throw ut_exception("k_ir: an application of more than 2^32 - 2 arguments");
    const uint32_t total = count + 1;
    auto* a = reinterpret_cast<kir_application*>(
        new_node(ir, application_size(total), KIR_APPLICATION, info));
    a->argument_count = total;
    a->reserved = 0;
    a->arguments[0] = head;
    // most applications have a few arguments: no call to memcpy for them
    for (uint32_t i = 0; i < count; ++i)
        a->arguments[i + 1] = args[i];
    return &a->base;
}

// Deletes a whole term, in preorder (a node, then its children from the
// first). The node to delete next is kept at hand; the others still pending
// are threaded through their own annotation fields (they are being deleted),
// so nothing is allocated and nothing recurses, and a leaf or an emptied
// shell goes without linking anything.
void delete_term_tree(context* ir, term_node* t) noexcept
{
    if (t == nullptr)
        return;
    static_assert(sizeof(uint64_t) >= sizeof(uintptr_t));
    term_node* pending = nullptr;
    for (;;) {
        term_node* next = nullptr;
        const uint32_t kind = kir_kind(t);
        if (kind == KIR_APPLICATION) {
            term_node** slots = kir_argument_slots(t);
            for (uint32_t i = kir_argument_count(t); i-- > 0;) {
                term_node* child = slots[i];
                if (child == nullptr)
                    continue;
                if (next != nullptr) {
                    next->annotation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pending));
                    pending = next;
                }
                next = child;
            }
        } else if (kind == KIR_ABSTRACTION) {
            next = *kir_body_slot(t);
        }
        free_node(ir, t);
        if (next == nullptr) {
            if (pending == nullptr)
                return;
            next = pending;
            pending = reinterpret_cast<term_node*>(static_cast<uintptr_t>(next->annotation));
        }
        t = next;
    }
}

} // namespace kir

using namespace kir;

extern "C" {

term_node* kst_new_constant_term(_ir_context* context_record, uint32_t info,
                                 constant_node* constant)
{
    context* ir = impl(context_record);
    if (constant != nullptr) [[likely]]
        if (term_node* t = leaf_at_hand<kir_constant_term>(ir, KIR_CONSTANT, info, constant))
            return t;
    return make_constant_term(ir, info, constant);
}

term_node* kst_new_variable_term(_ir_context* context_record, uint32_t info,
                                 variable_node* variable)
{
    context* ir = impl(context_record);
    if (variable != nullptr) [[likely]]
        if (term_node* t = leaf_at_hand<kir_variable_term>(ir, KIR_VARIABLE, info, variable))
            return t;
    return make_variable_term(ir, info, variable);
}

term_node* kst_new_abstraction(_ir_context* ir, uint32_t info, uint32_t count,
                               variable_node** variables, term_node* body)
{
    return make_abstraction(impl(ir), info, count, variables, body);
}

term_node* kst_new_application_consume_term_list(_ir_context* context_record, uint32_t info,
                                                 term_node* head, _term_list* list)
{
    context* ir = impl(context_record);
    // The common case, without a stack frame: the list's block becomes the
    // application, under an id at hand.
    if (list != nullptr && fits_in_place(list) && id_at_hand(ir)) [[likely]]
        return form_in_place(take_id_at_hand(ir), info, head, list);
    return consume_list(ir, info, head, list);
}

term_node* kst_new_application_n(_ir_context* context_record, uint32_t info,
                                 uint32_t argument_count, term_node* const* arguments)
{
    context* ir = impl(context_record);
    // The common case: up to four slots, an id at hand and a block on the
    // heap's free list, taken inline: no call and no stack frame.
    if (argument_count - 1 < 4 && arguments != nullptr && id_at_hand(ir)) [[likely]] {
        auto* a = static_cast<kir_application*>(
            take_small_block(ir, application_size(argument_count)));
        if (a != nullptr) [[likely]] {
            set_up_node(&a->base, take_id_at_hand(ir), KIR_APPLICATION, info);
            a->argument_count = argument_count;
            a->reserved = 0;
            copy_slots(a->arguments, arguments, argument_count);
            return &a->base;
        }
    }
    return application_of_slots(ir, info, argument_count, arguments);
}

void kst_renew_application(_ir_context* context_record, term_node* term, uint32_t info)
{
    context* ir = impl(context_record);
    if (term == nullptr || kir_kind(term) != KIR_APPLICATION)
        throw ut_exception("k_ir: kst_renew_application needs an application");
    set_up_node(term, term->id, KIR_APPLICATION, info);
    // What a delete of the node would clear, so that the node reads as a
    // new one in every table.
    switch (ir->clear_mode) {
    case context::clear_nothing:
        break;
    case context::clear_first:
        clear_first_values(ir, term->id);
        break;
    default:
        clear_annotations(ir, term->id);
        break;
    }
}

term_node* kst_clone_term(_ir_context* context_record, const term_node* term)
{
    context* ir = impl(context_record);
    // A leaf without values to copy needs no walk and nothing to undo.
    if (term != nullptr && is_leaf(term) && ir->valued_tables == 0)
        return copy_leaf(ir, term);
    return clone_tree(ir, term);
}

void kst_delete_term(_ir_context* ir, term_node* term)
{
    if (term != nullptr)
        free_node(impl(ir), term);
}

void kst_delete_term_recursively(_ir_context* ir, term_node* term)
{
    if (term == nullptr)
        return;
    // A leaf, or the shell of an application taken apart, needs no walk.
    if (kir_kind(term) <= KIR_VARIABLE || is_empty_application(term))
        free_node(impl(ir), term);
    else
        delete_term_tree(impl(ir), term);
}

int kst_isomorphic_terms_ignore_annot(_ir_context* ir, const term_node* a, const term_node* b)
{
    return isomorphic(impl(ir), a, b) ? 1 : 0;
}

_term_list* kst_new_term_list(_ir_context* ir, uint32_t capacity)
{
    return new_list(impl(ir), capacity);
}

void kst_fill_term_list(_ir_context* ir, _term_list* list, term_node* term)
{
    if (list != nullptr && list->count < list->capacity) [[likely]] {
        list->terms[list->count++] = term;
        return;
    }
    fill_growing(impl(ir), list, term);
}

void kst_concat_term_list(_ir_context* context_record, _term_list* list, _term_list* other)
{
    if (other == nullptr)
        return;
    if (list == nullptr)
        throw ut_exception("k_ir: kst_concat_term_list into a null list");
    if (list == other)
        throw ut_exception("k_ir: kst_concat_term_list of a list with itself");
    context* ir = impl(context_record);
    reserve(ir, list, other->count);
    for (uint32_t i = 0; i < other->count; ++i)
        list->terms[list->count + i] = other->terms[i];
    list->count += other->count;
    free_list_shell(ir, other);
}

_term_list* kst_clone_term_list(_ir_context* context_record, const _term_list* list)
{
    if (list == nullptr)
        return nullptr;
    context* ir = impl(context_record);
    _term_list* copy = new_list(ir, list->count);
    cleanup on_failure([&] { delete_list(ir, copy); });
    for (uint32_t i = 0; i < list->count; ++i) {
        copy->terms[i] = clone_tree(ir, list->terms[i]);
        copy->count = i + 1;
    }
    on_failure.dismiss();
    return copy;
}

void kst_mem_delete_term_list(_ir_context* ir, _term_list* list)
{
    delete_list(impl(ir), list);
}

} // extern "C"

void kst_delete_term_recursively_CPP(_ir_context* ir, term_node* term)
{
    delete_term_tree(impl(ir), term);
}

void kst_mem_delete_term_list_CPP(_ir_context* ir, _term_list* list)
{
    delete_list(impl(ir), list);
}
