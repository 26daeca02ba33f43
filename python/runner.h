// runner.h - the C++ half of the Python module, with nothing of Python in
// it: a heap that counts its blocks and may be bounded, a rule file compiled
// on its own host with the engine over it, the evaluation of one term with
// every failure caught and described, threads with large stacks, and batches
// of terms run over several threads, one transformer each.
//
// A transformer is a single-threaded object that lives in its host's
// environment (xfc.h), so every thread of a batch takes a runner of its own:
// its own heap, host, transformer and engine, compiled from the same source.
// Runners are kept in a pool between batches, so a rule file is compiled
// once for each thread that ever ran it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>

#include <ut/ut.h>
#include <xfc/counted_memory.h>
#include <xfc/engine.h>
#include <xfc/xfc.h>

namespace xfpy
{

// The defaults of the limits are xfmr's: the live bytes of a runner's heap,
// the rewrites of one term, and the stack of a thread that evaluates in the
// library. 0 sets no limit (not for the stack).
constexpr std::size_t default_max_memory = std::size_t{1} << 30;
constexpr uint64_t default_max_rewrites = uint64_t{1} << 30;
constexpr std::size_t default_stack_size = std::size_t{1} << 30;
constexpr std::size_t minimum_stack_size = std::size_t{1} << 20;

// What an allocation past max_memory throws (a std::bad_alloc).
using memory_limit_reached = xfc::memory_limit_reached;

// A counted memory context (xfc::counted_memory) whose messages go to the
// standard error stream, known to the process-wide count of live blocks.
// Must stay at its address while in use.
class counted_heap
{
  public:
    counted_heap();
    ~counted_heap();
    counted_heap(const counted_heap&) = delete;
    counted_heap& operator=(const counted_heap&) = delete;

    _memory_context* context() { return memory_.context(); }
    std::size_t live_bytes() const { return memory_.live_bytes(); }
    std::size_t peak_bytes() const { return memory_.peak_bytes(); }
    std::size_t live_blocks() const { return memory_.live_blocks(); }
    // At most `bytes` live bytes from now on (0: no limit); an allocation
    // that would pass it throws memory_limit_reached and the heap is not
    // asked.
    void set_limit(std::size_t bytes) { memory_.set_limit(bytes); }
    std::size_t limit() const { return memory_.limit(); }

    // The blocks live in every counted heap of the process, and those that
    // heaps still held when they were destroyed (which destroying the heap
    // returned, but which nothing had given back: a leak). Exact only while
    // no other thread allocates from a counted heap.
    static uint64_t blocks_everywhere();

  private:
    xfc::counted_memory memory_;
};

// How one term went. For a failure, `text` is the reason and `line` and
// `column` the place in the term's text (1-based; where the term starts
// unless the parser knows better).
enum class failure { none, parse, type, memory, rewrites, depth, error };

struct term_outcome {
    failure kind = failure::none;
    std::string text; // the normal form, or the reason of a failure
    uint32_t pid = 0;
    uint64_t rewrites = 0;
    uint32_t line = 0;
    uint32_t column = 0;
};

// What to compile, and how to run it.
struct compile_request {
    std::string source;
    std::string file = "<rules>";
    xfc::step_table step = xfc::step_table::automatic;
    bool engine = true;    // the rewriting engine (false: the library runs the records)
    bool coverage = false; // the library's coverage counters (runs in the library)
    // A term that does not fit the types the file declares for its
    // constants fails (transformer::type_mismatch), as in xfmr.
    bool type_check = true;
};

// The most levels of a term that a stack of `size` bytes evaluates in the
// library (its frames and a reserve for one rule run at the deepest level).
uint64_t levels_that_fit(std::size_t size);
// The number of levels of a term (1 for a leaf), walked without recursion.
uint64_t term_depth(const term_node* term);
// The address below which a rule run in the library stops (the
// transformer's stack floor) on the calling thread, a big_thread; null on
// another thread.
const void* rule_run_floor();

// One compiled rule file on a host of its own, with its engine.
class runner
{
  public:
    // Compiles the request over a new heap bounded by `max_memory`; null
    // when the rules do not compile, with the diagnostics appended.
    // Exceptions (the memory limit) pass through.
    static std::unique_ptr<runner> compile(const compile_request& request, std::size_t max_memory,
                                           std::vector<xfc::diagnostic>& diagnostics);
    ~runner();
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    counted_heap& memory() { return *memory_; }
    const counted_heap& memory() const { return *memory_; }
    xfc::host& host() { return *host_; }
    xfc::transformer& rules() { return *rules_; }
    const xfc::transformer& rules() const { return *rules_; }
    xfc::engine* engine() { return engine_.get(); }
    const xfc::engine* engine() const { return engine_.get(); }

    // Whether evaluations run in the library, which recurses on the C stack
    // once per level of the term (and of nested rule runs): without the
    // engine, with coverage, or for a file that the engine leaves to the
    // library. There the rewrite limit holds too (the transformer's), and
    // rule runs nested deeper than the stack holds fail their term instead
    // of overflowing it (the transformer's stack floor, on the threads of
    // big_thread, whose stacks are known).
    bool on_library() const;

    void set_limits(std::size_t max_memory, uint64_t max_rewrites);
    // Whether a term that does not fit the declared types fails.
    void set_type_check(bool on) { type_check_ = on; }

    // Parses `text`, rewrites it to its normal form and prints it into
    // `out`, or describes the failure there; nothing escapes but a failure
    // to describe one. On the library, a term deeper than a stack of
    // `stack_size` bytes holds is refused: the calling thread's stack, which
    // the caller knows. When `keep`
    // is given and the term is rewritten, the normal form is handed over
    // there instead of deleted. Everything else the term made is given back,
    // the type constructors that only its types registered included.
    void run_text(std::string_view text, std::size_t stack_size, term_outcome& out,
                  term_node** keep = nullptr);
    // The same for a term of this runner's host, which it takes over.
    void run_term(term_node* term, std::size_t stack_size, term_outcome& out,
                  term_node** keep = nullptr);

    // Rewrites in the engine and the library since compiling or reset_counts().
    uint64_t applications(uint32_t rule) const;
    uint64_t applications() const;
    void reset_counts();
    // Terms run and, of them, those that failed.
    uint64_t terms() const { return terms_; }
    uint64_t failures() const { return failures_; }

  private:
    runner() = default;
    void evaluate(term_node* input, uint32_t column, std::size_t stack_size, term_outcome& out,
                  term_node** keep);

    std::unique_ptr<counted_heap> memory_;
    std::unique_ptr<xfc::host> host_;
    std::unique_ptr<xfc::transformer> rules_;
    std::unique_ptr<xfc::engine> engine_;
    bool type_check_ = true;
    uint64_t terms_ = 0;
    uint64_t failures_ = 0;
};

// A thread with a stack of its own size that runs one function; the
// destructor joins it. The stack is reserved address space: its pages are
// committed as the thread touches them.
class big_thread
{
  public:
    // Throws std::system_error when the thread cannot be made.
    big_thread(std::size_t stack_size, std::function<void()> body);
    ~big_thread();
    big_thread(const big_thread&) = delete;
    big_thread& operator=(const big_thread&) = delete;
    void join();
    // Gives the pages of the stack below its top `keep` bytes back to the
    // system; called on the thread itself, between jobs.
    void release_unused(std::size_t keep);

  private:
    static void* start(void* self);
    std::function<void()> body_;
    uintptr_t floor_ = 0;
    pthread_t thread_{};
    bool joinable_ = false;
    unsigned char* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::size_t stack_size_ = 0;
};

// A thread with a large stack that runs the jobs it is given one at a time,
// each while the caller waits: evaluations in the library that must not run
// on a thread whose stack may be small. Both sides wait a little while
// spinning before they sleep, so that a run of short jobs (one term after
// another) is not a pair of thread wake-ups each.
class stack_thread
{
  public:
    explicit stack_thread(std::size_t stack_size);
    ~stack_thread();
    stack_thread(const stack_thread&) = delete;
    stack_thread& operator=(const stack_thread&) = delete;
    std::size_t stack_size() const { return stack_size_; }
    // Runs `job` there and waits for it; its exception is rethrown here.
    void run(const std::function<void()>& job);

  private:
    void serve();
    std::size_t stack_size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool sleeping_ = false; // the thread waits on wake_ (under mutex_)
    std::atomic<const std::function<void()>*> job_{nullptr};
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::unique_ptr<big_thread> thread_;
};

// How a batch runs.
struct batch_settings {
    unsigned threads = 1;
    uint32_t rule_sets = ~0u; // the enabled rule sets
    std::size_t max_memory = default_max_memory;
    uint64_t max_rewrites = default_max_rewrites;
    std::size_t stack_size = default_stack_size;
    bool type_check = true;
};

// The runners of one rule file for batches: made when a thread first needs
// one, kept between batches. One batch runs at a time per pool.
class runner_pool
{
  public:
    explicit runner_pool(compile_request request) : request_(std::move(request)) {}

    // Rewrites every line, results[i] for lines[i], over the settings'
    // threads (fewer when there are few lines). Each line's failure is in
    // its result; what escapes is a runner that cannot be made (no memory).
    void run(const std::vector<std::string>& lines, const batch_settings& settings,
             std::vector<term_outcome>& results);

    // The runners kept, for their counts (not while a batch runs).
    const std::vector<std::unique_ptr<runner>>& runners() const { return idle_; }

  private:
    std::unique_ptr<runner> acquire(const batch_settings& settings);
    void give_back(std::unique_ptr<runner> r);

    compile_request request_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<runner>> idle_;
};

// The arcs of the automaton (the ending pairs left out) and those that no
// step took in any of the transformers (compiled from one file, in coverage
// mode), as the library's unused-arc report counts them. `known` is false
// without coverage counters.
struct arc_usage {
    bool known = false;
    uint64_t arcs = 0;
    uint64_t unused = 0;
};
arc_usage count_arcs(const std::vector<const xfc::transformer*>& transformers);

} // namespace xfpy
