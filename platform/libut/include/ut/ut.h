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
 * identifiers ends with 0xFFFFFFFF, names and formats end with null. */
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
 * is the caller's) writing to the standard error stream. */
UT_API void ut_message_context_initialize(_message_context* messages, ut_message_registry* registry);

/* Formats message `identifier` of a registered table with the arguments and
 * writes it through the context's writer, adding a line feed unless the
 * formatted text already ends with one. An unregistered identifier throws. */
UT_API void ut_error_print(_message_context* messages, uint32_t identifier, ...);

/* Formats message `identifier` and writes the text exactly as it is. */
UT_API void ut_printm(ut_message_registry* registry, ut_text_writer writer, void* writer_context,
                      uint32_t identifier, ...);

/* Formats the message of `identifier` into a string (for tests and tools);
 * returns the number of characters the full text has, like vsnprintf. */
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
 * from the C heap. No global state and no lock: one context per thread. */
#define UT_SMALL_BLOCK_LIMIT 256
#define UT_SIZE_CLASS_COUNT (UT_SMALL_BLOCK_LIMIT / 16)
typedef struct ut_heap_context {
    _memory_context base;
    void* free_lists[UT_SIZE_CLASS_COUNT];
    void* chunks;           /* chunks carved into small blocks */
    size_t live_blocks;     /* blocks handed out and not released */
} ut_heap_context;

/* Initializes a default context; `messages` may be null. */
UT_API void ut_heap_context_initialize(ut_heap_context* heap, _message_context* messages);
/* Returns every chunk to the C heap. Blocks still live become invalid. */
UT_API void ut_heap_context_destroy(ut_heap_context* heap);

UT_API void* ut_mem_alloc(_memory_context* memory, size_t size);
UT_API void* ut_mem_realloc(_memory_context* memory, void* block, size_t size);

/* Registers a message table with the context's message registry. Registering
 * the same descriptor twice is harmless. Returns 1 if newly registered. */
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
 * its value. There is no removal. */
typedef struct ut_ghash_table {
    _memory_context* memory;
    ut_hash_fn hash;
    ut_compare_fn compare;
    ut_copy_fn copy;
    uint64_t key_size;
    uint64_t value_size;
    uint32_t value_position;
    uint32_t entry_size;
    uint64_t capacity;   /* slots, a power of two */
    uint64_t count;      /* occupied slots */
    uint64_t grow_at;    /* count at which the table grows */
    float free_fraction;
    float growth;
    unsigned char* slots;    /* capacity entries */
    uint8_t* tags;           /* capacity bytes: 0 empty, else 0x80 | hash bits */
} ut_ghash_table;

/* Iteration state for ut_ghash_iterate. */
typedef struct ut_ghash_cursor {
    uint64_t next;
} ut_ghash_cursor;

/* Initializes `table`. The three reserved arguments must be null.
 * `entry_memory` is accepted for compatibility and not used (null or the
 * memory context). The last three arguments shape growth:
 *   initial_capacity (13): the first allocation holds at least this many
 *       entries (rounded up to a power of two; nothing is allocated until the
 *       first insertion);
 *   free_fraction (0.2): the table grows before fewer than this fraction of
 *       its slots would be free (so at most 80% full);
 *   growth (1.0): on growth the capacity is multiplied by 1 + growth,
 *       rounded up to a power of two (1.0 doubles it). */
UT_API void ut_initialize_ghash_table(ut_ghash_table* table, _memory_context* memory,
                                      ut_hash_fn hash, ut_compare_fn compare, ut_copy_fn copy,
                                      void* reserved1, void* reserved2, void* reserved3,
                                      uint64_t key_size, uint32_t value_position,
                                      uint64_t value_size, uint32_t entry_size,
                                      _memory_context* entry_memory, uint32_t initial_capacity,
                                      float free_fraction, float growth);
/* Releases the table's storage; the record may be initialized again. */
UT_API void ut_clear_ghash_table(ut_ghash_table* table);

/* Copies key and value into the table, replacing the value of a present key. */
UT_API void ut_ghash_insert(ut_ghash_table* table, const void* key, const void* value);
/* True and the value copied out when found; `value` untouched otherwise. */
UT_API int ut_ghash_query(const ut_ghash_table* table, const void* key, void* value);
/* Returns whether the key was present. If so, `result` receives its value;
 * otherwise `value` is inserted (and `result` is left alone). */
UT_API int ut_ghash_query_insert(ut_ghash_table* table, const void* key, const void* value,
                                 void* result);
/* The entry of `key` (its first byte), or null. */
UT_API void* ut_ghash_query_element(const ut_ghash_table* table, const void* key);
UT_API void ut_ghash_cursor_init(const ut_ghash_table* table, ut_ghash_cursor* cursor);
/* Visits the next entry: *key and *value point into the entry. Returns 0 when
 * every entry has been visited. */
UT_API int ut_ghash_iterate(const ut_ghash_table* table, ut_ghash_cursor* cursor, void** key,
                            void** value);

/* A hash of `count` bytes, mixed with `seed`. */
UT_API uint64_t ut_hash_n_bytes(uint64_t seed, uint64_t count, const void* bytes);

/* ------------------------------------------------------------------ */
/* Interned names                                                      */
/* ------------------------------------------------------------------ */

typedef struct ut_namehash {
    ut_ghash_table table;   /* string content -> interned copy */
    void* blocks;           /* chain of interned strings */
} ut_namehash;

UT_API void ut_namehash_initialize(ut_namehash* names, _memory_context* memory);
UT_API void ut_namehash_clear(ut_namehash* names);
/* The interned copy of `name`: equal strings give the same pointer. */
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
 * never more than `remaining`. */
UT_API uint64_t ut_bufcspn(const ut_text_cursor* cursor, const char* set);

/* A writer of n characters to a stream. */
typedef size_t (*ut_putsn_fn)(const char* text, size_t length, void* stream);

/* The context of ut_putsn_to_puts: a writer and its stream. */
typedef struct ut_putsn_pair {
    ut_putsn_fn writer;
    void* stream;
} ut_putsn_pair;

/* A string sink: writes the NUL-terminated `text` through the pair's writer. */
UT_API int ut_putsn_to_puts(const char* text, void* pair);
/* Writes `length` characters to the FILE* `stream`. */
UT_API size_t ut_fputsn(const char* text, size_t length, void* stream);

#ifdef __cplusplus
}
#endif

#endif
