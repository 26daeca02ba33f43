/*
 * Implements a message context that appends its output to a string and a memory context that
 * counts what is live. A header in front of each block names its owner and size, so release()
 * finds the counters from the block pointer alone. Allocation and reallocation both pass
 * count_attempt() before touching the heap, so a forced failure changes no live count.
 */
#include "test_memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace xf_test {

captured_messages::captured_messages()
{
    ut_message_context_initialize(&messages_, &registry_);
    messages_.name = "test";
    messages_.writer = &captured_messages::write;
    messages_.writer_context = this;
}

void captured_messages::write(void* self, const char* text, size_t length)
{
    static_cast<captured_messages*>(self)->text_.append(text, length);
}

std::string captured_messages::take()
{
    std::string out;
    out.swap(text_);
    return out;
}

struct counting_memory::header {
    counting_memory* owner;
    size_t size;
};

static_assert(sizeof(void*) == 8, "64-bit only");

counting_memory::counting_memory()
{
    base_.messages = messages_.context();
    base_.allocate = &counting_memory::allocate;
    base_.reallocate = &counting_memory::reallocate;
    base_.release = &counting_memory::release;
}

void counting_memory::fail_at(size_t k) { fail_countdown_ = k; }

void counting_memory::count_attempt()
{
    ++allocations_;
    // fail_at(2) lets one attempt through (2 to 1) and throws on the next (1 to 0). At 0 the
    // countdown is off, so one call causes one failure.
    if (fail_countdown_ != 0 && --fail_countdown_ == 0)
        throw std::bad_alloc();
}

void* counting_memory::allocate(_memory_context* memory, size_t size)
{
    // The callback receives the address of base_, so stepping back by its offset gives the owning
    // object.
    auto* self = reinterpret_cast<counting_memory*>(reinterpret_cast<char*>(memory) -
                                                    offsetof(counting_memory, base_));
    self->count_attempt();
    auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
    if (h == nullptr)
        throw std::bad_alloc();
    h->owner = self;
    h->size = size;
    ++self->live_blocks_;
    self->live_bytes_ += size;
    return h + 1;
}

void* counting_memory::reallocate(_memory_context* memory, void* block, size_t size)
{
    if (block == nullptr)
        return allocate(memory, size);
    auto* self = reinterpret_cast<counting_memory*>(reinterpret_cast<char*>(memory) -
                                                    offsetof(counting_memory, base_));
    self->count_attempt();
    header* old = static_cast<header*>(block) - 1;
    auto* h = static_cast<header*>(std::malloc(sizeof(header) + size));
    if (h == nullptr)
        throw std::bad_alloc();
    // The old block is freed after this copy of the smaller size, so a throw above leaves it
    // valid. One block replaces another, hence live_blocks_ stays as it is.
    std::memcpy(h + 1, block, old->size < size ? old->size : size);
    h->owner = self;
    h->size = size;
    self->live_bytes_ += size;
    self->live_bytes_ -= old->size;
    std::free(old);
    return h + 1;
}

void counting_memory::release(void* block)
{
    if (block == nullptr)
        return;
    header* h = static_cast<header*>(block) - 1;
    counting_memory* self = h->owner;
    --self->live_blocks_;
    self->live_bytes_ -= h->size;
    std::free(h);
}

} // namespace xf_test
