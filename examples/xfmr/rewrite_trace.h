// rewrite_trace.h - a trace of rewrites: one line per rule that fires,
//
//   RULE: REDEX  =>  REPLACEMENT
//
// indented by two spaces for every rule run it is nested in (a rule that
// fires on a term that the template of another one built). The redex is the
// application as the rule finds it (its arguments already in normal form),
// the replacement the term that takes its place, in normal form, both in the
// text form of the term IR. Lines come in the order in which the rules
// fired; since a nested run ends before the run around it, the lines of one
// outermost run are kept until it ends and written together.
//
// The trace sits in the evaluator's apply_rule field, in front of the
// operation that was there (the compiled transformer's counting step, which
// calls the transformer record's apply_rule), the way generated code sets
// the field.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <xfc/xfc.h>

namespace xfmr
{

// The rule (its index among the transformer's rules) of a top-level rule
// record, or no_rule for a record that is not one of the transformer's.
constexpr uint32_t no_rule = 0xFFFFFFFFu;
uint32_t rule_of(const xfc::transformer& transformer, const _xf_rule* record);
// Its name: the rule's, else the record's own, else "?".
const char* rule_name_of(const xfc::transformer& transformer, const _xf_rule* record);

class rewrite_trace
{
  public:
    // Traces onto `out` from now on, until the trace is deleted or detached.
    rewrite_trace(xfc::transformer& transformer, std::FILE* out);
    ~rewrite_trace();
    rewrite_trace(const rewrite_trace&) = delete;
    rewrite_trace& operator=(const rewrite_trace&) = delete;

    // Puts the evaluator's apply_rule back as it was (when nothing was put
    // in front of the trace since).
    void detach();

  private:
    static void apply(void* self, term_node** slot, const _xf_rule* rule, uint32_t enabled);
    void write_pending();

    struct line {
        uint32_t depth;
        std::string text;
    };

    xfc::transformer& transformer_;
    std::FILE* out_;
    bool attached_ = false;
    xf_apply_rule_fn next_ = nullptr;
    void* next_context_ = nullptr;
    uint32_t depth_ = 0;
    std::vector<line> pending_;
};

} // namespace xfmr
