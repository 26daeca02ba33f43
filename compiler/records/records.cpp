// records.cpp - the tables of the records, from the matching model, with the
// rule records that rules.cpp builds; the start-up sequence.
#include "records.h"

#include <algorithm>

#include "builders.h"
#include "rules.h"

namespace xfc
{

// Stores the text in the impl and returns a pointer to its characters, so that the records and
// name tables can hold bare C strings. Those pointers are read for as long as the tables are used,
// so a stored string must not be moved, changed or dropped while they are.
const char* transformer::impl::keep(std::string text)
{
    strings.push_back(std::move(text));
    return strings.back().c_str();
}

// Fills the tables that start() later hands to the runtime; returns false, with the reasons in
// `out`, when a rule or a table size is not accepted. Many tables hold pointers into other member
// vectors, so those vectors must not grow or be reassigned once this has succeeded. User builders
// have to be registered before the call, as their names are collected near its end.
bool transformer::impl::build(std::vector<diagnostic>& out, step_table step, std::size_t dense_limit)
{
    const model::matching_model& m = model;
    bool ok = true;

    // Rule records, one per case, contiguous.
    size_t case_count = 0;
    for (const ast::rule& r : program.rules)
        case_count += r.cases.size();
    // Sized once before any record is filled: state_rules and `records` keep addresses inside this
    // vector, and a case's index here is also its index in rule_of_case.
    cases.resize(case_count);
    size_t next_case = 0;
    for (uint32_t ri = 0; ri < program.rules.size(); ++ri) {
        const ast::rule& r = program.rules[ri];
        for (uint32_t ci = 0; ci < r.cases.size(); ++ci) {
            const ast::rule_case& c = r.cases[ci];
            _xf_rule& record = cases[next_case++];
            // A step that lowering made counts for nobody.
            rule_of_case.push_back(c.counts_as >= 0 ? static_cast<uint32_t>(c.counts_as) : program.written_rules);
            case_source.push_back(c.source_text);
            if (r.each) {
                // The call stands before `&& ok` so that it runs even after an earlier failure,
                // and one build reports the problems of several rules.
                ok = detail::build_each(*this, r, record, out) && ok;
                continue;
            }
            detail::rule_builder b(*this, out);
            b.declare(c.replacement);
            b.prepare_ground(c.replacement);
            const _xf_node* pattern = b.pattern_term(c.pattern, true);
            const _xf_node* replacement = b.template_term(c.replacement, true);
            // A rule's cases share its name, as they share its counter.
            // A case that lowering made the start of its conditions' steps
            // says so where its record is named (traces, the unparser).
            const bool starts_steps = !r.lowered && c.counts_as < 0;
            // Braced initializers are evaluated left to right, so finish() runs after the pattern
            // and the replacement have been built.
            record = {keep(starts_steps ? r.name + " if" : r.name), xf_term_word(pattern),
                      xf_term_word(replacement), b.finish(),
                      detail::rule_sets_of(*this, r)};
            ok = b.ok() && ok;
        }
    }
    // Past this point a case may be looked up through its record, so a build with a failed rule
    // ends before any table refers to one.
    if (!ok)
        return false;
    for (uint32_t ri = 0; ri < program.written_rules; ++ri) {
        rule_names.push_back(keep(program.rules[ri].name));
        rule_name_strings.push_back(program.rules[ri].name);
    }
    // The steps of conditions count at index rule_count, which the reports
    // leave out; the state trace names it.
    if (program.rules.size() > program.written_rules)
        rule_names.push_back(keep("(a step of a condition)"));
    rule_set_strings = program.rule_sets;
    // One counter for each written rule. A condition's step maps to index written_rules, one past
    // the end, and the bounds test in count_and_apply therefore leaves it uncounted.
    counts.assign(program.written_rules, 0);
    records = cases.data();
    record_count = static_cast<uint32_t>(cases.size());
    record_rule = rule_of_case.data();
    top = m.top_pid;

    // PIDs and the hierarchy.
    for (const std::string& name : m.pid_names)
        pid_names.push_back(keep(name));
    // Each list ends in 0, which is no PID, so a reader needs no length: descendants 4 and 7 are
    // stored as 4, 7, 0.
    descendant_lists.resize(m.descendants.size());
    for (std::size_t pid = 0; pid < m.descendants.size(); ++pid) {
        descendant_lists[pid].reserve(m.descendants[pid].size() + 1);
        descendant_lists[pid].assign(m.descendants[pid].begin(), m.descendants[pid].end());
        descendant_lists[pid].push_back(0);
    }
    for (const auto& list : descendant_lists)
        descendants.push_back(list.data());

    // The automaton's tables.
    const uint32_t start = m.start_state();
    for (const model::state& s : m.states)
        state_names.push_back(keep(s.name));
    // State numbers start at 1, and the two tables differ in how they use that: state_rules is
    // indexed by the state itself, with a null entry at 0, while state_rule_index is indexed by
    // state - 1. With 3 top-level final states they have 4 and 3 entries, and state 3 is at index
    // 3 and 2.
    state_rules.assign(m.top_level_final_count + 1, nullptr);
    state_rule_index.assign(m.top_level_final_count, 0);
    for (uint32_t s = 1; s <= m.top_level_final_count; ++s) {
        const int32_t c = m.states[s].rule_case;
        state_rules[s] = &cases[static_cast<size_t>(c)];
        state_rule_index[s - 1] = rule_of_case[static_cast<size_t>(c)];
    }
    // Also shifted by one: the leaf PID of final state s is at index s - 1.
    for (uint32_t s = 1; s <= m.final_count; ++s)
        final_pids.push_back(m.states[s].leaf_pid);
    // The start state has the highest number, so start + 1 lists cover the states and the unused
    // state 0, whose list is just the {0, 0} terminator.
    arc_lists.assign(start + 1, {});
    for (uint32_t s = 1; s <= start; ++s) {
        for (const auto& [pid, next] : m.arcs[s])
            arc_lists[s].push_back({pid, next});
        arc_lists[s].push_back({0, 0});
    }
    arc_lists[0].push_back({0, 0});
    // The addresses are collected in a second pass because push_back may move a list's storage
    // while it is still growing.
    for (const auto& list : arc_lists)
        arcs.push_back(list.data());
    for (const auto& [body, abstraction] : m.abstraction_pairs)
        abstraction_pairs.push_back({body, abstraction});

    // One column for each leaf PID and a last one for terms without a class, to which dense_column
    // gives the number leaves + 1. With 3 leaves and start state 5 there are 4 columns and 6 * 4 =
    // 24 entries.
    const uint32_t columns = m.leaf_count() + 1;
    const std::size_t entries = static_cast<std::size_t>(start + 1) * columns;
    is_dense = step == step_table::dense ||
               (step == step_table::automatic && entries <= dense_limit);
    // A matrix cell is a uint16_t holding a state number, and the start state is the largest of
    // these; a bigger one would be cut off by the casts below.
    if (is_dense && start > 65535) {
        out.push_back({diagnostic::severity::error, program.file, 1, 1,
                       "the automaton's " + std::to_string(start + 1) +
                           " states do not fit a dense step table (65536 at most)"});
        return false;
    }
    if (!is_dense && (m.top_pid + 1 > 65535 || start > 65535)) {
        out.push_back({diagnostic::severity::error, program.file, 1, 1,
                       "the automaton (" + std::to_string(start + 1) + " states, " +
                           std::to_string(m.top_pid + 1) + " PIDs) does not fit a hashed step table"});
        return false;
    }
    if (is_dense) {
        // A row first gets the state's default successor in its leaf columns, then the exceptions
        // overwrite their own cells, so the order matters. PID p is at offset p - 1: with 4
        // columns, state 2 and PID 3 give cell 2 * 4 + 2 = 10. The last column and the row tail
        // stay 0.
        matrix.assign(entries, 0);
        for (uint32_t s = 0; s <= start; ++s) {
            const model::state& st = m.states[s];
            uint16_t* row = matrix.data() + static_cast<std::size_t>(s) * columns;
            std::fill(row, row + m.leaf_count(), static_cast<uint16_t>(st.default_next));
            for (const auto& [pid, next] : st.exceptions)
                row[pid - 1] = static_cast<uint16_t>(next);
        }
    }

    // The classifier: every constant a predicate names, by its text; integers
    // by sign when a class asks for it.
    for (const model::leaf& l : m.leaves)
        if (l.kind == model::term_kind::constant && l.constant >= 0)
            classified.push_back({l.pid, keep(m.constants[static_cast<size_t>(l.constant)].text)});
    // The three PIDs follow the results of choose_by_sign: index 0 for negative, 1 for zero, 2 for
    // positive, so -7 gets sign_pids[0]. The type entry stores the address of the member
    // sign_chooser as an integer, which ties it to this object's place in memory.
    if (m.integer_sign_pid[0] != 0) {
        for (int i = 0; i < 3; ++i)
            sign_pids[i] = m.integer_sign_pid[i];
        sign_chooser.choose = &choose_by_sign;
        sign_chooser.pids = sign_pids;
        type_entries.push_back({"int", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&sign_chooser))});
    }

    // The transformer record's tables.
    for (const model::constant& c : m.constants) {
        constant_strings.push_back(keep(c.text));
        constant_names.push_back(keep(c.display));
    }
    for (const ast::constant_decl& d : program.constants)
        names.push_back(keep(d.name));
    for (uint32_t i = 0; i < program.rule_sets.size(); ++i) {
        // Rule set i owns bit i, so the third set has the value 4. The same masks are tested in
        // count_and_apply and by the `enabled?` builder.
        rule_set_bits.push_back(1u << i);
        rule_set_names.push_back(keep(program.rule_sets[i]));
    }
    // The entries for user builders point into the strings of user_builder_names, which must stay
    // unchanged from here on.
    builder_names = builder_name_table(*this);
    return true;
}

// Wires up the runtime records from the tables of a successful build(). The order follows their
// dependencies: PIDs, constant classifier, step table, parser, evaluator, transformer, debug
// states. Later records copy function pointers and addresses out of earlier ones, so a record is
// initialized before it is read.
void transformer::impl::start()
{
    _xf_state* st = &state;
    _ir_context* ir = h.ir();
    kir_environment* environment = h.environment();
    _memory_context* memory = ir->transformer_memory;
    // Set before the first initialization, because stop() does nothing while it is false; the
    // guard below could otherwise not undo a start that throws halfway.
    started = true;
    struct stop_guard {
        impl* self;
        bool armed = true;
        ~stop_guard()
        {
            if (armed)
                self->stop();
        }
    } stop_on_failure{this};

    kst_xfst_initialize(st);

    _xf_pid* pid = &st->xfpid_storage;
    kst_xfpid_initialize(pid, ir, pid_names.data(), pid_names.size(), descendants.data(), 0, nullptr, 0,
                         0, model.top_pid);
    st->xfpid = pid;

    _xf_constant_pid* cpid = &st->xfcpid_storage;
    cpid->default_pid = model.constant_default_pid;
    cpid->classifier_context = 0;
    kst_xfcpid_initialize(cpid, environment, static_cast<uint32_t>(classified.size()), classified.data(),
                          static_cast<uint32_t>(type_entries.size()), type_entries.data());
    st->xfcpid = cpid;
    // The PID record was initialized without type pairs, since they come from the constant
    // classifier, which is initialized after it.
    pid->type_pid_pair_count = cpid->type_pid_pair_count;
    pid->type_pid_pairs = cpid->type_pid_pairs;

    void* step_context = nullptr;
    xf_step_fn step = nullptr;
    if (is_dense) {
        columns.pid = pid;
        columns.leaves = model.leaf_count();
        dense.columns = model.leaf_count() + 1;
        dense.table = matrix.data();
        dense.column_context = &columns;
        dense.column = &dense_column;
        kst_xf2ds_initialize(&dense);
        step_context = &dense;
        step = reinterpret_cast<xf_step_fn>(dense.step);
    } else {
        hashed.state_count = model.start_state();
        hashed.column_count = model.top_pid + 1;
        hashed.column_context = pid;
        hashed.column = reinterpret_cast<uint32_t (*)(void*, term_node*)>(pid->get_pid);
        // Set ahead of the call so that stop() also clears the hashed table when its
        // initialization throws.
        hashed_started = true;
        kst_xfhs_initialize(&hashed, memory, arcs.data(), descendants.data(), cpid->type_pid_pair_count,
                            cpid->type_pid_pairs, 0, 0, 0);
        step_context = &hashed;
        step = reinterpret_cast<xf_step_fn>(hashed.step);
    }

    _dfa_parser_context* parser = &st->parser_storage;
    parser->test_context = pid;
    parser->test = reinterpret_cast<bool (*)(void*, uint32_t, term_node*)>(pid->term_is_beneath);
    kst_initialize_dfa_parser_context(parser, memory, parser_stack + 1);
    st->parser = parser;

    _xf_evaluator* evaluator = &st->xfe_storage;
    evaluator->memory = memory;
    evaluator->start_state = model.start_state();
    evaluator->top_level_final_count = model.top_level_final_count;
    evaluator->final_count = model.final_count;
    evaluator->variable_pid = model.variable_pid;
    evaluator->abstraction_default_pid = model.abstraction_default_pid;
    evaluator->application_default_pid = model.application_default_pid;
    evaluator->abstraction_pair_count = static_cast<uint32_t>(abstraction_pairs.size());
    evaluator->abstraction_pairs = abstraction_pairs.data();
    evaluator->state_rules = state_rules.data();
    evaluator->final_pids = final_pids.data();
    // A transformer starts with its rule sets enabled: three sets give 1 | 2 | 4 = 7.
    evaluator->enabled_rule_sets = 0;
    for (uint32_t bit : rule_set_bits)
        evaluator->enabled_rule_sets |= bit;
    evaluator->rule_set_count = static_cast<uint32_t>(rule_set_bits.size());
    evaluator->rule_set_bits = rule_set_bits.data();
    evaluator->pid_context = pid;
    evaluator->step_context = step_context;
    evaluator->constant_context = cpid;
    evaluator->debug_context = nullptr;
    evaluator->debug_step = nullptr;
    evaluator->step = step;
    evaluator->classify_constant = reinterpret_cast<xf_classify_constant_fn>(cpid->classify);
    evaluator->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    evaluator->set_pid = reinterpret_cast<xf_set_pid_fn>(pid->set_pid);
    evaluator->get_descendants = reinterpret_cast<xf_get_descendants_fn>(pid->get_descendants);
    kst_xfe_initialize(evaluator);
    st->xfe = evaluator;

    _xf_transformer_* xft = &st->xft_storage;
    xft->evaluator = evaluator;
    xft->pid_record = pid;
    // The builders cast their context back to transformer::impl, so this must be the impl itself
    // and not one of its records.
    xft->builder_context = this;
    xft->parser = parser;
    xft->parse = parser->parse;
    xft->for_each_leaf = parser->for_each_leaf;
    xft->alternative = parser->alternative;
    xft->child_count = parser->child_count;
    xft->child = parser->child;
    xft->free_tree = parser->free_tree;
    xft->leaf = parser->leaf;
    // The length includes the terminating zero.
    const kir_text type_text = {model::name_type_text, std::char_traits<char>::length(model::name_type_text) + 1};
    name_type = kst_parse_type(environment, &type_text);
    kst_xft_initialize(xft, h.names(), ir, environment, type_strings.size(), type_strings.data(), name_type,
                       names.size(), names.data(), constant_strings.size(), constant_strings.data(), 1);
    st->xft = xft;
    // The evaluator gets the transformer's apply_rule first, and attach() then puts the counting
    // step in front of it. In the reverse order this assignment would overwrite the counting step.
    evaluator->apply_rule = reinterpret_cast<xf_apply_rule_fn>(xft->apply_rule);
    evaluator->rule_context = xft;
    attach();

    _xf_debug_states* debug = &st->xfdbg_storage;
    debug->evaluator = evaluator;
    debug->pid_context = pid;
    debug->top_level_final_count = model.top_level_final_count;
    debug->rule_count = program.written_rules;
    debug->state_rules = state_rules.data();
    debug->state_rule_index = state_rule_index.data();
    debug->rule_names = rule_names.data();
    debug->get_pid = reinterpret_cast<xf_get_pid_fn>(pid->get_pid);
    kst_xfdbg_initialize(debug, memory, state_names.data(), pid_names.data());
    st->xfdbg = debug;

    // The last step has succeeded, so the guard leaves the records running.
    stop_on_failure.armed = false;
}

// Makes rule firings countable, either by giving compiled rules the counter array or by placing
// count_and_apply before the evaluator's own function. It is meant to run once per start: a second
// run would save count_and_apply as its own successor, which would then call itself without end.
void transformer::impl::attach()
{
    _xf_evaluator* evaluator = live->xfe;
    // Compiled rules count for themselves, without a step in front.
    if (generated != nullptr && generated->compiled != 0 && generated->count_into != nullptr) {
        // Compiled rules write straight into this array, so `counts` must keep its storage while
        // they run. Null stands for a transformer without rules to count.
        generated->count_into(generated_records.get(), counts.empty() ? nullptr : counts.data());
        return;
    }
    apply_rule = evaluator->apply_rule;
    rule_context = evaluator->rule_context;
    evaluator->apply_rule = &impl::count_and_apply;
    evaluator->rule_context = this;
}

// Takes the place of build() and start() for generated tables. It keeps the address of `tables`
// and pointers from it, so the tables must outlive this object.
void transformer::impl::adopt(const xfc_generated_tables& tables)
{
    generated = &tables;
    // The trailing parentheses zero the record bytes before the generated start function sees
    // them.
    generated_records.reset(new unsigned char[tables.records_size]());
    tables.start(generated_records.get(), h.environment(), h.names());
    started = true;
    live = tables.state(generated_records.get());
    for (uint32_t pid = 0; pid < tables.pid_count; ++pid)
        pid_names.push_back(tables.pid_names[pid]);
    for (uint32_t pid = 0; pid < tables.pid_count; ++pid)
        descendants.push_back(tables.descendants[pid]);
    const uint32_t start = live->xfe->start_state;
    for (uint32_t s = 0; s <= start; ++s)
        arcs.push_back(tables.arcs[s]);
    records = tables.rule_records;
    record_count = tables.rule_record_count;
    record_rule = tables.rule_of_record;
    for (uint32_t r = 0; r < tables.rule_count; ++r)
        rule_name_strings.push_back(tables.rule_names[r]);
    for (uint32_t r = 0; r < tables.rule_set_count; ++r) {
        rule_set_strings.push_back(tables.rule_set_names[r]);
        rule_set_names.push_back(tables.rule_set_names[r]);
    }
    for (uint32_t c = 0; c < tables.constant_count; ++c)
        constant_names.push_back(tables.constant_names[c]);
    for (uint32_t b = 0; b < tables.builder_name_count; ++b)
        builder_names.push_back(tables.builder_names[b]);
    top = tables.top_pid;
    is_dense = tables.dense != 0;
    // The counters must have their final size before attach(), which may pass their address on.
    counts.assign(tables.rule_count, 0);
    attach();
}

// Undoes start() or adopt(). The flag is cleared first, so a repeated call, such as the
// destructor's after a failed start, returns at once.
void transformer::impl::stop()
{
    if (!started)
        return;
    started = false;
    if (generated != nullptr) {
        // Generated code clears the records it started; the members released below were not set up
        // by adopt().
        generated->stop(generated_records.get());
        return;
    }
    kst_xfst_clear(&state);
    if (is_dense)
        kst_xf2ds_clear(&dense);
    else if (hashed_started)
        kst_xfhs_clear(&hashed);
    hashed_started = false;
    // The type was parsed by start() and belongs to this object. It is still null when start()
    // failed before reaching that point.
    if (name_type != nullptr) {
        kst_delete_type(h.ir(), name_type);
        name_type = nullptr;
    }
}

transformer::impl::~impl()
{
    stop();
}

void transformer::impl::limit_reached(const _xf_rule* /*rule*/)
{
    rewrites_left = 0; // stays at its end until the next evaluate()
    std::string message = "rewrite limit of " + std::to_string(rewrite_limit) + " reached";
    std::size_t most = counts.size();
    // Finds the rule with the largest rise since counts_before, where most == counts.size() means
    // none chosen yet. From {5, 2} to {9, 12} the rises are 4 and 10, so the second rule is named;
    // on a tie the earlier rule stays.
    for (std::size_t r = 0; r < counts.size() && r < counts_before.size(); ++r)
        if (most == counts.size() || counts[r] - counts_before[r] > counts[most] - counts_before[most])
            most = r;
    if (most < counts.size() && most < rule_name_strings.size())
        message += "; `" + one_line(rule_name_strings[most]) + "` fired most (" +
                   std::to_string(counts[most] - counts_before[most]) +
                       (counts[most] - counts_before[most] == 1 ? " time)" : " times)");
    throw rewrite_limit_reached(message);
}

void transformer::impl::too_deep(const _xf_rule* rule)
{
    // The unsigned cast turns a rule that lies before `records` into a huge index, so the single
    // comparison below rejects both sides. A condition's step has no entry in rule_name_strings
    // and keeps the name from its record.
    const std::size_t index = static_cast<std::size_t>(rule - records);
    std::string name = rule->name != nullptr ? rule->name : "?";
    if (index < record_count && record_rule[index] < rule_name_strings.size())
        name = rule_name_strings[record_rule[index]];
    throw nesting_limit_reached("rule runs nested deeper than the stack holds, at rule `" + one_line(name) +
                                "` (a rule that keeps matching its own result never ends)");
}

// Stands in for the evaluator's apply_rule: checks stack depth and the rewrite limit, counts the
// firing, then passes the call on to the saved function.
void transformer::impl::count_and_apply(void* self, term_node** slot, const _xf_rule* rule,
                                        uint32_t enabled)
{
    auto* t = static_cast<impl*>(self);
    // The address of a local variable shows how deep the stack is, on the premise that it grows
    // towards lower addresses. A null floor turns the check off.
    if (t->stack_floor != nullptr) {
        const char here = 0;
        if (&here < t->stack_floor)
            t->too_deep(rule);
    }
    // The same test by which apply_rule decides whether the rule fires.
    if ((rule->rule_sets & ~enabled) == 0) {
        // A limit of 0 means no limit and leaves rewrites_left alone. With 2 left, two firings
        // pass and the third sees 0 and throws, before it is counted or applied.
        if (t->rewrite_limit != 0 && t->rewrites_left-- == 0)
            t->limit_reached(rule);
        const std::size_t index = static_cast<std::size_t>(rule - t->records);
        if (index < t->record_count && t->record_rule[index] < t->counts.size())
            ++t->counts[t->record_rule[index]];
    }
    // Called for disabled rules too, as the saved function makes its own decision. Counting comes
    // first, so a firing whose application throws is still in the counts.
    t->apply_rule(t->rule_context, slot, rule, enabled);
}

} // namespace xfc
