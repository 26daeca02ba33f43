// The record checker (xfc/check.h) on the two hand-written transformers as
// they start (no findings), and on copies of their records with one
// inconsistency each (a finding that names the record and the index). The
// running transformers' records are never changed: a case edits copies wired
// to each other the way the originals are, and the checker reads those.
#include <xfc/check.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "arith/arith_generated.h"
#include "common/transformer.h"
#include "peano/peano_generated.h"

namespace
{

// The two examples cover both kinds of step table: peano steps through a dense matrix, arith
// through a hashed table. A case about one kind must therefore name the example that has it.
enum class example { peano, arith };

// One of the examples started over an IR context of its own; close() stops
// it, frees the context and returns the blocks left in the memory context.
class running_example
{
  public:
    // Each step builds on the one before: the heap reports through the messages, the IR context
    // takes its memory from the heap, the environment belongs to the IR context, and the name hash
    // uses that context's transformer memory. The transformer starts last, over all of them.
    explicit running_example(example which) : which_(which)
    {
        ut_message_context_initialize(&messages_, &registry_);
        ut_heap_context_initialize(&heap_, &messages_);
        ir_ = kst_new_ir_context(&heap_.base);
        environment_ = kst_new_environment(ir_);
        ut_namehash_initialize(&names_, ir_->transformer_memory);
        if (which_ == example::peano)
            peano_start(&peano_, environment_, &names_);
        else
            arith_start(&arith_, environment_, &names_);
    }
    running_example(const running_example&) = delete;
    running_example& operator=(const running_example&) = delete;
    ~running_example() { close(); }

    const _xf_state& state() const
    {
        return which_ == example::peano ? peano_.state : arith_.state;
    }
    const xf_examples::transformer_tables& tables() const
    {
        return which_ == example::peano ? peano_tables : arith_tables;
    }
    // Tells which type the evaluator's step_context has, so record_copies can cast it: _xf_2dstep
    // if true, _xf_hstep if false.
    bool dense() const { return which_ == example::peano; }

    // Undoes the constructor in reverse order: the transformer stops while its environment and
    // names still exist, and the IR context goes after everything made from it.
    size_t close()
    {
        if (ir_ != nullptr) {
            if (which_ == example::peano)
                peano_stop(&peano_);
            else
                arith_stop(&arith_);
            ut_namehash_clear(&names_);
            kst_delete_environment(environment_);
            kst_delete_ir_context(ir_);
            // Marks the example as stopped, so that the destructor, which calls close() again
            // after a test has done so, does not stop and free it twice.
            ir_ = nullptr;
        }
        // Read before the heap context is destroyed; this count is what the tests compare with 0
        // to see that nothing was left allocated.
        const size_t live = heap_.live_blocks;
        ut_heap_context_destroy(&heap_);
        return live;
    }

  private:
    example which_;
    ut_message_registry registry_{};
    _message_context messages_{};
    ut_heap_context heap_{};
    _ir_context* ir_ = nullptr;
    kir_environment* environment_ = nullptr;
    ut_namehash names_{};
    peano_records peano_{};
    arith_records arith_{};
};

// Takes over just the arcs and the top-level rules, which the checker compares with the records;
// PID names and the PID count stay behind.
xfc::check_tables tables_of(const xf_examples::transformer_tables& tables)
{
    return {tables.arcs, tables.rule_count, tables.rules};
}

// Text for failure messages, one finding a line. An empty list reads "(none)", so a failed case
// still shows that the checker found nothing.
std::string all_text(const std::vector<xfc::finding>& findings)
{
    std::string text;
    for (const xfc::finding& f : findings)
        text += "  " + f.text() + "\n";
    return text.empty() ? "  (none)\n" : text;
}

// Copies of a running transformer's records, wired to each other as the
// originals are, with copies of the arrays that the cases edit. The
// records' other pointers still lead to the running transformer's data,
// which the checker only reads.
struct record_copies {
    // These records are held by value and point at each other once the constructor has run.
    // Members are initialized in the order they are declared, so state has to come first: the
    // others are copied through its pointers.
    _xf_state state;
    _xf_pid pid;
    _xf_constant_pid classifier;
    _xf_evaluator evaluator;
    _xf_debug_states debug;
    _dfa_parser_context parser;
    _xf_transformer_ xft;
    _xf_2dstep dense{};
    _xf_hstep hashed{};

    std::vector<const uint32_t*> descendants;
    std::vector<const _xf_arc*> arcs;
    std::vector<_xf_rule> rules;
    std::vector<const _xf_rule*> state_rules;
    std::vector<uint32_t> state_rule_index;
    std::vector<uint32_t> final_pids;
    std::vector<uint16_t> matrix;
    std::vector<uint16_t> defaults;
    std::vector<uint16_t> widths;
    const xf_examples::transformer_tables& names;
    xfc::check_tables tables;

    // The initializers copy the records while state still points at the running ones; the body
    // then turns each pointer to the copy. A pointer missed here would let the checker read the
    // original record and overlook a case's edit.
    record_copies(const running_example& running)
        : state(running.state()), pid(*state.xfpid), classifier(*state.xfcpid),
          evaluator(*state.xfe), debug(*state.xfdbg), parser(*state.parser), xft(*state.xft),
          names(running.tables())
    {
        const _xf_state& live = running.state();
        state.xfpid = &pid;
        state.xfcpid = &classifier;
        state.xfe = &evaluator;
        state.xfdbg = &debug;
        state.parser = &parser;
        state.xft = &xft;

        // Copies the table of pointers, one for each PID, but not the lists they lead to. A case
        // that changes a list puts a new one in its place.
        descendants.assign(pid.descendants, pid.descendants + names.pid_count);
        pid.descendants = descendants.data();

        const uint32_t start = evaluator.start_state;
        // States run from 0 to the start state inclusive, hence the one added: with start state 20
        // there are 21 arc lists.
        arcs.assign(names.arcs, names.arcs + start + 1);
        rules.assign(names.rules, names.rules + names.rule_count);
        const uint32_t top_level = evaluator.top_level_final_count;
        // Indexed by the state itself, from 1 to the top-level count, so entry 0 is copied along
        // but stands for no state.
        state_rules.assign(evaluator.state_rules, evaluator.state_rules + top_level + 1);
        // The copied pointers still lead into the original rule array. Each is moved to the same
        // position in the copy: one that pointed at names.rules + 4 now points at rules[4].
        // Otherwise every state's rule would lie outside the rules given to the checker.
        for (uint32_t s = 1; s <= top_level; ++s)
            state_rules[s] = &rules[static_cast<size_t>(state_rules[s] - names.rules)];
        // Indexed from 0, unlike state_rules: the entry of state s is at s - 1. The final PIDs
        // copied next are laid out the same way.
        state_rule_index.assign(debug.state_rule_index, debug.state_rule_index + top_level);
        final_pids.assign(evaluator.final_pids, evaluator.final_pids + evaluator.final_count);
        evaluator.state_rules = state_rules.data();
        evaluator.final_pids = final_pids.data();
        // The debug states and the transformer record hold pointers of their own to the evaluator,
        // the PID record and the parser. They must lead to the same copies as state does, or an
        // edit would be seen along one path and not along the other.
        debug.evaluator = &evaluator;
        debug.state_rules = state_rules.data();
        debug.state_rule_index = state_rule_index.data();
        xft.evaluator = &evaluator;
        xft.pid_record = &pid;
        xft.parser = &parser;

        if (running.dense()) {
            // The context's type is known from the example alone, so this cast is right just for a
            // dense one.
            dense = *static_cast<const _xf_2dstep*>(live.xfe->step_context);
            // One row of `columns` entries for each state from 0 to the start state. The size_t
            // keeps the product from being computed in 32 bits.
            matrix.assign(dense.table, dense.table + size_t{dense.columns} * (start + 1));
            dense.table = matrix.data();
            evaluator.step_context = &dense;
        } else {
            // Only defaults and widths are copied, as these are the arrays that cases edit. They
            // are indexed by state up to state_count inclusive; the entries of the hashed table
            // itself stay shared with the running transformer.
            hashed = *static_cast<const _xf_hstep*>(live.xfe->step_context);
            defaults.assign(hashed.defaults, hashed.defaults + hashed.state_count + 1);
            widths.assign(hashed.widths, hashed.widths + hashed.state_count + 1);
            hashed.defaults = defaults.data();
            hashed.widths = widths.data();
            evaluator.step_context = &hashed;
        }
        // Taken last, when the vectors have their final size: growing arcs or rules afterwards
        // would leave these pointers dangling. Cases may change elements but not add any.
        tables = {arcs.data(), static_cast<uint32_t>(rules.size()), rules.data()};
    }
    // A member-by-member copy would keep pointing at the records of the object it was copied from.
    record_copies(const record_copies&) = delete;
    record_copies& operator=(const record_copies&) = delete;

    // Storage for what a case makes, alive as long as the copies.
    template <class T> T* keep(std::vector<T> values)
    {
        // The vector lives in a block of its own, so the pointer returned stays valid when kept_
        // grows. The shared_ptr<void> remembers the real type and destroys it correctly.
        auto block = std::make_shared<std::vector<T>>(std::move(values));
        kept_.push_back(block);
        return block->data();
    }

    // A new environment over the same IR context, naming no constant.
    kir_environment* keep_empty_environment()
    {
        // Deleted together with the copies, and made in the running example's IR context, so the
        // copies must be gone before the example is closed.
        std::shared_ptr<kir_environment> environment(kst_new_environment(xft.ir_context),
                                                     &kst_delete_environment);
        kept_.push_back(environment);
        return environment.get();
    }

    // PIDs are looked up by name so that the cases do not depend on how the generated tables
    // number them. An unknown name fails the test and gives 0, the value that ends arc and
    // descendant lists.
    uint32_t pid_named(const char* name) const
    {
        for (uint32_t p = 0; p < names.pid_count; ++p)
            if (std::strcmp(names.pid_names[p], name) == 0)
                return p;
        ADD_FAILURE() << "no PID " << name;
        return 0;
    }
    // Gives the copied rule, so an edit does not touch the generated one. An unknown name fails
    // the test and yields the first rule, merely to have something to return.
    _xf_rule& rule_named(const char* name)
    {
        for (_xf_rule& rule : rules)
            if (std::strcmp(rule.name, name) == 0)
                return rule;
        ADD_FAILURE() << "no rule " << name;
        return rules.front();
    }
    // Where the arc of `pid` leads from `state`.
    uint32_t next_state(uint32_t state, uint32_t pid) const
    {
        // An arc list ends at the entry whose PID is 0, so the search needs no length.
        for (const _xf_arc* arc = arcs[state]; arc->pid != 0; ++arc)
            if (arc->pid == pid)
                return arc->next_state;
        ADD_FAILURE() << "no arc of PID " << pid << " from state " << state;
        return 0;
    }
    // The state reached from the start state on reading `pid`. Cases use it to find a row of a
    // known symbol without writing state numbers down.
    uint32_t after_start(const char* pid) const
    {
        return next_state(evaluator.start_state, pid_named(pid));
    }
    // A copy of a rule's pattern, which must be a term node; the rule gets it.
    _xf_node& own_pattern(_xf_rule& rule)
    {
        // Copies the top node alone; its arguments and subterms are still the shared ones. So a
        // case may change this node's own fields, but nothing reached through them.
        _xf_node* node = keep(std::vector<_xf_node>{*xf_word_term(rule.pattern)});
        rule.pattern = xf_term_word(node);
        return *node;
    }

  private:
    std::vector<std::shared_ptr<void>> kept_;
};

// Record and index must be equal and the message must contain `part`, all in one finding. Further
// findings are allowed, since one edit can upset several checks.
bool names_finding(const std::vector<xfc::finding>& findings, const std::string& record,
                   int64_t index, const std::string& part)
{
    for (const xfc::finding& f : findings)
        if (f.record == record && f.index == index && f.message.find(part) != std::string::npos)
            return true;
    return false;
}

// Checks the live records and then unedited copies. The second check is what gives the mutation
// cases their meaning: if plain copies have no findings, a finding there comes from the edit.
TEST(xfc_check, the_examples_as_they_start_give_no_findings)
{
    for (example which : {example::peano, example::arith}) {
        running_example running(which);
        SCOPED_TRACE(running.tables().name);
        const std::vector<xfc::finding> live =
            xfc::check(running.state(), tables_of(running.tables()));
        EXPECT_TRUE(live.empty()) << all_text(live);
        {
            // The copies point into the running transformer's data, so this block ends their life
            // before close() frees it.
            record_copies copies(running);
            const std::vector<xfc::finding> copied = xfc::check(copies.state, copies.tables);
            EXPECT_TRUE(copied.empty()) << "copies of the records:\n" << all_text(copied);
        }
        // The checker's throw-away step table and term are given back.
        EXPECT_EQ(running.close(), 0u) << "blocks left in the memory context";
    }
}

// Has the signature of a step function but is a function of its own, so its address matches
// neither table's step.
uint32_t no_step(void*, uint32_t, term_node*)
{
    return 0;
}

// Packs an action code as an odd number: shifted left by one, with the low bit set. Code 3 becomes
// 7.
constexpr int64_t action_word(uint32_t code)
{
    return (int64_t{code} << 1) | 1;
}

// A case edits the copies and returns the index that the finding must name.
struct mutation {
    const char* name;
    example which;
    // A plain function pointer, so the lambdas in the table capture nothing and reach everything
    // through the copies. An edit returns -1 where the finding is about a record as a whole and
    // has no index.
    int64_t (*edit)(record_copies& copies);
    const char* record;
    const char* message; // a part of the finding's message
};

// Each entry breaks one thing and keeps the values around it valid, so that the finding expected
// is the one about that thing. Values out of range are computed from the record's own counts, not
// written as numbers.
const mutation mutations[] = {
    // ---- the evaluator
    {"start state 0", example::peano,
     [](record_copies& c) -> int64_t {
         c.evaluator.start_state = 0;
         return -1;
     },
     "evaluator.start_state", "the dead state"},
    {"final states up to the start state", example::peano,
     [](record_copies& c) -> int64_t {
         c.evaluator.final_count = c.evaluator.start_state;
         return -1;
     },
     "evaluator.final_count", "no room below the start state"},
    {"more top-level final states than final states", example::arith,
     [](record_copies& c) -> int64_t {
         c.evaluator.top_level_final_count = c.evaluator.final_count + 1;
         return -1;
     },
     "evaluator.top_level_final_count", "more than"},
    {"final PID beyond the PID count", example::peano,
     [](record_copies& c) -> int64_t {
         // The last entry belongs to the last final state. final_pids starts at state 1, so that
         // state's number is final_count itself, which is the index returned.
         c.final_pids.back() = c.names.pid_count + 3;
         return c.evaluator.final_count;
     },
     "evaluator.final_pids", "beyond the PID count"},
    {"a step that is neither table's", example::peano,
     [](record_copies& c) -> int64_t {
         c.evaluator.step = &no_step;
         return -1;
     },
     "evaluator.step", "neither"},
    {"state_rules out of order", example::peano,
     [](record_copies& c) -> int64_t {
         // Both pointers still lead to copied rules, so only their order is wrong, not their
         // membership.
         std::swap(c.state_rules[1], c.state_rules[3]);
         return 1;
     },
     "evaluator.state_rules", "state_rules out of order"},
    {"a state's rule outside the top-level rules", example::arith,
     [](record_copies& c) -> int64_t {
         // The new rule has the same contents but lies outside the rule array; belonging is a
         // matter of address, not of equal fields.
         c.state_rules[2] = c.keep(std::vector<_xf_rule>{*c.state_rules[2]});
         return 2;
     },
     "evaluator.state_rules", "not one of the top-level rules"},

    // ---- the dense step table
    {"a step target beyond the start state", example::peano,
     [](record_copies& c) -> int64_t {
         // Row s begins at columns * s, so this is its first column. The start state is the
         // highest state, and 5 more than it is no state at all.
         const uint32_t s = c.after_start("s");
         c.matrix[size_t{c.dense.columns} * s] = static_cast<uint16_t>(c.evaluator.start_state + 5);
         return s;
     },
     "step_2d.table", "out of range"},
    {"a matrix row that the arcs do not give", example::peano,
     [](record_copies& c) -> int64_t {
         // The state after add and a first argument that is matched by TOP. Every entry of its row
         // gets the start state, a target within range, so what remains wrong is the disagreement
         // with the arcs.
         const uint32_t add_x = c.next_state(c.after_start("add"), c.pid_named("TOP"));
         for (uint32_t k = 1; k <= c.dense.columns; ++k)
             c.matrix[size_t{c.dense.columns} * add_x + k - 1] =
                 static_cast<uint16_t>(c.evaluator.start_state);
         return add_x;
     },
     "step_2d.table", "arcs give state"},
    {"more columns than the PIDs and one", example::peano,
     [](record_copies& c) -> int64_t {
         c.dense.columns = c.pid.pid_name_count + 2;
         return -1;
     },
     "step_2d.columns", "PIDs and one"},
    {"an arc of a PID beyond the PID count", example::peano,
     [](record_copies& c) -> int64_t {
         // PIDs run from 0 to pid_count - 1, so pid_count is the first one too many. The arc's
         // target, state 1, is valid, and {0, 0} ends the list.
         const uint32_t s = c.after_start("fib");
         c.arcs[s] = c.keep(std::vector<_xf_arc>{{c.names.pid_count, 1}, {0, 0}});
         return s;
     },
     "arcs", "beyond the PID count"},

    // ---- the hashed step table
    {"a hashed arc to a state beyond the start state", example::arith,
     [](record_copies& c) -> int64_t {
         const uint32_t s = c.after_start("plus");
         // The loop stops before the closing entry, so the copy needs a new one at its end. Only
         // the first arc's target changes; its PID stays valid.
         std::vector<_xf_arc> list;
         for (const _xf_arc* arc = c.arcs[s]; arc->pid != 0; ++arc)
             list.push_back(*arc);
         list.front().next_state = c.evaluator.start_state + 7;
         list.push_back({0, 0});
         c.arcs[s] = c.keep(std::move(list));
         return s;
     },
     "arcs", "beyond the start state"},
    {"a hashed row that the arcs do not give", example::arith,
     [](record_copies& c) -> int64_t {
         const uint32_t s = c.after_start("times");
         // An empty list: the arcs now lead nowhere from this state, while the hashed table still
         // holds its steps. The two disagree wherever the table gives a state other than 0.
         c.arcs[s] = c.keep(std::vector<_xf_arc>{{0, 0}});
         return s;
     },
     "step_hashed.table", "arcs give state 0"},
    {"a default beyond state_count", example::arith,
     [](record_copies& c) -> int64_t {
         const uint32_t s = c.after_start("sign");
         c.defaults[s] = static_cast<uint16_t>(c.hashed.state_count + 1);
         return s;
     },
     "step_hashed.defaults", "beyond state_count"},
    {"a width beyond column_count", example::arith,
     [](record_copies& c) -> int64_t {
         const uint32_t s = c.after_start("not");
         c.widths[s] = static_cast<uint16_t>(c.hashed.column_count + 1);
         return s;
     },
     "step_hashed.widths", "beyond column_count"},
    {"a state_count that is not the start state", example::arith,
     [](record_copies& c) -> int64_t {
         // Only the number shrinks; the defaults and widths arrays keep their full length, so
         // reading them by the old states stays within bounds.
         c.hashed.state_count -= 1;
         return -1;
     },
     "step_hashed.state_count", "is not the start state"},

    // ---- the PID record
    {"a missing descendant list", example::peano,
     [](record_copies& c) -> int64_t {
         const uint32_t succ = c.pid_named("succ");
         c.descendants[succ] = nullptr;
         return succ;
     },
     "pid.descendants", "missing descendant list"},
    {"a PID not beneath TOP", example::peano,
     [](record_copies& c) -> int64_t {
         // Builds TOP's list again without one PID. The lists end at 0, which has to be added back
         // after the filtering. The finding counts the PIDs that are cut off and names none, hence
         // the index -1.
         const uint32_t top = c.pid_named("TOP");
         const uint32_t constant = c.pid_named("constant");
         std::vector<uint32_t> list;
         for (const uint32_t* p = c.descendants[top]; *p != 0; ++p)
             if (*p != constant)
                 list.push_back(*p);
         list.push_back(0);
         c.descendants[top] = c.keep(std::move(list));
         return -1;
     },
     "pid.descendants", "1 PIDs are not beneath TOP"},
    {"a cycle in the descendant table", example::peano,
     [](record_copies& c) -> int64_t {
         // succ_zero lies beneath succ, so listing succ beneath succ_zero closes a loop of two.
         const uint32_t succ_zero = c.pid_named("succ_zero");
         c.descendants[succ_zero] = c.keep(std::vector<uint32_t>{c.pid_named("succ"), 0});
         return succ_zero;
     },
     "pid.descendants", "a cycle"},
    {"a complement origin not below TOP", example::arith,
     [](record_copies& c) -> int64_t {
         c.pid.complement_origin = c.pid.top_pid;
         return c.pid.top_pid;
     },
     "pid.complement_origin", "not below TOP"},

    // ---- the rules
    {"a binding_count too small", example::peano,
     [](record_copies& c) -> int64_t {
         // Here the index is the binding's number, 3, and not a position in an array.
         c.rule_named("add_succ").scope.binding_count = 1;
         return 3;
     },
     "rule add_succ: scope.binding_count", "binding 3 beyond binding_count 1"},
    {"a binding taken by the template and deleted", example::peano,
     [](record_copies& c) -> int64_t {
         _xf_rule& rule = c.rule_named("add_zero");
         // The template of add_zero is a bare reference to a variable, so its binding can be read
         // straight from the replacement.
         const uint32_t taken = xf_word_term(rule.replacement)->term_ref->binding;
         // deletion_count includes the leading 0, so a list of one real deletion has the count 2.
         rule.scope.deletions = c.keep(std::vector<uint32_t>{0, taken});
         rule.scope.deletion_count = 2;
         return taken;
     },
     "rule add_zero: scope.deletions", "is taken by the template and deleted"},
    {"a binding taken twice by the template", example::peano,
     [](record_copies& c) -> int64_t {
         _xf_rule& rule = c.rule_named("add_zero");
         // Builds an application whose head and only argument are the same reference node, which
         // takes its binding twice. Each new piece goes through keep, because the rule and the
         // nodes hold nothing but pointers.
         const _xf_node* x = xf_word_term(rule.replacement); // x(x): x taken twice
         _xf_list_node argument{};
         argument.kind = XF_LIST_SINGLE;
         argument.element = x;
         _xf_node twice_x{};
         twice_x.kind = XF_NODE_APPLICATION;
         twice_x.head = x;
         twice_x.arguments = c.keep(std::vector<_xf_list_node>{argument});
         twice_x.automaton = ~uint64_t{0};
         rule.replacement = xf_term_word(c.keep(std::vector<_xf_node>{twice_x}));
         return x->term_ref->binding;
     },
     "rule add_zero: replacement", "taken twice by the template"},
    {"a pattern node that contains itself", example::peano,
     [](record_copies& c) -> int64_t {
         _xf_node& pattern = c.own_pattern(c.rule_named("mul_zero"));
         // The node is the rule's own copy, so its address can be stored in itself without
         // changing the original pattern.
         pattern.head = &pattern;
         return -1;
     },
     "rule mul_zero: pattern", "a node lies inside itself (a cycle)"},
    {"a pattern word that the arguments do not fit", example::arith,
     [](record_copies& c) -> int64_t {
         c.own_pattern(c.rule_named("twice")).automaton = 1; // no singles, then a list
         return -1;
     },
     "rule twice: pattern", "pattern arity does not match its automaton word"},
    {"a row-table state without a row", example::arith,
     [](record_copies& c) -> int64_t {
         // A table of two rows: state 0 has one entry, which leads to state 1, and state 1 has a
         // null row. The finding's index is that state.
         const _xf_dfa_entry* start_row =
             c.keep(std::vector<_xf_dfa_entry>{{action_word(3), 1, 0}}); // new list, to 1
         const _xf_dfa_entry* const* rows =
             c.keep(std::vector<const _xf_dfa_entry*>{start_row, nullptr});
         // The automaton field holds either a packed word or, as here, the address of a row table
         // turned into an integer.
         c.own_pattern(c.rule_named("flatten_sum")).automaton = reinterpret_cast<uintptr_t>(rows);
         return 1;
     },
     "rule flatten_sum: pattern", "has no row"},
    {"a fresh variable of a type beyond type_count", example::arith,
     [](record_copies& c) -> int64_t {
         _xf_rule& rule = c.rule_named("twice");
         // Keeps the declaration's name and changes its type alone. Types are counted from 0, so
         // type_count is the first index that is too large.
         rule.scope.declarations = c.keep(std::vector<_xf_var_decl>{
             {rule.scope.declarations[0].name, static_cast<uint32_t>(c.xft.type_count)}});
         return 0;
     },
     "rule twice: scope.declarations", "beyond type_count"},
    {"a node's info slot beyond info_slot_count", example::arith,
     [](record_copies& c) -> int64_t {
         c.xft.info_slot_count = 0;
         return 1;
     },
     "transformer.info_slot_count", "beyond info_slot_count 0"},
    {"a parser stack too small", example::peano,
     [](record_copies& c) -> int64_t {
         // The pattern has 2 arguments, and a stack of exactly that size is still too small; this
         // tests the limit, not a size far below it.
         c.parser.capacity = 2;
         return -1;
     },
     "parser.capacity", "parser stack of 2 is too small for a pattern of 2 arguments"},

    // ---- the debug states
    {"a rule index beyond rule_count", example::peano,
     [](record_copies& c) -> int64_t {
         // Entry 0 belongs to state 1, and the finding names the state.
         c.state_rule_index[0] = c.debug.rule_count + 1;
         return 1;
     },
     "debug_states.state_rule_index", "beyond rule_count"},
    {"another top-level final count in the debug states", example::arith,
     [](record_copies& c) -> int64_t {
         c.debug.top_level_final_count -= 1;
         return -1;
     },
     "debug_states.top_level_final_count", "the evaluator has"},

    // ---- the classifier
    {"a classifier default PID beyond the PID count", example::arith,
     [](record_copies& c) -> int64_t {
         c.classifier.default_pid = c.names.pid_count;
         return c.names.pid_count;
     },
     "classifier.default_pid", "beyond the PID count"},
    {"a type entry PID beyond the PID count", example::arith,
     [](record_copies& c) -> int64_t {
         _xf_type_entry entry = c.classifier.type_entries[0];
         // A PID is stored shifted left by one with the low bit set, so PID 12 would be 25. Here
         // pid_count is packed that way, which makes the entry well formed but its PID too large.
         entry.pid_or_classifier = (uint64_t{c.names.pid_count} << 1) | 1;
         c.classifier.type_entries = c.keep(std::vector<_xf_type_entry>{entry});
         return 0;
     },
     "classifier.type_entries", "beyond the PID count"},
    {"a listed named constant that the environment does not name", example::arith,
     [](record_copies& c) -> int64_t {
         // The list of names stays as it is and the environment is exchanged for an empty one, so
         // the lookup fails for names the transformer lists. The index expected is the place of
         // `true`, which is searched for because the generated order is not fixed here.
         c.xft.environment = c.keep_empty_environment();
         for (uint64_t i = 0; i < c.xft.name_count; ++i)
             if (std::strcmp(c.xft.names[i], "true") == 0)
                 return static_cast<int64_t>(i);
         ADD_FAILURE() << "no named constant true";
         return -1;
     },
     "transformer.names", "the environment's named constant `true` is not the one"},
};

TEST(xfc_check, each_inconsistency_gives_a_finding_naming_its_record)
{
    for (const mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        // A new example for every case, so no case sees what another one left and the block count
        // at the end belongs to this case alone.
        running_example running(m.which);
        {
            // The copies, and an environment that a case may have kept, must be destroyed before
            // close() frees the IR context.
            record_copies copies(running);
            const int64_t index = m.edit(copies);
            const std::vector<xfc::finding> findings = xfc::check(copies.state, copies.tables);
            EXPECT_TRUE(names_finding(findings, m.record, index, m.message))
                << "expected " << m.record << "[" << index << "] with \"" << m.message
                << "\", found:\n"
                << all_text(findings);
        }
        // The checker has to give its memory back after reading inconsistent records too, not just
        // after a run without findings.
        EXPECT_EQ(running.close(), 0u) << "blocks left in the memory context";
    }
}

// A symbol of the name type that no constant of the file names (#x:sym) is a
// constant of its own, which the classifier lists like any other: compiled
// files with such symbols give no findings, and run.
TEST(xfc_check, symbols_of_the_name_type_that_no_constant_names_give_no_finding)
{
    struct symbol_case {
        const char* rules;
        const char* input;
        const char* normal_form;
    };
    // In the second case the named constant x and the symbol #x:sym are one constant, so f(x)
    // takes the second alternative and gives #y:sym. In the third, the class lists #f:sym, so the
    // argument f belongs to it and the result is #z:sym.
    const symbol_case cases[] = {
        {"constant f\nrule r: f(#x:sym) => 1\n", "f(#x:sym)", "1"},
        // beside a named constant, and one spelt like it (the same constant)
        {"constant f, x\nrule r: f(#y:sym) => x | f(#x:sym) => #y:sym\n", "f(x)", "#y:sym"},
        {"constant f\nclass c = #x:sym | #f:sym\nrule r: f(_y : c) => #z:sym\n", "f(f)", "#z:sym"},
        {"constant f\nrule r: f(#f:sym) => 1\n", "f(#f:sym)", "1"},
    };
    for (const symbol_case& c : cases) {
        SCOPED_TRACE(c.rules);
        // Declared before the transformer compiled over it, so it is destroyed after it.
        xfc::host host;
        std::vector<xfc::diagnostic> diagnostics;
        const auto compiled = xfc::transformer::compile(host, c.rules, {}, diagnostics);
        ASSERT_NE(compiled, nullptr);
        EXPECT_FALSE(xfc::has_errors(diagnostics));
        const std::vector<xfc::finding> findings =
            xfc::check(compiled->state(), compiled->tables());
        EXPECT_TRUE(findings.empty()) << all_text(findings);
        // Running the rules as well shows that the classifier really tells these symbols apart,
        // beyond the records being consistent.
        term_node* term = host.parse(c.input);
        compiled->evaluate(&term);
        EXPECT_EQ(host.print(term), c.normal_form);
        host.release(term);
    }
}

TEST(xfc_check, a_state_without_records_gives_findings_not_a_crash)
{
    // Value-initialized, so every record pointer is null. The checker has to report each missing
    // record instead of following the pointer, and it is called without tables.
    const _xf_state empty{};
    const std::vector<xfc::finding> findings = xfc::check(empty);
    for (const char* record : {"state.xfpid", "state.xfe", "state.xft"})
        EXPECT_TRUE(names_finding(findings, record, -1, "no ")) << record << "\n"
                                                                << all_text(findings);
}

TEST(xfc_check, a_finding_reads_as_record_index_and_message)
{
    struct text_case {
        xfc::finding f;
        const char* text;
    };
    // An index of -1 stands for no index, and the brackets are then left out of the text.
    const text_case cases[] = {
        {{"step_2d.table", 12, "arcs give state 1"}, "step_2d.table[12]: arcs give state 1"},
        {{"evaluator.start_state", -1, "the start state is 0"},
         "evaluator.start_state: the start state is 0"},
    };
    for (const text_case& c : cases)
        EXPECT_EQ(c.f.text(), c.text);
}

} // namespace
