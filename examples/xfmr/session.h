// session.h - one run of xfmr once its transformer is compiled: the options,
// the transformer, its memory, the counts of the lines read, and the trace of
// rewrites when it is on. The file reader and the prompt share it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <xfc/xfc.h>

#include "xfmr/driver.h"
#include "xfmr/rewrite_trace.h"
#include "xfmr/run_memory.h"

namespace xfmr
{

struct session {
    const options& opts;
    xfc::transformer& transformer;
    xfc::engine* engine; // null: the transformer rewrites
    run_memory& memory;
    std::FILE* out;
    std::FILE* err;
    std::FILE* reports; // traces and the library's messages: `out`, or `err` for JSON
    line_counts counts;
    std::unique_ptr<rewrite_trace> trace;

    // How the file reader prints lines.
    line_options lines();
    void set_rewrite_trace(bool on);

    // How often rule r fired, and all rules, where the terms were rewritten.
    uint64_t applications(uint32_t rule) const;
    uint64_t applications() const;
    // The rules: "K of N" fired, and the list of those that did with their
    // counts.
    std::string rules_fired() const;
    // The arcs never taken and all arcs ("U of M"); empty without coverage
    // counters.
    std::string unused_arcs() const;
    // The block of --stats (and :stats at the prompt).
    void print_statistics(std::FILE* to) const;
    // --stats and --coverage under --format=json: one object, a line each.
    std::string statistics_json() const;
    std::string coverage_json() const;
};

} // namespace xfmr
