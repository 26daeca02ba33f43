// ut_bench.cpp - the utility library's hot paths against the standard ones
// on the same data in the same run:
//   * hash-table lookups with 8-byte keys {column; state}, hits and misses,
//     10^3 to 10^6 entries: the table with its own byte hashing, the table
//     with the hashed step table's callbacks, and std::unordered_map;
//   * allocate/release churn of 16- to 128-byte blocks: the heap context
//     against malloc/free.
// Compare items_per_second of the pairs with the same arguments.
// table_call_floor measures what an out-of-line query costs before it looks
// at anything: the call alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ut/ut.h>

namespace
{

struct step_key {
    uint32_t column;
    uint32_t state;
};

uint64_t packed(const step_key& key)
{
    uint64_t word;
    std::memcpy(&word, &key, 8);
    return word;
}

// The hashed step table's key callbacks.
uint64_t step_hash(const void* key)
{
    return ut_hash_n_bytes(0, 8, key);
}
int32_t step_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const step_key*>(a);
    const auto* y = static_cast<const step_key*>(b);
    if (x->state != y->state)
        return static_cast<int32_t>(x->state - y->state);
    return static_cast<int32_t>(x->column - y->column);
}
void step_copy(void* target, const void* source)
{
    std::memcpy(target, source, 8);
}

// The keys of one size: `present` in the tables, `absent` not, each in a
// shuffled lookup order; and the three containers holding `present`.
struct lookup_data {
    std::vector<step_key> present;
    std::vector<step_key> absent;
    ut_heap_context heap;
    ut_ghash_table bytes_table;
    ut_ghash_table callback_table;
    std::unordered_map<uint64_t, uint32_t> map;

    explicit lookup_data(size_t size)
    {
        // Keys as a step table has them: columns below a few thousand PIDs,
        // states below 65,536, drawn without repetition.
        std::mt19937_64 random(size);
        std::unordered_set<uint64_t> seen;
        while (present.size() + absent.size() < 2 * size) {
            const step_key key{static_cast<uint32_t>(random() % 4096),
                               static_cast<uint32_t>(random() % 65536)};
            if (!seen.insert(packed(key)).second)
                continue;
            (present.size() <= absent.size() ? present : absent).push_back(key);
        }

        ut_heap_context_initialize(&heap, nullptr);
        ut_initialize_ghash_table(&bytes_table, &heap.base, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, 8, 8, 4, 12, &heap.base, 13, 0.2f, 1.0f);
        ut_initialize_ghash_table(&callback_table, &heap.base, &step_hash, &step_compare,
                                  &step_copy, nullptr, nullptr, nullptr, 8, 8, 4, 12, &heap.base,
                                  13, 0.2f, 1.0f);
        for (const step_key& key : present) {
            const uint32_t value = key.column ^ key.state;
            ut_ghash_insert(&bytes_table, &key, &value);
            ut_ghash_insert(&callback_table, &key, &value);
            map.emplace(packed(key), value);
        }
        std::shuffle(present.begin(), present.end(), random);
        std::shuffle(absent.begin(), absent.end(), random);
    }
    lookup_data(const lookup_data&) = delete;
    lookup_data& operator=(const lookup_data&) = delete;
    ~lookup_data()
    {
        ut_clear_ghash_table(&bytes_table);
        ut_clear_ghash_table(&callback_table);
        ut_heap_context_destroy(&heap);
    }
};

// Built once per size and kept for the whole run.
lookup_data& data_of(size_t size)
{
    static std::map<size_t, std::unique_ptr<lookup_data>> cache;
    std::unique_ptr<lookup_data>& data = cache[size];
    if (!data)
        data = std::make_unique<lookup_data>(size);
    return *data;
}

template <class Lookup> void run_lookups(benchmark::State& state, bool hits, Lookup lookup)
{
    lookup_data& data = data_of(static_cast<size_t>(state.range(0)));
    const std::vector<step_key>& keys = hits ? data.present : data.absent;
    size_t next = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        found += lookup(data, keys[next]);
        if (++next == keys.size())
            next = 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

uint32_t query(const ut_ghash_table& table, const step_key& key)
{
    uint32_t value = 0;
    ut_ghash_query(&table, &key, &value);
    return value;
}

void table_bytes_hit(benchmark::State& state)
{
    run_lookups(state, true,
                [](lookup_data& d, const step_key& k) { return query(d.bytes_table, k); });
}
void table_bytes_miss(benchmark::State& state)
{
    run_lookups(state, false,
                [](lookup_data& d, const step_key& k) { return query(d.bytes_table, k); });
}
void table_callbacks_hit(benchmark::State& state)
{
    run_lookups(state, true,
                [](lookup_data& d, const step_key& k) { return query(d.callback_table, k); });
}
void table_callbacks_miss(benchmark::State& state)
{
    run_lookups(state, false,
                [](lookup_data& d, const step_key& k) { return query(d.callback_table, k); });
}

uint32_t map_find(const std::unordered_map<uint64_t, uint32_t>& map, const step_key& key)
{
    const auto found = map.find(packed(key));
    return found == map.end() ? 0 : found->second;
}
void unordered_map_hit(benchmark::State& state)
{
    run_lookups(state, true, [](lookup_data& d, const step_key& k) { return map_find(d.map, k); });
}
void unordered_map_miss(benchmark::State& state)
{
    run_lookups(state, false, [](lookup_data& d, const step_key& k) { return map_find(d.map, k); });
}

// The floor under every table lookup above: the call of ut_ghash_query
// itself, on a table that holds nothing (it returns at its first test).
void table_call_floor(benchmark::State& state)
{
    static const ut_ghash_table empty{};
    run_lookups(state, true, [](lookup_data&, const step_key& k) { return query(empty, k); });
}
BENCHMARK(table_call_floor)->Arg(1000);

#define LOOKUP_SIZES RangeMultiplier(10)->Range(1000, 1000000)
BENCHMARK(table_bytes_hit)->LOOKUP_SIZES;
BENCHMARK(table_callbacks_hit)->LOOKUP_SIZES;
BENCHMARK(unordered_map_hit)->LOOKUP_SIZES;
BENCHMARK(table_bytes_miss)->LOOKUP_SIZES;
BENCHMARK(table_callbacks_miss)->LOOKUP_SIZES;
BENCHMARK(unordered_map_miss)->LOOKUP_SIZES;

// ---------------------------------------------------------------------------
// Allocation churn

// Block sizes from 16 to 128 bytes in a fixed random order.
const std::vector<size_t>& churn_sizes()
{
    static const std::vector<size_t> sizes = [] {
        std::mt19937 random(5);
        std::vector<size_t> out(4096);
        for (size_t& size : out)
            size = 16 + random() % 113;
        return out;
    }();
    return sizes;
}

struct heap_allocator {
    ut_heap_context heap;
    heap_allocator() { ut_heap_context_initialize(&heap, nullptr); }
    ~heap_allocator() { ut_heap_context_destroy(&heap); }
    void* allocate(size_t size) { return ut_mem_alloc(&heap.base, size); }
    void release(void* block) { heap.base.release(block); }
};

struct c_allocator {
    void* allocate(size_t size)
    {
        void* block = std::malloc(size);
        if (block == nullptr)
            throw std::bad_alloc();
        return block;
    }
    void release(void* block) { std::free(block); }
};

// A ring of live blocks: each step releases the oldest and allocates anew,
// so blocks live for a while and sizes mix.
template <class Allocator> void churn_ring(benchmark::State& state)
{
    Allocator allocator;
    const std::vector<size_t>& sizes = churn_sizes();
    std::vector<void*> ring(static_cast<size_t>(state.range(0)), nullptr);
    size_t slot = 0, next = 0;
    for (auto _ : state) {
        allocator.release(ring[slot]);
        auto* block = static_cast<unsigned char*>(allocator.allocate(sizes[next]));
        block[0] = static_cast<unsigned char>(next);
        ring[slot] = block;
        benchmark::DoNotOptimize(block);
        if (++slot == ring.size())
            slot = 0;
        if (++next == sizes.size())
            next = 0;
    }
    for (void* block : ring)
        allocator.release(block);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// What one rewrite does: a handful of blocks allocated, then all released.
template <class Allocator> void churn_burst(benchmark::State& state)
{
    Allocator allocator;
    const std::vector<size_t>& sizes = churn_sizes();
    constexpr size_t burst = 8;
    void* blocks[burst];
    size_t next = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < burst; ++i) {
            auto* block = static_cast<unsigned char*>(allocator.allocate(sizes[next + i]));
            block[0] = static_cast<unsigned char>(i);
            blocks[i] = block;
        }
        benchmark::DoNotOptimize(blocks);
        for (size_t i = burst; i-- > 0;)
            allocator.release(blocks[i]);
        next = (next + burst) % (sizes.size() - burst);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * burst));
}

void heap_context_ring(benchmark::State& state)
{
    churn_ring<heap_allocator>(state);
}
void malloc_ring(benchmark::State& state)
{
    churn_ring<c_allocator>(state);
}
void heap_context_burst(benchmark::State& state)
{
    churn_burst<heap_allocator>(state);
}
void malloc_burst(benchmark::State& state)
{
    churn_burst<c_allocator>(state);
}

BENCHMARK(heap_context_ring)->Arg(64)->Arg(4096);
BENCHMARK(malloc_ring)->Arg(64)->Arg(4096);
BENCHMARK(heap_context_burst);
BENCHMARK(malloc_burst);

} // namespace

BENCHMARK_MAIN();
