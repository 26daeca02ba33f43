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

// Takes the next new id, when no freed one is left (new_node takes those).
// The free stack is grown here, while a failure is still allowed, so that
// giving an id back never allocates.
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
    ++ir->live_terms;
    return ir->next_id++;
}

void give_id_back(context* ir, uint32_t id) noexcept
{
    clear_annotations(ir, id);
    if (--ir->live_terms == 0) {
        // No term lives: ids start again from 0 and a grown stack goes.
        ir->next_id = 0;
        ir->free_count = 0;
        if (ir->free_ids != ir->inline_free_ids) {
            release(ir->memory(), ir->free_ids);
            ir->free_ids = ir->inline_free_ids;
            ir->free_capacity = context::inline_id_room;
        }
        return;
    }
    ir->free_ids[ir->free_count++] = id;
}

// A node of `size` bytes with its header, id and annotation field set.
inline term_node* new_node(context* ir, size_t size, uint32_t kind, uint32_t info)
{
    auto* t = static_cast<term_node*>(allocate(ir->memory(), size));
    if (ir->free_count != 0) [[likely]] {
        // a freed id: taking it cannot fail
        ++ir->live_terms;
        t->id = ir->free_ids[--ir->free_count];
    } else {
        cleanup give_back([&] { release(ir->memory(), t); });
        t->id = take_new_id(ir);
        give_back.dismiss();
    }
    t->header = (kind << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
    t->annotation = 0;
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

// Gives back what the node itself holds, its id and its block.
void free_node(context* ir, term_node* t) noexcept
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
    give_id_back(ir, t->id);
    release(ir->memory(), t);
}

// A copy of one node: same kind, info field and payload, new id, annotation
// field 0, the children's slots empty. Takes the node's holds.
term_node* copy_node(context* ir, const term_node* source)
{
    const uint32_t info = kir_info(source);
    switch (kir_kind(source)) {
    case KIR_CONSTANT:
        return make_constant_term(ir, info, kir_constant_of(source));
    case KIR_VARIABLE:
        return make_variable_term(ir, info, kir_variable_of(source));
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
        if (count == 2) { // the common case, without a call to memset
            t->arguments[0] = nullptr;
            t->arguments[1] = nullptr;
        } else {
            for (uint32_t i = 0; i < count; ++i)
                t->arguments[i] = nullptr;
        }
        return &t->base;
    }
    }
}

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
    work_stack<item, 64> work(ir->memory());
    work.push({source, &root});
    while (!work.empty()) {
        const item next = work.pop();
        if (next.source == nullptr)
            continue;
        term_node* copy = copy_node(ir, next.source);
        *next.target = copy;
        copy_annotations(ir, next.source->id, copy->id);
        if (kir_kind(copy) == KIR_ABSTRACTION) {
            work.push(
                {reinterpret_cast<const kir_abstraction*>(next.source)->body, kir_body_slot(copy)});
        } else if (kir_kind(copy) == KIR_APPLICATION) {
            auto* a = reinterpret_cast<const kir_application*>(next.source);
            term_node** slots = kir_argument_slots(copy);
            work.reserve_more(a->argument_count);
            for (uint32_t i = a->argument_count; i-- > 0;)
                work.push({a->arguments[i], &slots[i]});
        }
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
        allocate(ir->memory(), sizeof(list_block) + size_t{capacity} * sizeof(term_node*)));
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
    release(ir->memory(), list);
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

term_node* make_constant_term(context* ir, uint32_t info, constant_node* c)
{
    if (c == nullptr)
        throw ut_exception("k_ir: a constant term needs a constant (null given)");
    hold(c);
    cleanup give_back([&] { release(ir, c); });
    term_node* t = new_node(ir, sizeof(kir_constant_term), KIR_CONSTANT, info);
    give_back.dismiss();
    reinterpret_cast<kir_constant_term*>(t)->constant = c;
    return t;
}

term_node* make_variable_term(context* ir, uint32_t info, variable_node* v)
{
    if (v == nullptr)
        throw ut_exception("k_ir: a variable term needs a variable (null given)");
    hold(v);
    cleanup give_back([&] { release(ir, v); });
    term_node* t = new_node(ir, sizeof(kir_variable_term), KIR_VARIABLE, info);
    give_back.dismiss();
    reinterpret_cast<kir_variable_term*>(t)->variable = v;
    return t;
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

// Deletes a whole term. The pending terms are threaded through their own
// annotation fields (they are being deleted), so nothing is allocated and
// nothing recurses.
void delete_term_tree(context* ir, term_node* root) noexcept
{
    if (root == nullptr)
        return;
    static_assert(sizeof(uint64_t) >= sizeof(uintptr_t));
    auto set_next = [](term_node* t, term_node* next) {
        t->annotation = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(next));
    };
    auto next_of = [](const term_node* t) {
        return reinterpret_cast<term_node*>(static_cast<uintptr_t>(t->annotation));
    };
    set_next(root, nullptr);
    term_node* pending = root;
    while (pending != nullptr) {
        term_node* t = pending;
        pending = next_of(t);
        if (kir_kind(t) == KIR_ABSTRACTION) {
            term_node* body = *kir_body_slot(t);
            if (body != nullptr) {
                set_next(body, pending);
                pending = body;
            }
        } else if (kir_kind(t) == KIR_APPLICATION) {
            term_node** slots = kir_argument_slots(t);
            for (uint32_t i = kir_argument_count(t); i-- > 0;) {
                if (slots[i] != nullptr) {
                    set_next(slots[i], pending);
                    pending = slots[i];
                }
            }
        }
        free_node(ir, t);
    }
}

} // namespace kir

using namespace kir;

extern "C" {

term_node* kst_new_constant_term(_ir_context* ir, uint32_t info, constant_node* constant)
{
    return make_constant_term(impl(ir), info, constant);
}

term_node* kst_new_variable_term(_ir_context* ir, uint32_t info, variable_node* variable)
{
    return make_variable_term(impl(ir), info, variable);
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
    term_node* t = list == nullptr ? make_application(ir, info, head, nullptr, 0)
                                   : make_application(ir, info, head, list->terms, list->count);
    if (list != nullptr)
        free_list_shell(ir, list);
    return t;
}

term_node* kst_clone_term(_ir_context* ir, const term_node* term)
{
    return clone_tree(impl(ir), term);
}

void kst_delete_term(_ir_context* ir, term_node* term)
{
    if (term != nullptr)
        free_node(impl(ir), term);
}

void kst_delete_term_recursively(_ir_context* ir, term_node* term)
{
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
    if (list == nullptr)
        throw ut_exception("k_ir: kst_fill_term_list into a null list");
    reserve(impl(ir), list, 1);
    list->terms[list->count++] = term;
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
