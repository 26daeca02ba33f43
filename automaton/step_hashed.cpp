// step_hashed.cpp - building and clearing the hashed step table.
//
// For each state the arcs are spread over the PID hierarchy into a full row
// indexed by PID, and the row is stored compressed: its width (columns at or
// past it are dead), its most frequent next state as the default, and the
// entries that differ from the default as exceptions in the hash table. The
// expansion is done here, once; the step itself (step_hashed_step.cpp) only
// reads the result.
#include <ir_xfmr/step_hashed.h>

#include <cassert>
#include <cstddef>
#include <cstring>

#include "automaton/step_hashed_key.h"
#include "core/scope_guard.h"
#include "core/ut_api.h"

namespace
{

using xf::hashed_step::key;

// ---- the exception table's key callbacks ------------------------------------

uint64_t hash_key(const void* k)
{
    return ut_hash_n_bytes(0, xf::hashed_step::key_size, k);
}

// By state, then by column; the differences are taken in 32 bits.
int32_t compare_keys(const void* a, const void* b)
{
    key x;
    key y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x.state != y.state)
        return static_cast<int32_t>(x.state - y.state);
    return static_cast<int32_t>(x.column - y.column);
}

void copy_key(void* target, const void* source)
{
    std::memcpy(target, source, xf::hashed_step::key_size);
}

// ---- the PID hierarchy, as the builder reads it -----------------------------

struct hierarchy {
    const uint32_t* const* descendants;
    uint32_t pair_count;
    const _xf_type_pid_pair* pairs;
    uint32_t base_origin;
    uint32_t complement_origin; // 0: no complement PIDs, type PID pairs unused
    uint32_t complement_end;
};

template <class T> T* allocate_array(_memory_context* memory, size_t count)
{
    return static_cast<T*>(ut_mem_alloc(memory, count * sizeof(T)));
}

// ---- expanding and compressing one state's row --------------------------------

// The scratch space of the expansion, all from the table's memory context.
//   row      column_count next states of the state being built
//   walked   column_count flags: PIDs the spreading has already walked through
//   counts   state_count + 1 counts, indexed by next state, kept all zero
//            between rows
//   pair_*   the type PID pairs grouped by type_pid (type PIDs below
//            column_count only: no other can be reached), in array order
class row_builder
{
  public:
    row_builder(_xf_hstep* rec, _memory_context* memory, const hierarchy& pids)
        : rec_(rec), memory_(memory), pids_(pids), columns_(rec->column_count)
    {
    }
    row_builder(const row_builder&) = delete;
    row_builder& operator=(const row_builder&) = delete;

    ~row_builder()
    {
        xf::release(memory_, pair_pids_);
        xf::release(memory_, pair_starts_);
        xf::release(memory_, counts_);
        xf::release(memory_, walked_);
        xf::release(memory_, row_);
    }

    void allocate()
    {
        row_ = allocate_array<uint16_t>(memory_, columns_);
        walked_ = allocate_array<uint8_t>(memory_, columns_);
        counts_ = allocate_array<uint16_t>(memory_, size_t{rec_->state_count} + 1);
        std::memset(counts_, 0, (size_t{rec_->state_count} + 1) * sizeof(uint16_t));
        if (pids_.complement_origin != 0 && pids_.pair_count != 0)
            group_pairs();
    }

    void build(uint32_t state, const _xf_arc* arcs)
    {
        std::memset(row_, 0, size_t{columns_} * sizeof(uint16_t));
        std::memset(walked_, 0, columns_);
        for (const _xf_arc* arc = arcs; arc->pid != 0; ++arc) {
            assert(arc->next_state <= rec_->state_count && "arc to a state past the table");
            // Spreading the dead state would write nothing.
            if (arc->next_state != 0)
                spread(arc->pid, static_cast<uint16_t>(arc->next_state));
        }
        compress(state);
    }

  private:
    // Gives `next` to `pid` and to everything beneath it that has no next
    // state yet: a depth-first walk in which the first arc to reach a PID
    // owns it. A PID walked through once (by this arc or an earlier one) is
    // not walked again: everything beneath it has been reached then. A PID
    // that received its next state only through a type PID pair is still
    // walked through when an arc reaches it by the hierarchy, so that the
    // PIDs beneath it are not lost.
    void spread(uint32_t pid, uint16_t next)
    {
        assert(pid < columns_ && "spreading reaches a PID past column_count");
        if (walked_[pid] != 0)
            return;
        walked_[pid] = 1;
        if (row_[pid] == 0)
            row_[pid] = next;
        for (const uint32_t* below = pids_.descendants[pid]; *below != 0; ++below)
            spread(*below, next);
        if (pids_.complement_origin == 0)
            return;
        if (pids_.complement_origin < pid && pid < pids_.complement_end) {
            // complement PID origin + k stands for every base PID but base + k
            const uint32_t k = pid - pids_.complement_origin;
            const uint32_t span = pids_.complement_end - pids_.complement_origin;
            for (uint32_t j = 1; j < span; ++j)
                if (j != k)
                    spread(pids_.base_origin + j, next);
        }
        // type PID pairs give an extra parent, and are not spread further
        if (pair_starts_ != nullptr)
            for (uint32_t i = pair_starts_[pid]; i < pair_starts_[pid + 1]; ++i) {
                const uint32_t below = pair_pids_[i];
                assert(below < columns_ && "type PID pair names a PID past column_count");
                if (row_[below] == 0)
                    row_[below] = next;
            }
    }

    // Width, default (largest count, ties to the smaller state) and the
    // exceptions of the row of `state`.
    void compress(uint32_t state)
    {
        uint32_t width = 0;
        for (uint32_t c = columns_; c > 0; --c)
            if (row_[c - 1] != 0) {
                width = c;
                break;
            }
        // Only the entries inside the width count: the dead tail is implied.
        for (uint32_t c = 0; c < width; ++c)
            ++counts_[row_[c]];
        uint16_t fallback = 0;
        for (uint32_t c = 0; c < width; ++c) {
            const uint16_t next = row_[c];
            if (counts_[next] > counts_[fallback] ||
                (counts_[next] == counts_[fallback] && next < fallback))
                fallback = next;
        }
        for (uint32_t c = 0; c < width; ++c)
            counts_[row_[c]] = 0;

        rec_->widths[state] = static_cast<uint16_t>(width);
        rec_->defaults[state] = fallback;
        for (uint32_t c = 0; c < width; ++c)
            if (row_[c] != fallback) {
                const key k{c, state};
                const uint32_t next = row_[c];
                ut_ghash_insert(rec_->table, &k, &next);
            }
    }

    // A stable grouping of the pairs by type_pid: the pids of the pairs whose
    // type_pid is t are pair_pids_[pair_starts_[t] .. pair_starts_[t + 1]).
    void group_pairs()
    {
        pair_starts_ = allocate_array<uint32_t>(memory_, size_t{columns_} + 1);
        pair_pids_ = allocate_array<uint32_t>(memory_, pids_.pair_count);
        std::memset(pair_starts_, 0, (size_t{columns_} + 1) * sizeof(uint32_t));
        for (uint32_t i = 0; i < pids_.pair_count; ++i)
            if (pids_.pairs[i].type_pid < columns_)
                ++pair_starts_[pids_.pairs[i].type_pid + 1];
        for (uint32_t t = 0; t < columns_; ++t)
            pair_starts_[t + 1] += pair_starts_[t];
        // pair_starts_[t] is used as the fill position of group t, which
        // leaves it at the start of group t + 1; shifting back restores it
        for (uint32_t i = 0; i < pids_.pair_count; ++i) {
            const uint32_t t = pids_.pairs[i].type_pid;
            if (t < columns_)
                pair_pids_[pair_starts_[t]++] = pids_.pairs[i].pid;
        }
        for (uint32_t t = columns_; t > 0; --t)
            pair_starts_[t] = pair_starts_[t - 1];
        pair_starts_[0] = 0;
    }

    _xf_hstep* rec_;
    _memory_context* memory_;
    hierarchy pids_;
    uint32_t columns_;
    uint16_t* row_ = nullptr;
    uint8_t* walked_ = nullptr;
    uint16_t* counts_ = nullptr;
    uint32_t* pair_starts_ = nullptr;
    uint32_t* pair_pids_ = nullptr;
};

uint16_t* allocate_zeros(_memory_context* memory, size_t count)
{
    auto* block = allocate_array<uint16_t>(memory, count);
    std::memset(block, 0, count * sizeof(uint16_t));
    return block;
}

} // namespace

void kst_xfhs_initialize(_xf_hstep* rec, _memory_context* memory, const _xf_arc* const* arcs,
                         const uint32_t* const* descendants, uint32_t type_pid_pair_count,
                         const _xf_type_pid_pair* type_pid_pairs, uint32_t base_origin,
                         uint32_t complement_origin, uint32_t complement_end)
{
    rec->step = &xf::hashed_step::step;
    // Nothing is owned until it exists, so the clean-up below never releases
    // whatever the record held before.
    rec->table = nullptr;
    rec->defaults = nullptr;
    rec->widths = nullptr;
    ut_initialize_ghash_table(&rec->table_storage, memory, &hash_key, &compare_keys, &copy_key,
                              nullptr, nullptr, nullptr, xf::hashed_step::key_size,
                              xf::hashed_step::value_position, xf::hashed_step::value_size,
                              xf::hashed_step::entry_size, memory, 13, 0.2f, 1.0f);
    rec->table = &rec->table_storage;
    xf::scope_guard clear_record([rec] { kst_xfhs_clear(rec); });

    rec->defaults = allocate_zeros(memory, size_t{rec->state_count} + 1);
    rec->widths = allocate_zeros(memory, size_t{rec->state_count} + 1);

    const hierarchy pids{descendants, type_pid_pair_count, type_pid_pairs,
                         base_origin, complement_origin,   complement_end};
    {
        row_builder builder(rec, memory, pids); // releases its scratch on every way out
        builder.allocate();
        for (uint32_t state = 1; state <= rec->state_count; ++state)
            builder.build(state, arcs[state]);
    }
    clear_record.dismiss();
}

void kst_xfhs_clear(_xf_hstep* rec)
{
    // the memory context that the hash table keeps is the initializer's
    _memory_context* memory = rec->table_storage.memory;
    if (rec->defaults != nullptr) {
        xf::release(memory, rec->defaults);
        rec->defaults = nullptr;
    }
    if (rec->widths != nullptr) {
        xf::release(memory, rec->widths);
        rec->widths = nullptr;
    }
    if (rec->table != nullptr) {
        ut_clear_ghash_table(rec->table);
        rec->table = nullptr;
    }
}
