// kir_internal.h - the term IR library's own records: the IR context's state
// (term ids, annotation tables, interned constants and types, the type
// constructor registry, variables, environments), the blocks behind the
// public records, and small containers over a memory context.
//
// Everything here is allocated from the IR context's memory context. Nothing
// is visible outside the shared library (hidden visibility).
#pragma once

#include <k_ir/k_ir.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kir
{

// ------------------------------------------------------------------
// Memory
// ------------------------------------------------------------------

// ut_mem_alloc's contract, called straight through the context's allocate
// function: the memory context of an IR context is never null, and every
// term, list and value block of a rewrite comes through here.
inline void* allocate(_memory_context* memory, size_t size)
{
    void* block = memory->allocate(memory, size);
    if (block == nullptr) [[unlikely]]
        throw std::bad_alloc();
    return block;
}
inline void release(_memory_context* memory, void* block) noexcept
{
    memory->release(block);
}

// Runs a clean-up on every way out of a scope unless dismissed.
template <class F> class cleanup
{
  public:
    explicit cleanup(F f) : f_(std::move(f)) {}
    cleanup(const cleanup&) = delete;
    cleanup& operator=(const cleanup&) = delete;
    ~cleanup()
    {
        if (armed_)
            f_();
    }
    void dismiss() noexcept { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

// A standard allocator over a memory context, so that the standard
// containers of the library allocate where everything else does.
template <class T> struct memory_allocator {
    using value_type = T;
    _memory_context* memory;

    explicit memory_allocator(_memory_context* m) noexcept : memory(m) {}
    template <class U>
    memory_allocator(const memory_allocator<U>& other) noexcept : memory(other.memory)
    {
    }
    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(ut_mem_alloc(memory, n * sizeof(T)));
    }
    void deallocate(T* p, size_t) noexcept { memory->release(p); }
    template <class U> bool operator==(const memory_allocator<U>& other) const noexcept
    {
        return memory == other.memory;
    }
};

template <class T> using vector = std::vector<T, memory_allocator<T>>;

template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using hash_map = std::unordered_map<K, V, H, E, memory_allocator<std::pair<const K, V>>>;

template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using hash_set = std::unordered_set<K, H, E, memory_allocator<K>>;

// Room for one more element, growing geometrically (a plain reserve of
// size() + 1 would reallocate on every call), so that the push that follows
// cannot throw.
template <class Vector> void reserve_one(Vector& v)
{
    if (v.size() == v.capacity())
        v.reserve(v.capacity() < 8 ? 8 : 2 * v.capacity());
}

// An empty standard hash container still keeps its bucket array; this gives
// it back, so that a container emptied again holds no block.
template <class Container> void shed_if_empty(Container& c) noexcept
{
    if (c.empty()) {
        Container fresh(0, c.hash_function(), c.key_eq(), c.get_allocator());
        c.swap(fresh);
    }
}

// A stack of trivially copyable entries with room for N of them inline; it
// grows into blocks of the memory context. Used by the walkers, so that the
// common small terms need no allocation.
template <class T, size_t N> class work_stack
{
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    explicit work_stack(_memory_context* memory) noexcept : memory_(memory) {}
    work_stack(const work_stack&) = delete;
    work_stack& operator=(const work_stack&) = delete;
    ~work_stack()
    {
        if (data_ != inline_)
            memory_->release(data_);
    }

    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    T& back() noexcept { return data_[size_ - 1]; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T pop() noexcept { return data_[--size_]; }
    void push(const T& value)
    {
        if (size_ == capacity_)
            grow();
        data_[size_++] = value;
    }
    // Makes room for `extra` more entries, so that as many pushes cannot throw.
    void reserve_more(size_t extra)
    {
        while (capacity_ - size_ < extra)
            grow();
    }
    void shrink_to(size_t size) noexcept { size_ = size; }

  private:
    void grow()
    {
        if (capacity_ > std::numeric_limits<size_t>::max() / (2 * sizeof(T)))
            throw std::bad_alloc();
        const size_t capacity = capacity_ * 2;
        T* data = static_cast<T*>(ut_mem_alloc(memory_, capacity * sizeof(T)));
        std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
        if (data_ != inline_)
            memory_->release(data_);
        data_ = data;
        capacity_ = capacity;
    }

    _memory_context* memory_;
    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

// ------------------------------------------------------------------
// Blocks behind the public records
// ------------------------------------------------------------------

// A type and its interned arguments, in one block. `pending` links dead
// types while a release walks down their arguments (no C-stack recursion).
struct type_block {
    type_node node;
    type_block* pending;
    // type_node* arguments[argument_count] follow
};

// A constant; a symbol's name follows in the same block.
struct constant_block {
    constant_node node;
    // char symbol[] follows for KIR_VALUE_SYMBOL
};

// A variable, on the context's list of live variables; its name follows.
struct variable_block {
    variable_node node;
    variable_block* previous;
    variable_block* next;
    // char name[] follows
};

// A term list and, while it fits, its terms, laid out so that the block can
// become the application that consumes the list: the room in front takes the
// application's term_node, the list record the argument count and the head,
// and the inline terms are already where the arguments go.
//
//   list:         [room 16][count][capacity][terms  ][term 0][term 1] ...
//   application:  [term_node  ][count][reserv][head   ][arg 1 ][arg 2 ] ...
//
// A list's block therefore starts 16 bytes before its record, and it is as
// large as an application with `capacity` arguments.
struct list_block {
    unsigned char room[sizeof(term_node)];
    _term_list list;
    // term_node* inline_terms[capacity at creation] follow
};
static_assert(offsetof(list_block, list) + offsetof(_term_list, count) ==
              offsetof(kir_application, argument_count));
static_assert(offsetof(list_block, list) + offsetof(_term_list, terms) ==
              offsetof(kir_application, arguments));
static_assert(sizeof(list_block) == offsetof(kir_application, arguments) + sizeof(term_node*));

inline list_block* block_of(_term_list* list) noexcept
{
    return reinterpret_cast<list_block*>(reinterpret_cast<unsigned char*>(list) -
                                         offsetof(list_block, list));
}
inline term_node** inline_terms(_term_list* list) noexcept
{
    return reinterpret_cast<term_node**>(block_of(list) + 1);
}

struct context;

struct constructor_entry {
    char* name;              // own block
    uint32_t value_kind;     // KIR_VALUE_INTEGER or KIR_VALUE_SYMBOL
    uint32_t live_types;     // interned types with this constructor
    uint64_t live_constants; // constants whose type has this constructor
    bool named = false;      // registered by name through the API: never forgotten
};

struct type_hash {
    size_t operator()(const type_node* t) const noexcept;
};
struct type_equal {
    bool operator()(const type_node* a, const type_node* b) const noexcept;
};
struct constant_hash {
    size_t operator()(const constant_node* c) const noexcept;
};
struct constant_equal {
    bool operator()(const constant_node* a, const constant_node* b) const noexcept;
};

// The IR context: the public record first, so that the two convert.
struct context {
    _ir_context pub;

    // What making and deleting a term reads, together (on one cache line
    // with the end of the public record).

    // Term ids. Every id below next_id is either live or on the free stack
    // (so next_id - free_count terms live), and the free stack always has
    // room for every id issued, so that deleting a term never allocates.
    uint32_t next_id = 0;
    uint32_t free_count = 0;
    uint32_t free_capacity = 0;
    // What deleting a term clears (update_clear_mode): nothing (no table
    // has held a value), the first table only (clear_first_values: it is the
    // only table, of 4-byte values), or every table (clear_annotations).
    enum : uint32_t { clear_nothing, clear_first, clear_every };
    uint32_t clear_mode = clear_nothing;
    uint32_t* free_ids = nullptr; // inline_free_ids or an own block
    // The memory context as a heap context whose small blocks are taken and
    // given back inline (ut_heap_context_plain), or null: then every block
    // goes through the context's functions.
    ut_heap_context* heap = nullptr;
    kir_annotation_table* tables = nullptr; // live tables, doubly linked
    // Live tables that have held a value since they were made or last reset:
    // while there is none, a deleted or cloned term has no values to clear or
    // copy.
    uint32_t valued_tables = 0;

    static constexpr uint32_t inline_id_room = 256;
    uint32_t inline_free_ids[inline_id_room];

    hash_set<constant_node*, constant_hash, constant_equal> constants;
    hash_set<type_node*, type_hash, type_equal> types;
    vector<constructor_entry> constructors;
    hash_map<std::string_view, uint16_t> constructor_index;

    variable_block* variables = nullptr; // every live variable
    uint32_t next_serial = 0;

    struct environment* environments = nullptr;
    type_node* int_type = nullptr; // held by the context

    explicit context(_memory_context* memory);
    _memory_context* memory() const noexcept { return pub.memory; }
};

inline context* impl(_ir_context* ir) noexcept
{
    return reinterpret_cast<context*>(ir);
}

// The block of a node (or of a list, which may become one): from the heap's
// free list inline where there is one, else through the context's allocate
// function. take_small_block gives null where the inline way has no block.
inline void* take_small_block(const context* ir, size_t size) noexcept
{
    if (ir->heap == nullptr || size > UT_SMALL_BLOCK_LIMIT) [[unlikely]]
        return nullptr;
    return ut_heap_take_small(ir->heap, size);
}
inline void* allocate_block(const context* ir, size_t size)
{
    if (void* block = take_small_block(ir, size)) [[likely]]
        return block;
    return allocate(ir->memory(), size);
}
// Gives such a block back, inline where it is a small block of the heap.
// Never throws (no release function does); not noexcept, so that the call
// of the release function can be a tail call.
inline void release_block(const context* ir, void* block)
{
    if (ir->heap != nullptr && ut_heap_give_back_small(ir->heap, block) != 0) [[likely]]
        return;
    ir->memory()->release(block);
}

struct named_entry {
    constant_node* constant;
    uint64_t sequence; // order of naming: the oldest name of a constant prints
    size_t length;
    // char name[length + 1] follows
};
inline const char* entry_name(const named_entry* e) noexcept
{
    return reinterpret_cast<const char*>(e + 1);
}

struct environment {
    kir_environment pub;
    context* ir;
    environment* previous;
    environment* next;
    hash_map<std::string_view, named_entry*> by_name;
    std::unordered_multimap<const constant_node*, named_entry*, std::hash<const constant_node*>,
                            std::equal_to<const constant_node*>,
                            memory_allocator<std::pair<const constant_node* const, named_entry*>>>
        by_constant;
    uint64_t next_sequence = 0;

    explicit environment(context* owner);
};

inline environment* impl(kir_environment* e) noexcept
{
    return reinterpret_cast<environment*>(e);
}

// ------------------------------------------------------------------
// Shared operations (kir_objects.cpp, kir_terms.cpp, kir_annotations.cpp)
// ------------------------------------------------------------------

// Names: at most KIR_NAME_LIMIT bytes; throws ut_exception otherwise.
void check_name(const char* name, const char* what);

// Holds. The releases never throw and never recurse on the C stack. Taking
// and giving back a hold is inline (every constant term takes one); freeing
// what loses its last hold is not.
[[noreturn]] void throw_hold_overflow();
// Throws ut_exception with the message; out of line, so that the functions
// with a fast path need no stack frame for the exception's making.
[[noreturn, gnu::cold]] void fail(const char* message);
void free_dead_type(context* ir, type_node* t) noexcept;
void free_dead_constant(context* ir, constant_node* c) noexcept;
void free_variable(context* ir, variable_node* v) noexcept;

template <class Object> inline void take_hold(Object* object)
{
    if (object->holds == std::numeric_limits<uint32_t>::max()) [[unlikely]]
        throw_hold_overflow();
    ++object->holds;
}
inline void hold(type_node* t)
{
    take_hold(t);
}
inline void hold(constant_node* c)
{
    take_hold(c);
}
inline void hold(variable_node* v)
{
    take_hold(v);
}
inline void release(context* ir, type_node* t) noexcept
{
    if (t != nullptr && --t->holds == 0)
        free_dead_type(ir, t);
}
inline void release(context* ir, constant_node* c) noexcept
{
    if (c != nullptr && --c->holds == 0)
        free_dead_constant(ir, c);
}
inline void release(context* ir, variable_node* v) noexcept
{
    if (v == nullptr)
        return;
    // A variable that never got a hold is freed by its first delete.
    if (v->holds > 1) {
        --v->holds;
        return;
    }
    free_variable(ir, v);
}

// Type constructors. find_constructor gives -1 for an unknown name.
int32_t find_constructor(context* ir, std::string_view name) noexcept;
uint16_t register_constructor(context* ir, std::string_view name);
// Forgets constructors registered at or after `mark` that nothing uses any
// more and that were not registered by name, last first, stopping at the
// first one that stays (a failed parse gives back what it registered).
void forget_constructors_from(context* ir, size_t mark) noexcept;

// The interned type of a constructor and arguments; one more hold.
type_node* intern_type(context* ir, uint16_t constructor, uint32_t count, type_node* const* args);
// The interned constant of a type and value; one more hold. `symbol` is used
// for symbol types, `integer` for integer types.
constant_node* intern_constant(context* ir, type_node* type, int64_t integer,
                               std::string_view symbol);
uint32_t value_kind_of(context* ir, const type_node* type) noexcept;

// A new variable (no hold).
variable_node* make_variable(context* ir, type_node* type, std::string_view name);

// The oldest name of a constant in the environment, or null.
const named_entry* name_of(const environment* env, const constant_node* c) noexcept;
const named_entry* find_name(const environment* env, std::string_view name) noexcept;

// Terms.
term_node* make_application(context* ir, uint32_t info, term_node* head, term_node* const* args,
                            uint32_t count);
term_node* make_abstraction(context* ir, uint32_t info, uint32_t count,
                            variable_node* const* variables, term_node* body);
term_node* make_constant_term(context* ir, uint32_t info, constant_node* c);
term_node* make_variable_term(context* ir, uint32_t info, variable_node* v);
void delete_term_tree(context* ir, term_node* t) noexcept;

// Annotation tables: clear every entry of a dying term id. Out of line and
// without calls of its own, so that it needs no stack frame, and neither does
// most of what calls it.
void clear_annotations(context* ir, uint32_t id) noexcept;
// Gives term id `to` the values that term id `from` has set, in every table.
void copy_annotations(context* ir, uint32_t from, uint32_t to);
void delete_all_tables(context* ir) noexcept;

} // namespace kir

// The opaque annotation table of the public header.
// The view comes first, so that k_ir.h's inline reads and writes reach it
// through the table's address (kir_annotation_view): capacity (values and
// bits cover [0, capacity)), valued (1 once a value is set, until the table
// is reset), set_bits (one bit per id), values (capacity * value_size bytes;
// unset values are zeros) and value_size.
struct kir_annotation_table {
    kir_annotation_view view;
    kir::context* ir;
    kir_annotation_table* previous;
    kir_annotation_table* next;
    uint32_t print_order;
    char terminator;
    kir_annotation_compare_fn compare;
    kir_annotation_copy_fn copy;
    kir_annotation_read_fn read;
    kir_annotation_write_fn write;
    void* user_data;
    void* storage; // the block of set_bits and values, or null when inline
};
static_assert(std::is_standard_layout_v<kir_annotation_table> && offsetof(kir_annotation_table, view) == 0,
              "a table's address is its view's");

namespace kir
{

// One annotation value of `size` bytes (1 to 16) copied or cleared. The
// common sizes go without a call to memcpy or memset; a copy reads the whole
// value before it writes, so source and target may overlap.
template <class Word> inline void copy_word(void* target, const void* source) noexcept
{
    Word word;
    std::memcpy(&word, source, sizeof word);
    std::memcpy(target, &word, sizeof word);
}
inline void copy_value(void* target, const void* source, uint32_t size) noexcept
{
    switch (size) {
    case 1:
        copy_word<uint8_t>(target, source);
        return;
    case 2:
        copy_word<uint16_t>(target, source);
        return;
    case 4:
        copy_word<uint32_t>(target, source);
        return;
    case 8:
        copy_word<uint64_t>(target, source);
        return;
    default:
        std::memmove(target, source, size);
        return;
    }
}
inline void zero_value(void* target, uint32_t size) noexcept
{
    static constexpr unsigned char zeros[16] = {};
    copy_value(target, zeros, size);
}

inline bool value_is_set(const kir_annotation_table* table, uint32_t id) noexcept
{
    return id < table->view.capacity && ((table->view.set_bits[id / 64] >> (id % 64)) & 1) != 0;
}

// Sets clear_mode from the tables; called wherever valued_tables or the
// list of tables changes.
inline void update_clear_mode(context* ir) noexcept
{
    const kir_annotation_table* table = ir->tables;
    if (ir->valued_tables == 0)
        ir->clear_mode = context::clear_nothing;
    else if (table->next == nullptr && table->view.value_size == 4)
        ir->clear_mode = context::clear_first;
    else
        ir->clear_mode = context::clear_every;
}
// The clearing of clear_annotations where clear_mode is clear_first, inline
// and without calls.
inline void clear_first_values(const context* ir, uint32_t id) noexcept
{
    kir_annotation_table* table = ir->tables;
    if (id >= table->view.capacity)
        return;
    uint64_t* word = table->view.set_bits + id / 64;
    const uint64_t bit = uint64_t{1} << (id % 64);
    if ((*word & bit) == 0)
        return;
    *word &= ~bit;
    copy_word<uint32_t>(table->view.values + uint64_t{id} * 4, "\0\0\0");
}

// The copying of copy_annotations where clear_mode is clear_first, inline:
// the callback (or the word) where `from` has a value and `to` has room;
// the general copying where `to` needs room first.
inline void copy_first_values(context* ir, uint32_t from, uint32_t to)
{
    kir_annotation_table* table = ir->tables;
    const uint64_t capacity = table->view.capacity;
    if (from >= capacity || ((table->view.set_bits[from / 64] >> (from % 64)) & 1) == 0)
        return;
    if (to >= capacity) [[unlikely]]
        return copy_annotations(ir, from, to);
    // As copy_annotations: the bit first (the table holds a value already),
    // then the value, so that the callback comes last.
    table->view.set_bits[to / 64] |= uint64_t{1} << (to % 64);
    const unsigned char* source = table->view.values + uint64_t{from} * 4;
    unsigned char* target = table->view.values + uint64_t{to} * 4;
    if (table->copy != nullptr)
        return table->copy(&ir->pub, table, source, target);
    copy_word<uint32_t>(target, source);
}

} // namespace kir
