// transformer.cpp - the host's side of a running example transformer.
#include "common/transformer.h"

#include "arith/arith.h"
#include "peano/peano.h"

namespace xf_examples
{

// The counters are sized once here, one zero per rule, so a rule's index in tables_.rules is also
// its index in counts_. The state is supplied later, by attach.
transformer::transformer(const transformer_tables& tables, kir_environment* environment)
    : tables_(tables), environment_(environment), counts_(tables.rule_count, 0)
{
    ut_namehash_initialize(&names_, memory());
}

// Records started over this name table must be stopped first, since the names have to outlive
// arith_stop.
transformer::~transformer()
{
    ut_namehash_clear(&names_);
}

// Must run before any method that goes through state_, such as evaluate or pid_of. Attach a given
// state only once: a second call would save count_and_apply as its own target, and the first rule
// application would then recurse without end.
void transformer::attach(_xf_state* state)
{
    state_ = state;
    // The generated code copied the transformer record's apply_rule into the
    // evaluator; count the applications on the way through.
    _xf_evaluator* evaluator = state->xfe;
    apply_rule_ = evaluator->apply_rule;
    rule_context_ = evaluator->rule_context;
    evaluator->apply_rule = &transformer::count_and_apply;
    evaluator->rule_context = this;
}

void transformer::count_and_apply(void* self, term_node** slot, const _xf_rule* rule,
                                  uint32_t enabled)
{
    auto* host = static_cast<transformer*>(self);
    // The same test by which apply_rule decides whether the rule fires.
    if ((rule->rule_sets & ~enabled) == 0) {
        // The subtraction is done on integers, so a rule outside the table is still well defined:
        // an address below the table wraps to a huge offset, and the bounds test then leaves it
        // uncounted. A rule two records past the start gives index 2.
        const uintptr_t offset =
            reinterpret_cast<uintptr_t>(rule) - reinterpret_cast<uintptr_t>(host->tables_.rules);
        const uintptr_t index = offset / sizeof(_xf_rule);
        if (index < host->counts_.size())
            ++host->counts_[index];
    }
    // The saved function gets its own saved context back, not this host, and is called even when
    // the rule was not counted.
    host->apply_rule_(host->rule_context_, slot, rule, enabled);
}

void transformer::evaluate(term_node** slot)
{
    state_->xfe->evaluate_term(state_->xfe, slot);
}

uint32_t transformer::pid_of(term_node* term) const
{
    return state_->xfpid->get_pid(state_->xfpid, term);
}

const char* transformer::pid_name(uint32_t pid) const
{
    return pid < tables_.pid_count ? tables_.pid_names[pid] : nullptr;
}

kir_annotation_table* transformer::pid_table() const
{
    return state_->xfpid->annotation_table;
}

// Bit i of the mask switches rule set i. With three rule sets, a mask of 5 gives the flags 1, 0,
// 1; higher bits are ignored.
void transformer::enable_rule_sets(uint32_t mask)
{
    // The extra element keeps the array non-empty when the transformer has no rule sets.
    std::vector<uint32_t> flags(tables_.rule_set_count + 1, 0);
    for (uint32_t i = 0; i < tables_.rule_set_count; ++i)
        flags[i] = (mask >> i) & 1u;
    state_->xfe->select_rule_sets(state_->xfe, flags.data());
}

// Names at positions 0 and 2 give the mask 5; repeats change nothing and an empty list gives 0. On
// failure *mask keeps its old value and *unknown holds the first name not found.
bool transformer::rule_set_mask(const std::vector<std::string>& names, uint32_t* mask,
                                std::string* unknown) const
{
    uint32_t result = 0;
    for (const std::string& name : names) {
        uint32_t i = 0;
        while (i < tables_.rule_set_count && name != tables_.rule_set_names[i])
            ++i;
        if (i == tables_.rule_set_count) {
            *unknown = name;
            return false;
        }
        // The shift needs i below 32, the width of the mask.
        result |= 1u << i;
    }
    *mask = result;
    return true;
}

uint32_t transformer::enabled_rule_sets() const
{
    return state_->xfe->enabled_rule_sets;
}

uint64_t transformer::rule_applications() const
{
    uint64_t total = 0;
    for (uint64_t count : counts_)
        total += count;
    return total;
}

uint64_t transformer::rule_applications(uint32_t rule) const
{
    return rule < counts_.size() ? counts_[rule] : 0;
}

void transformer::reset_counts()
{
    // Keeps the length, which the bounds tests rely on.
    counts_.assign(counts_.size(), 0);
}

void transformer::set_debug_mode(int mode)
{
    // Any other mode is ignored, leaving the current one in force.
    if (mode != 1 && mode != 2)
        return;
    state_->set_debug_mode(state_, mode);
    debug_mode_ = mode;
}

void transformer::transformation_report(bool all)
{
    if (debugging())
        state_->xfdbg->transformation_report(state_->xfdbg, all);
}

void transformer::arc_report()
{
    if (debugging())
        state_->xfdbg->arc_report(state_->xfdbg, tables_.arcs);
}

uint32_t transformer::unused_arc_report()
{
    // A result of 0 can also mean that debugging is off, not that every arc was used.
    return debugging() ? state_->xfdbg->unused_arc_report(state_->xfdbg, tables_.arcs) : 0;
}

void transformer::unparse_rules(xf_puts_fn puts, void* puts_context) const
{
    for (uint32_t i = 0; i < tables_.rule_count; ++i) {
        kst_xf_unparse_top_level_transformation(memory(), puts, puts_context, tables_.builder_names,
                                                tables_.builder_name_count, tables_.constant_names,
                                                tables_.constant_count, &tables_.rules[i],
                                                tables_.rule_set_count, tables_.rule_set_names);
        puts("\n", puts_context);
    }
}

uint32_t transformer::validate_hierarchy() const
{
    return kst_xf_validate_pid_descendants(memory(), tables_.top_pid, 0, tables_.descendants,
                                           tables_.base_origin, tables_.complement_origin,
                                           tables_.complement_end, tables_.pid_names);
}

void transformer::dump_hierarchy() const
{
    dump_pid_descendants(memory(), tables_.top_pid, tables_.descendants, tables_.base_origin,
                         tables_.complement_origin, tables_.complement_end, tables_.pid_names);
}

// Returns null for an unknown name, so callers must test the result. A new transformer needs a
// branch here and an entry in transformer_names.
std::unique_ptr<transformer> make_transformer(const std::string& name, kir_environment* environment)
{
    if (name == "arith")
        return make_arith(environment);
    if (name == "peano")
        return make_peano(environment);
    return nullptr;
}

const std::vector<std::string>& transformer_names()
{
    static const std::vector<std::string> names = {"arith", "peano"};
    return names;
}

} // namespace xf_examples
