// The DFA parser and its parse trees, driven through the parser context's
// operations as pattern binding uses them. Arguments are fake terms: the
// parser only hands them to the generated `test`, which here reads the set of
// classes a term belongs to from its annotation word (bit p: beneath PID p).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/dfa_parser.h>

#include "test_memory.h"

namespace
{

// ---- arguments --------------------------------------------------------------

enum : uint32_t { P1 = 1, P2 = 2, H = 3, E = 4, X = 5, Y = 6 };

// A class set is a mask with one bit per PID, so sets combine with `|`: in(P1) | in(P2) is 2 | 4 =
// 6. The PID must stay below 64, the width of the annotation word that class_test shifts.
constexpr uint64_t in(uint32_t pid)
{
    return uint64_t{1} << pid;
}

// Shared between a test and class_test through the context's `test_context`. The count runs on
// over successive parses, so a test that checks it per case has to reset it first.
struct test_calls {
    int count = 0;
    // Compared with the count after it is incremented, which is at least 1 by then, so 0 matches
    // no call.
    int throw_at = 0; // the n-th call throws (0: never)
};

// Stands in for the generated test: the parser passes back the `test_context` pointer it was
// given. The call that throws is counted too, and it throws before the term is looked at.
bool class_test(void* context, uint32_t pid, term_node* term)
{
    auto* calls = static_cast<test_calls*>(context);
    if (++calls->count == calls->throw_at)
        throw std::runtime_error("test failed on purpose");
    return ((term->annotation >> pid) & 1) != 0;
}

// A run of fake argument terms and their slots.
struct arguments {
    // Both vectors get their full size before an address is taken, so the pointers in `slots` stay
    // valid. A copied object would have slots that still point into the terms of its source; the
    // helpers here return by value without copying.
    explicit arguments(const std::vector<uint64_t>& classes)
        : terms(classes.size()), slots(classes.size())
    {
        for (size_t i = 0; i < classes.size(); ++i) {
            terms[i].header = 0;
            terms[i].id = static_cast<uint32_t>(i + 1);
            // The whole class set of the argument; 0 makes it fail any test, which suits the forms
            // that are expected not to test at all.
            terms[i].annotation = classes[i];
            slots[i] = &terms[i];
        }
    }
    uint32_t count() const { return static_cast<uint32_t>(slots.size()); }
    // The leaves of a tree refer to these slots, not to the terms, so the object has to outlive
    // each tree parsed from it. The tests find an argument's index by subtracting this pointer.
    term_node** first() { return slots.data(); }

    std::vector<term_node> terms;
    std::vector<term_node*> slots;
};

// With `classes` 0 no argument passes a test; with in(P1) each of them passes a test for P1.
arguments uniform(size_t count, uint64_t classes)
{
    return arguments(std::vector<uint64_t>(count, classes));
}

// ---- row tables --------------------------------------------------------------

_xf_dfa_entry test_entry(uint32_t pid, uint32_t next)
{
    // A clear lowest bit marks a test, with the PID in the bits above: P2 gives 2 << 1 = 4. When
    // the test accepts, the argument becomes a leaf on the stack and the parser goes on at row
    // `next`; otherwise the next entry of the same row is tried.
    return {static_cast<int64_t>(uint64_t{pid} << 1), next, 0};
}

// Packs an action: the lowest bit is set, the code sits in the bits from 1 and the argument in
// those from 4. Reduce with 3 is 48 | 2 | 1 = 51, and alternative 7 is 112 | 4 | 1 = 117. A code
// above 7 would run into the argument's bits.
_xf_dfa_entry action(uint32_t code, uint32_t argument, uint32_t next)
{
    return {static_cast<int64_t>((uint64_t{argument} << 4) | (uint64_t{code} << 1) | 1), next, 0};
}

// Ends the parse with the one node left on the stack as the tree. As the last entry of a row it is
// reached when the tests before it do not apply, whether they refused the argument or no argument
// is left.
_xf_dfa_entry accept()
{
    return action(0, 0, 0);
}
// Takes the top `n` nodes off the stack and puts one sequence over them in their place, in
// argument order. With `n` 0 it takes nothing and adds an empty sequence.
_xf_dfa_entry reduce(uint32_t n, uint32_t next)
{
    return action(1, n, next);
}
// Wraps the node on top of the stack as alternative `k`, so the depth of the stack does not
// change.
_xf_dfa_entry alternative(uint32_t k, uint32_t next)
{
    return action(2, k, next);
}
// Puts an empty list on the stack without reading an argument, which is why a list of no arguments
// still yields L() and not a missing child.
_xf_dfa_entry new_list(uint32_t next)
{
    return action(3, 0, next);
}
// Moves the top node into the list just beneath it, so a loop of test and append keeps the stack
// at the same depth however many arguments it reads.
_xf_dfa_entry append(uint32_t next)
{
    return action(4, 0, next);
}

// Owns the rows and the array of row pointers that a parse indexes by row number. The pointers aim
// into this object's own rows, so a copy would depend on its source staying alive.
struct row_table {
    explicit row_table(std::vector<std::vector<_xf_dfa_entry>> r) : rows(std::move(r))
    {
        for (const auto& row : rows)
            pointers.push_back(row.data());
    }
    // The parser's word for this form is the address of the pointer array, so the table must live
    // through the parse. Pointer alignment makes it even, while the words of the fixed and
    // n-then-list forms used in these tests are odd.
    uint64_t word() const { return reinterpret_cast<uint64_t>(pointers.data()); }

    std::vector<std::vector<_xf_dfa_entry>> rows;
    std::vector<const _xf_dfa_entry*> pointers;
};

// A list of P1 arguments, as long as they last.
row_table list_automaton()
{
    // Row 0 makes the list, row 1 takes a P1 or accepts, and row 2 appends and returns to row 1.
    // For two arguments the rows run 0, 1, 2, 1, 2, 1, and the last visit accepts.
    return row_table({
        {new_list(1)},
        {test_entry(P1, 2), accept()},
        {append(1)},
    });
}

// A leading H, a list of E, then an alternative between X (1) and Y (2):
// the shape of an argument run such as f(h, e..., x | y).
row_table head_list_choice_automaton()
{
    // For H, E, X the stack grows to [a, L()], takes b and appends it for [a, L(b)], then takes c
    // and wraps it for [a, L(b), A1(c)]; row 6 reduces the three to S(a,L(b),A1(c)). The order of
    // the tests in row 2 matters: an argument in both E and X goes to the list.
    return row_table({
        {test_entry(H, 1), accept()},
        {new_list(2)},
        {test_entry(E, 3), test_entry(X, 4), test_entry(Y, 5), accept()},
        {append(2)},
        {alternative(1, 6)},
        {alternative(2, 6)},
        {reduce(3, 7)},
        {accept()},
    });
}

// [a, alternative 7 (b), list (c, d)] over four P1 arguments.
row_table mixed_automaton()
{
    // For four arguments, b is wrapped as soon as it is read, before the list exists, and c and d
    // go round rows 4 and 5. Once the arguments run out, the test in row 4 is passed over and
    // reduce 3 joins a, A7(b) and L(c,d). Four arguments give one tree with each kind of node,
    // which is why several tests share it.
    return row_table({
        {test_entry(P1, 1), accept()},
        {test_entry(P1, 2), accept()},
        {alternative(7, 3)},
        {new_list(4)},
        {test_entry(P1, 5), reduce(3, 6)},
        {append(4)},
        {accept()},
    });
}

// ---- the fixture ---------------------------------------------------------------

constexpr uint64_t fixed_word = 0xFFFFFFFFu;

// Each test gets a context over a counting memory in which the parser stack is the single live
// block between parses. Tests therefore expect 1 live block once their trees are released, and
// TearDown expects 0 after the clear.
class parser_test : public ::testing::Test
{
  protected:
    void SetUp() override { start(16); }
    void TearDown() override
    {
        // Also runs after tests that have cleared the context themselves, and so relies on a
        // second clear doing nothing.
        kst_clear_dfa_parser_context(&context);
        EXPECT_EQ(memory.live_blocks(), 0u);
    }
    void start(uint32_t capacity)
    {
        kst_initialize_dfa_parser_context(&context, memory, capacity);
        // The test and its context come from the caller and are set once initialization has
        // installed the operations. `calls` is a member, so the address stays good for the whole
        // test.
        context.test_context = &calls;
        context.test = &class_test;
    }

    // Hands the tree to the caller, who must release it with free_tree. The depth check holds for
    // each parse made through here: the root has to be off the stack on return, or the next parse
    // would start above it.
    _xtype_parse_tree* parse(uint64_t word, arguments& args)
    {
        _xtype_parse_tree* tree = context.parse(&context, word, args.count(), args.first());
        EXPECT_EQ(context.depth, 0u);
        return tree;
    }

    // The tree as text, through the reading operations: a leaf as the letter
    // of its argument, S(...) a sequence, L(...) a list, An(...) alternative n.
    std::string render(_xtype_parse_tree* node, arguments& args)
    {
        switch (node->kind) {
        case XF_PARSE_LEAF:
            // The letter comes from the slot's distance to the first one, so `args` must be the
            // very object that was parsed. Slot 2 reads as c; the letters are only useful up to 26
            // arguments.
            return std::string(
                1, static_cast<char>('a' + (context.leaf(&context, node) - args.first())));
        case XF_PARSE_ALTERNATIVE: {
            uint32_t number = 0;
            _xtype_parse_tree* chosen = context.alternative(&number, &context, node);
            return "A" + std::to_string(number) + "(" + render(chosen, args) + ")";
        }
        case XF_PARSE_SEQUENCE:
        case XF_PARSE_LIST: {
            std::string text = node->kind == XF_PARSE_SEQUENCE ? "S(" : "L(";
            const uint32_t n = context.child_count(&context, node);
            for (uint32_t i = 0; i < n; ++i)
                text += (i == 0 ? "" : ",") + render(context.child(&context, node, i), args);
            return text + ")";
        }
        }
        return "?";
    }

    // Renders before releasing, since the text is read from the nodes. Afterwards nothing of the
    // parse is left, so callers can check the live blocks directly.
    std::string parse_and_render(uint64_t word, arguments& args)
    {
        _xtype_parse_tree* tree = parse(word, args);
        std::string text = render(tree, args);
        context.free_tree(memory, tree);
        return text;
    }

    xf_test::counting_memory memory;
    _dfa_parser_context context{};
    test_calls calls;
};

// Gives the tests sight of `count`, `capacity` and `children`, which the reading operations do not
// expose. Valid only for a node whose kind is XF_PARSE_LIST.
const _xtype_parse_list* as_list(const _xtype_parse_tree* node)
{
    return reinterpret_cast<const _xtype_parse_list*>(node);
}

// ---- initialization ------------------------------------------------------------

TEST_F(parser_test, initialize_installs_the_operations_and_an_empty_stack)
{
    EXPECT_EQ(context.memory, memory.context());
    EXPECT_EQ(context.capacity, 16u);
    EXPECT_EQ(context.depth, 0u);
    EXPECT_NE(context.stack, nullptr);
    EXPECT_EQ(memory.live_blocks(), 1u);
    // The stack holds one pointer per unit of capacity and nothing else is allocated: 16 pointers,
    // or 128 bytes where a pointer has 8.
    EXPECT_EQ(memory.live_bytes(), 16u * sizeof(void*));
    for (const void* operation :
         {reinterpret_cast<const void*>(context.parse),
          reinterpret_cast<const void*>(context.for_each_leaf),
          reinterpret_cast<const void*>(context.alternative),
          reinterpret_cast<const void*>(context.child_count),
          reinterpret_cast<const void*>(context.child), reinterpret_cast<const void*>(context.leaf),
          reinterpret_cast<const void*>(context.free_tree)})
        EXPECT_NE(operation, nullptr);
}

TEST_F(parser_test, clear_releases_the_stack_and_a_second_clear_is_harmless)
{
    kst_clear_dfa_parser_context(&context);
    // The null pointer is what lets the second clear see that there is nothing left to release;
    // TearDown then makes a third.
    EXPECT_EQ(context.stack, nullptr);
    EXPECT_EQ(memory.live_blocks(), 0u);
    kst_clear_dfa_parser_context(&context);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

TEST_F(parser_test, a_failed_initialization_leaves_nothing_to_release)
{
    // Gives back the fixture's own stack first, so that the final count of 0 speaks for `fresh`
    // alone.
    kst_clear_dfa_parser_context(&context);
    _dfa_parser_context fresh;
    std::memset(&fresh, 0xAB, sizeof fresh); // whatever the generated code left there
    memory.fail_at(1);
    EXPECT_THROW(kst_initialize_dfa_parser_context(&fresh, memory, 8), std::bad_alloc);
    // The fill left a non-null pattern in this field, so null here means the initializer wrote it
    // even though its allocation threw. Without that, the clear below would release a wild
    // pointer.
    EXPECT_EQ(fresh.stack, nullptr);
    kst_clear_dfa_parser_context(&fresh);
    EXPECT_EQ(memory.live_blocks(), 0u);
}

// ---- the fixed and n-then-list forms ---------------------------------------------

struct word_case {
    const char* name;
    uint64_t word;
    size_t count;
    const char* expected;
};

// The low 32 bits choose the shape. For an n-then-list word, n is that value shifted right by one:
// 5 gives 2, so of four arguments a and b stand alone and c and d form the list, which is there
// even when empty. A fixed word makes a sequence of all arguments, except that a single one is
// returned bare.
TEST_F(parser_test, fixed_and_n_then_list_words)
{
    const word_case cases[] = {
        {"fixed, no argument", fixed_word, 0, "S()"},
        {"fixed, one argument", fixed_word, 1, "a"},
        {"fixed, three arguments", fixed_word, 3, "S(a,b,c)"},
        {"fixed, upper bits not read", 0x12345678FFFFFFFFull, 2, "S(a,b)"},
        {"word 1, two arguments", 1, 2, "L(a,b)"},
        {"word 1, no argument", 1, 0, "L()"},
        {"word 5, four arguments", 5, 4, "S(a,b,L(c,d))"},
        {"word 5, exactly two arguments", 5, 2, "S(a,b,L())"},
        {"word 3, upper bits not read", (uint64_t{1} << 40) | 3, 3, "S(a,L(b,c))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arguments args = uniform(c.count, 0);
        EXPECT_EQ(parse_and_render(c.word, args), c.expected);
        // These forms take their shape from the word and the argument count alone. The arguments
        // have no classes, so a parse that did consult the test could not succeed by accident.
        EXPECT_EQ(calls.count, 0);
        EXPECT_EQ(memory.live_blocks(), 1u); // the stack alone
    }
}

TEST_F(parser_test, a_single_fixed_argument_is_a_bare_leaf_made_without_the_stack)
{
    arguments args = uniform(1, 0);
    // Only compared, not followed. A push at depth 0 would overwrite stack[0], so finding the
    // marker there afterwards shows that the leaf did not pass through the stack.
    _xtype_parse_tree* sentinel = reinterpret_cast<_xtype_parse_tree*>(&calls);
    context.stack[0] = sentinel;
    _xtype_parse_tree* tree = parse(fixed_word, args);
    EXPECT_EQ(context.stack[0], sentinel);
    EXPECT_EQ(tree->kind, XF_PARSE_LEAF);
    EXPECT_EQ(context.leaf(&context, tree), args.first());
    context.free_tree(memory, tree);
}

TEST_F(parser_test, lists_built_whole_hold_exactly_their_leaves)
{
    arguments args = uniform(4, 0);
    _xtype_parse_tree* tree = parse(5, args);
    ASSERT_EQ(context.child_count(&context, tree), 3u);
    const _xtype_parse_list* list = as_list(context.child(&context, tree, 2));
    EXPECT_EQ(list->kind, XF_PARSE_LIST);
    // Capacity 0 beside a count of 2 tells this list from an appended one, whose capacity is at
    // least 4 once it has a child: its array is part of the tree's block and is not released by
    // itself.
    EXPECT_EQ(list->capacity, 0u);
    EXPECT_EQ(list->count, 2u);
    context.free_tree(memory, tree);

    arguments none = uniform(0, 0);
    tree = parse(1, none);
    EXPECT_EQ(as_list(tree)->children, nullptr);
    EXPECT_EQ(as_list(tree)->capacity, 0u);
    context.free_tree(memory, tree);
}

// A node below the root of a one-block tree is released with that root:
// free_tree of it releases nothing and leaves the tree readable, and the
// root's release then gives back the whole block once.
TEST_F(parser_test, releasing_a_node_inside_a_one_block_tree_releases_nothing)
{
    // The bare leaf and L() are left out because they have no node below the root, and the walk
    // has to find at least one.
    const word_case cases[] = {
        {"fixed, two arguments", fixed_word, 2, "S(a,b)"},
        {"fixed, four arguments", fixed_word, 4, "S(a,b,c,d)"},
        {"word 1, three arguments", 1, 3, "L(a,b,c)"},
        {"word 5, four arguments", 5, 4, "S(a,b,L(c,d))"},
        {"word 5, exactly two arguments", 5, 2, "S(a,b,L())"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arguments args = uniform(c.count, 0);
        _xtype_parse_tree* tree = parse(c.word, args);
        const size_t live = memory.live_blocks();

        // every node below the root, parents before their children
        std::vector<_xtype_parse_tree*> below;
        // A depth-first walk with an explicit stack. It ends because child_count is 0 for a leaf,
        // and it reaches the whole tree because these forms make no alternatives, whose
        // child_count is 0 as well.
        std::vector<_xtype_parse_tree*> pending = {tree};
        while (!pending.empty()) {
            _xtype_parse_tree* node = pending.back();
            pending.pop_back();
            for (uint32_t k = 0; k < context.child_count(&context, node); ++k) {
                below.push_back(context.child(&context, node, k));
                pending.push_back(below.back());
            }
        }
        ASSERT_FALSE(below.empty());
        // The nodes are gathered beforehand and released parents first, so a release that did free
        // something would show in the live count or in the rendering that follows.
        for (_xtype_parse_tree* node : below)
            context.free_tree(memory, node);
        EXPECT_EQ(memory.live_blocks(), live);
        EXPECT_EQ(render(tree, args), c.expected);

        context.free_tree(memory, tree);
        EXPECT_EQ(memory.live_blocks(), live - 1);
    }
}

// ---- the row-table form ---------------------------------------------------------

struct row_case {
    const char* name;
    std::vector<uint64_t> classes;
    const char* expected;
    int test_calls;
};

// Each case checks the number of test calls beside the tree, which shows the order of the entries
// in a row. An argument in P2 only fails the first test of `choice` and passes the second: two
// calls, then row 2 wraps it as A2(a).
TEST_F(parser_test, row_table_tests_and_actions)
{
    // first of two tests wins; alternative numbers; arguments left unread
    const row_table choice({
        {test_entry(P1, 1), test_entry(P2, 2), accept()},
        {alternative(1, 3)},
        {alternative(2, 3)},
        {accept()},
    });
    // reduce 3 over [a, b, c, d] leaves [a, S(b, c, d)]; reduce 2 then joins them
    const row_table reduce_three({
        {test_entry(P1, 0), reduce(3, 1)},
        {reduce(2, 2)},
        {accept()},
    });
    const row_table reduce_zero({{reduce(0, 1)}, {accept()}});
    // Accepts after one argument whatever follows, so with two arguments the second is neither
    // tested nor given a leaf.
    const row_table one_then_accept({{test_entry(P1, 1), accept()}, {accept()}});
    const row_table list = list_automaton();

    struct table_case {
        const row_table* table;
        row_case c;
    };
    const table_case cases[] = {
        {&choice, {"both tests accept: the first wins", {in(P1) | in(P2)}, "A1(a)", 1}},
        {&choice, {"only the second accepts", {in(P2)}, "A2(a)", 2}},
        {&reduce_three, {"reduce 3 then 2", std::vector<uint64_t>(4, in(P1)), "S(a,S(b,c,d))", 4}},
        {&reduce_zero, {"reduce 0", {}, "S()", 0}},
        {&one_then_accept, {"remaining arguments not read", {in(P1), in(P1)}, "a", 1}},
        // the test is tried for every argument, and not once they are all read
        {&list, {"list of three", std::vector<uint64_t>(3, in(P1)), "L(a,b,c)", 3}},
        {&list, {"empty list", {}, "L()", 0}},
    };
    for (const auto& [table, c] : cases) {
        SCOPED_TRACE(c.name);
        // The count is cumulative over the cases, so each one starts again from zero.
        calls.count = 0;
        arguments args(c.classes);
        EXPECT_EQ(parse_and_render(table->word(), args), c.expected);
        EXPECT_EQ(calls.count, c.test_calls);
        EXPECT_EQ(memory.live_blocks(), 1u);
    }
}

TEST_F(parser_test, reduce_zero_makes_a_sequence_without_children)
{
    const row_table table({{reduce(0, 1)}, {accept()}});
    arguments args = uniform(0, 0);
    _xtype_parse_tree* tree = parse(table.word(), args);
    EXPECT_EQ(tree->kind, XF_PARSE_SEQUENCE);
    EXPECT_EQ(context.child_count(&context, tree), 0u);
    context.free_tree(memory, tree);
}

// The array is made with room for 4 at the first append and doubles when full: the fifth append
// takes it to 8 and the ninth to 16. The counts sit on both sides of each step.
TEST_F(parser_test, appended_lists_grow_to_four_then_double)
{
    const row_table table = list_automaton();
    const struct {
        size_t count;
        uint32_t capacity;
    } cases[] = {{1, 4}, {2, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        arguments args = uniform(c.count, in(P1));
        _xtype_parse_tree* tree = parse(table.word(), args);
        ASSERT_EQ(tree->kind, XF_PARSE_LIST);
        EXPECT_EQ(as_list(tree)->count, c.count);
        EXPECT_EQ(as_list(tree)->capacity, c.capacity);
        // Reads the children back in order, so a growth that lost or moved an entry would show.
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(context.leaf(&context, context.child(&context, tree, i)), args.first() + i);
        context.free_tree(memory, tree);
    }
}

TEST_F(parser_test, consecutive_parses_start_from_an_empty_stack)
{
    const row_table table = mixed_automaton();
    arguments args = uniform(4, in(P1));
    // All rounds use the same context; a node left on the stack by one round would end up beneath
    // those of the next.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(parse_and_render(table.word(), args), "S(a,A7(b),L(c,d))");
}

// ---- reading operations --------------------------------------------------------

void collect_slot(void* data, term_node** slot)
{
    // Keeps the address of the slot rather than the term in it, so that a test can compare
    // positions. `data` is the pointer given to for_each_leaf.
    static_cast<std::vector<term_node**>*>(data)->push_back(slot);
}

TEST_F(parser_test, for_each_leaf_visits_leaves_left_to_right)
{
    const row_table table = mixed_automaton();
    arguments args = uniform(4, in(P1));
    // The leaves lie at different depths: a directly under the root, b inside an alternative, c
    // and d inside a list. The visit has to go down into each kind of node to keep the argument
    // order.
    _xtype_parse_tree* tree = parse(table.word(), args);
    ASSERT_EQ(render(tree, args), "S(a,A7(b),L(c,d))");
    std::vector<term_node**> visited;
    context.for_each_leaf(&context, tree, &visited, &collect_slot);
    const std::vector<term_node**> expected = {args.first(), args.first() + 1, args.first() + 2,
                                               args.first() + 3};
    EXPECT_EQ(visited, expected);
    context.free_tree(memory, tree);
}

TEST_F(parser_test, reading_operations_on_the_wrong_kinds)
{
    const row_table table = mixed_automaton();
    arguments args = uniform(4, in(P1));
    _xtype_parse_tree* sequence = parse(table.word(), args);
    _xtype_parse_tree* leaf = context.child(&context, sequence, 0);
    _xtype_parse_tree* choice = context.child(&context, sequence, 1);
    _xtype_parse_tree* list = context.child(&context, sequence, 2);
    // Stops here if the tree has another shape, since the loops below only mean something for
    // these kinds.
    ASSERT_EQ(leaf->kind, XF_PARSE_LEAF);
    ASSERT_EQ(choice->kind, XF_PARSE_ALTERNATIVE);
    ASSERT_EQ(list->kind, XF_PARSE_LIST);

    for (_xtype_parse_tree* node : {sequence, choice, list})
        EXPECT_EQ(context.leaf(&context, node), nullptr);
    // A wrong kind is answered with null or 0 rather than an error. An alternative counts as
    // having no children: its node is reached through `alternative` alone.
    for (_xtype_parse_tree* node : {leaf, choice}) {
        EXPECT_EQ(context.child(&context, node, 0), nullptr);
        EXPECT_EQ(context.child_count(&context, node), 0u);
    }
    uint32_t number = 0;
    _xtype_parse_tree* chosen = context.alternative(&number, &context, choice);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(context.leaf(&context, chosen), args.first() + 1);
    context.free_tree(memory, sequence);
}

// ---- free_tree ---------------------------------------------------------------

// A memory context that records every call of its release function, null
// included. The release function gets the block alone, so the recorder it
// reports to is the one in use.
struct release_recorder {
    release_recorder()
    {
        base.allocate = [](_memory_context*, size_t size) -> void* {
            // A request for no bytes asks for 1, because malloc(0) may return null and that would
            // be taken for a failure.
            void* block = std::malloc(size == 0 ? 1 : size);
            if (block == nullptr)
                throw std::bad_alloc();
            return block;
        };
        base.reallocate = [](_memory_context*, void* block, size_t size) -> void* {
            // A null `block` makes realloc behave as malloc, which serves the first growth of an
            // array that does not exist yet. Size 0 is raised to 1 so that the call cannot act as
            // a release.
            void* grown = std::realloc(block, size == 0 ? 1 : size);
            if (grown == nullptr)
                throw std::bad_alloc();
            return grown;
        };
        base.release = [](void* block) {
            // Null is recorded as well, and passing it to free does nothing.
            current->released.push_back(block);
            std::free(block);
        };
        current = this;
    }
    // The release function goes through `current`, so whatever was allocated from `base` has to be
    // given back before the recorder is destroyed.
    ~release_recorder() { current = nullptr; }

    // Only one recorder can be in use at a time: constructing a second one redirects the releases
    // of the first to it.
    static inline release_recorder* current = nullptr;
    _memory_context base{};
    std::vector<const void*> released;
};

TEST(parse_tree, free_tree_releases_children_last_to_first_then_the_array_then_the_node)
{
    release_recorder recorder;
    _dfa_parser_context context{};
    kst_initialize_dfa_parser_context(&context, &recorder.base, 8);
    test_calls calls;
    context.test_context = &calls;
    context.test = &class_test;

    const row_table table = mixed_automaton();
    arguments args = uniform(4, in(P1));
    _xtype_parse_tree* tree = context.parse(&context, table.word(), 4, args.first());
    // The addresses are collected while the tree is alive; after the release they serve only for
    // comparison.
    _xtype_parse_tree* a = context.child(&context, tree, 0);
    _xtype_parse_tree* choice = context.child(&context, tree, 1);
    uint32_t number = 0;
    _xtype_parse_tree* b = context.alternative(&number, &context, choice);
    _xtype_parse_tree* list = context.child(&context, tree, 2);
    _xtype_parse_tree* c = context.child(&context, list, 0);
    _xtype_parse_tree* d = context.child(&context, list, 1);
    const void* array = as_list(list)->children;

    context.free_tree(&recorder.base, tree);
    // Going from the last child to the first, the list gives d, c, its array and itself, then the
    // alternative gives b and itself, then a, and the root comes last. A node's memory is needed
    // to find what hangs below it, so each node follows its children.
    const std::vector<const void*> expected = {d, c, array, list, b, choice, a, tree};
    EXPECT_EQ(recorder.released, expected);

    // a list that never received a child still has its (null) array released
    const row_table empty({{new_list(1)}, {accept()}});
    tree = context.parse(&context, empty.word(), 0, args.first());
    // Drops what earlier releases left in the record, so that it holds this tree's alone.
    recorder.released.clear();
    context.free_tree(&recorder.base, tree);
    const std::vector<const void*> expected_empty = {nullptr, tree};
    EXPECT_EQ(recorder.released, expected_empty);

    // the fixed and n-then-list forms make their tree as one block, which is
    // released once, whole
    const struct {
        uint64_t word;
        uint32_t count;
    } one_block[] = {{fixed_word, 0}, {fixed_word, 2}, {fixed_word, 4}, {1, 0},
                     {1, 3},          {5, 2},          {5, 4}};
    for (const auto& c : one_block) {
        SCOPED_TRACE(testing::Message() << "word " << c.word << ", " << c.count << " arguments");
        tree = context.parse(&context, c.word, c.count, args.first());
        recorder.released.clear();
        context.free_tree(&recorder.base, tree);
        // The root stands at the start of the block, so its address is the one released; a release
        // of an inner node or of the list array would add entries.
        const std::vector<const void*> expected_whole = {tree};
        EXPECT_EQ(recorder.released, expected_whole);
    }

    // Must come before the recorder goes out of scope, as the stack is released through it.
    kst_clear_dfa_parser_context(&context);
}

// ---- a realistic automaton -------------------------------------------------------

// What pattern binding would read from f(h, e..., x | y): the leading leaf,
// the list's leaves and the chosen alternative, through the operations only.
struct head_list_choice {
    term_node** head;
    std::vector<term_node**> list;
    uint32_t choice;
    term_node** chosen;
};

// The last argument is the chosen one in each case, so the list length fixes the rest. Six members
// of E go past the first growth of the list's array, from 4 to 8. An H that is also an E still
// becomes the head, because row 0 tests H only.
TEST_F(parser_test, head_list_and_choice_over_several_inputs)
{
    const row_table table = head_list_choice_automaton();
    const struct {
        const char* name;
        std::vector<uint64_t> classes;
        size_t list_length;
        uint32_t choice;
    } cases[] = {
        {"empty list, first alternative", {in(H), in(X)}, 0, 1},
        {"three in the list, second alternative", {in(H), in(E), in(E), in(E), in(Y)}, 3, 2},
        {"list past its first growth",
         {in(H), in(E), in(E), in(E), in(E), in(E), in(E), in(X)},
         6,
         1},
        // an argument in both E and X is taken by the list: E is tested first
        {"list member that is also an X", {in(H), in(E) | in(X), in(Y)}, 1, 2},
        {"H that is also an E", {in(H) | in(E), in(E), in(X)}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arguments args(c.classes);
        _xtype_parse_tree* tree = parse(table.word(), args);

        head_list_choice read{};
        ASSERT_EQ(context.child_count(&context, tree), 3u);
        read.head = context.leaf(&context, context.child(&context, tree, 0));
        _xtype_parse_tree* list = context.child(&context, tree, 1);
        for (uint32_t i = 0; i < context.child_count(&context, list); ++i)
            read.list.push_back(context.leaf(&context, context.child(&context, list, i)));
        read.chosen = context.leaf(&context, context.alternative(&read.choice, &context,
                                                                 context.child(&context, tree, 2)));

        EXPECT_EQ(read.head, args.first());
        std::vector<term_node**> expected_list;
        for (size_t i = 0; i < c.list_length; ++i)
            expected_list.push_back(args.first() + 1 + i);
        EXPECT_EQ(read.list, expected_list);
        EXPECT_EQ(read.choice, c.choice);
        EXPECT_EQ(read.chosen, args.first() + args.count() - 1);

        std::vector<term_node**> leaves;
        context.for_each_leaf(&context, tree, &leaves, &collect_slot);
        // Together with the checks above, this shows that no argument was dropped or given two
        // leaves.
        EXPECT_EQ(leaves.size(), args.count());
        context.free_tree(memory, tree);
    }
}

// ---- failures ---------------------------------------------------------------------

TEST_F(parser_test, an_exception_from_the_test_empties_the_stack_and_passes_on)
{
    const row_table table = head_list_choice_automaton();
    arguments args({in(H), in(E), in(E), in(E), in(X)});
    // The input takes six test calls: one for H, one for each E, and two for X, which is refused
    // as an E first. The loop therefore throws at each of them, with anything from an empty stack
    // to a head and a list of three on it.
    for (int throw_at = 1; throw_at <= 6; ++throw_at) {
        SCOPED_TRACE(throw_at);
        // Resets the count as well as the point of failure, so the n-th call is counted within
        // this parse.
        calls = test_calls{0, throw_at};
        EXPECT_THROW(context.parse(&context, table.word(), args.count(), args.first()),
                     std::runtime_error);
        EXPECT_EQ(context.depth, 0u);
        EXPECT_EQ(memory.live_blocks(), 1u);
    }
    // The same context must still work after the failures, with throwing switched off.
    calls = test_calls{};
    EXPECT_EQ(parse_and_render(table.word(), args), "S(a,L(b,c,d),A1(e))");
}

TEST_F(parser_test, every_failing_allocation_of_a_parse_leaks_nothing)
{
    const row_table table = head_list_choice_automaton();
    // a row table allocates at least one block per node; the fixed and
    // n-then-list forms allocate their whole tree as one block
    const struct {
        const char* name;
        uint64_t word;
        std::vector<uint64_t> classes;
        size_t failure_points;
    } cases[] = {
        {"row table", table.word(), {in(H), in(E), in(E), in(E), in(E), in(E), in(Y)}, 8},
        {"fixed", fixed_word, std::vector<uint64_t>(3, 0), 1},
        {"fixed, two arguments", fixed_word, std::vector<uint64_t>(2, 0), 1},
        {"fixed, one argument", fixed_word, std::vector<uint64_t>(1, 0), 1},
        {"n then list", 5, std::vector<uint64_t>(5, 0), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t word = c.word;
        arguments args(c.classes);
        _xtype_parse_tree* tree = nullptr;
        // `tree` is assigned only when the parse returns, so the check releases it only if nothing
        // was thrown. After a throw, just the parser stack may be live.
        const size_t failures = xf_test::sweep_failures(
            memory,
            [&](size_t) { tree = context.parse(&context, word, args.count(), args.first()); },
            [&](size_t k, bool threw) {
                SCOPED_TRACE(k);
                EXPECT_EQ(context.depth, 0u);
                if (threw) {
                    EXPECT_EQ(memory.live_blocks(), 1u);
                } else {
                    context.free_tree(memory, tree);
                    EXPECT_EQ(memory.live_blocks(), 1u);
                }
            });
        // A lower bound, since growths of the list's array add failure points. The row table case
        // has 7 leaves, a list, an alternative and a sequence, and five appends grow the array
        // twice: 12 allocations against the 8 asked for.
        EXPECT_GE(failures, c.failure_points);
    }
}

// ---- what a parse allocates -----------------------------------------------------

// A row table: one node per argument and per node-making action, and one
// reallocation per growth of an appended list's array. The fixed and
// n-then-list forms: their whole tree, leaves and list array included, in one
// block. Nothing else.
size_t growths(size_t appends)
{
    size_t capacity = 0;
    size_t count = 0;
    // Follows the growth rule of the appended lists, growing when the next index equals the
    // capacity. For 1000 appends the capacities run 4, 8, 16 and so on up to 1024, which is 9
    // growths.
    for (size_t i = 0; i < appends; ++i)
        if (i == capacity) {
            capacity = i == 0 ? 4 : 2 * i;
            ++count;
        }
    return count;
}

TEST(parser_allocations, one_node_per_argument_and_per_node_making_action)
{
    constexpr uint32_t n = 1000;
    xf_test::counting_memory memory;
    _dfa_parser_context context{};
    // Leaves room on the stack for each of the n arguments and one more node.
    kst_initialize_dfa_parser_context(&context, memory, n + 1);
    test_calls calls;
    context.test_context = &calls;
    context.test = &class_test;
    const row_table list = list_automaton();

    const struct {
        const char* name;
        uint64_t word;
        size_t expected;
    } cases[] = {
        {"fixed", fixed_word, 1},                            // sequence and leaves
        {"n then list, n 0", 1, 1},                          // list, its array, leaves
        {"n then list, n 2", 5, 1},                          // and the sequence
        {"row table list", list.word(), n + 1 + growths(n)}, // leaves, list, growths
    };
    arguments args = uniform(n, in(P1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the allocations counted so far, the stack's and those of earlier cases; the stack
        // itself is still counted as live at the end of the case.
        memory.reset_counts();
        _xtype_parse_tree* tree = context.parse(&context, c.word, n, args.first());
        EXPECT_EQ(memory.allocations(), c.expected);
        context.free_tree(memory, tree);
        EXPECT_EQ(memory.live_blocks(), 1u);
    }
    kst_clear_dfa_parser_context(&context);
}

} // namespace
