// rules.cpp - every rule that the states, the top-level rules and the choices of
// other rules reach: its uses, its scope, its pattern and template nodes and its
// automaton rows; findings for each, and what the rules need of the
// transformer record and the parser context.
#include "checker.h"

#include "front/text.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace xfc::checks
{

namespace
{

// Bounds of the walks over tables whose ends the records do not give.
// Nesting of a pattern or template: a level of the rule language (at most
// front/text.h's max_nesting of them) is at most four record nodes (an
// application, its argument sequence, an item, the item's term), and
// lowering adds a few. A cycle is found on the walk's path, not by depth.
constexpr uint32_t node_depth_limit = 4 * front::max_nesting + 64;
constexpr size_t rule_limit = 100000;       // distinct rules reached
constexpr size_t row_state_limit = 4096;    // states of one row table
constexpr uint32_t row_entry_limit = 1024;  // entries of one row

// Selects the lower half of an automaton word, which holds the argument shape when the word is not
// a row table's address.
constexpr uint64_t low_32_bits = 0xFFFFFFFFu;

// Used for rule-set masks, where single bits matter: 10 is written as 0xa.
std::string hexadecimal(uint32_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

} // namespace

// Accepts a rule without a name but not a null rule, so callers test the pointer first.
std::string checker::rule_name(const _xf_rule* rule)
{
    return rule->name != nullptr ? rule->name : "(unnamed)";
}

// Works through a list of pending rules instead of recursing: walking one rule only queues the
// rules it refers to. Rules that reach each other in a circle therefore end at visited_, and long
// chains do not deepen the call stack. It uses states_ok_, so check_evaluator has to run before
// it.
void checker::check_rules()
{
    const _xf_evaluator* e = state_.xfe;
    if (e != nullptr && states_ok_ && e->state_rules != nullptr)
        for (uint32_t s = 1; s <= e->top_level_final_count; ++s)
            if (e->state_rules[s] != nullptr)
                pending_.push_back({e->state_rules[s], rule_use::top_level, 0});
    // A rule that both a state and this table name is queued twice, but its contents are walked
    // once.
    if (tables_.rules != nullptr)
        for (uint32_t i = 0; i < tables_.rule_count; ++i)
            pending_.push_back({&tables_.rules[i], rule_use::top_level, 0});
    // The mask has to be complete before the loop below, since check_rule compares each rule's
    // rule_sets with it.
    if (e != nullptr && e->rule_set_count > 0 && e->rule_set_bits != nullptr)
        for (uint32_t i = 0; i < e->rule_set_count; ++i)
            rule_set_mask_ |= e->rule_set_bits[i];

    while (!pending_.empty()) {
        // Taken by value, because check_rule may push to pending_ and move its elements.
        const pending_rule next = pending_.back();
        pending_.pop_back();
        // Comes before the visited_ test because the demands depend on the place of use. A rule
        // reached both as a term choice and as a mapped rule must meet both sets of demands, and
        // the enclosing binding_count may differ from use to use.
        check_use(next);
        if (!visited_.insert(next.rule).second)
            continue;
        // Abandons the rules still pending: a table that leads to ever new rules would otherwise
        // keep the loop going.
        if (visited_.size() > rule_limit) {
            add("rules", -1, cat("more than ", rule_limit, " rules reached"));
            return;
        }
        check_rule(next);
    }
}

// The kinds of the rule's words for the place it is used in.
void checker::check_use(const pending_rule& use)
{
    const _xf_rule* rule = use.rule;
    const std::string label = "rule " + rule_name(rule);
    const bool list_pattern = xf_word_is_list(rule->pattern);
    const bool list_replacement = xf_word_is_list(rule->replacement);
    switch (use.use) {
    // Nothing encloses a top-level rule, so any inherited binding is a finding by its count alone,
    // without looking at the indices.
    case rule_use::top_level:
        if (list_pattern)
            add(label + ": pattern", -1, "a top-level rule needs a term pattern");
        if (list_replacement)
            add(label + ": replacement", -1, "a top-level rule needs a term replacement");
        if (rule->scope.inherited_count > 0)
            add(label + ": scope.inherited_count", -1,
                cat("a top-level rule inherits ", rule->scope.inherited_count,
                    " bindings, but no rule encloses it"));
        break;
    // Only the pattern is constrained for a chosen rule, whether for a term or within a list; its
    // replacement may be of either kind. A mapped rule needs lists on both sides.
    case rule_use::term_choice:
        if (list_pattern)
            add(label + ": pattern", -1, "a rule chosen for a term needs a term pattern");
        break;
    case rule_use::list_choice:
        if (!list_pattern)
            add(label + ": pattern", -1,
                "a rule chosen within an argument list needs a list pattern");
        break;
    case rule_use::mapped:
        if (!list_pattern)
            add(label + ": pattern", -1,
                "the rule of a mapped list variable needs a list pattern");
        if (!list_replacement)
            add(label + ": replacement", -1,
                "the rule of a mapped list variable needs a list replacement");
        break;
    }
    // Inherited entries are indices into the enclosing rule's bindings, not this rule's own. An
    // enclosing binding_count of 3 allows 0, 1 and 2. The missing-array case is reported by
    // check_scope, so it is merely skipped here.
    if (use.use != rule_use::top_level) {
        const _xf_scope& scope = rule->scope;
        if (scope.inherited_count > 0 && scope.inherited != nullptr)
            for (int32_t i = 0; i < scope.inherited_count; ++i)
                if (scope.inherited[i] >= use.enclosing_binding_count)
                    add(label + ": scope.inherited", i,
                        cat("inherited binding ", scope.inherited[i],
                            " beyond the enclosing binding_count ",
                            use.enclosing_binding_count));
    }
}

// One rule_walk serves the whole rule. It gathers the bindings that the template takes, which is
// why the tests for double takes and for deletions can only follow the walk of the replacement.
void checker::check_rule(const pending_rule& use)
{
    const _xf_rule* rule = use.rule;
    rule_walk walk;
    walk.label = "rule " + rule_name(rule);
    walk.binding_count = rule->scope.binding_count;
    check_scope(walk, rule->scope);

    // The flag decides how shared node code behaves: in the pattern, automaton words are checked
    // and takes are not counted; in the replacement it is the reverse.
    walk.pattern = true;
    walk_word(walk, rule->pattern);
    walk.pattern = false;
    // The replacement gets a node budget of its own, but runaway stays set. After a pattern walk
    // that was cut short, the nodes of the replacement are not entered.
    walk.budget = node_budget;
    walk_word(walk, rule->replacement);

    // Takes are summed over the whole template: two term variables that refer to binding 2 give a
    // count of 2 and one finding. Entries in scope.copies do not add to the count, as a copy is
    // expected to fill a binding of its own.
    for (const auto& [binding, count] : walk.takes)
        if (count > 1)
            add(walk.label + ": replacement", binding,
                cat("binding ", binding, " taken twice by the template"));
    const _xf_scope& scope = rule->scope;
    // A binding is either taken by the template or deleted, not both. takes holds an entry only
    // for bindings that were taken at least once, so its presence is enough.
    if (scope.deletions != nullptr)
        for (uint32_t i = 0; i < scope.deletion_count; ++i)
            if (walk.takes.count(scope.deletions[i]) != 0)
                add(walk.label + ": scope.deletions", scope.deletions[i],
                    cat("binding ", scope.deletions[i],
                        " is taken by the template and deleted"));

    // Keeps the bits that no rule set owns. With a mask of binary 0011, rule_sets of 0101 leaves
    // 0100, which is reported as 0x4.
    const uint32_t unknown_sets = rule->rule_sets & ~rule_set_mask_;
    if (unknown_sets != 0)
        add(walk.label + ": rule_sets", -1,
            cat("bits ", hexadecimal(unknown_sets), " belong to no rule set"));
}

// Reports a binding beyond the count once per rule, however many nodes use it. The range test
// comes first so that only faulty bindings enter the reported set.
void checker::check_binding(rule_walk& walk, uint32_t binding)
{
    if (binding >= walk.binding_count && walk.reported.insert(binding).second)
        add(walk.label + ": scope.binding_count", binding,
            cat("binding ", binding, " beyond binding_count ", walk.binding_count));
}

// Only references in the replacement count as takes, so a binding that the pattern mentions and
// the template uses once has a count of 1.
void checker::take(rule_walk& walk, uint32_t binding)
{
    if (!walk.pattern)
        ++walk.takes[binding];
}

// A negative constant passes, since term references may carry none; where one is required, the
// caller tests for it. The sign is tested before the cast, which would turn -1 into a huge index.
void checker::check_constant_index(const std::string& record, int64_t index, int64_t constant)
{
    const _xf_transformer_* xft = state_.xft;
    if (xft != nullptr && constant >= 0 &&
        static_cast<uint64_t>(constant) >= xft->constant_count)
        add(record, index,
            cat("constant index ", constant, " is beyond constant_count ",
                xft->constant_count));
}

// Pairs each count with its array: a count without storage gives one finding, and the loop that
// would read the array is left out. Bindings named here go through check_binding and so share the
// walk's reported set with the pattern and the template.
void checker::check_scope(rule_walk& walk, const _xf_scope& scope)
{
    const std::string& label = walk.label;
    if (scope.inherited_count < 0)
        add(label + ": scope.inherited_count", -1,
            cat("inherited_count ", scope.inherited_count, " is negative"));
    // A negative count is taken as 0 from here on; converted to unsigned it would make the sums
    // below meaningless.
    const uint64_t inherited = scope.inherited_count > 0 ? scope.inherited_count : 0;
    if (inherited > 0 && scope.inherited == nullptr)
        add(label + ": scope.inherited", -1,
            cat(inherited, " inherited bindings without their enclosing indices"));
    // Inherited and fresh variables both occupy binding slots: 2 inherited and 3 fresh do not fit
    // in a binding_count of 4. More slots than that are legal, since other bindings use them too.
    // The 64-bit sum cannot wrap.
    if (inherited + scope.declaration_count > scope.binding_count)
        add(label + ": scope.binding_count", -1,
            cat(inherited, " inherited and ", scope.declaration_count,
                " fresh variables do not fit in binding_count ", scope.binding_count));

    const _xf_transformer_* xft = state_.xft;
    if (scope.declaration_count > 0 && scope.declarations == nullptr)
        add(label + ": scope.declarations", -1,
            cat(scope.declaration_count, " fresh variables without their declarations"));
    else
        for (uint32_t j = 0; j < scope.declaration_count; ++j) {
            const _xf_var_decl& declaration = scope.declarations[j];
            if (declaration.name == nullptr)
                add(label + ": scope.declarations", j, "a fresh variable without a name");
            // The name could be judged on its own, but the type index has meaning only with a
            // transformer record.
            if (xft == nullptr)
                continue;
            // The range is tested before types is indexed; the branch after it relies on that.
            if (declaration.type >= xft->type_count)
                add(label + ": scope.declarations", j,
                    cat("type index ", declaration.type, " is beyond type_count ",
                        xft->type_count));
            else if (xft->types == nullptr || xft->types[declaration.type] == nullptr)
                add(label + ": scope.declarations", j,
                    cat("type index ", declaration.type, " has no type"));
        }

    if (scope.new_constant_count > 0 && scope.new_constants == nullptr)
        add(label + ": scope.new_constants", -1,
            cat(scope.new_constant_count, " new constants without their references"));
    else
        for (uint32_t i = 0; i < scope.new_constant_count; ++i) {
            const _xf_term_ref* ref = scope.new_constants[i];
            if (ref == nullptr) {
                add(label + ": scope.new_constants", i, "a null reference");
                continue;
            }
            // The slot and the constant are judged separately, so one reference can yield findings
            // for both.
            check_binding(walk, ref->binding);
            if (ref->constant < 0)
                add(label + ": scope.new_constants", i, "a new constant without a constant");
            check_constant_index(label + ": scope.new_constants", i, ref->constant);
        }

    if (scope.copy_count > 0 && scope.copies == nullptr)
        add(label + ": scope.copies", -1, cat(scope.copy_count, " copies without their list"));
    else
        for (uint32_t i = 0; i < scope.copy_count; ++i) {
            // Both ends of a copy are slots of this same rule, so one bound serves for source and
            // target.
            check_binding(walk, scope.copies[i].from);
            check_binding(walk, scope.copies[i].to);
        }

    if (scope.deletion_count > 0 && scope.deletions == nullptr)
        add(label + ": scope.deletions", -1,
            cat(scope.deletion_count, " deletions without their list"));
    else
        for (uint32_t i = 0; i < scope.deletion_count; ++i)
            check_binding(walk, scope.deletions[i]);
}

// A word carries its node's address together with a mark that tells list from term, so the kind
// has to be asked before the address is taken out. Both walks begin at depth 0.
void checker::walk_word(rule_walk& walk, uint64_t word)
{
    if (xf_word_is_list(word)) {
        if (xf_word_list(word) == nullptr)
            add(walk.part(), -1, walk.pattern ? "no pattern" : "no replacement");
        else
            walk_list(walk, xf_word_list(word), 0);
    } else if (xf_word_term(word) == nullptr) {
        add(walk.part(), -1, walk.pattern ? "no pattern" : "no replacement");
    } else {
        walk_term(walk, xf_word_term(word), 0);
    }
}

// Counts a node against the walk's bounds; false when the walk must stop.
bool checker::enter_node(rule_walk& walk, uint32_t depth)
{
    // After the first runaway finding the callers still go through their remaining children; this
    // makes each of those calls return at once and without a further finding.
    if (walk.runaway)
        return false;
    // A node exactly at node_depth_limit is still allowed. The budget bounds what depth cannot:
    // shallow structures whose shared nodes are walked again from every parent.
    if (depth > node_depth_limit || walk.budget == 0) {
        add(walk.part(), -1,
            depth > node_depth_limit ? cat("nodes nested deeper than ", node_depth_limit)
                                     : cat("more than ", node_budget, " nodes"));
        walk.runaway = true;
        return false;
    }
    --walk.budget;
    return true;
}

// Puts a node on the walk's path while it is walked; false, with a finding,
// when it is on the path already: it lies inside itself.
bool checker::enter_path(rule_walk& walk, const void* node)
{
    // The path holds only the nodes between the root and this one, not all nodes seen. A node
    // shared by two siblings is therefore legal, while one that contains itself is a cycle.
    if (walk.path.insert(node).second)
        return true;
    add(walk.part(), -1, "a node lies inside itself (a cycle)");
    walk.runaway = true;
    return false;
}

namespace
{

// Takes the node off the path when the walk leaves it, on every way out of the function. It holds
// a reference, so the rule_walk must outlive it.
struct path_exit {
    rule_walk& walk;
    const void* node;
    ~path_exit() { walk.path.erase(node); }
};

} // namespace

// Checks a term node and what lies beneath it, calling walk_list for arguments and builder input.
// Rules chosen by alternatives are not entered from here but queued in pending_, so the depth
// counts nodes of a single rule.
void checker::walk_term(rule_walk& walk, const _xf_node* node, uint32_t depth)
{
    if (node == nullptr) {
        add(walk.part(), -1, "a null term node");
        return;
    }
    // If enter_node refuses, enter_path is not called and no path entry is left behind.
    if (!enter_node(walk, depth) || !enter_path(walk, node))
        return;
    // Must be created only after enter_path succeeded. On a cycle it would otherwise erase the
    // entry that belongs to the outer visit of the same node.
    const path_exit leaves{walk, node};
    // Slots of 0 or less are not offered. The label goes along so that a later finding can name
    // the rule that needs the slot.
    if (node->info_slot > 0)
        info_slots_.offer(static_cast<uint64_t>(node->info_slot), walk.label);
    switch (node->kind) {
    case XF_NODE_ALTERNATIVES:
        if (node->alternatives == nullptr)
            add(walk.part(), -1, "an alternatives node without alternatives");
        else
            walk_alternatives(walk, *node->alternatives, false);
        break;
    case XF_NODE_TERM_VARIABLE:
        // A missing reference ends the case, because the lines after it read the binding through
        // the pointer.
        if (node->term_ref == nullptr) {
            add(walk.part(), -1, "a term variable without a reference");
            break;
        }
        check_binding(walk, node->term_ref->binding);
        check_constant_index(walk.part(), -1, node->term_ref->constant);
        take(walk, node->term_ref->binding);
        break;
    case XF_NODE_VARIABLE_TERM:
        // The variable's slot must exist, but naming it here is not a take, so it may appear
        // beside a take of the same binding.
        check_binding(walk, node->variable);
        break;
    case XF_NODE_ABSTRACTION:
        // Bound variables are slots of the rule too; they are range-checked but not counted as
        // takes.
        if (node->bound_variable_count > 0 && node->bound_variables == nullptr)
            add(walk.part(), -1, "an abstraction without its bound variables");
        else
            for (uint32_t i = 0; i < node->bound_variable_count; ++i)
                check_binding(walk, node->bound_variables[i]);
        if (node->body == nullptr)
            add(walk.part(), -1, "an abstraction without a body");
        else
            walk_term(walk, node->body, depth + 1);
        break;
    case XF_NODE_APPLICATION:
        if (node->head == nullptr)
            add(walk.part(), -1, "an application without a head");
        else
            walk_term(walk, node->head, depth + 1);
        // Only a pattern application is matched by an automaton. The check looks at the argument
        // node itself and copes with a null one, so it does not depend on the walk below.
        if (walk.pattern)
            check_automaton(walk, *node);
        // Null arguments are no finding of their own: for a fixed-arity word check_automaton
        // counts them as zero arguments.
        if (node->arguments != nullptr)
            walk_list(walk, node->arguments, depth + 1);
        break;
    case XF_NODE_BUILDER:
        if (node->builder == nullptr)
            add(walk.part(), -1, "a builder node without a builder");
        else if (node->builder->build_term == nullptr)
            add(walk.part(), -1, "a term builder without build_term");
        // The input is optional, and it is walked even when the builder is faulty, so its own
        // findings are not lost.
        if (node->builder_input != nullptr)
            walk_list(walk, node->builder_input, depth + 1);
        break;
    default:
        add(walk.part(), -1, cat("term node kind ", node->kind, " is out of range"));
        break;
    }
}

// The counterpart of walk_term for argument lists: it shares the same path, budget and depth, so a
// cycle that passes through both kinds of node is still found.
void checker::walk_list(rule_walk& walk, const _xf_list_node* node, uint32_t depth)
{
    if (node == nullptr) {
        add(walk.part(), -1, "a null list node");
        return;
    }
    if (!enter_node(walk, depth) || !enter_path(walk, node))
        return;
    const path_exit leaves{walk, node};
    switch (node->kind) {
    case XF_LIST_ALTERNATIVES:
        if (node->alternatives == nullptr)
            add(walk.part(), -1, "a list alternatives node without alternatives");
        else
            walk_alternatives(walk, *node->alternatives, true);
        break;
    case XF_LIST_VARIABLE: {
        const _xf_list_var* variable = node->list_var;
        if (variable == nullptr) {
            add(walk.part(), -1, "a list variable node without its variable");
            break;
        }
        check_binding(walk, variable->binding);
        take(walk, variable->binding);
        // Mode 0 is a plain list variable and needs no rule; mode 1 maps a rule over the list.
        // That rule is queued with this rule's binding_count, against which check_use later tests
        // the bindings it inherits.
        if (variable->mode > 1)
            add(walk.part(), -1,
                cat("list variable mode ", variable->mode, " is out of range"));
        else if (variable->mode == 1 && variable->rule == nullptr)
            add(walk.part(), -1, "a mapped list variable without a rule");
        else if (variable->mode == 1)
            pending_.push_back({variable->rule, rule_use::mapped, walk.binding_count});
        break;
    }
    case XF_LIST_SINGLE:
        if (node->element == nullptr)
            add(walk.part(), -1, "a single item without its term node");
        else
            walk_term(walk, node->element, depth + 1);
        break;
    case XF_LIST_SEQUENCE:
        // Null items need no test here, as walk_list reports them itself.
        if (node->item_count > 0 && node->items == nullptr)
            add(walk.part(), -1, "a sequence without its items");
        else
            for (uint32_t i = 0; i < node->item_count; ++i)
                walk_list(walk, node->items[i], depth + 1);
        break;
    case XF_LIST_BUILDER:
        // The same builder record serves terms and lists; in a list position it is build_list that
        // must be set.
        if (node->builder == nullptr)
            add(walk.part(), -1, "a builder node without a builder");
        else if (node->builder->build_list == nullptr)
            add(walk.part(), -1, "a list builder without build_list");
        if (node->builder_input != nullptr)
            walk_list(walk, node->builder_input, depth + 1);
        break;
    default:
        add(walk.part(), -1, cat("list node kind ", node->kind, " is out of range"));
        break;
    }
}

// Term alternatives choose by PID among rules, or replace a constant by
// pairs; list alternatives always choose among rules (the parser picks).
void checker::walk_alternatives(rule_walk& walk, const _xf_alternatives& alternatives, bool list)
{
    check_binding(walk, alternatives.binding);
    // The binding that is chosen on counts as one take for the whole node, regardless of the
    // number of choices.
    take(walk, alternatives.binding);
    if (alternatives.count > 0 && alternatives.choices == nullptr) {
        add(walk.part(), -1,
            cat("alternatives of ", alternatives.count, " choices without them"));
        return;
    }
    // choices is untyped storage whose element type follows from the context. Term alternatives
    // without PIDs hold an array of constant pairs; all others hold pointers to rules. This test
    // has to come before either cast, or the entries would be read with the wrong layout.
    if (!list && alternatives.pids == nullptr) {
        const auto* pairs = static_cast<const _xf_constant_pair*>(alternatives.choices);
        for (uint32_t i = 0; i < alternatives.count; ++i) {
            check_constant_index(walk.part(), -1, pairs[i].constant);
            check_constant_index(walk.part(), -1, pairs[i].substitute);
        }
        return;
    }
    const auto* rules = static_cast<const _xf_rule* const*>(alternatives.choices);
    // pids and choices run in parallel: with PIDs 7 and 9, PID 9 belongs to rules[1]. List
    // alternatives may lack PIDs, so that pointer is tested each time.
    for (uint32_t i = 0; i < alternatives.count; ++i) {
        if (alternatives.pids != nullptr && pid_beyond(alternatives.pids[i]))
            add(walk.part(), -1,
                cat("alternative ", i, ": PID ", alternatives.pids[i],
                    " is beyond the PID count ", pid_count_));
        if (rules[i] == nullptr)
            add(walk.part(), -1, cat("alternative ", i, " has no rule"));
        else
            pending_.push_back({rules[i], list ? rule_use::list_choice : rule_use::term_choice,
                                walk.binding_count});
    }
}

// The argument list node of a pattern application against the shape
// that its automaton word makes the parse tree take.
void checker::check_automaton(rule_walk& walk, const _xf_node& node)
{
    // The word has three forms, told apart in this order: a low half of all ones for a fixed
    // number of arguments, any other odd word for leading arguments followed by a list variable,
    // and an even word for the address of a row table. The all-ones test must come first, as such
    // a word is odd too and would be read as a count of 0x7FFFFFFF.
    const uint64_t word = node.automaton;
    const _xf_list_node* arguments = node.arguments;
    const auto is_kind = [](const _xf_list_node* item, uint32_t kind) {
        return item != nullptr && item->kind == kind;
    };
    // The items of a sequence node, or null when it is none.
    const auto sequence_items = [&]() -> const _xf_list_node* const* {
        // An empty sequence with a null item array also yields null here, so the fixed-arity case
        // has to recognise zero arguments before it asks for the items.
        if (!is_kind(arguments, XF_LIST_SEQUENCE) ||
            (arguments->item_count > 0 && arguments->items == nullptr))
            return nullptr;
        return arguments->items;
    };
    if ((word & low_32_bits) == low_32_bits) {
        // One argument is a bare leaf; none or several are a sequence.
        uint64_t count = 0;
        bool fits = true;
        // The accepted shapes are null or an empty sequence for 0 arguments, a bare single item
        // for 1, and a sequence of single items for 2 or more. A sequence of exactly one item does
        // not fit.
        if (arguments == nullptr ||
            (is_kind(arguments, XF_LIST_SEQUENCE) && arguments->item_count == 0))
            count = 0; // no arguments: an empty sequence (its item array may be null)
        else if (is_kind(arguments, XF_LIST_SINGLE))
            count = 1;
        else if (const _xf_list_node* const* items = sequence_items();
                 items != nullptr && arguments->item_count != 1) {
            count = arguments->item_count;
            for (uint32_t i = 0; i < arguments->item_count; ++i)
                fits = fits && is_kind(items[i], XF_LIST_SINGLE);
        } else {
            fits = false;
        }
        // Only a count that fits is offered to fixed_arguments_, so a malformed pattern does not
        // raise what the rules are said to need.
        if (!fits)
            add(walk.part(), -1, "pattern arity does not match its automaton word");
        else
            fixed_arguments_.offer(count, walk.label);
        return;
    }
    if ((word & 1) != 0) {
        // Dropping the low bit gives the number of leading arguments. A low half of 5 gives n = 2
        // and calls for a sequence of three items: two single items, then the list variable.
        const uint32_t n = static_cast<uint32_t>(word & low_32_bits) >> 1;
        bool fits = false;
        // With no leading arguments the list variable stands alone, not wrapped in a sequence.
        if (n == 0) {
            fits = is_kind(arguments, XF_LIST_VARIABLE);
        } else if (const _xf_list_node* const* items = sequence_items();
                   items != nullptr && arguments->item_count == uint64_t{n} + 1) {
            // The item count was just found to be n + 1, so index n is the last item.
            fits = is_kind(items[n], XF_LIST_VARIABLE);
            for (uint32_t i = 0; i < n; ++i)
                fits = fits && is_kind(items[i], XF_LIST_SINGLE);
        }
        if (!fits)
            add(walk.part(), -1, "pattern arity does not match its automaton word");
        else
            single_arguments_.offer(n, walk.label);
        return;
    }
    // Zero is even and would otherwise be taken for the address of a row table and dereferenced.
    if (word == 0) {
        add(walk.part(), -1, "a pattern application without an automaton word");
        return;
    }
    check_rows(walk, reinterpret_cast<const _xf_dfa_entry* const*>(word));
}

// Every row reachable from state 0: test entries, then one action entry
// within bounds; every state a non-accepting entry goes to has a row.
void checker::check_rows(rule_walk& walk, const _xf_dfa_entry* const* rows)
{
    // Several applications may share one table. It is checked once, and its findings carry the
    // label of the rule that reached it first.
    if (!checked_rows_.insert(rows).second)
        return;
    // reached holds the states found so far and pending those whose rows are still to be read. As
    // a state enters pending only when it is new to reached, tables whose states lead back to each
    // other still end.
    std::set<uint32_t> reached = {0};
    std::vector<uint32_t> pending = {0};
    while (!pending.empty()) {
        const uint32_t state = pending.back();
        pending.pop_back();
        const _xf_dfa_entry* row = rows[state];
        // A state without a row is reported, and the rest of the table is still checked.
        if (row == nullptr) {
            add(walk.part(), state, cat("row-table state ", state, " has no row"));
            continue;
        }
        const auto go_to = [&](uint32_t next) {
            if (reached.insert(next).second)
                pending.push_back(next);
        };
        uint32_t i = 0;
        for (; i < row_entry_limit; ++i) {
            const _xf_dfa_entry& entry = row[i];
            // The low bit tells the entry kinds apart. A word of 14 is a test entry for PID 7; a
            // word of 5, binary 101, is an action entry with code 2.
            if ((entry.word & 1) == 0) {
                const uint32_t pid = static_cast<uint32_t>(entry.word >> 1);
                if (pid_beyond(pid))
                    add(walk.part(), state,
                        cat("row ", state, ": test PID ", pid, " is beyond the PID count ",
                            pid_count_));
                // The target of a test is followed even when its PID is out of range, so the rows
                // behind it are checked as well.
                go_to(entry.next_state);
                continue;
            }
            // Codes 1 to 4 go on to next_state, which must then have a row. Code 0 goes nowhere,
            // so its next_state is ignored, and so is that of a code out of range, 5 to 7.
            const uint32_t code = static_cast<uint32_t>((entry.word >> 1) & 7);
            if (code > 4)
                add(walk.part(), state,
                    cat("row ", state, ": action code ", code, " is out of range"));
            else if (code != 0)
                go_to(entry.next_state);
            // The action entry ends the row; leaving the loop here keeps i below row_entry_limit,
            // which the test below takes as the sign of a proper end.
            break;
        }
        if (i == row_entry_limit)
            add(walk.part(), state,
                cat("row ", state, " has no action entry within ", row_entry_limit,
                    " entries"));
        // Tested after each row rather than each entry, so reached can pass the limit by the
        // entries of one row before the walk stops.
        if (reached.size() > row_state_limit) {
            add(walk.part(), -1,
                cat("the row table reaches more than ", row_state_limit, " states (runaway)"));
            return;
        }
    }
}

} // namespace xfc::checks
