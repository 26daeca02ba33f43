// coverage_reports.cpp - the step hooks and the coverage reports of a
// _xf_debug_states record.
//
// Symbol of a step hook (a tagged word):
//   even, not 0  the address of the argument term about to be read
//   odd          end of a run; symbol >> 1 is the mask of enabled rule sets
//   0            end of a run with the mask 0
//
// Arc lists: arcs[s] for s in 1..start_state is a list of {pid, next_state}
// ended by a pair whose pid is 0 (the ending pair names a state too; for the
// arc report it is the state into which the remaining steps went). A null
// list reads as a state without arcs.
//
// Coverage is kept per pair of states: arc_counts[s][t] counts every step
// from s to t, whatever PID the argument carried.
#include "diag/coverage_reports.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include <ir_xfmr/pid.h>

#include "core/scope_guard.h"
#include "core/ut_api.h"

namespace xf::diag
{

namespace
{

bool is_term_symbol(uint64_t symbol)
{
    return symbol != 0 && (symbol & 1u) == 0;
}

term_node* symbol_term(uint64_t symbol)
{
    return reinterpret_cast<term_node*>(static_cast<uintptr_t>(symbol));
}

// The rule sets of the run's end: symbol >> 1 (0 for the symbol 0).
uint64_t symbol_mask(uint64_t symbol)
{
    return symbol >> 1;
}

// Whether every rule set of `rule` is enabled in `mask`: the same test by
// which rule application decides whether the rule fires.
bool rule_enabled(const _xf_rule* rule, uint64_t mask)
{
    return (static_cast<uint64_t>(rule->rule_sets) & ~mask) == 0;
}

_message_context* messages_of(const _xf_debug_states* record)
{
    return record->memory->messages;
}

// Prints exactly, without the line feed that ut_error_print would add.
template <class... Args>
void print_exact(const _xf_debug_states* record, uint32_t identifier, Args... args)
{
    _message_context* messages = messages_of(record);
    ut_printm(messages->registry, messages->writer, messages->writer_context, identifier, args...);
}

template <class... Args>
void print_line(const _xf_debug_states* record, uint32_t identifier, Args... args)
{
    ut_error_print(messages_of(record), identifier, args...);
}

int as_int(uint32_t count)
{
    return static_cast<int>(count);
}

// ---------------------------------------------------------------------------
// Example routes
//
// A route is found by a depth-first search backwards from an arc's source
// state to the start state; the predicates are printed as the search
// returns, so they come out in path order: the head's predicate, then "( ",
// the others separated by ", ", and the closing parenthesis.

enum class separator { none, open, comma };

const char* separator_text(separator sep)
{
    switch (sep) {
    case separator::open:
        return "( ";
    case separator::comma:
        return ", ";
    case separator::none:
        break;
    }
    return "";
}

class route_printer
{
  public:
    route_printer(const _xf_debug_states* record, const _xf_arc* const* arcs)
        : record_(record), arcs_(arcs), evaluator_(record->evaluator),
          start_state_(record->evaluator->start_state)
    {
    }

    // Prints the route of arc `arc`, which leaves `state`, ended by the
    // route terminator.
    void print_route(const _xf_arc* arc, uint32_t state)
    {
        uint8_t* visited = allocate_marks();
        xf::scope_guard release_visited([this, visited] { xf::release(record_->memory, visited); });
        std::memset(visited, 0, mark_count());
        separator sep = separator::none;

        search(arc, state, visited, sep);

        release_visited.run_now();
        print_line(record_, XFDBG_ROUTE_TERMINATOR, sep == separator::open ? "(" : " ");
    }

  private:
    size_t mark_count() const { return static_cast<size_t>(start_state_) + 1; }

    uint8_t* allocate_marks() const
    {
        return static_cast<uint8_t*>(ut_mem_alloc(record_->memory, mark_count()));
    }

    // Searches a path from the start state into `state` that ends with `arc`
    // (none for the example of a class), printing its predicates on the way
    // back. Returns whether one was found; a search that fails has printed
    // nothing.
    bool search(const _xf_arc* arc, uint32_t state, uint8_t* visited, separator& sep)
    {
        if (state == start_state_) {
            // A class whose example would end in the start state itself has no
            // arc to print: report no example, so that its name is printed.
            if (arc == nullptr)
                return false;
            print_predicate(arc, sep, visited);
            sep = separator::open;
            return true;
        }
        if (visited[state] != 0)
            return false;
        visited[state] = 1;

        bool found = false;
        for (uint32_t source = 1; source <= start_state_ && !found; ++source) {
            for (const _xf_arc* c = arcs_[source]; c != nullptr && c->pid != 0; ++c) {
                if (c->next_state == state && search(c, source, visited, sep)) {
                    found = true;
                    break;
                }
            }
        }
        // visited[state] stays set on failure, so that the state is not tried
        // again while this route is printed.
        if (!found)
            return false;
        if (arc != nullptr) {
            print_predicate(arc, sep, visited);
            sep = separator::comma;
        }
        visited[state] = 0;
        return true;
    }

    // Prints the predicate of `arc` after `sep`. A PID whose name begins with
    // a digit names a class of applications: an example application of the
    // class (a route into a final state beneath it) is printed in its place.
    void print_predicate(const _xf_arc* arc, separator sep, const uint8_t* visited)
    {
        const char* name = record_->pid_names[arc->pid];
        if (std::isdigit(static_cast<unsigned char>(name[0])) == 0) {
            print_exact(record_, XFDBG_ARC_PREDICATE, separator_text(sep), name);
            return;
        }

        uint8_t* scratch = allocate_marks();
        xf::scope_guard release_scratch([this, scratch] { xf::release(record_->memory, scratch); });
        auto* pids = static_cast<_xf_pid*>(evaluator_->pid_context);
        separator inner = sep;
        bool found = false;
        for (uint32_t f = 1; f <= evaluator_->final_count && !found; ++f) {
            const uint32_t final_pid = evaluator_->final_pids[f - 1];
            if (final_pid == 0 || !pids->pid_is_beneath(pids, final_pid, arc->pid))
                continue;
            // Each nested search starts from a copy of the marks of the route
            // being printed, so it cannot pass through that route's states.
            std::memcpy(scratch, visited, mark_count());
            found = search(nullptr, f, scratch, inner);
        }

        if (found) {
            print_exact(record_, XFDBG_ARC_PREDICATE, inner == separator::open ? "(" : " ", ") ");
            release_scratch.run_now();
        } else {
            release_scratch.run_now();
            print_exact(record_, XFDBG_ARC_PREDICATE, separator_text(sep), name);
        }
    }

    const _xf_debug_states* record_;
    const _xf_arc* const* arcs_;
    const _xf_evaluator* evaluator_;
    uint32_t start_state_;
};

} // namespace

void coverage_step(_xf_debug_states* record, uint32_t state, uint64_t symbol)
{
    if (is_term_symbol(symbol)) {
        const _xf_evaluator* evaluator = record->evaluator;
        const uint32_t next = evaluator->step(evaluator->step_context, state, symbol_term(symbol));
        ++record->arc_counts[state][next];
        record->last_state = next;
        return;
    }
    if (state == 0 || state > record->top_level_final_count)
        return;
    const uint32_t rule = record->state_rule_index[state - 1];
    if (rule <= record->rule_count && rule_enabled(record->state_rules[state], symbol_mask(symbol)))
        ++record->rule_counts[rule];
}

void trace_step(_xf_debug_states* record, uint32_t state, uint64_t symbol)
{
    record->coverage_step(record, state, symbol);

    const _xf_evaluator* evaluator = record->evaluator;
    if (is_term_symbol(symbol)) {
        term_node* term = symbol_term(symbol);
        const uint32_t pid = record->get_pid(record->pid_context, term);
        const uint32_t next = evaluator->step(evaluator->step_context, state, term);
        print_line(record, XFDBG_TRANSITING_TO_STATE, record->state_names[state],
                   record->pid_names[pid], record->state_names[next]);
        return;
    }

    const char* kind = state <= evaluator->top_level_final_count ? "TOP-LEVEL-FINAL"
                       : state <= evaluator->final_count         ? "FINAL"
                                                                 : "NOT-FINAL";
    print_line(record, XFDBG_FINAL_IN_STATE, record->state_names[state], kind);

    if (state == 0 || state > record->top_level_final_count)
        return;
    const uint32_t rule = record->state_rule_index[state - 1];
    if (rule > record->rule_count)
        return;
    const bool enabled = rule_enabled(record->state_rules[state], symbol_mask(symbol));
    print_line(record, enabled ? XFDBG_TRANSFORMING : XFDBG_NOT_TRANSFORMING,
               record->rule_names[rule]);
}

void transformation_report(_xf_debug_states* record, bool all)
{
    print_line(record, XFDBG_START_TRANSFORM_REPORT);
    for (uint32_t i = 0; i < record->rule_count; ++i) {
        if (all || record->rule_counts[i] != 0)
            print_line(record, XFDBG_TRANSFORM_REPORT, as_int(record->rule_counts[i]),
                       record->rule_names[i]);
    }
    print_line(record, XFDBG_END_TRANSFORM_REPORT);
}

void arc_report(_xf_debug_states* record, const _xf_arc* const* arcs)
{
    const uint32_t start_state = record->evaluator->start_state;
    for (uint32_t s = 1; s <= start_state; ++s) {
        print_line(record, XFDBG_STATE_COVERAGE, record->state_names[s]);
        if (arcs[s] != nullptr) {
            // The ending pair gets a line too: PID 0 and the state it names.
            for (const _xf_arc* a = arcs[s];; ++a) {
                print_line(record, XFDBG_STATE_TRANSITION,
                           as_int(record->arc_counts[s][a->next_state]), record->pid_names[a->pid],
                           record->state_names[a->next_state]);
                if (a->pid == 0)
                    break;
            }
        }
        print_line(record, XFDBG_FINISHED_STATE, record->state_names[s]);
    }
}

uint32_t unused_arc_report(_xf_debug_states* record, const _xf_arc* const* arcs)
{
    const uint32_t start_state = record->evaluator->start_state;
    route_printer routes(record, arcs);
    uint32_t unused = 0;
    for (uint32_t s = 1; s <= start_state; ++s) {
        for (const _xf_arc* a = arcs[s]; a != nullptr && a->pid != 0; ++a) {
            if (record->arc_counts[s][a->next_state] != 0)
                continue;
            ++unused;
            print_exact(record, XFDBG_UNUSED_ARC, record->state_names[s], record->pid_names[a->pid],
                        record->state_names[a->next_state]);
            routes.print_route(a, s);
        }
    }
    return unused;
}

uint32_t cover_arcs_into_last_state(_xf_debug_states* record, const _xf_arc* const* arcs)
{
    const uint32_t last = record->last_state;
    if (last == 0)
        return 0;
    const uint32_t start_state = record->evaluator->start_state;
    uint32_t covered = 0;
    for (uint32_t s = 1; s <= start_state; ++s) {
        for (const _xf_arc* a = arcs[s]; a != nullptr && a->pid != 0; ++a) {
            if (a->next_state == last && record->arc_counts[s][last] == 0) {
                record->arc_counts[s][last] = 1;
                ++covered;
            }
        }
    }
    return covered;
}

} // namespace xf::diag
