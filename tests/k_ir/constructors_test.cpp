// The type constructor registry over a stream of texts: the count, and
// forgetting from a mark what only the parser registered once nothing uses
// it (kst_type_constructor_count, kst_forget_type_constructors_from).
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <k_ir/k_ir.h>

#include "ir_fixture.h"

namespace
{

using xf_test::ir_fixture;

type_node* parse_type(ir_fixture& fx, const std::string& text)
{
    const kir_text t{text.data(), text.size()};
    return kst_parse_type(fx.env, &t);
}

TEST(k_ir_constructors, a_new_context_counts_int_and_nat_and_keeps_them)
{
    ir_fixture fx;
    EXPECT_EQ(kst_type_constructor_count(fx.ir), 2u);
    kst_forget_type_constructors_from(fx.ir, 0);
    EXPECT_EQ(kst_type_constructor_count(fx.ir), 2u);
    EXPECT_STREQ(kst_type_constructor_name(fx.ir, 0), "int");
    EXPECT_STREQ(kst_type_constructor_name(fx.ir, 1), "nat");
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_constructors, what_a_deleted_type_alone_registered_is_forgotten_from_the_mark)
{
    ir_fixture fx;
    const uint32_t mark = kst_type_constructor_count(fx.ir);
    // Once through, so that the registry has grown the room it keeps.
    kst_delete_type(fx.ir, parse_type(fx, "pair(colour, shade)"));
    kst_forget_type_constructors_from(fx.ir, mark);
    const size_t blocks = fx.memory.live_blocks();

    type_node* t = parse_type(fx, "pair(colour, shade)");
    EXPECT_EQ(kst_type_constructor_count(fx.ir), mark + 3);
    // In use: nothing goes.
    kst_forget_type_constructors_from(fx.ir, mark);
    EXPECT_EQ(kst_type_constructor_count(fx.ir), mark + 3);
    EXPECT_STREQ(kst_type_constructor_name(fx.ir, static_cast<uint16_t>(mark)), "pair");

    kst_delete_type(fx.ir, t);
    kst_forget_type_constructors_from(fx.ir, mark);
    EXPECT_EQ(kst_type_constructor_count(fx.ir), mark);
    for (uint32_t i = mark; i < mark + 3; ++i)
        EXPECT_EQ(kst_type_constructor_name(fx.ir, static_cast<uint16_t>(i)), nullptr);
    // The names and their index entries are gone.
    EXPECT_EQ(fx.memory.live_blocks(), blocks);

    // The indices go to the next new names.
    EXPECT_EQ(kst_type_constructor_name_to_index(fx.ir, "hue"), mark);
    EXPECT_EQ(fx.close(), 0u);
}

TEST(k_ir_constructors, forgetting_stops_at_one_that_stays)
{
    struct stays {
        const char* what;
        // Makes constructor "keep" (registered first after the mark) stay;
        // returns a type to delete before the forgetting, or null.
        type_node* (*keep)(ir_fixture& fx);
    };
    const stays cases[] = {
        {"a type of it is live",
         [](ir_fixture& fx) -> type_node* {
             fx.type("keep");
             return nullptr;
         }},
        {"a constant of it is live (it holds its type)",
         [](ir_fixture& fx) -> type_node* {
             fx.constant("#a:keep");
             return nullptr;
         }},
        {"registered by name",
         [](ir_fixture& fx) -> type_node* {
             kst_type_constructor_name_to_index(fx.ir, "keep");
             return nullptr;
         }},
        {"parsed, then registered by name",
         [](ir_fixture& fx) -> type_node* {
             type_node* t = parse_type(fx, "keep");
             kst_type_constructor_name_to_index(fx.ir, "keep");
             return t;
         }},
        {"declared an integer constructor",
         [](ir_fixture& fx) -> type_node* {
             kst_declare_integer_type_constructor(fx.ir, "keep");
             return nullptr;
         }},
    };
    for (const stays& c : cases) {
        SCOPED_TRACE(c.what);
        ir_fixture fx;
        const uint32_t mark = kst_type_constructor_count(fx.ir);
        type_node* dropped = c.keep(fx);
        type_node* later = parse_type(fx, "fun(later)");
        kst_delete_type(fx.ir, later);
        kst_delete_type(fx.ir, dropped);
        ASSERT_EQ(kst_type_constructor_count(fx.ir), mark + 3);
        kst_forget_type_constructors_from(fx.ir, mark);
        // Those after it go; it stays, with its name and index.
        EXPECT_EQ(kst_type_constructor_count(fx.ir), mark + 1);
        EXPECT_STREQ(kst_type_constructor_name(fx.ir, static_cast<uint16_t>(mark)), "keep");
        EXPECT_EQ(kst_type_constructor_name_to_index(fx.ir, "keep"), mark);
        EXPECT_EQ(fx.close(), 0u);
    }
}

// The registry holds 65536 constructors; a stream of texts, each with a type
// of its own, never fills it when each is forgotten after its text.
TEST(k_ir_constructors, a_stream_of_new_types_never_fills_the_registry)
{
    ir_fixture fx;
    const uint32_t mark = kst_type_constructor_count(fx.ir);
    for (uint32_t i = 0; i < 70000; ++i) {
        type_node* t = parse_type(fx, "t" + std::to_string(i));
        ASSERT_EQ(t->constructor, mark) << "text " << i;
        kst_delete_type(fx.ir, t);
        kst_forget_type_constructors_from(fx.ir, mark);
    }
    EXPECT_EQ(kst_type_constructor_count(fx.ir), mark);
    EXPECT_EQ(fx.close(), 0u);
}

// Without the forgetting, the 65537th constructor is refused.
TEST(k_ir_constructors, the_registry_refuses_the_65537th_constructor)
{
    ir_fixture fx;
    uint32_t count = kst_type_constructor_count(fx.ir);
    for (; count < 65536; ++count)
        kst_type_constructor_name_to_index(fx.ir, ("c" + std::to_string(count)).c_str());
    EXPECT_EQ(kst_type_constructor_count(fx.ir), 65536u);
    EXPECT_THROW(parse_type(fx, "one_more"), ut_exception);
    EXPECT_EQ(kst_type_constructor_count(fx.ir), 65536u);
    EXPECT_EQ(fx.close(), 0u);
}

} // namespace
