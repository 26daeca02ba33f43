// The Peano transformer's rule applications on the benchmark workloads equal
// the equation applications that Maude reports for the same terms under the
// same seven equations (bench/peano.maude), so that the rewrites per second
// of bench/compare compare like with like.
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "peano/peano.h"

namespace
{

// Runs `work` on a thread with a 1 GiB stack: the rule runs of add(x, s^n(0))
// nest n deep, and fib(25) ends in an add of a 28,657-deep numeral.
void run_on_big_stack(const std::function<void()>& work)
{
    struct job {
        const std::function<void()>* work;
        std::exception_ptr failure;
    } task{&work, nullptr};
    auto thread_main = [](void* argument) -> void* {
        auto* t = static_cast<job*>(argument);
        try {
            (*t->work)();
        } catch (const std::exception&) {
            t->failure = std::current_exception();
        }
        return nullptr;
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, size_t{1} << 30), 0);
    pthread_t thread;
    const int code = pthread_create(&thread, &attributes, thread_main, &task);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(code, 0) << std::strerror(code);
    pthread_join(thread, nullptr);
    if (task.failure)
        std::rethrow_exception(task.failure);
}

struct maude_case {
    const char* operation;
    uint64_t n;        // operation(n, n), or fib(n)
    uint64_t rewrites; // what Maude reports: "rewrites: N"
    uint64_t value;
};

TEST(peano_counts, rule_applications_equal_maude_equation_applications)
{
    const maude_case cases[] = {
        {"add", 1000, 1001, 2000}, {"mul", 100, 10201, 10000}, {"mul", 300, 90601, 90000},
        {"fib", 15, 5244, 610},    {"fib", 20, 67526, 6765},   {"fib", 25, 852577, 75025},
    };
    xf_test::ir_fixture fx;
    run_on_big_stack([&] {
        std::unique_ptr<xf_examples::transformer> peano = xf_examples::make_peano(fx.env);
        for (const maude_case& c : cases) {
            SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.n));
            term_node* term = std::strcmp(c.operation, "fib") == 0
                                  ? xf_examples::peano_operation(fx.env, c.operation, {c.n})
                                  : xf_examples::peano_operation(fx.env, c.operation, {c.n, c.n});
            peano->reset_counts();
            peano->evaluate(&term);
            EXPECT_EQ(peano->rule_applications(), c.rewrites);
            EXPECT_EQ(xf_examples::peano_value(term), static_cast<int64_t>(c.value));
            fx.drop(term);
        }
    });
    EXPECT_EQ(fx.close(), 0u) << "blocks left in the memory context";
}

} // namespace
