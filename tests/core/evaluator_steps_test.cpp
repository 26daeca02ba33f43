// The term evaluator running on each of the two step tables: a small
// automaton over real terms that recognises s(n) and add(n, m) over
// naturals, with the real PID record labelling the terms. Both tables are
// given the same automaton (the hashed one as arcs over the PID hierarchy,
// the dense one as the matrix a rule compiler would emit for it) and must
// label every term alike and apply the same rules.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/evaluator.h>
#include <ir_xfmr/pid.h>
#include <ir_xfmr/step_2d.h>
#include <ir_xfmr/step_hashed.h>

#include "ir_fixture.h"

namespace
{

// ---- the PIDs ---------------------------------------------------------------

enum : uint32_t {
    NONE = 0,
    TOP = 1,
    INT = 2,   // integer constants
    ZERO = 3,  // the constant 0, beneath INT and NAT
    VAR = 4,   // every variable
    S = 5,     // the constant s
    ADD = 6,   // the constant add
    SUCC = 7,  // s(n)
    NAT = 8,   // 0, s(n), add(n, m)
    SUM = 9,   // add(n, m)
    OTHER = 10 // anything else
};
constexpr uint32_t pid_count = 11;
const char* const pid_names[pid_count] = {"NONE", "TOP",  "INT", "ZERO", "VAR",  "S",
                                          "ADD",  "SUCC", "NAT", "SUM",  "OTHER"};

const uint32_t none[] = {0};
const uint32_t below_top[] = {INT, VAR, S, ADD, NAT, OTHER, 0};
const uint32_t below_int[] = {ZERO, 0};
const uint32_t below_nat[] = {ZERO, SUCC, SUM, 0};
const uint32_t* const descendants[pid_count] = {none, below_top, below_int, none, none, none,
                                                none, none,      below_nat, none, none};

// ---- the automaton ------------------------------------------------------------

// 1 add(nat, 0)   top-level final, rule 1, SUM
// 2 add(nat, nat) top-level final, rule 2, SUM
// 3 s(nat)        final, SUCC
// 4 add           5 add(nat)     6 s            7 start
constexpr uint32_t start_state = 7;
constexpr uint32_t top_level_final_count = 2;
constexpr uint32_t final_count = 3;
const uint32_t final_pids[final_count] = {SUM, SUM, SUCC};

const int rule_tokens[3] = {};
const _xf_rule* rule(int i)
{
    return reinterpret_cast<const _xf_rule*>(&rule_tokens[i]);
}
const _xf_rule* const state_rules[3] = {nullptr, rule(1), rule(2)};

const _xf_arc no_arcs[] = {{0, 0}};
const _xf_arc after_add[] = {{NAT, 5}, {0, 0}};
const _xf_arc after_add_nat[] = {{ZERO, 1}, {NAT, 2}, {0, 0}}; // 0 is taken by the first
const _xf_arc after_s[] = {{NAT, 3}, {0, 0}};
const _xf_arc at_start[] = {{S, 6}, {ADD, 4}, {0, 0}};
const _xf_arc* const arcs[start_state + 1] = {nullptr,   no_arcs,       no_arcs, no_arcs,
                                              after_add, after_add_nat, after_s, at_start};

// The same automaton as a dense matrix: column = PID + 1.
std::vector<uint16_t> dense_matrix()
{
    std::vector<uint16_t> m((start_state + 1) * pid_count, 0);
    auto set = [&](uint32_t state, std::initializer_list<uint32_t> pids, uint16_t next) {
        for (uint32_t pid : pids)
            m[state * pid_count + pid] = next;
    };
    set(4, {NAT, ZERO, SUCC, SUM}, 5);
    set(5, {ZERO}, 1);
    set(5, {NAT, SUCC, SUM}, 2);
    set(6, {NAT, ZERO, SUCC, SUM}, 3);
    set(7, {S}, 6);
    set(7, {ADD}, 4);
    return m;
}

// ---- the fixture ----------------------------------------------------------------

enum class table_kind { dense, hashed };

// For the test listing: the table's name, not its bytes.
void PrintTo(table_kind kind, std::ostream* out)
{
    *out << (kind == table_kind::dense ? "dense" : "hashed");
}

struct rule_call {
    term_node** slot;
    const _xf_rule* rule;
    uint32_t enabled;
    uint32_t pid; // of the term when the rule was applied
    bool operator==(const rule_call&) const = default;
};

class evaluator_steps : public testing::TestWithParam<table_kind>
{
  protected:
    void SetUp() override
    {
        kst_xfpid_initialize(&pids, fx.ir, pid_names, pid_count, descendants, 0, nullptr, 0, 0,
                             TOP);

        matrix = dense_matrix();
        dense.columns = pid_count;
        dense.table = matrix.data();
        dense.column_context = &pids;
        dense.column = [](void* context, term_node* term) {
            auto* p = static_cast<_xf_pid*>(context);
            return p->get_pid(p, term) + 1;
        };
        kst_xf2ds_initialize(&dense);

        hashed.state_count = start_state;
        hashed.column_count = pid_count;
        hashed.column_context = &pids;
        hashed.column = [](void* context, term_node* term) {
            auto* p = static_cast<_xf_pid*>(context);
            return p->get_pid(p, term);
        };
        kst_xfhs_initialize(&hashed, fx.memory, arcs, descendants, 0, nullptr, 0, 0, 0);

        rec.memory = fx.memory;
        rec.start_state = start_state;
        rec.top_level_final_count = top_level_final_count;
        rec.final_count = final_count;
        rec.variable_pid = VAR;
        rec.abstraction_default_pid = OTHER;
        rec.application_default_pid = OTHER;
        rec.state_rules = state_rules;
        rec.final_pids = final_pids;
        rec.enabled_rule_sets = 5;
        rec.pid_context = &pids;
        rec.get_pid = reinterpret_cast<xf_get_pid_fn>(pids.get_pid);
        rec.set_pid = reinterpret_cast<xf_set_pid_fn>(pids.set_pid);
        rec.get_descendants = reinterpret_cast<xf_get_descendants_fn>(pids.get_descendants);
        rec.constant_context = nullptr;
        rec.classify_constant = &classify;
        rec.rule_context = this;
        rec.apply_rule = &apply_rule;
        if (GetParam() == table_kind::dense) {
            rec.step_context = &dense;
            rec.step = reinterpret_cast<xf_step_fn>(dense.step);
        } else {
            rec.step_context = &hashed;
            rec.step = reinterpret_cast<xf_step_fn>(hashed.step);
        }
        kst_xfe_initialize(&rec);
    }

    void TearDown() override
    {
        kst_xfe_clear(&rec);
        kst_xfhs_clear(&hashed);
        kst_xf2ds_clear(&dense);
        kst_xfpid_clear(&pids);
        EXPECT_EQ(fx.close(), 0u);
    }

    static uint32_t classify(void*, constant_node* constant)
    {
        if (constant->value_kind == KIR_VALUE_INTEGER)
            return constant->value.integer == 0 ? ZERO : INT;
        const std::string name = constant->value.symbol;
        return name == "s" ? S : name == "add" ? ADD : OTHER;
    }

    static void apply_rule(void* context, term_node** slot, const _xf_rule* r, uint32_t enabled)
    {
        auto* self = static_cast<evaluator_steps*>(context);
        self->rules.push_back({slot, r, enabled, self->pids.get_pid(&self->pids, *slot)});
    }

    std::string labelled(term_node* term) { return fx.text(term, {pids.annotation_table}); }

    xf_test::ir_fixture fx{std::vector<xf_test::named_constant>{{"s", "fun(int, int)"},
                                                                {"add", "fun(int, int, int)"}}};
    _xf_pid pids{};
    std::vector<uint16_t> matrix;
    _xf_2dstep dense{};
    _xf_hstep hashed{};
    _xf_evaluator rec{};
    std::vector<rule_call> rules;
};

term_node** argument_slot(term_node* application, uint32_t i)
{
    return kir_argument_slots(application) + i; // 0 is the head
}

TEST_P(evaluator_steps, labels_terms_by_the_final_state_of_their_run)
{
    const struct {
        const char* text;
        const char* labelled;
    } cases[] = {
        {"0", "0@ZERO~"},
        {"s(0)", "s@S~(0@ZERO~)@SUCC~"},
        {"s(s(0))", "s@S~(s@S~(0@ZERO~)@SUCC~)@SUCC~"},
        // dead: 7 is an INT, not a NAT
        {"s(7)", "s@S~(7@INT~)@OTHER~"},
        // dead at the first argument: a variable is no NAT
        {"add(x:int, 0)", "add@ADD~(x:int@VAR~, 0@ZERO~)@OTHER~"},
        // the runs end in states 5 and 6, which are not final
        {"add(0)", "add@ADD~(0@ZERO~)@OTHER~"},
        {"s()", "s@S~()@OTHER~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        term_node* term = fx.term(c.text);
        rec.evaluate_term(&rec, &term);
        EXPECT_EQ(labelled(term), c.labelled);
        EXPECT_TRUE(rules.empty());
        fx.drop(term);
    }
}

TEST_P(evaluator_steps, applies_the_rule_of_a_top_level_final_state)
{
    const struct {
        const char* text;
        const char* labelled;
        const _xf_rule* rule;
    } cases[] = {
        {"add(s(0), 0)", "add@ADD~(s@S~(0@ZERO~)@SUCC~, 0@ZERO~)@SUM~", rule(1)},
        {"add(0, 0)", "add@ADD~(0@ZERO~, 0@ZERO~)@SUM~", rule(1)},
        {"add(0, s(s(0)))", "add@ADD~(0@ZERO~, s@S~(s@S~(0@ZERO~)@SUCC~)@SUCC~)@SUM~", rule(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rules.clear();
        term_node* term = fx.term(c.text);
        rec.evaluate_term(&rec, &term);
        EXPECT_EQ(labelled(term), c.labelled);
        const std::vector<rule_call> expected = {{&term, c.rule, 5, SUM}};
        EXPECT_EQ(rules, expected);
        fx.drop(term);
    }
}

TEST_P(evaluator_steps, nested_applications_fire_bottom_up)
{
    term_node* term = fx.term("add(add(0, 0), s(add(x:int, 0)))");
    rec.evaluate_term(&rec, &term);
    EXPECT_EQ(labelled(term), "add@ADD~(add@ADD~(0@ZERO~, 0@ZERO~)@SUM~, "
                              "s@S~(add@ADD~(x:int@VAR~, 0@ZERO~)@OTHER~)@OTHER~)@OTHER~");
    // the inner sum fires; s(...) of an OTHER is dead, and so is the root
    const std::vector<rule_call> expected = {{argument_slot(term, 1), rule(1), 5, SUM}};
    EXPECT_EQ(rules, expected);
    fx.drop(term);

    rules.clear();
    term = fx.term("add(add(0, 0), s(0))");
    rec.evaluate_term(&rec, &term);
    EXPECT_EQ(labelled(term),
              "add@ADD~(add@ADD~(0@ZERO~, 0@ZERO~)@SUM~, s@S~(0@ZERO~)@SUCC~)@SUM~");
    const std::vector<rule_call> both = {{argument_slot(term, 1), rule(1), 5, SUM},
                                         {&term, rule(2), 5, SUM}};
    EXPECT_EQ(rules, both);
    fx.drop(term);
}

INSTANTIATE_TEST_SUITE_P(tables, evaluator_steps,
                         testing::Values(table_kind::dense, table_kind::hashed),
                         [](const testing::TestParamInfo<table_kind>& info) {
                             return info.param == table_kind::dense ? "dense" : "hashed";
                         });

} // namespace
