// fuzz_support.h - what the fuzz targets share: a memory context with a
// budget, a message context that discards what it is given, an IR world over
// them, a budget of rule applications, and a way to stop a run that tells of
// a bug, and a way to silence the standard error stream.
//
// The memory context takes every block straight from malloc, so that the
// sanitizers see each block on its own (an overrun of one block, a block used
// after its release, a block never released). It counts live blocks and
// bytes, and throws std::bad_alloc when a request would take the live bytes
// past its budget: inputs that would make the library build terms without
// bound stop at a failing allocation, as they would on a host that runs out
// of memory, and the library must then clean up as it does for any other
// exception. It can also be told to fail one chosen allocation, and every
// allocation past a total of work.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <ir_xfmr/evaluator.h>
#include <ir_xfmr/state.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

namespace fuzz
{

// Reports a broken promise of the code under test and stops the run, so that
// libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Sends the standard error stream to /dev/null while it lives (when `on`):
// for the library's hierarchy check and dump, which write there, so that a
// run's log stays readable and fast. A sanitizer report made meanwhile is
// lost with it, but the input is still kept as a crash: run it alone with the
// stream back on to see the report.
class quiet_stderr
{
  public:
    explicit quiet_stderr(bool on)
    {
        if (!on)
            return;
        std::fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ < 0 || null < 0)
            fail("cannot send the standard error stream to /dev/null");
        dup2(null, 2);
        close(null);
    }
    ~quiet_stderr()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    quiet_stderr(const quiet_stderr&) = delete;
    quiet_stderr& operator=(const quiet_stderr&) = delete;

  private:
    int saved_ = -1;
};

class budget_memory
{
  public:
    explicit budget_memory(size_t budget_bytes) : budget_(budget_bytes)
    {
        ut_message_context_initialize(&messages_, &registry_);
        messages_.name = "fuzz";
        messages_.writer = &discard;
        base_.messages = &messages_;
        base_.allocate = &allocate;
        base_.reallocate = &reallocate;
        base_.release = &release;
    }
    budget_memory(const budget_memory&) = delete;
    budget_memory& operator=(const budget_memory&) = delete;

    _memory_context* context() { return &base_; }
    size_t live_blocks() const { return live_blocks_; }
    size_t live_bytes() const { return live_bytes_; }
    // From now on, allocations and reallocations throw std::bad_alloc once
    // there have been `allocations` of them or they have asked for `bytes`
    // in all: work without bound fails the same way wherever it runs.
    void limit_work(size_t allocations, size_t bytes)
    {
        work_allocations_ = allocations;
        work_bytes_ = bytes;
    }
    // The k-th allocation or reallocation from now (1-based) throws
    // std::bad_alloc, once; 0 turns it off.
    void fail_at(size_t k) { fail_countdown_ = k; }
    // What fail_at still counts down from (0 when off or spent).
    size_t failure_pending() const { return fail_countdown_; }

  private:
    struct header {
        budget_memory* owner;
        size_t size;
    };
    static_assert(sizeof(header) % 16 == 0, "blocks stay 16-byte aligned");

    static void discard(void*, const char*, size_t) {}

    static budget_memory* owner_of(_memory_context* memory)
    {
        return reinterpret_cast<budget_memory*>(reinterpret_cast<char*>(memory) -
                                                offsetof(budget_memory, base_));
    }

    void reserve(size_t add, size_t drop)
    {
        if (fail_countdown_ != 0 && --fail_countdown_ == 0)
            throw std::bad_alloc();
        if (add > drop && add - drop > budget_ - live_bytes_)
            throw std::bad_alloc();
        if (work_allocations_ == 0 || add > work_bytes_)
            throw std::bad_alloc();
        --work_allocations_;
        work_bytes_ -= add;
    }

    static void* allocate(_memory_context* memory, size_t size)
    {
        budget_memory* self = owner_of(memory);
        self->reserve(size, 0);
        auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
        if (h == nullptr)
            throw std::bad_alloc();
        h->owner = self;
        h->size = size;
        ++self->live_blocks_;
        self->live_bytes_ += size;
        return h + 1;
    }

    static void* reallocate(_memory_context* memory, void* block, size_t size)
    {
        if (block == nullptr)
            return allocate(memory, size);
        budget_memory* self = owner_of(memory);
        header* old = static_cast<header*>(block) - 1;
        self->reserve(size, old->size);
        // A new block every time, so that a stale pointer into the old one
        // is caught.
        auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
        if (h == nullptr)
            throw std::bad_alloc();
        std::memcpy(h + 1, block, old->size < size ? old->size : size);
        h->owner = self;
        h->size = size;
        self->live_bytes_ += size;
        self->live_bytes_ -= old->size;
        std::free(old);
        return h + 1;
    }

    static void release(void* block)
    {
        if (block == nullptr)
            return;
        header* h = static_cast<header*>(block) - 1;
        budget_memory* self = h->owner;
        --self->live_blocks_;
        self->live_bytes_ -= h->size;
        std::free(h);
    }

    _memory_context base_{};
    ut_message_registry registry_{};
    _message_context messages_{};
    size_t budget_;
    size_t live_blocks_ = 0;
    size_t live_bytes_ = 0;
    size_t fail_countdown_ = 0;
    size_t work_allocations_ = SIZE_MAX;
    size_t work_bytes_ = SIZE_MAX;
};

// A term that is deleted (null is accepted) when the holder goes.
struct held_term {
    _ir_context* ir;
    term_node* term = nullptr;
    explicit held_term(_ir_context* context) : ir(context) {}
    held_term(const held_term&) = delete;
    held_term& operator=(const held_term&) = delete;
    ~held_term() { kst_delete_term_recursively(ir, term); }
};

// An IR context and an environment over a budget_memory. The destructor
// deletes both and checks that nothing is left in the memory context.
class ir_world
{
  public:
    explicit ir_world(size_t budget_bytes) : memory(budget_bytes)
    {
        ir = kst_new_ir_context(memory.context());
        environment = kst_new_environment(ir);
    }
    ir_world(const ir_world&) = delete;
    ir_world& operator=(const ir_world&) = delete;
    ~ir_world()
    {
        kst_delete_environment(environment);
        kst_delete_ir_context(ir);
        if (memory.live_blocks() != 0)
            fail("blocks left in the memory context after the IR context was deleted");
    }

    // Makes `name` a named constant: the symbol `name` of type `type`.
    void name(const char* name, const char* type)
    {
        const kir_text text = {type, std::strlen(type)};
        type_node* t = kst_parse_type(environment, &text);
        constant_node* c = kst_new_constant(ir, t, &name);
        kst_delete_type(ir, t); // the constant holds it
        kst_new_named_constant(environment, name, c);
        kst_delete_constant(ir, c); // the environment holds it
    }

    budget_memory memory;
    _ir_context* ir = nullptr;
    kir_environment* environment = nullptr;
};

// Thrown when a rewrite has used up its rule applications.
class out_of_rule_budget : public std::exception
{
  public:
    const char* what() const noexcept override { return "rule budget spent"; }
};

// Stands in front of a started transformer's apply_rule and counts the
// applications: once `left` is 0, the next one throws out_of_rule_budget, and
// the library must clean up as after any other exception. It also stands in
// front of the step operation and counts the automaton's steps (a rewrite
// that grows its term may take many per application); once `steps_left` is
// 0, the next application throws likewise. The step itself never throws: the
// evaluator's labelling is not made for a step that fails. Attach it after
// anything that compares the records with what they were made with.
struct rule_counter {
    xf_apply_rule_fn apply = nullptr;
    void* context = nullptr;
    xf_step_fn step = nullptr;
    void* step_context = nullptr;
    uint64_t left = 0;
    uint64_t steps_left = UINT64_MAX;

    static void apply_rule(void* self, term_node** slot, const _xf_rule* rule, uint32_t enabled)
    {
        auto* counter = static_cast<rule_counter*>(self);
        if (counter->left == 0 || counter->steps_left == 0)
            throw out_of_rule_budget();
        --counter->left;
        counter->apply(counter->context, slot, rule, enabled);
    }

    static uint32_t count_step(void* self, uint32_t state, term_node* term)
    {
        auto* counter = static_cast<rule_counter*>(self);
        if (counter->steps_left != 0)
            --counter->steps_left;
        return counter->step(counter->step_context, state, term);
    }

    void attach(_xf_state& state)
    {
        _xf_evaluator* evaluator = state.xfe;
        apply = evaluator->apply_rule;
        context = evaluator->rule_context;
        evaluator->apply_rule = &apply_rule;
        evaluator->rule_context = this;
        step = evaluator->step;
        step_context = evaluator->step_context;
        evaluator->step = &count_step;
        evaluator->step_context = this;
    }
};

} // namespace fuzz
