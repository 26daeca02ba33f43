/* ut.h - the utility library: memory contexts, hash tables, interned names,
 * hashing, message tables and printing, string sinks.
 *
 * Errors are reported as C++ exceptions: ut_exception for the library's own
 * failures (it carries a message); std::bad_alloc may pass through as is.
 * Functions have C linkage so that they can be stored in C-style records, but
 * they may throw; callers are C++.
 */
#ifndef UT_UT_H
#define UT_UT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#include <exception>
#include <string>
#endif

#if defined(_WIN32)
#if defined(UT_BUILDING)
#define UT_API __declspec(dllexport)
#else
#define UT_API __declspec(dllimport)
#endif
#else
#define UT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
/* The one exception type of the utility library. */
class UT_API ut_exception : public std::exception {
public:
    explicit ut_exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Messages                                                            */
/* ------------------------------------------------------------------ */

/* Where formatted message text goes: called with the text and its length
 * (the text is also NUL-terminated). */
typedef void (*ut_text_writer)(void* writer_context, const char* text, size_t length);

/* Descriptor of a message table, as handed to ut_mem_add_primary_message_table.
 * identifiers ends with 0xFFFFFFFF, names and formats end with null. The
 * registry keeps the pointer: the descriptor and its arrays must outlive it.
 * A lookup reads at most `count` identifiers and stops early at 0xFFFFFFFF. */
typedef struct ut_message_table {
    uint32_t count;
    uint32_t facility;
    const uint32_t* identifiers;
    const char* const* names;
    const char* const* formats;
    const char* component;
} ut_message_table;

/* Capacity of a registry: the number of distinct message tables it holds. */
#define UT_MESSAGE_REGISTRY_CAPACITY 32

/* The message tables known to a message context. */
typedef struct ut_message_registry {
    uint32_t count;
    const ut_message_table* tables[UT_MESSAGE_REGISTRY_CAPACITY];
} ut_message_registry;

/* Message context. Fields 2 to 4 are the first three arguments of ut_printm.
 * `name` only labels the context. `writer` null means "write to stderr". */
typedef struct _message_context {
    const char* name;
    ut_message_registry* registry;
    ut_text_writer writer;
    void* writer_context;
} _message_context;

/* Initializes a message context with an empty registry (the registry storage
 * is the caller's, and must not be null) writing to the standard error
 * stream; `name` is set to null. */
UT_API void ut_message_context_initialize(_message_context* messages, ut_message_registry* registry);

/* Formats message `identifier` of a registered table with the arguments and
 * writes it through the context's writer, adding a line feed unless the
 * formatted text already ends with one (an empty text becomes a line feed).
 * Nothing else is added. The writer is called once per message, with the
 * whole text; a text of any length is formatted whole (no fixed buffer).
 * When several registered tables list the identifier, the first registered
 * wins. An identifier that no registered table lists throws ut_exception
 * naming it; so does a text that vsnprintf cannot format. */
UT_API void ut_error_print(_message_context* messages, uint32_t identifier, ...);

/* Formats message `identifier` and writes the text exactly as it is, through
 * `writer` (null: the standard error stream). Errors as for ut_error_print. */
UT_API void ut_printm(ut_message_registry* registry, ut_text_writer writer, void* writer_context,
                      uint32_t identifier, ...);

/* Formats the message of `identifier` into a string (for tests and tools);
 * returns the number of characters the full text has, like vsnprintf (the
 * text is cut to fit `size` and always terminated when size is not 0). */
UT_API int ut_format_message(const ut_message_registry* registry, char* buffer, size_t size,
                             uint32_t identifier, ...);

/* ------------------------------------------------------------------ */
/* Memory contexts                                                     */
/* ------------------------------------------------------------------ */

struct _memory_context;
typedef void* (*ut_allocate_fn)(struct _memory_context* memory, size_t size);
typedef void* (*ut_reallocate_fn)(struct _memory_context* memory, void* block, size_t size);
typedef void (*ut_release_fn)(void* block);

/* A memory context. The release function takes the block alone (null is
 * accepted), so every context must find its own bookkeeping from the block.
 * allocate and reallocate throw on failure and never return null for a
 * non-zero size; a size of 0 yields a valid block that must be released. */
typedef struct _memory_context {
    _message_context* messages;
    ut_allocate_fn allocate;
    ut_reallocate_fn reallocate;
    ut_release_fn release;
} _memory_context;

/* The default memory context: small blocks (up to UT_SMALL_BLOCK_LIMIT bytes)
 * come from size-class free lists owned by this context; larger blocks come
 * from the C heap. No global state and no lock: one context per thread.
 *
 * Every block is 16-byte aligned and preceded by a 16-byte header {owning
 * context; size} through which the release function finds its context. Small
 * sizes are rounded up to a multiple of 16 (size 0 takes a 16-byte block);
 * each class is refilled with a 16 KiB chunk. A large block also carries a
 * link in front of its header: chunks and large blocks are on one list from
 * `chunks`, so that destroying the context frees both. Reallocation keeps a
 * small block whose class does not change, grows a large block through the C
 * heap, and otherwise moves the contents to a new block. A block may be
 * released through any context's release function (it finds its owner).
 *
 * Checked heap (the CMake option IR_XFMR_HEAP_CHECKS, off by default, on in
 * the asan preset): no chunks; every block, small or large, is its own
 * C-heap allocation of exactly the requested size, so that AddressSanitizer
 * reports an access past the requested size (the rounding up to a class is
 * then not usable), an access to a released block and a second release, and
 * LeakSanitizer a block that is neither released nor returned by destroying
 * its context (the context's own list of blocks does not count as a
 * reference). The header is as above (a small block's size is its class
 * size), destroying still frees every live block, and reallocation always
 * moves the block. free_lists stay null.
 *
 * Under valgrind (built where <valgrind/memcheck.h> is found, without the
 * checked heap): each context is a memcheck memory pool and each live small
 * block a piece of it of its class size, while free blocks, their headers
 * and the rest of a chunk are unaddressable. memcheck then reports an
 * access past the class size into the next header or block, an access to a
 * released block, a second release, and a leaked block (one neither
 * released nor returned by destroying its context). Whether valgrind runs
 * is asked when a context is initialized: outside it, allocation and
 * release are as without the headers. */
#define UT_SMALL_BLOCK_LIMIT 256
#define UT_SIZE_CLASS_COUNT (UT_SMALL_BLOCK_LIMIT / 16)
typedef struct ut_heap_context {
    _memory_context base;
    void* free_lists[UT_SIZE_CLASS_COUNT];
    void* chunks;           /* list of chunks (carved into small blocks) and large blocks */
    size_t live_blocks;     /* blocks handed out and not released */
} ut_heap_context;

/* Initializes a default context; `messages` may be null (then the context
 * cannot register message tables). Nothing is allocated. */
UT_API void ut_heap_context_initialize(ut_heap_context* heap, _message_context* messages);
/* Returns every chunk and every large block to the C heap. Blocks still live
 * become invalid. The context may be used again afterwards (it is empty), and
 * destroying it twice is harmless. */
UT_API void ut_heap_context_destroy(ut_heap_context* heap);

/* The small-block fast paths of a heap context, inline, for a caller that
 * makes and drops many small blocks of one context (the term IR's nodes).
 *
 * ut_heap_context_plain gives `memory` as a heap context whose small blocks
 * may be taken and given back with the two inline calls below, or null: for
 * a context that is no heap context (its allocate function is another), for
 * a heap context that describes its blocks to memcheck, and in a build with
 * the checked heap. A block taken or given back inline counts as one
 * allocated or released by the context's own functions (live_blocks
 * included); the two ways may be mixed freely.
 *
 * ut_heap_take_small: a block of `size` bytes (at most UT_SMALL_BLOCK_LIMIT)
 * from the free list of its class, or null when the list is empty (the
 * caller then calls the context's allocate function, which refills it).
 * ut_heap_give_back_small: puts a block of the context back on its free list
 * and returns 1 when it is a small one; returns 0, doing nothing, for a
 * large one (the caller then calls the release function). The block must
 * be the context's own, live, and not null. */
typedef struct ut_block_header {
    struct ut_heap_context* owner;
    uint64_t size; /* a small block's class size, else the requested size */
} ut_block_header;
UT_API ut_heap_context* ut_heap_context_plain(_memory_context* memory);
/* The size class (free list) of a small block of `size` bytes: classes of
 * 16 bytes, size 0 in the first. */
static inline size_t ut_small_class_of(size_t size)
{
    return (size - (size_t)(size != 0)) / 16;
}
static inline void* ut_heap_take_small(ut_heap_context* heap, size_t size)
{
    void** list = &heap->free_lists[ut_small_class_of(size)];
    void* block = *list;
    if (block != NULL) {
        void* next = *(void**)block;
        *list = next;
#if defined(__GNUC__)
        /* the next block of the class is read by the next take */
        __builtin_prefetch(next);
#endif
        ++heap->live_blocks;
    }
    return block;
}
static inline int ut_heap_give_back_small(ut_heap_context* heap, void* block)
{
    const uint64_t size = ((const ut_block_header*)block - 1)->size;
    void** list;
    if (size > UT_SMALL_BLOCK_LIMIT)
        return 0;
    list = &heap->free_lists[size / 16 - 1]; /* a small block's size is its class size */
    *(void**)block = *list;
    *list = block;
    --heap->live_blocks;
    return 1;
}

/* What the heap contexts of this build show to memory checkers: */
#define UT_HEAP_CHECKS_MALLOC 1u   /* the checked heap: one C-heap allocation per block */
#define UT_HEAP_CHECKS_VALGRIND 2u /* blocks described to memcheck when run under valgrind */
UT_API unsigned ut_heap_context_checks(void);

/* A block of `size` bytes (not cleared) from the context's allocate
 * function. Throws std::bad_alloc when the context fails (or returns null),
 * and ut_exception for a null context. */
UT_API void* ut_mem_alloc(_memory_context* memory, size_t size);
/* Resizes `block` (null: allocates) keeping its leading contents; throws as
 * ut_mem_alloc, in which case `block` stays valid and unchanged. */
UT_API void* ut_mem_realloc(_memory_context* memory, void* block, size_t size);

/* Registers a message table with the context's message registry. Registering
 * the same descriptor (the same address) twice is harmless. Returns 1 if
 * newly registered, 0 if it already was. Throws ut_exception when the
 * context has no message context or registry, or when the registry already
 * holds UT_MESSAGE_REGISTRY_CAPACITY tables. */
UT_API int ut_mem_add_primary_message_table(_memory_context* memory, const ut_message_table* table);

/* ------------------------------------------------------------------ */
/* Hash tables                                                         */
/* ------------------------------------------------------------------ */

typedef uint64_t (*ut_hash_fn)(const void* key);
typedef int32_t (*ut_compare_fn)(const void* a, const void* b);   /* 0 when equal */
typedef void (*ut_copy_fn)(void* target, const void* source);

/* An open-addressing hash table with one flat array of fixed-size entries.
 * An entry is `entry_size` bytes: the key at offset 0 (`key_size` bytes) and
 * the value at `value_position` (`value_size` bytes). Null hash / compare /
 * copy mean "the bytes of the key". Inserting a key that is present replaces
 * its value (the stored key is kept). There is no removal.
 *
 * The callbacks get key addresses: hash(key) and compare(looked-up key,
 * stored key); copy(entry, key) writes a key into an entry. The hash is also
 * called on stored keys when the table grows. Any hash works (the table mixes
 * it again), a good one works best.
 *
 * Storage: one block from `memory` holds the entries (`slots`, at the start
 * of the block, so entries are as aligned as the context's blocks) followed
 * by one tag byte per slot (`tags`). Entries are not cleared: bytes of an
 * entry outside its key and value are indeterminate. Pointers into the table
 * (ut_ghash_query_element, ut_ghash_iterate) stay valid until the next
 * insertion of a new key or the clear. Not thread-safe; a table without
 * insertions may be read by several threads. */
typedef struct ut_ghash_table {
    _memory_context* memory;
    ut_hash_fn hash;
    ut_compare_fn compare;
    ut_copy_fn copy;
    uint64_t key_size;
    uint64_t value_size;
    uint32_t value_position;
    uint32_t entry_size;
    uint64_t capacity;   /* slots, a power of two (at least 16); 0 when cleared */
    uint64_t count;      /* occupied slots */
    uint64_t grow_at;    /* most entries the slots take: inserting a new key
                            when count == grow_at grows the table first */
    float free_fraction;
    float growth;
    unsigned char* slots;    /* capacity entries; the start of the block */
    uint8_t* tags;           /* capacity bytes: 0 empty, else 0x80 | hash bits */
} ut_ghash_table;

/* Iteration state for ut_ghash_iterate. */
typedef struct ut_ghash_cursor {
    uint64_t next;
} ut_ghash_cursor;

/* Initializes `table` and allocates its first storage from `memory` (so an
 * allocation failure throws here, leaving the record empty: no storage,
 * capacity 0, and clearing it is harmless). The three reserved arguments
 * must be null. `entry_memory` is accepted for compatibility and not used
 * (null or the memory context). The last three arguments shape growth:
 *   initial_capacity (13): the first storage takes at least this many
 *       entries without growing (capacity: the smallest power of two, at
 *       least 16, whose entry limit reaches it; 13 gives 32 slots with 0.2);
 *   free_fraction (0.2): the table grows before fewer than this fraction of
 *       its slots would be free (so at most 80% full; at least one slot is
 *       always free); 0 <= free_fraction < 1;
 *   growth (1.0): on growth the capacity is multiplied by 1 + growth,
 *       rounded up to a power of two and at least doubled (1.0 doubles it);
 *       growth > 0.
 * Growth allocates the new storage and moves every entry before it releases
 * the old one; when it throws, the table is as it was before the insertion.
 * Throws ut_exception for a null `memory`, non-null reserved arguments, a
 * key or value that does not fit in an entry, a value that overlaps the key
 * (value_size > 0 and value_position < key_size), or out-of-range growth
 * arguments; std::bad_alloc from the memory context passes through. */
UT_API void ut_initialize_ghash_table(ut_ghash_table* table, _memory_context* memory,
                                      ut_hash_fn hash, ut_compare_fn compare, ut_copy_fn copy,
                                      void* reserved1, void* reserved2, void* reserved3,
                                      uint64_t key_size, uint32_t value_position,
                                      uint64_t value_size, uint32_t entry_size,
                                      _memory_context* entry_memory, uint32_t initial_capacity,
                                      float free_fraction, float growth);
/* Releases the table's storage; the record may be initialized again.
 * `memory`, the callbacks and the layout stay as they are (an owner may
 * still release its other blocks through table->memory); slots and tags
 * become null and capacity, count and grow_at 0. Clearing twice, or a record
 * that was zero-filled and never initialized, is harmless. Queries on a
 * cleared table find nothing; an insertion allocates storage again. */
UT_API void ut_clear_ghash_table(ut_ghash_table* table);

/* Copies key and value into the table, replacing the value of a present key.
 * `value` may point into the table itself. */
UT_API void ut_ghash_insert(ut_ghash_table* table, const void* key, const void* value);
/* True and the value copied out when found; `value` untouched otherwise.
 * `value` may be null (only presence is asked). */
UT_API int ut_ghash_query(const ut_ghash_table* table, const void* key, void* value);
/* Returns whether the key was present. If so, `result` (which may be null)
 * receives its value; otherwise `value` is inserted (and `result` is left
 * alone). */
UT_API int ut_ghash_query_insert(ut_ghash_table* table, const void* key, const void* value,
                                 void* result);
/* The entry of `key` (its first byte), or null. */
UT_API void* ut_ghash_query_element(const ut_ghash_table* table, const void* key);
UT_API void ut_ghash_cursor_init(const ut_ghash_table* table, ut_ghash_cursor* cursor);
/* Visits the next entry: *key and *value point into the entry (either out
 * pointer may be null). Returns 0 when every entry has been visited. Entries
 * come in slot order, not insertion order; the table must not gain keys
 * during a visit (replacing values is fine). */
UT_API int ut_ghash_iterate(const ut_ghash_table* table, ut_ghash_cursor* cursor, void** key,
                            void** value);

/* A hash of `count` bytes, mixed with `seed`: 64-bit multiply-xorshift over
 * the bytes read as little-endian words. Two distinct keys of one length,
 * at most 8 bytes, never collide for one seed. Stable within a build; not a
 * secure hash. */
UT_API uint64_t ut_hash_n_bytes(uint64_t seed, uint64_t count, const void* bytes);

/* ------------------------------------------------------------------ */
/* Interned names                                                      */
/* ------------------------------------------------------------------ */

typedef struct ut_namehash {
    ut_ghash_table table;   /* string content -> interned copy */
    void* blocks;           /* chain of interned strings */
} ut_namehash;

/* Initializes an empty name hash whose table and strings come from `memory`
 * (this allocates the table, and so may throw). */
UT_API void ut_namehash_initialize(ut_namehash* names, _memory_context* memory);
/* Releases every interned string and the table; harmless twice. */
UT_API void ut_namehash_clear(ut_namehash* names);
/* The interned copy of `name`: equal strings give the same pointer, valid
 * until the clear. A null name throws ut_exception. */
UT_API const char* ut_namehash_add(ut_namehash* names, const char* name);

/* ------------------------------------------------------------------ */
/* Text cursors and sinks                                              */
/* ------------------------------------------------------------------ */

/* A text being read: the next character and the number that remain. The text
 * need not be NUL-terminated. */
typedef struct ut_text_cursor {
    const char* position;
    uint64_t remaining;
} ut_text_cursor;

/* Length of the cursor's leading text free of the characters of `set`,
 * never more than `remaining`. The text is counted, not NUL-terminated: a NUL
 * in it is an ordinary character, and nothing past `remaining` is read. A
 * null or empty set gives `remaining`. */
UT_API uint64_t ut_bufcspn(const ut_text_cursor* cursor, const char* set);

/* A writer of n characters to a stream. */
typedef size_t (*ut_putsn_fn)(const char* text, size_t length, void* stream);

/* The context of ut_putsn_to_puts: a writer and its stream. */
typedef struct ut_putsn_pair {
    ut_putsn_fn writer;
    void* stream;
} ut_putsn_pair;

/* A string sink: writes the NUL-terminated `text` through the pair's writer
 * (`pair` is a ut_putsn_pair*). Returns 0, or EOF when the writer reports
 * fewer characters than the text has. */
UT_API int ut_putsn_to_puts(const char* text, void* pair);
/* Writes `length` characters to the FILE* `stream`; returns the number
 * written (fwrite's result). */
UT_API size_t ut_fputsn(const char* text, size_t length, void* stream);

#ifdef __cplusplus
}
#endif

#endif
