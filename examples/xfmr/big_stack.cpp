// big_stack.cpp - a thread with a chosen stack size (POSIX threads, or the
// Windows thread API), and the report of an overflow of its stack (POSIX
// signals on an alternate signal stack).
#include "xfmr/big_stack.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace xfmr
{

namespace
{

struct job {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void run_job(job* task)
{
    try {
        (*task->work)();
    } catch (const std::exception&) {
        // Carried over to the waiting thread and rethrown there.
        task->failure = std::current_exception();
    }
}

// What the overflow report reads. The handler runs on the evaluating thread
// itself, so plain atomics (lock-free, and so safe in a signal handler)
// are enough.
struct overflow_state {
    std::atomic<const char*> file{nullptr};
    std::atomic<uint64_t> line{0};
    std::atomic<int> writing{0};
    std::atomic<uintptr_t> guard_low{0};
    std::atomic<uintptr_t> guard_high{0};
    std::FILE* out = nullptr;
    int status = 0;
    std::size_t stack_size = 0;
#if !defined(_WIN32)
    struct sigaction previous {
    };
#endif
};
overflow_state overflow;

#if defined(_WIN32)
DWORD WINAPI thread_main(LPVOID argument)
{
    run_job(static_cast<job*>(argument));
    return 0;
}
#else
void* thread_main(void* argument)
{
    run_job(static_cast<job*>(argument));
    return nullptr;
}

// ------------------------------------------------------- overflow report

// The alternate stack holds the handler's frames: a flush of the output
// stream and a few writes.
constexpr std::size_t signal_stack_size = std::size_t{64} << 10;
// Below the thread's stack, the guard pages that its overflow runs into. A
// frame larger than the guard could step over it; 64 KiB is larger than any
// frame of the evaluation.
constexpr std::size_t guard_size = std::size_t{64} << 10;

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

void write_text(int fd, const char* text)
{
    write_all(fd, text, std::strlen(text));
}

// A number in decimal, within a buffer that holds any 64-bit value.
void write_number(int fd, uint64_t value)
{
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    write_all(fd, digits + at, sizeof digits - at);
}

void on_overflow(int, siginfo_t* info, void*)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address < overflow.guard_low.load() || address >= overflow.guard_high.load()) {
        // Not an overflow of the evaluating thread's stack: the handler
        // that was there before takes it, once the faulting instruction
        // runs again.
        sigaction(SIGSEGV, &overflow.previous, nullptr);
        return;
    }
    const char* file = overflow.file.load();
    const uint64_t line = overflow.line.load();
    if (overflow.out != nullptr) {
        // Outside a write, stdio is not in the middle of a call on the
        // stream: what the lines before wrote is flushed, then the line's
        // mark follows.
        if (overflow.writing.load() == 0)
            std::fflush(overflow.out);
        const int out = fileno(overflow.out);
        if (file != nullptr && out >= 0) {
            write_number(out, line);
            write_text(out, ": error\n");
        }
    }
    if (file != nullptr) {
        write_text(2, file);
        write_text(2, ":");
        write_number(2, line);
        write_text(2, ":1: error: ");
    } else {
        write_text(2, "xfmr: error: ");
    }
    write_text(2, "stack overflow: the rewrite nests deeper than the stack of ");
    write_number(2, overflow.stack_size);
    write_text(2, " bytes holds; raise --stack-size\n");
    _exit(overflow.status);
}

struct guarded_job {
    job task;
    void* signal_stack;
};

void* guarded_main(void* argument)
{
    auto* guarded = static_cast<guarded_job*>(argument);
    stack_t alternate{};
    alternate.ss_sp = guarded->signal_stack;
    alternate.ss_size = signal_stack_size;
    stack_t previous{};
    const bool have_alternate = sigaltstack(&alternate, &previous) == 0;

    // The guard lies below the lowest address of the stack; a fault up to
    // a guard's size further down is an overflow that stepped over it.
    pthread_attr_t attributes;
    if (have_alternate && pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        std::size_t guard = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0 &&
            pthread_attr_getguardsize(&attributes, &guard) == 0) {
            const auto bottom = reinterpret_cast<uintptr_t>(low);
            const uintptr_t reach = guard + guard_size;
            overflow.guard_low.store(bottom > reach ? bottom - reach : 0);
            overflow.guard_high.store(bottom);
        }
        pthread_attr_destroy(&attributes);
    }

    run_job(&guarded->task);

    overflow.guard_low.store(0);
    overflow.guard_high.store(0);
    if (have_alternate) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    return nullptr;
}
#endif

} // namespace

bool run_with_stack(std::size_t stack_size, const std::function<void()>& work, std::string* error)
{
    job task{&work, nullptr};
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, stack_size, &thread_main, &task,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        *error = "cannot start a thread (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code == 0) {
        code = pthread_attr_setstacksize(&attributes, stack_size);
        pthread_t thread;
        if (code == 0)
            code = pthread_create(&thread, &attributes, &thread_main, &task);
        pthread_attr_destroy(&attributes);
        if (code == 0)
            code = pthread_join(thread, nullptr);
    }
    if (code != 0) {
        *error = std::string("cannot start a thread with a stack of ") +
                 std::to_string(stack_size) + " bytes: " + std::strerror(code);
        return false;
    }
#endif
    if (task.failure)
        std::rethrow_exception(task.failure);
    return true;
}

bool run_with_overflow_report(std::size_t stack_size, std::FILE* out, int status,
                              const std::function<void()>& work, std::string* error)
{
#if defined(_WIN32) || !defined(__linux__)
    (void)out;
    (void)status;
    return run_with_stack(stack_size, work, error);
#else
    overflow.out = out;
    overflow.status = status;
    overflow.stack_size = stack_size;
    std::unique_ptr<unsigned char[]> signal_stack(new unsigned char[signal_stack_size]);
    guarded_job guarded{{&work, nullptr}, signal_stack.get()};

    struct sigaction action {
    };
    action.sa_sigaction = &on_overflow;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    const bool installed = sigaction(SIGSEGV, &action, &overflow.previous) == 0;

    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code == 0) {
        code = pthread_attr_setstacksize(&attributes, stack_size);
        if (code == 0)
            code = pthread_attr_setguardsize(&attributes, guard_size);
        pthread_t thread;
        if (code == 0)
            code = pthread_create(&thread, &attributes, &guarded_main, &guarded);
        pthread_attr_destroy(&attributes);
        if (code == 0)
            code = pthread_join(thread, nullptr);
    }
    if (installed)
        sigaction(SIGSEGV, &overflow.previous, nullptr);
    if (code != 0) {
        *error = std::string("cannot start a thread with a stack of ") +
                 std::to_string(stack_size) + " bytes: " + std::strerror(code);
        return false;
    }
    if (guarded.task.failure)
        std::rethrow_exception(guarded.task.failure);
    return true;
#endif
}

void set_overflow_line(const char* file, uint64_t line)
{
    overflow.line.store(line, std::memory_order_relaxed);
    overflow.file.store(file, std::memory_order_relaxed);
}

output_section::output_section() noexcept
{
    overflow.writing.fetch_add(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

output_section::~output_section()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    overflow.writing.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace xfmr
