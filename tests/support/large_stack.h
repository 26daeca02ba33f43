// large_stack.h - runs a test's work on a thread with a 1 GiB stack: the
// library nests a rule run per level of the terms it builds, and the
// benchmark programs build deep ones.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

inline void on_large_stack(const std::function<void()>& work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{1} << 30);
    pthread_t thread;
    auto* job = new std::function<void()>(work);
    const int created = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(argument));
            (*f)();
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete job;
        FAIL() << "no thread with a large stack";
    }
    pthread_join(thread, nullptr);
}
