// big_stack.cpp - a thread with a chosen stack size (POSIX threads, or the
// Windows thread API).
#include "xfmr/big_stack.h"

#include <cstring>
#include <exception>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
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

} // namespace xfmr
