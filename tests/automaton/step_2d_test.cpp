// The dense step table: index arithmetic, the dead row, and the two
// operations. Argument terms are fake: the test's column function reads a
// term's column from its id.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <ir_xfmr/step_2d.h>

namespace
{

// The context is the fixture's int counter, so a test can see how often a step asks for a column.
uint32_t column_of(void* context, term_node* term)
{
    ++*static_cast<int*>(context);
    return term->id;
}

term_node term_in_column(uint32_t column)
{
    term_node term{};
    term.id = column;
    return term;
}

class dense_step_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        rec.reserved = 0xC0FFEEu;
        rec.columns = 3;
        rec.column_context = &column_calls;
        rec.column = &column_of;
        kst_xf2ds_initialize(&rec);
    }

    uint32_t step(uint32_t state, uint32_t column)
    {
        term_node term = term_in_column(column);
        return rec.step(&rec, state, &term);
    }

    _xf_2dstep rec{};
    int column_calls = 0;
};

TEST_F(dense_step_test, reads_the_entry_at_columns_times_state_plus_column_minus_one)
{
    // entry i holds 100 + i, so the value read names its index
    std::vector<uint16_t> matrix(12);
    for (uint16_t i = 0; i < matrix.size(); ++i)
        matrix[i] = static_cast<uint16_t>(100 + i);
    // The record holds only a pointer to the entries, so the vector has to outlive the steps.
    rec.table = matrix.data();
    // With three columns, state 2 and column 1 give 3 * 2 + 1 - 1 = 6, and state 3 with column 3
    // gives 11, the last of the twelve entries.
    const struct {
        uint32_t state;
        uint32_t column;
        uint32_t index;
    } cases[] = {{2, 1, 6}, {2, 3, 8}, {1, 2, 4}, {3, 3, 11}, {0, 1, 0}, {0, 3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " column " << c.column);
        column_calls = 0;
        EXPECT_EQ(step(c.state, c.column), 100 + c.index);
        EXPECT_EQ(column_calls, 1);
    }
}

TEST_F(dense_step_test, a_dead_row_of_zeros_keeps_the_dead_state_dead)
{
    // Rows of three: state 0 is {0, 0, 0}, state 1 is {2, 0, 1}, state 2 is {1, 1, 1}.
    const std::vector<uint16_t> matrix = {0, 0, 0, 2, 0, 1, 1, 1, 1};
    rec.table = matrix.data();
    for (uint32_t column = 1; column <= 3; ++column)
        EXPECT_EQ(step(0, column), 0u);
    EXPECT_EQ(step(1, 1), 2u);
    EXPECT_EQ(step(step(1, 2), 3), 0u); // 1 -> dead -> dead
}

TEST_F(dense_step_test, entries_are_widened_unsigned)
{
    // Row 1 has the top bit set in two entries; a signed 16-bit read would turn 0xFFFF into
    // 0xFFFFFFFF.
    const std::vector<uint16_t> matrix = {0, 0, 0, 0xFFFF, 0x8000, 1};
    rec.table = matrix.data();
    EXPECT_EQ(step(1, 1), 0xFFFFu);
    EXPECT_EQ(step(1, 2), 0x8000u);
}

TEST_F(dense_step_test, the_index_is_computed_in_32_bits)
{
    // 65536 columns times state 65536 is 2^32, which wraps to 0 in 32 bits:
    // the entry read is the one of the row-0 column
    const std::vector<uint16_t> matrix = {11, 22, 33};
    rec.table = matrix.data();
    // For column 2 the index is 0 + 2 - 1 = 1, which holds 22; a 64-bit index would land far past
    // the three entries.
    rec.columns = 0x10000u;
    EXPECT_EQ(step(0x10000u, 2), 22u);
    EXPECT_EQ(step(0x10000u, 3), 33u);
}

TEST(dense_step, initialize_writes_only_step_and_clear_writes_nothing)
{
    const std::vector<uint16_t> matrix = {0, 0, 1, 0};
    int calls = 0;
    _xf_2dstep rec;
    // A non-zero fill makes a stray write of zeros visible in the comparisons below.
    std::memset(&rec, 0x5A, sizeof rec);
    rec.reserved = 7;
    rec.columns = 2;
    rec.table = matrix.data();
    rec.column_context = &calls;
    rec.column = &column_of;
    _xf_2dstep before = rec;

    kst_xf2ds_initialize(&rec);
    EXPECT_NE(rec.step, before.step);
    // The new step pointer is the one difference allowed, so it is taken over before the bytes are
    // compared.
    before.step = rec.step;
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);

    kst_xf2ds_clear(&rec);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    kst_xf2ds_clear(&rec);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);

    term_node term = term_in_column(1);
    // Clearing left the record usable: 2 * 1 + 1 - 1 = 2, and entry 2 holds 1.
    EXPECT_EQ(rec.step(&rec, 1, &term), 1u);
}

} // namespace
