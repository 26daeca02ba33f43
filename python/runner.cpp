// runner.cpp - counted heaps, runners, big-stack threads and batches.
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace xfpy
{

// ------------------------------------------------------------ counted heap

namespace
{

// The counted heaps alive, and the blocks that destroyed ones still held.
struct heap_registry {
    std::mutex mutex;
    std::unordered_set<const counted_heap*> live;
    uint64_t lost = 0;
};

heap_registry& registry()
{
    static heap_registry* const instance = new heap_registry; // outlives every heap
    return *instance;
}

} // namespace

// Messages go to the standard error stream (a null writer).
counted_heap::counted_heap() : memory_("ir_xfmr", "max_memory", nullptr, nullptr)
{
    heap_registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(this);
}

counted_heap::~counted_heap()
{
    {
        heap_registry& r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.live.erase(this);
        r.lost += memory_.live_blocks();
    }
}

uint64_t counted_heap::blocks_everywhere()
{
    heap_registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    uint64_t blocks = r.lost;
    for (const counted_heap* heap : r.live)
        blocks += heap->live_blocks();
    return blocks;
}

// ------------------------------------------------------------------ depth

namespace
{

// The stack that one level of a term takes in the library at most, and
// what one rule run at the deepest level takes besides: xfmr's figures
// (measured on a painted stack for every shape of term, half as much again
// allowed), as its stack guard uses them.
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
constexpr std::size_t stack_per_level = 48;
constexpr std::size_t stack_reserve = std::size_t{16} << 10;
#else
constexpr std::size_t stack_per_level = 192;
constexpr std::size_t stack_reserve = std::size_t{48} << 10;
#endif
// What the thread's own frames take below the evaluation.
constexpr std::size_t thread_frames = std::size_t{64} << 10;
// The lowest address of the calling thread's stack, on a big_thread.
thread_local uintptr_t stack_floor = 0;

} // namespace

const void* rule_run_floor()
{
    // Twice the frames of one rule run are left below the floor, as xfmr
    // leaves them.
    if (stack_floor == 0)
        return nullptr;
    return reinterpret_cast<const void*>(stack_floor + 2 * stack_reserve);
}

uint64_t levels_that_fit(std::size_t size)
{
    const std::size_t taken = stack_reserve + thread_frames;
    return size > taken ? (size - taken) / stack_per_level : 0;
}

uint64_t term_depth(const term_node* term)
{
    if (term == nullptr)
        return 0;
    struct item {
        const term_node* term;
        uint64_t depth;
    };
    std::vector<item> work{{term, 1}};
    uint64_t deepest = 0;
    while (!work.empty()) {
        const item at = work.back();
        work.pop_back();
        deepest = std::max(deepest, at.depth);
        switch (kir_kind(at.term)) {
        case KIR_ABSTRACTION: {
            const term_node* body = *kir_body_slot(const_cast<term_node*>(at.term));
            if (body != nullptr)
                work.push_back({body, at.depth + 1});
            break;
        }
        case KIR_APPLICATION: {
            const uint32_t count = kir_argument_count(at.term);
            term_node* const* slots = kir_argument_slots(const_cast<term_node*>(at.term));
            for (uint32_t i = 0; i < count; ++i)
                if (slots[i] != nullptr)
                    work.push_back({slots[i], at.depth + 1});
            break;
        }
        default:
            break;
        }
    }
    return deepest;
}

// ----------------------------------------------------------------- runner

std::unique_ptr<runner> runner::compile(const compile_request& request, std::size_t max_memory,
                                        std::vector<xfc::diagnostic>& diagnostics)
{
    std::unique_ptr<runner> r(new runner);
    r->memory_ = std::make_unique<counted_heap>();
    r->memory_->set_limit(max_memory);
    r->host_ = std::make_unique<xfc::host>(r->memory_->context());
    xfc::options options;
    options.file = request.file;
    options.step = request.step;
    r->rules_ = xfc::transformer::compile(*r->host_, request.source, options, diagnostics);
    if (r->rules_ == nullptr)
        return nullptr;
    if (request.coverage)
        r->rules_->set_debug_mode(1);
    else if (request.engine)
        r->engine_ = std::make_unique<xfc::engine>(*r->rules_);
    r->type_check_ = request.type_check;
    r->set_limits(max_memory, default_max_rewrites);
    return r;
}

runner::~runner()
{
    // The engine before its transformer, the transformer before its host,
    // the host before its heap.
    engine_.reset();
    rules_.reset();
    host_.reset();
    memory_.reset();
}

bool runner::on_library() const
{
    return engine_ == nullptr || !engine_->runs_rules() || rules_->debug_mode() != 0;
}

void runner::set_limits(std::size_t max_memory, uint64_t max_rewrites)
{
    memory_->set_limit(max_memory);
    if (engine_ != nullptr)
        engine_->set_rewrite_limit(max_rewrites);
    rules_->set_rewrite_limit(max_rewrites);
}

uint64_t runner::applications(uint32_t rule) const
{
    return rules_->rule_applications(rule) +
           (engine_ != nullptr ? engine_->rule_applications(rule) : 0);
}

uint64_t runner::applications() const
{
    return rules_->rule_applications() + (engine_ != nullptr ? engine_->rule_applications() : 0);
}

void runner::reset_counts()
{
    rules_->reset_counts();
    if (engine_ != nullptr)
        engine_->reset_counts();
    terms_ = 0;
    failures_ = 0;
}

namespace
{

// Gives back, when a term is done, the type constructors that only its
// types registered (those still in use stay), so that a long stream of
// terms with types of their own does not fill the registry.
class constructor_mark
{
  public:
    explicit constructor_mark(_ir_context* ir) : ir_(ir), mark_(kst_type_constructor_count(ir)) {}
    constructor_mark(const constructor_mark&) = delete;
    constructor_mark& operator=(const constructor_mark&) = delete;
    ~constructor_mark() { kst_forget_type_constructors_from(ir_, mark_); }

  private:
    _ir_context* ir_;
    uint32_t mark_;
};

// A term deleted when it goes out of scope, unless taken.
struct owned_term {
    _ir_context* ir;
    term_node* term;
    owned_term(_ir_context* context, term_node* t) : ir(context), term(t) {}
    owned_term(const owned_term&) = delete;
    owned_term& operator=(const owned_term&) = delete;
    ~owned_term() { kst_delete_term_recursively(ir, term); }
    term_node* take()
    {
        term_node* t = term;
        term = nullptr;
        return t;
    }
};

void fail(term_outcome& out, failure kind, uint32_t line, uint32_t column, std::string reason)
{
    out.kind = kind;
    out.line = line;
    out.column = column;
    out.text = std::move(reason);
    out.pid = 0;
}

uint32_t column_of(std::string_view text)
{
    std::size_t first = 0;
    while (first < text.size() &&
           (text[first] == ' ' || text[first] == '\t' || text[first] == '\r' ||
            text[first] == '\n' || text[first] == '\v' || text[first] == '\f'))
        ++first;
    return static_cast<uint32_t>(std::min<std::size_t>(first + 1, UINT32_MAX));
}

} // namespace

void runner::run_text(std::string_view text, std::size_t stack_size, term_outcome& out,
                      term_node** keep)
{
    out = term_outcome{};
    const constructor_mark forget(host_->ir());
    const uint32_t column = column_of(text);
    const auto failed = [&](failure kind, uint32_t line, uint32_t at, std::string reason) {
        ++terms_;
        ++failures_;
        fail(out, kind, line, at, std::move(reason));
    };
    term_node* input = nullptr;
    try {
        // The parser stops at a NUL: a text with one is not a term.
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos)
            return failed(failure::parse, 1, static_cast<uint32_t>(nul + 1),
                          "NUL character in the term");
        input = host_->parse(text);
    } catch (const kir_parse_error& error) {
        return failed(failure::parse, error.line(), error.column(), error.reason());
    } catch (const memory_limit_reached& error) {
        return failed(failure::memory, 1, column, error.what());
    } catch (const std::bad_alloc&) {
        return failed(failure::memory, 1, column, "reading the term failed: out of memory");
    } catch (const std::exception& error) {
        return failed(failure::error, 1, column,
                      std::string("reading the term failed: ") + error.what());
    }
    evaluate(input, column, stack_size, out, keep);
}

void runner::run_term(term_node* term, std::size_t stack_size, term_outcome& out, term_node** keep)
{
    out = term_outcome{};
    evaluate(term, 1, stack_size, out, keep);
}

void runner::evaluate(term_node* input, uint32_t column, std::size_t stack_size, term_outcome& out,
                      term_node** keep)
{
    ++terms_;
    owned_term term{host_->ir(), input};
    const char* stage = "the rewrite failed: ";
    try {
        if (type_check_) {
            const std::string mismatch = rules_->type_mismatch(term.term);
            if (!mismatch.empty()) {
                ++failures_;
                fail(out, failure::type, 1, column, mismatch + " (type_check=False accepts it)");
                return;
            }
        }
        if (on_library()) {
            const uint64_t depth = term_depth(term.term);
            if (depth > levels_that_fit(stack_size)) {
                ++failures_;
                fail(out, failure::depth, 1, column,
                     "term nests " + std::to_string(depth) + " levels, more than the stack of " +
                         std::to_string(stack_size) + " bytes holds; raise stack_size");
                return;
            }
        }
        if (on_library())
            rules_->set_stack_floor(rule_run_floor());
        const uint64_t before = applications();
        if (engine_ != nullptr)
            engine_->evaluate(&term.term);
        else
            rules_->evaluate(&term.term);
        out.rewrites = applications() - before;
        stage = "printing the normal form failed: ";
        out.text = host_->print(term.term);
        out.pid = rules_->pid_of(term.term);
        out.kind = failure::none;
        if (keep != nullptr)
            *keep = term.take();
        return;
    } catch (const memory_limit_reached& error) {
        fail(out, failure::memory, 1, column, error.what());
    } catch (const xfc::rewrite_limit_reached& error) {
        fail(out, failure::rewrites, 1, column, error.what());
    } catch (const xfc::nesting_limit_reached& error) {
        fail(out, failure::depth, 1, column,
             std::string(error.what()) + "; raise stack_size if it ends");
    } catch (const std::bad_alloc&) {
        fail(out, failure::memory, 1, column, std::string(stage) + "out of memory");
    } catch (const std::exception& error) {
        fail(out, failure::error, 1, column, std::string(stage) + error.what());
    }
    ++failures_;
}

// ------------------------------------------------------------- big thread

// The stack is a mapping of its own, reserved and not committed
// (MAP_NORESERVE): a large one costs address space only, and the pages a
// run touched are given back when the thread ends (or by release_unused).
// Below it lies a guard page.
big_thread::big_thread(std::size_t stack_size, std::function<void()> body) : body_(std::move(body))
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    stack_size_ = (std::max(stack_size, minimum_stack_size) + page - 1) / page * page;
    mapping_size_ = stack_size_ + page;
    void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    int error = mapping == MAP_FAILED ? errno : 0;
    if (error == 0) {
        mapping_ = static_cast<unsigned char*>(mapping);
        if (mprotect(mapping_, page, PROT_NONE) != 0)
            error = errno;
    }
    pthread_attr_t attributes;
    if (error == 0)
        error = pthread_attr_init(&attributes);
    if (error == 0) {
        floor_ = reinterpret_cast<uintptr_t>(mapping_ + page);
        error = pthread_attr_setstack(&attributes, mapping_ + page, stack_size_);
        if (error == 0)
            error = pthread_create(&thread_, &attributes, &big_thread::start, this);
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        if (mapping_ != nullptr)
            munmap(mapping_, mapping_size_);
        throw std::system_error(error, std::generic_category(),
                                "a thread with a stack of " + std::to_string(stack_size) +
                                    " bytes could not be made");
    }
    joinable_ = true;
}

big_thread::~big_thread()
{
    join();
    if (mapping_ != nullptr)
        munmap(mapping_, mapping_size_);
}

void big_thread::join()
{
    if (joinable_) {
        pthread_join(thread_, nullptr);
        joinable_ = false;
    }
}

void big_thread::release_unused(std::size_t keep)
{
    // The stack grows down from its top: everything below the top `keep`
    // bytes is given back to the system (it reads as zeros when touched
    // again).
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (keep >= stack_size_)
        return;
    const std::size_t length = (stack_size_ - keep) / page * page;
    madvise(mapping_ + page, length, MADV_DONTNEED);
}

void* big_thread::start(void* self)
{
    auto* thread = static_cast<big_thread*>(self);
    stack_floor = thread->floor_;
    thread->body_();
    return nullptr;
}

// ----------------------------------------------------------- stack thread

namespace
{

// How long a side spins before it sleeps: longer than the step from one
// call to the next of a loop over terms, far shorter than a rewrite worth
// waiting for.
constexpr auto spin_time = std::chrono::microseconds(50);

template <class Ready> bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (unsigned i = 1;; ++i) {
        if (ready())
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return ready();
    }
}

} // namespace

stack_thread::stack_thread(std::size_t stack_size) : stack_size_(stack_size)
{
    thread_ = std::make_unique<big_thread>(stack_size, [this] { serve(); });
}

stack_thread::~stack_thread()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_one();
    thread_.reset();
}

void stack_thread::run(const std::function<void()>& job)
{
    failure_ = nullptr;
    finished_.store(false, std::memory_order_relaxed);
    job_.store(&job, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (sleeping_)
            wake_.notify_one();
    }
    const auto finished = [this] { return finished_.load(std::memory_order_acquire); };
    if (!spin_until(finished)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, finished);
    }
    if (failure_ != nullptr)
        std::rethrow_exception(std::exchange(failure_, nullptr));
}

void stack_thread::serve()
{
    const auto posted = [this] {
        return job_.load(std::memory_order_acquire) != nullptr || stopping_.load();
    };
    for (;;) {
        if (!spin_until(posted)) {
            std::unique_lock<std::mutex> lock(mutex_);
            sleeping_ = true;
            wake_.wait(lock, posted);
            sleeping_ = false;
        }
        const std::function<void()>* job = job_.exchange(nullptr, std::memory_order_acquire);
        if (job == nullptr)
            return; // stopping
        try {
            (*job)();
        } catch (...) {
            failure_ = std::current_exception();
        }
        // A deep evaluation leaves its pages behind: they go back, but for
        // what shallow ones use.
        thread_->release_unused(std::size_t{256} << 10);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_.store(true, std::memory_order_release);
        }
        done_.notify_one();
    }
}

// ------------------------------------------------------------------ batch

std::unique_ptr<runner> runner_pool::acquire(const batch_settings& settings)
{
    std::unique_ptr<runner> r;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            r = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (r == nullptr) {
        std::vector<xfc::diagnostic> diagnostics;
        r = runner::compile(request_, settings.max_memory, diagnostics);
        if (r == nullptr)
            throw ut_exception(
                "the rules compiled once and not again: " +
                (diagnostics.empty() ? std::string("no diagnostic") : diagnostics.front().text()));
    }
    r->rules().enable_rule_sets(settings.rule_sets);
    r->set_limits(settings.max_memory, settings.max_rewrites);
    r->set_type_check(settings.type_check);
    return r;
}

void runner_pool::give_back(std::unique_ptr<runner> r)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(r));
}

void runner_pool::run(const std::vector<std::string>& lines, const batch_settings& settings,
                      std::vector<term_outcome>& results)
{
    results.assign(lines.size(), term_outcome{});
    if (lines.empty())
        return;
    // Lines are handed out in runs of `chunk`, so that threads that get
    // slow lines do not hold up the others.
    constexpr std::size_t chunk = 16;
    const std::size_t chunks = (lines.size() + chunk - 1) / chunk;
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(settings.threads, chunks));
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    // One runner for each thread, taken before any thread starts, so that
    // every thread has a transformer of its own however the lines fall.
    std::vector<std::unique_ptr<runner>> runners;
    struct back {
        runner_pool* pool;
        std::vector<std::unique_ptr<runner>>& runners;
        ~back()
        {
            for (std::unique_ptr<runner>& r : runners)
                if (r != nullptr)
                    pool->give_back(std::move(r));
        }
    } give_back_at_end{this, runners};
    for (std::size_t t = 0; t < threads; ++t)
        runners.push_back(acquire(settings));

    const auto work = [&](std::size_t t) {
        try {
            runner* r = runners[t].get();
            for (;;) {
                const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
                if (first >= lines.size())
                    return;
                const std::size_t end = std::min(lines.size(), first + chunk);
                for (std::size_t i = first; i < end; ++i)
                    r->run_text(lines[i], settings.stack_size, results[i]);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failure_mutex);
            if (failure == nullptr)
                failure = std::current_exception();
            next.store(lines.size());
        }
    };
    {
        std::vector<std::unique_ptr<big_thread>> running;
        running.reserve(threads);
        try {
            for (std::size_t t = 0; t < threads; ++t)
                running.push_back(std::make_unique<big_thread>(settings.stack_size, [&work, t] { work(t); }));
        } catch (...) {
            next.store(lines.size());
            throw; // the threads made so far are joined on the way out
        }
    }
    if (failure != nullptr)
        std::rethrow_exception(failure);
}

// ------------------------------------------------------------------- arcs

arc_usage count_arcs(const std::vector<const xfc::transformer*>& transformers)
{
    arc_usage usage;
    if (transformers.empty())
        return usage;
    for (const xfc::transformer* t : transformers) {
        const _xf_debug_states* debug = t->state().xfdbg;
        if (debug == nullptr || debug->arc_counts == nullptr || t->arcs() == nullptr)
            return usage;
    }
    usage.known = true;
    const xfc::transformer& first = *transformers.front();
    const _xf_arc* const* arcs = first.arcs();
    const uint32_t start = first.state().xfe->start_state;
    for (uint32_t s = 1; s <= start; ++s) {
        for (const _xf_arc* a = arcs[s]; a != nullptr && a->pid != 0; ++a) {
            ++usage.arcs;
            if (a->next_state > start)
                continue;
            uint64_t taken = 0;
            for (const xfc::transformer* t : transformers)
                taken += t->state().xfdbg->arc_counts[s][a->next_state];
            if (taken == 0)
                ++usage.unused;
        }
    }
    return usage;
}

} // namespace xfpy
