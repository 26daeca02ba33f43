// ut_hash.cpp - the byte hash and the open-addressing hash table.
//
// Table layout. One block from the table's memory context holds
//
//     slots: capacity entries of entry_size bytes   (at the start of the block)
//     tags:  capacity bytes, one per slot           (right behind the slots)
//
// A tag is 0 for an empty slot and 0x80 | seven bits of the key's hash for an
// occupied one. Slots are probed in aligned groups of eight: the tag bytes of
// a group are read as one 64-bit word and compared with the wanted tag all at
// once, so a lookup reads one tag word and, almost always, one entry. Groups
// are visited in triangular order (g, g+1, g+3, g+6, ...), which reaches every
// group of a power-of-two count. There is no removal and so no tombstone: a
// group with an empty slot ends every probe sequence that passes through it,
// and the table always keeps at least one slot empty.
//
// The tags are apart from the entries so that a miss, in a table larger than
// the caches, touches only the small tag array; a hit fetches the entries of
// its home group while it reads the tags.
#include <ut/ut.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(_MSC_VER)
#define UT_NOINLINE __declspec(noinline)
#define UT_PREFETCH(address) ((void)(address))
#else
#define UT_NOINLINE __attribute__((noinline))
#define UT_PREFETCH(address) __builtin_prefetch(address)
#endif

static_assert(std::endian::native == std::endian::little,
              "the tag groups are read as little-endian words");

namespace
{

// --------------------------------------------------------------------------
// Hashing

constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;  // odd, 2^64 / phi
constexpr uint64_t scatter = 0xD6E8FEB86659FD93ull; // odd, good avalanche

inline uint64_t load_word(const unsigned char* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

// Each step is a bijection of the running value for a fixed word, so keys of
// one length that differ only in their last word never collide.
inline uint64_t absorb(uint64_t h, uint64_t word)
{
    h ^= word;
    h *= golden;
    return h ^ (h >> 32);
}

inline uint64_t finish(uint64_t h)
{
    h ^= h >> 29;
    h *= scatter;
    return h ^ (h >> 32);
}

inline uint64_t hash_bytes(uint64_t seed, uint64_t count, const void* data)
{
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = seed ^ (count * scatter) ^ golden;
    uint64_t left = count;
    while (left >= 8) {
        h = absorb(h, load_word(p));
        p += 8;
        left -= 8;
    }
    if (left != 0) {
        uint64_t tail = 0;
        std::memcpy(&tail, p, left);
        h = absorb(h, tail);
    }
    return finish(h);
}

// --------------------------------------------------------------------------
// Groups

constexpr uint64_t group_width = 8;
constexpr uint64_t minimum_capacity = 16;
constexpr uint64_t maximum_capacity = uint64_t(1) << 48;
constexpr uint64_t low_bits = 0x0101010101010101ull;
constexpr uint64_t high_bits = 0x8080808080808080ull;

inline uint64_t load_group(const uint8_t* tags, uint64_t group)
{
    uint64_t word;
    std::memcpy(&word, tags + group * group_width, 8);
    return word;
}

// Where a hash starts its probe and the tag it leaves in its slot. The hash
// is multiplied by 2^64/phi; its top bits pick the group (Fibonacci hashing)
// and the seven bits below them make the tag. So weak hashes (the bytes of an
// integer key, say) still spread over the groups and the tags.
struct probe_start {
    uint64_t group;
    uint64_t tag_word; // the tag in every byte
    uint8_t tag;
};

// The index of the lowest set bit of a word that is not 0.
inline uint64_t lowest_bit(uint64_t word)
{
#if defined(_MSC_VER)
    return static_cast<unsigned>(std::countr_zero(word));
#else
    return static_cast<unsigned>(__builtin_ctzll(word));
#endif
}

inline probe_start start_of(uint64_t hash, uint64_t capacity)
{
    // One shift keeps the group's bits and the tag's seven below them:
    // capacity / 8 groups, at least two, so the shift is at most 56.
    const uint64_t bits = (hash * golden) >> (60 - lowest_bit(capacity));
    const auto tag = static_cast<uint8_t>(0x80 | (bits & 0x7F));
    return {bits >> 7, low_bits * tag, tag};
}

// The high bit of byte i is set when slot i may carry the tag. The lowest set
// byte is exact; a byte above a true match can be flagged falsely (a borrow),
// which only costs one key comparison. Empty slots (tag 0) are never flagged.
inline uint64_t match_tag(uint64_t word, uint64_t tag_word)
{
    const uint64_t x = word ^ tag_word;
    return (x - low_bits) & ~x & high_bits;
}

inline uint64_t match_empty(uint64_t word)
{
    return ~word & high_bits;
}

inline uint64_t first_index(uint64_t matches)
{
    return lowest_bit(matches) / 8;
}

// --------------------------------------------------------------------------
// Key policies: how a table hashes and compares keys. Tables without
// callbacks hash keys of 4, 8 and 16 bytes by folding their words (start_of
// mixes the result), other sizes with hash_bytes.

inline uint64_t fold_key(const void* key, std::integral_constant<uint64_t, 4>)
{
    uint32_t word;
    std::memcpy(&word, key, 4);
    return word;
}
inline uint64_t fold_key(const void* key, std::integral_constant<uint64_t, 8>)
{
    return load_word(static_cast<const unsigned char*>(key));
}
inline uint64_t fold_key(const void* key, std::integral_constant<uint64_t, 16>)
{
    const auto* bytes = static_cast<const unsigned char*>(key);
    return load_word(bytes) ^ std::rotl(load_word(bytes + 8) * scatter, 32);
}

template <uint64_t size> struct fixed_bytes {
    const ut_ghash_table* table;
    uint64_t hash(const void* key) const
    {
        return fold_key(key, std::integral_constant<uint64_t, size>{});
    }
    bool equal(const void* entry, const void* key) const
    {
        return std::memcmp(entry, key, size) == 0;
    }
};

struct any_bytes {
    const ut_ghash_table* table;
    uint64_t hash(const void* key) const { return hash_bytes(0, table->key_size, key); }
    bool equal(const void* entry, const void* key) const
    {
        return std::memcmp(entry, key, table->key_size) == 0;
    }
};

struct callbacks {
    const ut_ghash_table* table;
    uint64_t hash(const void* key) const { return table->hash(key); }
    bool equal(const void* entry, const void* key) const { return table->compare(key, entry) == 0; }
};

// A table with only one of the two callbacks.
struct mixed {
    const ut_ghash_table* table;
    uint64_t hash(const void* key) const
    {
        return table->hash != nullptr ? table->hash(key) : hash_bytes(0, table->key_size, key);
    }
    bool equal(const void* entry, const void* key) const
    {
        return table->compare != nullptr ? table->compare(key, entry) == 0
                                         : std::memcmp(entry, key, table->key_size) == 0;
    }
};

// Calls `run(policy)` with the policy of the table.
template <class Run> inline decltype(auto) with_policy(const ut_ghash_table* table, Run&& run)
{
    if (table->hash != nullptr && table->compare != nullptr)
        return run(callbacks{table});
    if (table->hash == nullptr && table->compare == nullptr) {
        switch (table->key_size) {
        case 8:
            return run(fixed_bytes<8>{table});
        case 4:
            return run(fixed_bytes<4>{table});
        case 16:
            return run(fixed_bytes<16>{table});
        default:
            return run(any_bytes{table});
        }
    }
    return run(mixed{table});
}

// --------------------------------------------------------------------------
// Probing

// The rest of a probe whose home group neither holds the key nor has an
// empty slot: rare, so out of the hot path.
template <class Policy>
UT_NOINLINE unsigned char* find_beyond_home(const ut_ghash_table* table, const Policy& policy,
                                            const void* key, probe_start start)
{
    const uint64_t group_mask = table->capacity / group_width - 1;
    uint64_t group = start.group;
    for (uint64_t step = 1;; ++step) {
        group = (group + step) & group_mask;
        const uint64_t word = load_group(table->tags, group);
        for (uint64_t m = match_tag(word, start.tag_word); m != 0; m &= m - 1) {
            unsigned char* entry =
                table->slots + (group * group_width + first_index(m)) * table->entry_size;
            if (policy.equal(entry, key))
                return entry;
        }
        if (match_empty(word) != 0)
            return nullptr;
    }
}

// The entry holding `key`, or null. Hot code: the home group answers almost
// every lookup with one tag word and one key comparison.
template <class Policy>
inline unsigned char* find_entry(const ut_ghash_table* table, const Policy& policy, const void* key,
                                 uint64_t hash)
{
    const probe_start start = start_of(hash, table->capacity);
    const uint64_t entry_size = table->entry_size;
    unsigned char* const home = table->slots + start.group * group_width * entry_size;
    // In a large table the entries miss the cache as the tags do: fetch the
    // first line of the home group's entries (where most of its keys sit,
    // as slots fill in order) side by side with the tags. One line only: a
    // miss gains nothing from it.
    UT_PREFETCH(home);
    const uint64_t word = load_group(table->tags, start.group);
    for (uint64_t m = match_tag(word, start.tag_word); m != 0; m &= m - 1) {
        unsigned char* entry = home + first_index(m) * entry_size;
        if (policy.equal(entry, key)) [[likely]]
            return entry;
    }
    if (match_empty(word) != 0) [[likely]]
        return nullptr;
    return find_beyond_home(table, policy, key, start);
}

// The slot of the first empty place on the probe sequence of `hash` in the
// given tags (the key is known to be absent), and its tag.
uint64_t free_slot(const uint8_t* tags, uint64_t capacity, uint64_t hash, uint8_t* tag)
{
    const uint64_t group_mask = capacity / group_width - 1;
    const probe_start start = start_of(hash, capacity);
    *tag = start.tag;
    uint64_t group = start.group;
    for (uint64_t step = 1;; ++step) {
        const uint64_t empty = match_empty(load_group(tags, group));
        if (empty != 0)
            return group * group_width + first_index(empty);
        group = (group + step) & group_mask;
    }
}

inline void copy_value(void* target, const void* source, uint64_t size)
{
    switch (size) {
    case 0:
        return;
    case 4:
        std::memcpy(target, source, 4);
        return;
    case 8:
        std::memcpy(target, source, 8);
        return;
    default:
        std::memcpy(target, source, size);
        return;
    }
}

// The lookups of the queries, one function per kind of key so that each
// keeps to the registers it needs; the hot kinds (the step tables' callbacks,
// 8-byte keys without callbacks) come first.
UT_NOINLINE unsigned char* find_with_callbacks(const ut_ghash_table* table, const void* key)
{
    const callbacks policy{table};
    return find_entry(table, policy, key, policy.hash(key));
}

UT_NOINLINE unsigned char* find_other(const ut_ghash_table* table, const void* key)
{
    return with_policy(table, [&](const auto& policy) -> unsigned char* {
        return find_entry(table, policy, key, policy.hash(key));
    });
}

inline unsigned char* find_any(const ut_ghash_table* table, const void* key)
{
    if (table->count == 0)
        return nullptr;
    if (table->hash != nullptr && table->compare != nullptr)
        return find_with_callbacks(table, key);
    if (table->hash == nullptr && table->compare == nullptr && table->key_size == 8) {
        const fixed_bytes<8> policy{table};
        return find_entry(table, policy, key, policy.hash(key));
    }
    return find_other(table, key);
}

// A query's answer from the entry found (or null).
inline int answer(const ut_ghash_table* table, const unsigned char* entry, void* value)
{
    if (entry == nullptr)
        return 0;
    if (value != nullptr)
        copy_value(value, entry + table->value_position, table->value_size);
    return 1;
}

// The query of a table with both callbacks (the hashed step tables): one
// hash call and, almost always, one comparison.
UT_NOINLINE int query_with_callbacks(const ut_ghash_table* table, const void* key, void* value)
{
    if (table->count == 0)
        return 0;
    const callbacks policy{table};
    return answer(table, find_entry(table, policy, key, policy.hash(key)), value);
}

// The query of the other tables.
UT_NOINLINE int query_other(const ut_ghash_table* table, const void* key, void* value)
{
    return answer(table, find_any(table, key), value);
}

// The rest of a query_fixed that its home group does not answer, or whose
// value is not 4 bytes: the whole query again, the general way.
template <uint64_t size>
UT_NOINLINE int query_fixed_rest(const ut_ghash_table* table, const void* key, void* value)
{
    const fixed_bytes<size> policy{table};
    return answer(table, find_entry(table, policy, key, policy.hash(key)), value);
}

// The query of a table with 4- or 8-byte keys and no callbacks (the constant
// and abstraction tables) in the common case, without a stack frame: the
// home group's tag word, the keys of the slots it flags, a 4-byte value. The
// same probe as find_entry; what is rare (a full home group without the key,
// a value of another size) goes to query_fixed_rest.
template <uint64_t size>
inline int query_fixed(const ut_ghash_table* table, const void* key, void* value)
{
    if (table->count == 0)
        return 0;
    const std::integral_constant<uint64_t, size> key_size;
    // The folded key is the key itself for these sizes, and what a slot's
    // key is compared with.
    const uint64_t wanted = fold_key(key, key_size);
    const probe_start start = start_of(wanted, table->capacity);
    const uint64_t entry_size = table->entry_size;
    const unsigned char* const home = table->slots + start.group * group_width * entry_size;
    UT_PREFETCH(home); // see find_entry
    const uint64_t word = load_group(table->tags, start.group);
    for (uint64_t m = match_tag(word, start.tag_word); m != 0; m &= m - 1) {
        const unsigned char* entry = home + first_index(m) * entry_size;
        if (fold_key(entry, key_size) == wanted) [[likely]] {
            if (value == nullptr || table->value_size != 4) [[unlikely]]
                return query_fixed_rest<size>(table, key, value);
            std::memcpy(value, entry + table->value_position, 4);
            return 1;
        }
    }
    if (match_empty(word) != 0) [[likely]]
        return 0;
    return query_fixed_rest<size>(table, key, value);
}

// --------------------------------------------------------------------------
// Storage

// The most entries `capacity` slots take: at least one slot stays empty, and
// at least the free fraction of them.
uint64_t entry_limit(uint64_t capacity, float free_fraction)
{
    const double taken = std::floor(static_cast<double>(capacity) * (1.0 - free_fraction));
    const uint64_t limit = taken <= 0 ? 0 : static_cast<uint64_t>(taken);
    return limit < capacity ? limit : capacity - 1;
}

// The smallest power-of-two capacity, at least `from`, whose entry limit is
// at least `entries`.
uint64_t capacity_for(uint64_t from, uint64_t entries, float free_fraction)
{
    uint64_t capacity = std::bit_ceil(from < minimum_capacity ? minimum_capacity : from);
    while (entry_limit(capacity, free_fraction) < entries) {
        if (capacity >= maximum_capacity)
            throw std::bad_alloc();
        capacity *= 2;
    }
    return capacity;
}

struct storage {
    unsigned char* slots;
    uint8_t* tags;
};

// A block of `capacity` slots with every tag empty (entries not cleared).
storage allocate_storage(_memory_context* memory, uint64_t capacity, uint64_t entry_size)
{
    if (capacity > maximum_capacity || capacity > SIZE_MAX / (entry_size + 1))
        throw std::bad_alloc();
    const uint64_t slot_bytes = capacity * entry_size;
    auto* block = static_cast<unsigned char*>(ut_mem_alloc(memory, slot_bytes + capacity));
    std::memset(block + slot_bytes, 0, capacity);
    return {block, block + slot_bytes};
}

// Releases a block of storage unless dismissed.
class storage_guard
{
  public:
    storage_guard(_memory_context* memory, void* block) : memory_(memory), block_(block) {}
    storage_guard(const storage_guard&) = delete;
    storage_guard& operator=(const storage_guard&) = delete;
    ~storage_guard()
    {
        if (block_ != nullptr)
            memory_->release(block_);
    }
    void dismiss() { block_ = nullptr; }

  private:
    _memory_context* memory_;
    void* block_;
};

// Writes key and value into a new entry of `fresh`; the tag is set last, so
// that a key copy that throws leaves the slot empty.
void place(ut_ghash_table* table, const storage& fresh, uint64_t capacity, const void* key,
           const void* value, uint64_t hash)
{
    uint8_t tag;
    const uint64_t slot = free_slot(fresh.tags, capacity, hash, &tag);
    unsigned char* entry = fresh.slots + slot * table->entry_size;
    if (table->copy != nullptr)
        table->copy(entry, key);
    else if (table->key_size != 0)
        std::memcpy(entry, key, table->key_size);
    copy_value(entry + table->value_position, value, table->value_size);
    fresh.tags[slot] = tag;
}

// Inserts `key`, known to be absent, with `hash`. When the table is full it
// first moves every entry into a larger block; the old block is released only
// after the new entry is in place, so a key or value that points into the
// table stays readable, and a failure anywhere leaves the table as it was.
template <class Policy>
void insert_absent(ut_ghash_table* table, const Policy& policy, const void* key, const void* value,
                   uint64_t hash)
{
    if (table->count < table->grow_at) {
        place(table, storage{table->slots, table->tags}, table->capacity, key, value, hash);
        ++table->count;
        return;
    }

    if (table->memory == nullptr)
        throw ut_exception("ut_ghash_insert: the hash table is not initialized");
    uint64_t capacity = minimum_capacity;
    if (table->capacity != 0) {
        const double grown = static_cast<double>(table->capacity) * (1.0 + table->growth);
        capacity = grown >= static_cast<double>(maximum_capacity)
                       ? maximum_capacity
                       : static_cast<uint64_t>(std::ceil(grown));
        if (capacity <= table->capacity)
            capacity = table->capacity * 2;
    }
    capacity = capacity_for(capacity, table->count + 1, table->free_fraction);

    const uint64_t entry_size = table->entry_size;
    const storage fresh = allocate_storage(table->memory, capacity, entry_size);
    storage_guard guard(table->memory, fresh.slots);
    for (uint64_t slot = 0; slot < table->capacity; ++slot) {
        if (table->tags[slot] == 0)
            continue;
        const unsigned char* entry = table->slots + slot * entry_size;
        uint8_t tag;
        const uint64_t target = free_slot(fresh.tags, capacity, policy.hash(entry), &tag);
        std::memcpy(fresh.slots + target * entry_size, entry, entry_size);
        fresh.tags[target] = tag;
    }
    place(table, fresh, capacity, key, value, hash);
    guard.dismiss();

    unsigned char* old = table->slots;
    table->slots = fresh.slots;
    table->tags = fresh.tags;
    table->capacity = capacity;
    table->grow_at = entry_limit(capacity, table->free_fraction);
    ++table->count;
    if (old != nullptr)
        table->memory->release(old);
}

void check_layout(uint64_t key_size, uint32_t value_position, uint64_t value_size,
                  uint32_t entry_size)
{
    if (key_size > entry_size)
        throw ut_exception("ut_initialize_ghash_table: the key (" + std::to_string(key_size) +
                           " bytes) does not fit in an entry of " + std::to_string(entry_size) +
                           " bytes");
    if (value_position > entry_size || value_size > entry_size - value_position)
        throw ut_exception("ut_initialize_ghash_table: the value (" + std::to_string(value_size) +
                           " bytes at " + std::to_string(value_position) +
                           ") does not fit in an entry of " + std::to_string(entry_size) +
                           " bytes");
    if (value_size != 0 && value_position < key_size)
        throw ut_exception("ut_initialize_ghash_table: the value at " +
                           std::to_string(value_position) + " overlaps the key (" +
                           std::to_string(key_size) + " bytes)");
}

} // namespace

// --------------------------------------------------------------------------
// Exported operations

uint64_t ut_hash_n_bytes(uint64_t seed, uint64_t count, const void* bytes)
{
    // The common case first: the 8-byte keys of the step tables.
    if (count == 8)
        return hash_bytes(seed, 8, bytes);
    return hash_bytes(seed, count, bytes);
}

void ut_initialize_ghash_table(ut_ghash_table* table, _memory_context* memory, ut_hash_fn hash,
                               ut_compare_fn compare, ut_copy_fn copy, void* reserved1,
                               void* reserved2, void* reserved3, uint64_t key_size,
                               uint32_t value_position, uint64_t value_size, uint32_t entry_size,
                               _memory_context* entry_memory, uint32_t initial_capacity,
                               float free_fraction, float growth)
{
    (void)entry_memory;
    if (memory == nullptr)
        throw ut_exception("ut_initialize_ghash_table: no memory context");
    if (reserved1 != nullptr || reserved2 != nullptr || reserved3 != nullptr)
        throw ut_exception("ut_initialize_ghash_table: the reserved arguments must be null");
    check_layout(key_size, value_position, value_size, entry_size);
    if (!(free_fraction >= 0.0f && free_fraction < 1.0f))
        throw ut_exception("ut_initialize_ghash_table: the free fraction must be at least 0 "
                           "and below 1");
    if (!(growth > 0.0f && std::isfinite(growth)))
        throw ut_exception("ut_initialize_ghash_table: the growth must be above 0");

    table->memory = memory;
    table->hash = hash;
    table->compare = compare;
    table->copy = copy;
    table->key_size = key_size;
    table->value_size = value_size;
    table->value_position = value_position;
    table->entry_size = entry_size;
    table->capacity = 0;
    table->count = 0;
    table->grow_at = 0;
    table->free_fraction = free_fraction;
    table->growth = growth;
    table->slots = nullptr;
    table->tags = nullptr;

    const uint64_t capacity = capacity_for(minimum_capacity, initial_capacity, free_fraction);
    const storage fresh = allocate_storage(memory, capacity, entry_size);
    table->slots = fresh.slots;
    table->tags = fresh.tags;
    table->capacity = capacity;
    table->grow_at = entry_limit(capacity, free_fraction);
}

void ut_clear_ghash_table(ut_ghash_table* table)
{
    if (table->slots != nullptr)
        table->memory->release(table->slots);
    table->slots = nullptr;
    table->tags = nullptr;
    table->capacity = 0;
    table->count = 0;
    table->grow_at = 0;
}

void ut_ghash_insert(ut_ghash_table* table, const void* key, const void* value)
{
    with_policy(table, [&](const auto& policy) {
        const uint64_t hash = policy.hash(key);
        if (table->count != 0) {
            if (unsigned char* entry = find_entry(table, policy, key, hash)) {
                copy_value(entry + table->value_position, value, table->value_size);
                return;
            }
        }
        insert_absent(table, policy, key, value, hash);
    });
}

int ut_ghash_query(const ut_ghash_table* table, const void* key, void* value)
{
    // Both callbacks null, tested at once.
    const bool no_callbacks =
        (reinterpret_cast<uintptr_t>(table->hash) | reinterpret_cast<uintptr_t>(table->compare)) ==
        0;
    if (no_callbacks && table->key_size == 8) [[likely]]
        return query_fixed<8>(table, key, value);
    if (no_callbacks && table->key_size == 4)
        return query_fixed<4>(table, key, value);
    if (table->hash != nullptr && table->compare != nullptr)
        return query_with_callbacks(table, key, value);
    return query_other(table, key, value);
}

int ut_ghash_query_insert(ut_ghash_table* table, const void* key, const void* value, void* result)
{
    return with_policy(table, [&](const auto& policy) {
        const uint64_t hash = policy.hash(key);
        if (table->count != 0) {
            if (const unsigned char* entry = find_entry(table, policy, key, hash)) {
                if (result != nullptr)
                    copy_value(result, entry + table->value_position, table->value_size);
                return 1;
            }
        }
        insert_absent(table, policy, key, value, hash);
        return 0;
    });
}

void* ut_ghash_query_element(const ut_ghash_table* table, const void* key)
{
    return find_any(table, key);
}

void ut_ghash_cursor_init(const ut_ghash_table* table, ut_ghash_cursor* cursor)
{
    (void)table;
    cursor->next = 0;
}

int ut_ghash_iterate(const ut_ghash_table* table, ut_ghash_cursor* cursor, void** key, void** value)
{
    for (uint64_t slot = cursor->next; slot < table->capacity; ++slot) {
        if (table->tags[slot] == 0)
            continue;
        unsigned char* entry = table->slots + slot * table->entry_size;
        cursor->next = slot + 1;
        if (key != nullptr)
            *key = entry;
        if (value != nullptr)
            *value = entry + table->value_position;
        return 1;
    }
    cursor->next = table->capacity;
    return 0;
}
