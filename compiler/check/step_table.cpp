// step_table.cpp - the dense or hashed step table, on its own and against the
// arc lists spread over the PID hierarchy: findings for each cell that differs.
#include "checker.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace xfc::checks
{

namespace
{

// Bounds of the walks over tables whose ends the records do not give.
constexpr uint64_t cell_limit = uint64_t{1} << 26; // entries of a dense matrix
constexpr uint32_t mismatch_limit = 8;             // PIDs reported one by one, per state

// The key of a hashed step table's exception entries (step_hashed.h).
struct exception_key {
    uint32_t column;
    uint32_t state;
};
static_assert(sizeof(exception_key) == 8, "an exception entry's key is its first 8 bytes");

// A type, a variable of it and a variable term, given back on the way out.
struct probe_term {
    _ir_context* ir;
    type_node* type = nullptr;
    term_node* term = nullptr;

    explicit probe_term(_ir_context* context) : ir(context) {}
    probe_term(const probe_term&) = delete;
    probe_term& operator=(const probe_term&) = delete;
    ~probe_term()
    {
        kst_delete_term_recursively(ir, term); // gives back the variable, which is then freed
        if (type != nullptr)
            kst_delete_type(ir, type);
    }
};

// Spreads a state's arcs over the PID hierarchy into a row indexed by PID,
// as the hashed step table's builder does: the first arc to reach a PID owns
// it; a PID walked through once is not walked again; a complement PID also
// reaches its members; the type PID pairs (with complement PIDs only) give
// the PIDs they list the next state of their type PID, without being walked
// through. The walk keeps its own stack, so that a deep hierarchy does not
// run down the C stack. The hierarchy must have been checked: complete, in
// range and acyclic.
class spreader
{
  public:
    spreader(const _xf_pid& pid, uint64_t pid_count)
        : descendants_(pid.descendants), base_origin_(pid.base_origin),
          complement_origin_(pid.complement_origin),
          complement_end_(pid.complement_origin != 0 ? pid.top_pid : 0), top_pid_(pid.top_pid),
          row_(pid_count), walked_(pid_count)
    {
        if (complement_origin_ != 0 && pid.type_pid_pair_count != 0) {
            pairs_by_type_.resize(pid_count);
            for (uint32_t i = 0; i < pid.type_pid_pair_count; ++i)
                pairs_by_type_[pid.type_pid_pairs[i].type_pid].push_back(pid.type_pid_pairs[i].pid);
        }
    }

    // The row of a state whose arcs have been checked.
    //
    // An arc from TOP that comes last gives its state to every PID that a
    // walk from TOP reaches and no earlier arc did: a PID that an earlier
    // walk reached has its state, and so has everything below it, so the
    // PIDs left are those that TOP reaches without passing a PID walked
    // before, which is where its own walk would go. They are found once, in
    // `from_top_`, rather than by walking the hierarchy again for every
    // state.
    const std::vector<uint16_t>& row(const _xf_arc* arcs)
    {
        if (from_top_.empty() && top_pid_ < row_.size())
            reach_from_top();
        std::fill(row_.begin(), row_.end(), 0);
        std::fill(walked_.begin(), walked_.end(), 0);
        const _xf_arc* end = arcs;
        while (end->pid != 0)
            ++end;
        const bool top_last =
            end != arcs && (end - 1)->pid == top_pid_ && (end - 1)->next_state != 0 && !from_top_.empty();
        for (const _xf_arc* arc = arcs; arc != (top_last ? end - 1 : end); ++arc)
            if (arc->next_state != 0)
                spread(arc->pid, static_cast<uint16_t>(arc->next_state));
        if (top_last) {
            const auto next = static_cast<uint16_t>((end - 1)->next_state);
            for (std::size_t p = 0; p < row_.size(); ++p)
                if (row_[p] == 0 && from_top_[p] != 0)
                    row_[p] = next;
        }
        return row_;
    }

  private:
    enum class stage { descendants, members, pairs };
    struct frame {
        uint32_t pid;
        stage at;
        uint64_t position;
    };

    void enter(uint32_t pid, uint16_t next)
    {
        if (walked_[pid] != 0)
            return;
        walked_[pid] = 1;
        if (row_[pid] == 0)
            row_[pid] = next;
        stack_.push_back({pid, stage::descendants, 0});
    }

    void spread(uint32_t pid, uint16_t next)
    {
        enter(pid, next);
        while (!stack_.empty()) {
            frame& top = stack_.back();
            const uint32_t current = top.pid;
            if (top.at == stage::descendants) {
                const uint32_t below = descendants_[current][top.position];
                if (below != 0) {
                    ++top.position;
                    enter(below, next); // may move the stack: `top` is not used after it
                    continue;
                }
                top.at = stage::members;
                top.position = 1;
                continue;
            }
            if (top.at == stage::members) {
                if (complement_origin_ < current && current < complement_end_) {
                    const uint32_t excluded = current - complement_origin_;
                    const uint32_t span = complement_end_ - complement_origin_;
                    if (top.position == excluded)
                        ++top.position;
                    if (top.position < span) {
                        const uint32_t member = base_origin_ + static_cast<uint32_t>(top.position);
                        ++top.position;
                        enter(member, next);
                        continue;
                    }
                }
                top.at = stage::pairs;
                continue;
            }
            if (!pairs_by_type_.empty())
                for (uint32_t listed : pairs_by_type_[current])
                    if (row_[listed] == 0)
                        row_[listed] = next;
            stack_.pop_back();
        }
    }

    // The PIDs that a walk from TOP alone reaches.
    void reach_from_top()
    {
        std::fill(row_.begin(), row_.end(), 0);
        std::fill(walked_.begin(), walked_.end(), 0);
        spread(top_pid_, 1);
        from_top_.assign(row_.size(), 0);
        for (std::size_t p = 0; p < row_.size(); ++p)
            from_top_[p] = row_[p] != 0 ? 1 : 0;
    }

    const uint32_t* const* descendants_;
    uint32_t base_origin_;
    uint32_t complement_origin_;
    uint32_t complement_end_;
    uint32_t top_pid_;
    std::vector<uint8_t> from_top_;
    std::vector<std::vector<uint32_t>> pairs_by_type_;
    std::vector<uint16_t> row_;
    std::vector<uint8_t> walked_;
    std::vector<frame> stack_;
};

} // namespace

void checker::check_step_table()
{
    const _xf_evaluator* e = state_.xfe;
    if (e == nullptr || e->step == nullptr)
        return;
    if (e->step_context == nullptr) {
        add("evaluator.step_context", -1, "no step table");
        return;
    }
    switch (step_kind_of(e->step)) {
    case step_kind::dense:
        check_dense(*static_cast<const _xf_2dstep*>(e->step_context));
        break;
    case step_kind::hashed:
        check_hashed(*static_cast<const _xf_hstep*>(e->step_context));
        break;
    case step_kind::unknown:
        break;
    }
}

// Tells the step tables apart by the step operation that their
// initializers install, on throw-away records.
checker::step_kind checker::step_kind_of(xf_step_fn step)
{
    if (tables_.generated_dense_step)
        return step_kind::dense;
    _xf_2dstep dense{};
    kst_xf2ds_initialize(&dense);
    if (reinterpret_cast<xf_step_fn>(dense.step) == step)
        return step_kind::dense;

    _memory_context* memory = state_.xfpid != nullptr && state_.xfpid->ir_context != nullptr
                                  ? state_.xfpid->ir_context->transformer_memory
                                  : nullptr;
    if (memory == nullptr) {
        add("evaluator.step", -1,
            "not the dense table's step, and no memory to make a hashed "
            "table with to compare");
        return step_kind::unknown;
    }
    static const _xf_arc no_arcs[] = {{0, 0}};
    const _xf_arc* const arcs[] = {no_arcs};
    static const uint32_t no_descendants[] = {0};
    const uint32_t* const descendants[] = {no_descendants};
    _xf_hstep hashed{};
    hashed.state_count = 0;
    hashed.column_count = 1;
    try {
        kst_xfhs_initialize(&hashed, memory, arcs, descendants, 0, nullptr, 0, 0, 0);
    } catch (const std::exception& error) {
        add("evaluator.step", -1,
            cat("could not make a hashed table to compare with: ", error.what()));
        return step_kind::unknown;
    }
    const auto hashed_step = reinterpret_cast<xf_step_fn>(hashed.step);
    kst_xfhs_clear(&hashed);
    if (hashed_step == step)
        return step_kind::hashed;
    add("evaluator.step", -1, "the step operation is neither the dense nor the hashed table's");
    return step_kind::unknown;
}

void checker::check_dense(const _xf_2dstep& step)
{
    if (step.table == nullptr)
        add("step_2d.table", -1, "no matrix");
    if (step.columns == 0)
        add("step_2d.columns", -1, "no columns");
    if (step.column == nullptr)
        add("step_2d.column", -1, "no column function");
    if (!states_ok_ || step.table == nullptr || step.columns == 0)
        return;
    // A leaf PID is its own column and one more takes the rest, so there are
    // never more columns than PIDs and one; without a PID count, the size
    // of the matrix bounds them.
    if (pid_count_known_ ? step.columns > pid_count_ + 1
                         : (uint64_t{start_state_} + 1) * step.columns > cell_limit) {
        add("step_2d.columns", -1,
            pid_count_known_ ? cat(step.columns, " columns, more than the ", pid_count_, " PIDs and one")
                             : cat(step.columns, " columns are implausible"));
        return;
    }
    for (uint32_t s = 0; s <= start_state_; ++s)
        for (uint32_t c = 1; c <= step.columns; ++c) {
            const uint16_t next = step.table[size_t{step.columns} * s + c - 1];
            if (next > start_state_)
                add("step_2d.table", s,
                    cat("column ", c, ": step target ", next,
                        " is out of range, beyond the start state ", start_state_));
            else if (s == 0 && next != 0)
                add("step_2d.table", 0, cat("column ", c, ": the dead state steps to ", next));
        }
    if (tables_.arcs != nullptr && hierarchy_ok_ && step.column != nullptr)
        compare_dense(step);
}

// The leaf PIDs that a term can carry: not PID 0, not TOP, not a complement PID
// or the complement origin, and without descendants.
std::vector<uint32_t> checker::carried_leaves() const
{
    const _xf_pid& pid = *state_.xfpid;
    std::vector<uint32_t> leaves;
    for (uint64_t p = 1; p < pid_count_; ++p) {
        const bool complement =
            pid.complement_origin != 0 && pid.complement_origin <= p && p < pid.top_pid;
        if (p != pid.top_pid && !complement && pid.descendants[p][0] == 0)
            leaves.push_back(static_cast<uint32_t>(p));
    }
    return leaves;
}

// The column of each carried leaf PID, learnt from the column function on
// a throw-away variable term labelled with the PID; a PID whose column is
// outside the matrix is reported and left out. Empty when no term can be
// made.
std::vector<std::pair<uint32_t, uint32_t>> checker::leaf_columns(const _xf_2dstep& step)
{
    std::vector<std::pair<uint32_t, uint32_t>> columns;
    _xf_pid* pid = state_.xfpid;
    const _xf_transformer_* xft = state_.xft;
    if (pid->set_pid == nullptr || pid->ir_context == nullptr || xft == nullptr ||
        xft->environment == nullptr || xft->environment->ir != pid->ir_context)
        return columns;
    _ir_context* ir = pid->ir_context;
    try {
        probe_term probe(ir);
        const kir_text type_text = {"int", 3};
        probe.type = kst_parse_type(xft->environment, &type_text);
        variable_node* variable = kst_new_variable_with_annotation(ir, probe.type, "x");
        try {
            probe.term = kst_new_variable_term(ir, 0, variable);
        } catch (...) {
            kst_delete_variable(ir, variable);
            throw;
        }
        for (uint32_t leaf : carried_leaves()) {
            pid->set_pid(pid, probe.term, leaf);
            const uint32_t column = step.column(step.column_context, probe.term);
            if (column < 1 || column > step.columns)
                add("step_2d.column", leaf,
                    cat("PID ", pid_label(leaf), " gives column ", column, ", outside 1..",
                        step.columns));
            else
                columns.push_back({leaf, column});
        }
    } catch (const std::exception& error) {
        add("step_2d.column", -1,
            cat("could not make a term to learn the columns: ", error.what()));
        columns.clear();
    }
    return columns;
}

// The PIDs of one state whose next states differ from the arcs': the
// first few each as a finding, the others counted in one more.
class checker::mismatches
{
  public:
    mismatches(const char* record, uint32_t state) : record_(record), state_(state) {}
    void note(checker& owner, std::string message)
    {
        if (++count_ <= mismatch_limit)
            owner.add(record_, state_, std::move(message));
    }
    void close(checker& owner)
    {
        if (count_ > mismatch_limit)
            owner.add(
                record_, state_,
                cat("and ", count_ - mismatch_limit, " more PIDs whose next states differ"));
    }

  private:
    const char* record_;
    uint32_t state_;
    uint32_t count_ = 0;
};

void checker::compare_dense(const _xf_2dstep& step)
{
    const std::vector<std::pair<uint32_t, uint32_t>> columns = leaf_columns(step);
    if (columns.empty())
        return;
    spreader rows(*state_.xfpid, pid_count_);
    for (uint32_t s = 1; s <= start_state_; ++s) {
        if (!arcs_usable(s))
            continue;
        const std::vector<uint16_t>& row = rows.row(tables_.arcs[s]);
        mismatches differing("step_2d.table", s);
        for (const auto& [leaf, column] : columns) {
            const uint16_t matrix = step.table[size_t{step.columns} * s + column - 1];
            if (row[leaf] != matrix)
                differing.note(*this, cat("arcs give state ", row[leaf], " for PID ",
                                          pid_label(leaf), ", the matrix gives ", matrix));
        }
        differing.close(*this);
    }
}

void checker::check_hashed(const _xf_hstep& step)
{
    if (states_ok_ && step.state_count != start_state_)
        add("step_hashed.state_count", -1,
            cat("state_count ", step.state_count, " is not the start state ", start_state_));
    if (step.state_count > state_limit) {
        add("step_hashed.state_count", -1,
            cat("state_count ", step.state_count, " does not fit the 16-bit next states"));
        return;
    }
    if (step.column == nullptr)
        add("step_hashed.column", -1, "no column function");
    if (step.defaults == nullptr)
        add("step_hashed.defaults", -1, "no defaults");
    if (step.widths == nullptr)
        add("step_hashed.widths", -1, "no widths");
    if (step.table == nullptr)
        add("step_hashed.table", -1, "no exception table");
    if (step.defaults == nullptr || step.widths == nullptr || step.table == nullptr)
        return;
    const uint32_t last = step.state_count;
    if (step.widths[0] != 0 && step.defaults[0] != 0)
        add("step_hashed.defaults", 0, cat("the dead state steps to ", step.defaults[0]));
    for (uint32_t s = 0; s <= last; ++s) {
        if (step.defaults[s] > last)
            add("step_hashed.defaults", s,
                cat("default next state ", step.defaults[s], " is beyond state_count ", last));
        if (step.widths[s] > step.column_count)
            add("step_hashed.widths", s,
                cat("width ", step.widths[s], " is beyond column_count ", step.column_count));
    }
    const ut_ghash_table& table = *step.table;
    if (table.key_size != sizeof(exception_key) || table.value_position != 8 ||
        table.value_size != sizeof(uint32_t) || table.entry_size < 12) {
        add("step_hashed.table", -1, "the exception table does not have 12-byte entries");
        return;
    }
    ut_ghash_cursor cursor;
    ut_ghash_cursor_init(&table, &cursor);
    void* key = nullptr;
    void* value = nullptr;
    while (ut_ghash_iterate(&table, &cursor, &key, &value) != 0) {
        exception_key k;
        uint32_t next = 0;
        std::memcpy(&k, key, sizeof k);
        std::memcpy(&next, value, sizeof next);
        if (k.state == 0 || k.state > last) {
            add("step_hashed.table", k.state,
                cat("column ", k.column, ": an exception of a state beyond state_count ",
                    last));
            continue;
        }
        if (next > last)
            add("step_hashed.table", k.state,
                cat("column ", k.column, ": exception next state ", next,
                    " is beyond state_count ", last));
        if (k.column >= step.widths[k.state])
            add("step_hashed.table", k.state,
                cat("column ", k.column, ": an exception at or past the row's width ",
                    step.widths[k.state]));
    }
    if (tables_.arcs != nullptr && hierarchy_ok_ && states_ok_)
        compare_hashed(step);
}

// Compares each state's row with the table read the way its step reads it:
// past the row's width 0, else the column's exception or the default. The
// exceptions are read from the table once, by state and column, rather than
// looked up for every column.
void checker::compare_hashed(const _xf_hstep& step)
{
    spreader rows(*state_.xfpid, pid_count_);
    const uint32_t states = std::min(step.state_count, start_state_);
    const uint64_t columns = std::max<uint64_t>(pid_count_, step.column_count);
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> exceptions(size_t{states} + 1);
    {
        ut_ghash_cursor cursor;
        ut_ghash_cursor_init(step.table, &cursor);
        void* key = nullptr;
        void* value = nullptr;
        while (ut_ghash_iterate(step.table, &cursor, &key, &value) != 0) {
            exception_key k;
            uint32_t next = 0;
            std::memcpy(&k, key, sizeof k);
            std::memcpy(&next, value, sizeof next);
            if (k.state >= 1 && k.state <= states)
                exceptions[k.state].emplace_back(k.column, next);
        }
        for (auto& list : exceptions)
            std::sort(list.begin(), list.end());
    }
    for (uint32_t s = 1; s <= states; ++s) {
        if (!arcs_usable(s))
            continue;
        const std::vector<uint16_t>& row = rows.row(tables_.arcs[s]);
        mismatches differing("step_hashed.table", s);
        const std::vector<std::pair<uint32_t, uint32_t>>& excepted = exceptions[s];
        size_t e = 0;
        for (uint64_t c = 0; c < columns; ++c) {
            const uint32_t expected = c < pid_count_ ? row[c] : 0;
            if (c >= step.column_count) {
                if (expected != 0)
                    add("step_hashed.column_count", s,
                        cat("the arcs reach PID ", pid_label(c), ", past column_count ",
                            step.column_count));
                continue;
            }
            uint32_t given = 0;
            if (c < step.widths[s]) {
                while (e < excepted.size() && excepted[e].first < c)
                    ++e;
                given = e < excepted.size() && excepted[e].first == c ? excepted[e].second : step.defaults[s];
            }
            if (given != expected)
                differing.note(*this, cat("arcs give state ", expected, " for PID ",
                                          pid_label(c), ", the table gives ", given));
        }
        differing.close(*this);
    }
}

} // namespace xfc::checks
