// debug_states.cpp - the message table "xfdbg" and the life cycle of the
// coverage counters of a _xf_debug_states record.
//
//   arc_counts  -> [start_state + 1] rows -> [start_state + 1] u32 each
//   rule_counts -> [rule_count + 1] u32
//
// The counters exist only between kst_set_debug_fields and kst_xfdbg_clear;
// both read the evaluator's start_state, which must not change in between.
#include <ir_xfmr/debug_states.h>

#include <cstddef>
#include <cstring>

#include "core/scope_guard.h"
#include "core/ut_api.h"
#include "diag/coverage_reports.h"

namespace
{

// Message n has the identifier (30 << 16) | n. The lists end with
// 0xFFFFFFFF and null, as the message registry expects.
constexpr uint32_t xfdbg_facility = 30;
constexpr uint32_t xfdbg_message_count = 13;

const uint32_t xfdbg_identifiers[xfdbg_message_count + 1] = {
    XFDBG_FINAL_IN_STATE,         XFDBG_TRANSITING_TO_STATE,
    XFDBG_STATE_COVERAGE,         XFDBG_STATE_TRANSITION,
    XFDBG_FINISHED_STATE,         XFDBG_UNUSED_ARC,
    XFDBG_ROUTE_TERMINATOR,       XFDBG_ARC_PREDICATE,
    XFDBG_START_TRANSFORM_REPORT, XFDBG_TRANSFORM_REPORT,
    XFDBG_END_TRANSFORM_REPORT,   XFDBG_TRANSFORMING,
    XFDBG_NOT_TRANSFORMING,       0xFFFFFFFFu};

const char* const xfdbg_names[xfdbg_message_count + 1] = {
    "XFDBG_FINAL_IN_STATE",         "XFDBG_TRANSITING_TO_STATE",
    "XFDBG_STATE_COVERAGE",         "XFDBG_STATE_TRANSITION",
    "XFDBG_FINISHED_STATE",         "XFDBG_UNUSED_ARC",
    "XFDBG_ROUTE_TERMINATOR",       "XFDBG_ARC_PREDICATE",
    "XFDBG_START_TRANSFORM_REPORT", "XFDBG_TRANSFORM_REPORT",
    "XFDBG_END_TRANSFORM_REPORT",   "XFDBG_TRANSFORMING",
    "XFDBG_NOT_TRANSFORMING",       nullptr};

// Handed on exactly as they stand: some end in a line feed and some do not;
// the unused-arc line ends in a line feed and four spaces so that the route
// printed after it is indented.
const char* const xfdbg_formats[xfdbg_message_count + 1] = {
    "---- FINAL in state: %s (%s)",
    "++ In State: %s with predicate %s TRANSIT to: %s",
    "************ ARC COVERAGE FOR STATE: %s ********************\n",
    "\t%d Times Predicate: %s -> State %s was covered.\n",
    "************ Finished ARC COVERAGE FOR STATE: %s ********************\n",
    "Coverage error: Unused arc from STATE: %s PID: %s -> STATE: %s \n    ",
    "%s)\n",
    "%s%s",
    "************ TRANSFORMATION COVERAGE REPORT *****************\n",
    "\t%d\t%s",
    "************ Finished TRANSFORMATION COVERAGE REPORT **************\n",
    "TRANSFORMING using %s\n",
    "***SKIPPING DISABLED TRANSFORMATION  %s\n",
    nullptr};

const ut_message_table xfdbg_message_table = {
    xfdbg_message_count, xfdbg_facility, xfdbg_identifiers, xfdbg_names, xfdbg_formats, "xfdbg"};

static_assert((xfdbg_facility << 16 | 1) == XFDBG_FINAL_IN_STATE);
static_assert((xfdbg_facility << 16 | xfdbg_message_count) == XFDBG_NOT_TRANSFORMING);

} // namespace

void kst_xfdbg_initialize(_xf_debug_states* record, _memory_context* memory,
                          const char* const* state_names, const char* const* pid_names)
{
    record->memory = memory;
    record->state_names = state_names;
    record->pid_names = pid_names;
    record->arc_counts = nullptr;
    record->rule_counts = nullptr;
    record->last_state = 0;

    record->trace_step = &xf::diag::trace_step;
    record->coverage_step = &xf::diag::coverage_step;
    record->arc_report = &xf::diag::arc_report;
    record->transformation_report = &xf::diag::transformation_report;
    record->unused_arc_report = &xf::diag::unused_arc_report;
    record->cover_arcs_into_last_state = &xf::diag::cover_arcs_into_last_state;

    // Registering the same descriptor again is harmless; the result says only
    // whether it was new.
    (void)ut_mem_add_primary_message_table(memory, &xfdbg_message_table);
}

void kst_set_debug_fields(_xf_debug_states* record)
{
    // Counters of an earlier call are released first, so that switching the
    // debug mode again does not leak them.
    kst_xfdbg_clear(record);

    // On an exception, whatever part of the new counters exists is released
    // and both pointers end null.
    xf::scope_guard on_failure([record] { kst_xfdbg_clear(record); });

    _memory_context* memory = record->memory;
    const size_t rule_slots = static_cast<size_t>(record->rule_count) + 1;
    const size_t states = static_cast<size_t>(record->evaluator->start_state) + 1;

    auto* rule_counts = static_cast<uint32_t*>(ut_mem_alloc(memory, sizeof(uint32_t) * rule_slots));
    std::memset(rule_counts, 0, sizeof(uint32_t) * rule_slots);
    record->rule_counts = rule_counts;

    auto* rows = static_cast<uint32_t**>(ut_mem_alloc(memory, sizeof(uint32_t*) * states));
    for (size_t s = 0; s < states; ++s)
        rows[s] = nullptr;
    record->arc_counts = rows;

    for (size_t s = 0; s < states; ++s) {
        auto* row = static_cast<uint32_t*>(ut_mem_alloc(memory, sizeof(uint32_t) * states));
        std::memset(row, 0, sizeof(uint32_t) * states);
        rows[s] = row;
    }

    on_failure.dismiss();
}

void kst_xfdbg_clear(_xf_debug_states* record)
{
    _memory_context* memory = record->memory;
    if (record->rule_counts != nullptr) {
        xf::release(memory, record->rule_counts);
        record->rule_counts = nullptr;
    }
    if (record->arc_counts != nullptr) {
        const size_t states = static_cast<size_t>(record->evaluator->start_state) + 1;
        for (size_t s = 0; s < states; ++s) {
            // A row that was never allocated is null; releasing null is a no-op
            // but skipping it keeps the release sequence to real blocks.
            if (record->arc_counts[s] != nullptr)
                xf::release(memory, record->arc_counts[s]);
        }
        xf::release(memory, record->arc_counts);
        record->arc_counts = nullptr;
    }
}
