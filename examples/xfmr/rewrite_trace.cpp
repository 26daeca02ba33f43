// rewrite_trace.cpp - the trace of rewrites (see rewrite_trace.h).
#include "xfmr/rewrite_trace.h"

#include "xfmr/big_stack.h"

namespace xfmr
{

// Records rule runs by standing in the evaluator's apply_rule field and passing each run on to the
// operation found there. apply notes the redex before that call and the replacement after it;
// nested runs come back through the same field, so depth_ rises with the nesting and pending_
// collects lines in order of entry. When the outermost run ends, write_pending prints them and
// empties the list. Rule names are found from a record's position in the transformer's array of
// records.
uint32_t rule_of(const xfc::transformer& transformer, const _xf_rule* record)
{
    const _xf_rule* records = transformer.rule_records();
    const uint32_t count = transformer.rule_record_count();
    if (records == nullptr || record < records || record >= records + count)
        return no_rule;
    const uint32_t rule = transformer.rule_of_record(static_cast<uint32_t>(record - records));
    return rule < transformer.rule_count() ? rule : no_rule;
}

const char* rule_name_of(const xfc::transformer& transformer, const _xf_rule* record)
{
    const uint32_t rule = rule_of(transformer, record);
    if (rule != no_rule)
        return transformer.rule_name(rule).c_str();
    return record->name != nullptr ? record->name : "?";
}

rewrite_trace::rewrite_trace(xfc::transformer& transformer, std::FILE* out)
    : transformer_(transformer), out_(out)
{
    _xf_evaluator* evaluator = transformer_.state().xfe;
    // The old operation and its context are saved before the fields are overwritten; apply needs
    // both to pass a run on.
    next_ = evaluator->apply_rule;
    next_context_ = evaluator->rule_context;
    evaluator->apply_rule = &rewrite_trace::apply;
    evaluator->rule_context = this;
    attached_ = true;
}

rewrite_trace::~rewrite_trace()
{
    detach();
}

void rewrite_trace::detach()
{
    if (!attached_)
        return;
    // Cleared first, so the destructor's call after an explicit detach does nothing.
    attached_ = false;
    _xf_evaluator* evaluator = transformer_.state().xfe;
    if (evaluator != nullptr && evaluator->apply_rule == &rewrite_trace::apply &&
        evaluator->rule_context == this) {
        evaluator->apply_rule = next_;
        evaluator->rule_context = next_context_;
    }
}

void rewrite_trace::write_pending()
{
    const output_section writing;
    for (const line& l : pending_) {
        for (uint32_t i = 0; i < l.depth; ++i)
            std::fputs("  ", out_);
        std::fwrite(l.text.data(), 1, l.text.size(), out_);
        std::fputc('\n', out_);
    }
    pending_.clear();
}

void rewrite_trace::apply(void* context, term_node** slot, const _xf_rule* rule, uint32_t enabled)
{
    auto* self = static_cast<rewrite_trace*>(context);
    // A rule whose rule sets are not all enabled does not fire (the test of
    // the transformer record's apply_rule): no line.
    if ((rule->rule_sets & ~enabled) != 0) {
        self->next_(self->next_context_, slot, rule, enabled);
        return;
    }
    const xfc::host& host = self->transformer_.owner();
    const auto text = [&host](const term_node* term) {
        return term != nullptr ? host.print(term) : std::string("?");
    };
    // An index, not a reference: nested runs append to pending_ and may move its elements.
    const std::size_t index = self->pending_.size();
    // The redex is printed now because the call below may replace the term in the slot.
    self->pending_.push_back(
        {self->depth_, xfc::one_line(rule_name_of(self->transformer_, rule)) + ": " + text(*slot)});
    ++self->depth_;
    try {
        self->next_(self->next_context_, slot, rule, enabled);
    } catch (...) {
        // Depth is restored on failure too, and the outermost run still writes the lines gathered
        // so far before the exception goes on.
        --self->depth_;
        self->pending_[index].text += "  =>  (failed)";
        if (self->depth_ == 0)
            self->write_pending();
        throw;
    }
    --self->depth_;
    self->pending_[index].text += "  =>  " + text(*slot);
    if (self->depth_ == 0)
        self->write_pending();
}

} // namespace xfmr
