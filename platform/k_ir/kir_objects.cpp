// kir_objects.cpp - IR contexts and environments; interned types and
// constants; type constructors; variables; named constants; holds.
#include "kir_internal.h"

#include <cstring>
#include <string>

namespace kir
{

namespace
{

// Keeps the objects that IR terms refer to and counts who holds them. Types and constants are
// interned: a lookup by content comes before each allocation, so equal ones share one node and can
// be compared by pointer. A constant or variable holds its type, a type holds its arguments, and
// an environment's entry holds the constant it names, so one release can set off others.
// Constructors sit in a vector and are referred to by index, with counts of their live types and
// constants. The extern "C" functions check arguments and hand on to the functions in namespace
// kir.
constexpr uint64_t hash_seed = 0x6b69725f6f626a73ull; // "kir_objs"

// Hashes the two words as one 16-byte buffer, so their order matters: (1, 2) and (2, 1) are
// different input.
size_t mix(uint64_t a, uint64_t b) noexcept
{
    const uint64_t words[2] = {a, b};
    return static_cast<size_t>(ut_hash_n_bytes(hash_seed, sizeof words, words));
}

// The argument array follows the block in the same allocation, so releasing the block releases the
// array with it.
type_node** arguments_of(type_block* block) noexcept
{
    return reinterpret_cast<type_node**>(block + 1);
}

// The symbol's text lies right behind its block and lives exactly as long as the constant.
char* symbol_storage(constant_block* block) noexcept
{
    return reinterpret_cast<char*>(block + 1);
}
char* name_storage(variable_block* block) noexcept
{
    return reinterpret_cast<char*>(block + 1);
}

// Tests whether one more hold still fits: a count of 4294967294 passes, 4294967295 throws. Callers
// run it before they allocate or link, while there is nothing to undo.
void check_holds(uint32_t holds)
{
    if (holds == std::numeric_limits<uint32_t>::max())
        throw_hold_overflow();
}

// Takes the block out of the context's list without freeing it. A null previous marks the head, in
// which case the context's own pointer has to move on.
void unlink_variable(context* ir, variable_block* block) noexcept
{
    if (block->previous != nullptr)
        block->previous->next = block->next;
    else
        ir->variables = block->next;
    if (block->next != nullptr)
        block->next->previous = block->previous;
}

// Removes the entry from by_constant, frees it and gives back its hold. The caller must have
// erased it from by_name first, because that key is a view of text inside the entry.
void drop_named_entry(environment* env, named_entry* entry) noexcept
{
    // A constant can have several names, so the range is searched for this very entry; erasing by
    // key would drop the other names too.
    auto range = env->by_constant.equal_range(entry->constant);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == entry) {
            env->by_constant.erase(it);
            break;
        }
    }
    constant_node* constant = entry->constant;
    release(env->ir->memory(), entry);
    release(env->ir, constant);
}

// Gives back the hold of each named constant, unlinks the environment from its context and frees
// it. The context must still be whole, since releasing a constant can reach into its tables.
void destroy_environment(environment* env) noexcept
{
    context* ir = env->ir;
    for (auto& [name, entry] : env->by_name) {
        constant_node* constant = entry->constant;
        release(ir->memory(), entry);
        release(ir, constant);
    }
    // The keys view text in entries that were just freed, so no lookup may happen between the loop
    // and this clear.
    env->by_name.clear();
    env->by_constant.clear();
    if (env->previous != nullptr)
        env->previous->next = env->next;
    else
        ir->environments = env->next;
    if (env->next != nullptr)
        env->next->previous = env->previous;
    // The object was built by placement new, so its destructor is called by hand before the block
    // goes back. The local ir is used afterwards because env is gone.
    env->~environment();
    release(ir->memory(), env);
}

} // namespace

// Hashes the arguments by address, not by content. That is enough because they are interned
// themselves: equal arguments are the same node. The hold count stays out, as it changes while the
// type is in the set.
size_t type_hash::operator()(const type_node* t) const noexcept
{
    uint64_t h = mix(t->constructor, t->argument_count);
    for (uint32_t i = 0; i < t->argument_count; ++i)
        h = mix(h, reinterpret_cast<uintptr_t>(t->arguments[i]));
    return static_cast<size_t>(h);
}

// Compares one level only, with arguments by pointer, so the cost does not grow with the depth of
// the type.
bool type_equal::operator()(const type_node* a, const type_node* b) const noexcept
{
    if (a->constructor != b->constructor || a->argument_count != b->argument_count)
        return false;
    for (uint32_t i = 0; i < a->argument_count; ++i)
        if (a->arguments[i] != b->arguments[i])
            return false;
    return true;
}

// Hashes a symbol by its characters, not its address, so that the stack key built in
// intern_constant finds the stored node. Must agree with constant_equal: whatever that calls equal
// has to hash alike.
size_t constant_hash::operator()(const constant_node* c) const noexcept
{
    const uint64_t type_word = reinterpret_cast<uintptr_t>(c->type);
    if (c->value_kind == KIR_VALUE_SYMBOL) {
        const char* s = c->value.symbol;
        return mix(type_word, ut_hash_n_bytes(hash_seed, std::strlen(s), s));
    }
    return mix(type_word, static_cast<uint64_t>(c->value.integer));
}

bool constant_equal::operator()(const constant_node* a, const constant_node* b) const noexcept
{
    // The kinds must match before the value is read, because the kind tells which member of value
    // is in use.
    if (a->type != b->type || a->value_kind != b->value_kind)
        return false;
    if (a->value_kind == KIR_VALUE_SYMBOL)
        return std::strcmp(a->value.symbol, b->value.symbol) == 0;
    return a->value.integer == b->value.integer;
}

// Publishes addresses of its own members through pub and points free_ids at its own inline array,
// so a context must stay where it was built.
context::context(_memory_context* memory)
    : constants(0, constant_hash(), constant_equal(), memory_allocator<constant_node*>(memory)),
      types(0, type_hash(), type_equal(), memory_allocator<type_node*>(memory)),
      constructors(memory_allocator<constructor_entry>(memory)),
      constructor_index(0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
                        memory_allocator<std::pair<const std::string_view, uint16_t>>(memory))
{
    pub.memory = memory;
    pub.terms_state = &next_id;
    pub.annotation_tables = &tables;
    pub.constants = &constants;
    pub.types = &types;
    pub.variables = &variables;
    pub.names = &constructors;
    pub.transformer_memory = memory;
    // The id stack starts in the inline array. Code that frees free_ids has to compare it with
    // inline_free_ids first, as kst_delete_ir_context does.
    free_ids = inline_free_ids;
    free_capacity = inline_id_room;
    heap = ut_heap_context_plain(memory);
}

// Builds an environment that is not yet in its context's list; kst_new_environment links it.
environment::environment(context* owner)
    : ir(owner), previous(nullptr), next(nullptr),
      by_name(0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
              memory_allocator<std::pair<const std::string_view, named_entry*>>(owner->memory())),
      by_constant(
          0, std::hash<const constant_node*>(), std::equal_to<const constant_node*>(),
          memory_allocator<std::pair<const constant_node* const, named_entry*>>(owner->memory()))
{
    pub.ir = &owner->pub;
    pub.named_constants = &by_name;
}

// Rejects a null name and one longer than KIR_NAME_LIMIT; a name of exactly that length passes,
// and so does an empty one. The text in what goes into the message, as in "k_ir: a variable needs
// a name (null given)".
void check_name(const char* name, const char* what)
{
    if (name == nullptr)
        throw ut_exception(std::string("k_ir: ") + what + " needs a name (null given)");
    if (std::strlen(name) > KIR_NAME_LIMIT)
        throw ut_exception(std::string("k_ir: ") + what + " name longer than " +
                           std::to_string(KIR_NAME_LIMIT) + " characters");
}

void throw_hold_overflow()
{
    throw ut_exception("k_ir: an object's hold count would overflow");
}

void fail(const char* message)
{
    throw ut_exception(message);
}

// Frees a type whose hold count has reached 0, and every argument that dies
// with it (a worklist threaded through the dead blocks).
void free_dead_type(context* ir, type_node* dead) noexcept
{
    // The cast relies on node being at the start of its block.
    auto* pending = reinterpret_cast<type_block*>(dead);
    pending->pending = nullptr;
    while (pending != nullptr) {
        type_block* block = pending;
        pending = block->pending;
        type_node* t = &block->node;
        // The erase hashes t through its argument array, so it must come before the block is
        // released.
        ir->types.erase(t);
        --ir->constructors[t->constructor].live_types;
        for (uint32_t i = 0; i < t->argument_count; ++i) {
            type_node* argument = t->arguments[i];
            // One hold is given back per slot. With f(a, a) and no other holder, a has 2 holds:
            // the first slot leaves 1, the second reaches 0 and queues it, so a block is queued
            // just once.
            if (--argument->holds == 0) {
                auto* argument_block = reinterpret_cast<type_block*>(argument);
                argument_block->pending = pending;
                pending = argument_block;
            }
        }
        release(ir->memory(), block);
    }
    shed_if_empty(ir->types);
}

// Frees a constant whose holds are used up. It leaves the set first, while its type and symbol can
// still be hashed, and the hold on the type goes last, since that may free the type.
void free_dead_constant(context* ir, constant_node* c) noexcept
{
    ir->constants.erase(c);
    shed_if_empty(ir->constants);
    // Reads the constructor through the type, so it has to happen before the type is released.
    --ir->constructors[c->type->constructor].live_constants;
    type_node* type = c->type;
    kir::release(ir->memory(), c);
    release(ir, type);
}

// Variables are not interned, so only the list has to be mended. The type is saved first because
// the block that stores the pointer is released before the type is.
void free_variable(context* ir, variable_node* v) noexcept
{
    auto* block = reinterpret_cast<variable_block*>(v);
    unlink_variable(ir, block);
    type_node* type = v->type;
    kir::release(ir->memory(), block);
    release(ir, type);
}

// Returns -1 for an unknown name; the result is 32 bits wide so that indexes up to 65535 stay
// distinct from it.
int32_t find_constructor(context* ir, std::string_view name) noexcept
{
    auto it = ir->constructor_index.find(name);
    return it == ir->constructor_index.end() ? -1 : it->second;
}

// Returns the known index or appends a new entry. A new one starts with symbol values, unnamed and
// with zero live counts, so forget_constructors_from can still take it back.
uint16_t register_constructor(context* ir, std::string_view name)
{
    const int32_t known = find_constructor(ir, name);
    if (known >= 0)
        return static_cast<uint16_t>(known);
    if (name.size() > KIR_NAME_LIMIT)
        throw ut_exception("k_ir: a type constructor name longer than " +
                           std::to_string(KIR_NAME_LIMIT) + " characters");
    const size_t index = ir->constructors.size();
    // With 65535 entries the new index is 65535, which still fits; with 65536 entries the call
    // throws.
    if (index > std::numeric_limits<uint16_t>::max())
        throw ut_exception("k_ir: more than 65536 type constructors");
    auto* copy = static_cast<char*>(allocate(ir->memory(), name.size() + 1));
    std::memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    // The guards undo in reverse order: the entry is popped first, then its text is freed. The
    // index key is a view of this same copy.
    cleanup free_copy([&] { release(ir->memory(), copy); });
    ir->constructors.push_back({copy, KIR_VALUE_SYMBOL, 0, 0, false});
    cleanup unlist([&] { ir->constructors.pop_back(); });
    ir->constructor_index.emplace(std::string_view(copy, name.size()),
                                  static_cast<uint16_t>(index));
    unlist.dismiss();
    free_copy.dismiss();
    return static_cast<uint16_t>(index);
}

// Removes constructors from the end down to mark, stopping at the first that is named or in use,
// because types store indexes and none may shift. With 8 entries, mark 5 and entry 6 named, entry
// 7 goes while 5 and 6 stay.
void forget_constructors_from(context* ir, size_t mark) noexcept
{
    while (ir->constructors.size() > mark) {
        constructor_entry& last = ir->constructors.back();
        if (last.named || last.live_types != 0 || last.live_constants != 0)
            return;
        // The key views the name's text, so the index entry goes before the text does.
        ir->constructor_index.erase(std::string_view(last.name));
        release(ir->memory(), last.name);
        ir->constructors.pop_back();
    }
}

uint32_t value_kind_of(context* ir, const type_node* type) noexcept
{
    return ir->constructors[type->constructor].value_kind;
}

// Returns the one type with this constructor and these arguments, with a hold for the caller.
// Arguments are borrowed: a new type takes its own holds on them, and a type found leaves theirs
// unchanged.
type_node* intern_type(context* ir, uint16_t constructor, uint32_t count, type_node* const* args)
{
    if (count > std::numeric_limits<uint16_t>::max())
        throw ut_exception("k_ir: a type with more than 65535 arguments");
    // A key on the stack borrows the caller's array for the lookup, so a type that already exists
    // costs no allocation.
    type_node key{constructor, static_cast<uint16_t>(count), 0, const_cast<type_node**>(args)};
    auto found = ir->types.find(&key);
    if (found != ir->types.end()) {
        hold(*found);
        return *found;
    }
    for (uint32_t i = 0; i < count; ++i)
        check_holds(args[i]->holds);
    auto* block = static_cast<type_block*>(
        allocate(ir->memory(), sizeof(type_block) + count * sizeof(type_node*)));
    type_node* t = &block->node;
    t->constructor = constructor;
    t->argument_count = static_cast<uint16_t>(count);
    t->holds = 1;
    t->arguments = arguments_of(block);
    block->pending = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        t->arguments[i] = args[i];
    {
        cleanup free_block([&] { release(ir->memory(), block); });
        ir->types.insert(t);
        free_block.dismiss();
    }
    // Holds and the live count change only after the insert has succeeded, so a failure there has
    // just the block to free.
    for (uint32_t i = 0; i < count; ++i)
        ++args[i]->holds;
    ++ir->constructors[constructor].live_types;
    return t;
}

// Returns the one constant of this type and value, with a hold for the caller. The type's
// constructor decides whether integer or symbol is used; the other is ignored.
constant_node* intern_constant(context* ir, type_node* type, int64_t integer,
                               std::string_view symbol)
{
    const uint32_t kind = value_kind_of(ir, type);
    std::string_view key_symbol = symbol;
    // The view need not end in NUL, but hashing and comparing use strlen and strcmp, so the symbol
    // is copied here and terminated.
    char small[KIR_NAME_LIMIT + 1];
    constant_node key{};
    key.type = type;
    key.value_kind = kind;
    if (kind == KIR_VALUE_SYMBOL) {
        if (symbol.size() > KIR_NAME_LIMIT)
            throw ut_exception("k_ir: a symbol longer than " + std::to_string(KIR_NAME_LIMIT) +
                               " characters");
        // An inner NUL would cut the text short for strlen and strcmp, so that "ab" followed by
        // NUL and "c" would be taken for "ab".
        if (std::memchr(symbol.data(), '\0', symbol.size()) != nullptr)
            throw ut_exception("k_ir: a symbol with a NUL character");
        std::memcpy(small, symbol.data(), symbol.size());
        small[symbol.size()] = '\0';
        key.value.symbol = small;
    } else {
        key.value.integer = integer;
    }
    auto found = ir->constants.find(&key);
    if (found != ir->constants.end()) {
        hold(*found);
        return *found;
    }
    check_holds(type->holds);
    // The symbol "abc" needs 3 + 1 = 4 extra bytes; an integer needs none.
    const size_t extra = kind == KIR_VALUE_SYMBOL ? key_symbol.size() + 1 : 0;
    auto* block =
        static_cast<constant_block*>(allocate(ir->memory(), sizeof(constant_block) + extra));
    constant_node* c = &block->node;
    c->type = type;
    c->value_kind = kind;
    c->holds = 1;
    if (kind == KIR_VALUE_SYMBOL) {
        char* text = symbol_storage(block);
        std::memcpy(text, small, key_symbol.size() + 1);
        c->value.symbol = text;
    } else {
        c->value.integer = integer;
    }
    {
        cleanup free_block([&] { release(ir->memory(), block); });
        ir->constants.insert(c);
        free_block.dismiss();
    }
    ++type->holds;
    ++ir->constructors[type->constructor].live_constants;
    return c;
}

// Makes a new variable on each call, even for the same type and name; the serial tells them apart.
// It starts with 0 holds, unlike types and constants, which start with 1 for the caller.
variable_node* make_variable(context* ir, type_node* type, std::string_view name)
{
    if (type == nullptr)
        throw ut_exception("k_ir: a variable needs a type (null given)");
    if (name.size() > KIR_NAME_LIMIT)
        throw ut_exception("k_ir: a variable name longer than " + std::to_string(KIR_NAME_LIMIT) +
                           " characters");
    // The checks that can throw, and the allocation, come before the first change to the context,
    // so no guard is needed below.
    check_holds(type->holds);
    auto* block = static_cast<variable_block*>(
        allocate(ir->memory(), sizeof(variable_block) + name.size() + 1));
    char* text = name_storage(block);
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    variable_node* v = &block->node;
    v->type = type;
    v->name = text;
    v->holds = 0;
    v->serial = ir->next_serial++;
    ++type->holds;
    block->previous = nullptr;
    block->next = ir->variables;
    if (ir->variables != nullptr)
        ir->variables->previous = block;
    ir->variables = block;
    return v;
}

// Picks the name given first, by lowest sequence, or null if there is none. If "a" (0) and "b" (1)
// name c and "a" moves to another constant and back, it gets 2 and then 3, so "b" is the answer.
const named_entry* name_of(const environment* env, const constant_node* c) noexcept
{
    const named_entry* oldest = nullptr;
    auto range = env->by_constant.equal_range(c);
    for (auto it = range.first; it != range.second; ++it)
        if (oldest == nullptr || it->second->sequence < oldest->sequence)
            oldest = it->second;
    return oldest;
}

const named_entry* find_name(const environment* env, std::string_view name) noexcept
{
    auto it = env->by_name.find(name);
    return it == env->by_name.end() ? nullptr : it->second;
}

} // namespace kir

using namespace kir;

extern "C" {

_ir_context* kst_new_ir_context(_memory_context* memory)
{
    if (memory == nullptr)
        throw ut_exception("k_ir: an IR context needs a memory context (null given)");
    void* block = allocate(memory, sizeof(context));
    context* ir = new (block) context(memory);
    // From here on a failure goes through the normal deletion, which therefore has to cope with a
    // context that is only partly set up.
    cleanup delete_on_failure([&] { kst_delete_ir_context(&ir->pub); });
    // The built-in integer constructors, and the type of unadorned integers,
    // which the context holds for its whole life.
    register_constructor(ir, "int");
    register_constructor(ir, "nat");
    // No other constructors exist yet, so this marks just the two above. Being named also keeps
    // forget_constructors_from from removing them.
    for (constructor_entry& entry : ir->constructors) {
        entry.value_kind = KIR_VALUE_INTEGER;
        entry.named = true;
    }
    // Index 0 is `int` because it was registered first; changing the order above would change this
    // type.
    ir->int_type = intern_type(ir, 0, 0, nullptr);
    delete_on_failure.dismiss();
    return &ir->pub;
}

// Deletes the context with its environments, variables, constants, types and constructors;
// pointers to them are dead afterwards. Null is ignored.
void kst_delete_ir_context(_ir_context* context_record)
{
    if (context_record == nullptr)
        return;
    context* ir = impl(context_record);
    _memory_context* memory = ir->memory();
    // Environments go first, since they give their holds back through tables that must still work.
    // Each call unlinks the head, which ends the loop.
    while (ir->environments != nullptr)
        destroy_environment(ir->environments);
    delete_all_tables(ir);
    // Whatever is still there goes, whatever its holds.
    for (variable_block* v = ir->variables; v != nullptr;) {
        variable_block* next = v->next;
        release(memory, v);
        v = next;
    }
    ir->variables = nullptr;
    // Nodes are freed without giving back holds, so nothing cascades. The set keeps dangling
    // pointers until the clear, and a lookup in between would read freed memory.
    for (constant_node* c : ir->constants)
        release(memory, c);
    ir->constants.clear();
    for (type_node* t : ir->types)
        release(memory, t);
    ir->types.clear();
    // Its keys view the constructors' names, so it is emptied before those are freed.
    ir->constructor_index.clear();
    for (constructor_entry& entry : ir->constructors)
        release(memory, entry.name);
    ir->constructors.clear();
    if (ir->free_ids != ir->inline_free_ids)
        release(memory, ir->free_ids);
    ir->~context();
    release(memory, ir);
}

// Links the new environment at the head of the context's list. One that is not deleted by its
// owner goes with the context.
kir_environment* kst_new_environment(_ir_context* context_record)
{
    if (context_record == nullptr)
        throw ut_exception("k_ir: an environment needs an IR context (null given)");
    context* ir = impl(context_record);
    void* block = allocate(ir->memory(), sizeof(environment));
    auto* env = new (block) environment(ir);
    env->next = ir->environments;
    if (ir->environments != nullptr)
        ir->environments->previous = env;
    ir->environments = env;
    return &env->pub;
}

void kst_delete_environment(kir_environment* environment_record)
{
    if (environment_record != nullptr)
        destroy_environment(impl(environment_record));
}

variable_node* kst_new_variable_with_annotation(_ir_context* ir, type_node* type, const char* name)
{
    check_name(name, "a variable");
    return make_variable(impl(ir), type, name);
}

// Makes no second variable: it returns the same pointer with one more hold.
variable_node* kst_copy_variable(_ir_context*, variable_node* variable)
{
    if (variable == nullptr)
        throw ut_exception("k_ir: kst_copy_variable of a null variable");
    hold(variable);
    return variable;
}

void kst_delete_variable(_ir_context* ir, variable_node* variable)
{
    release(impl(ir), variable);
}

// Here value points at the value: at a const char* for a symbol type, at an int64_t for an integer
// type. For a symbol, pass the address of the pointer, not the text itself.
constant_node* kst_new_constant(_ir_context* context_record, type_node* type, const void* value)
{
    if (type == nullptr)
        throw ut_exception("k_ir: a constant needs a type (null given)");
    if (value == nullptr)
        throw ut_exception("k_ir: a constant needs a value (null given)");
    context* ir = impl(context_record);
    if (value_kind_of(ir, type) == KIR_VALUE_SYMBOL) {
        const char* symbol;
        // Copying the bytes puts no alignment demand on the caller's pointer.
        std::memcpy(&symbol, value, sizeof symbol);
        check_name(symbol, "a symbol constant");
        return intern_constant(ir, type, 0, symbol);
    }
    int64_t integer;
    std::memcpy(&integer, value, sizeof integer);
    return intern_constant(ir, type, integer, {});
}

constant_node* kst_copy_constant(_ir_context*, constant_node* constant)
{
    if (constant == nullptr)
        throw ut_exception("k_ir: kst_copy_constant of a null constant");
    hold(constant);
    return constant;
}

void kst_delete_constant(_ir_context* ir, constant_node* constant)
{
    release(impl(ir), constant);
}

type_node* kst_copy_type(_ir_context*, type_node* type)
{
    if (type == nullptr)
        throw ut_exception("k_ir: kst_copy_type of a null type");
    hold(type);
    return type;
}

void kst_delete_type(_ir_context* ir, type_node* type)
{
    release(impl(ir), type);
}

// Registers the name if it is unknown, so asking for an index can add a constructor. It also marks
// it as named, after which it stays until the context is deleted.
uint16_t kst_type_constructor_name_to_index(_ir_context* context_record, const char* name)
{
    check_name(name, "a type constructor");
    context* ir = impl(context_record);
    const uint16_t index = register_constructor(ir, name);
    ir->constructors[index].named = true;
    return index;
}

uint32_t kst_type_constructor_count(_ir_context* ir)
{
    return static_cast<uint32_t>(impl(ir)->constructors.size());
}

// The mark is a count: 5 leaves entries 0 to 4 alone.
void kst_forget_type_constructors_from(_ir_context* ir, uint32_t mark)
{
    forget_constructors_from(impl(ir), mark);
}

// The text belongs to the constructor's entry and must not be freed by the caller. An index out of
// range gives null.
const char* kst_type_constructor_name(_ir_context* context_record, uint16_t index)
{
    context* ir = impl(context_record);
    return index < ir->constructors.size() ? ir->constructors[index].name : nullptr;
}

uint16_t kst_declare_integer_type_constructor(_ir_context* context_record, const char* name)
{
    check_name(name, "a type constructor");
    context* ir = impl(context_record);
    const uint16_t index = register_constructor(ir, name);
    constructor_entry& entry = ir->constructors[index];
    entry.named = true;
    if (entry.value_kind != KIR_VALUE_INTEGER) {
        // Live symbol constants store their kind and text, while lookups would go by integer after
        // the switch, so the kind may change only when there are none.
        if (entry.live_constants != 0)
            throw ut_exception(std::string("k_ir: type constructor `") + name +
                               "` already has symbol constants");
        entry.value_kind = KIR_VALUE_INTEGER;
    }
    return index;
}

// Returns the constant without adding a hold, so a caller that needs it beyond the life of the
// name must take one. Null means no such name.
constant_node* kst_name_to_constant(kir_environment* environment_record, const char* name)
{
    if (name == nullptr)
        return nullptr;
    const named_entry* entry = find_name(impl(environment_record), name);
    return entry == nullptr ? nullptr : entry->constant;
}

// Binds the name and takes a hold of its own on the constant; the caller's holds stay as they are.
// Naming the same constant again changes nothing, not even the sequence.
void kst_new_named_constant(kir_environment* environment_record, const char* name,
                            constant_node* constant)
{
    check_name(name, "a named constant");
    if (constant == nullptr)
        throw ut_exception("k_ir: kst_new_named_constant with a null constant");
    environment* env = impl(environment_record);
    _memory_context* memory = env->ir->memory();
    check_holds(constant->holds);

    auto existing = env->by_name.find(name);
    if (existing != env->by_name.end()) {
        // A known name now names another constant: the entry moves over.
        named_entry* entry = existing->second;
        constant_node* old = entry->constant;
        if (old == constant)
            return;
        env->by_constant.emplace(constant, entry); // the one step that may throw
        // Looked up after the emplace, because a rehash there would invalidate iterators taken
        // earlier.
        auto range = env->by_constant.equal_range(old);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == entry) {
                env->by_constant.erase(it);
                break;
            }
        }
        entry->constant = constant;
        // A moved name counts as the newest one of its new constant, which matters to name_of.
        entry->sequence = env->next_sequence++;
        ++constant->holds;
        release(env->ir, old);
        return;
    }

    const size_t length = std::strlen(name);
    // Entry and text share one block, so the key made from the text stays valid as long as the
    // entry does.
    auto* entry = static_cast<named_entry*>(allocate(memory, sizeof(named_entry) + length + 1));
    entry->constant = constant;
    entry->sequence = env->next_sequence;
    entry->length = length;
    char* text = reinterpret_cast<char*>(entry + 1);
    std::memcpy(text, name, length + 1);
    const std::string_view key(text, length);
    cleanup free_entry([&] {
        release(memory, entry);
        shed_if_empty(env->by_name);
        shed_if_empty(env->by_constant);
    });
    env->by_name.emplace(key, entry);
    // On failure this guard runs before free_entry, so the key is erased while its text still
    // exists.
    cleanup unname([&] { env->by_name.erase(key); });
    env->by_constant.emplace(constant, entry);
    unname.dismiss();
    free_entry.dismiss();
    ++constant->holds;
    ++env->next_sequence;
}

// Unbinds the name and gives back the hold on its constant, which may free it. A null or unknown
// name is ignored.
void kst_delete_named_constant(kir_environment* environment_record, const char* name)
{
    if (name == nullptr)
        return;
    environment* env = impl(environment_record);
    auto it = env->by_name.find(name);
    if (it == env->by_name.end())
        return;
    named_entry* entry = it->second;
    // Must come before the entry is dropped, since the key's text is freed with it.
    env->by_name.erase(it);
    drop_named_entry(env, entry);
    shed_if_empty(env->by_name);
    shed_if_empty(env->by_constant);
}

} // extern "C"
