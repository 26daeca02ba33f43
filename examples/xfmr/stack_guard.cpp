// stack_guard.cpp - the depth of a term and the room left on the stack.
#include "xfmr/stack_guard.h"

#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace xfmr
{

// Counts a leaf as 1 and a null term as 0. The walk keeps its own list on the heap instead of
// recursing, so a very deep term cannot exhaust the stack being measured for. An application of a
// leaf and of another application of a leaf has depth 3.
uint64_t term_depth(const term_node* term)
{
    if (term == nullptr)
        return 0;
    uint64_t deepest = 0;
    std::vector<std::pair<const term_node*, uint64_t>> pending;
    pending.emplace_back(term, 1);
    while (!pending.empty()) {
        // Copied out, not bound by reference, because pop_back destroys the element.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > deepest)
            deepest = depth;
        switch (kir_kind(node)) {
        case KIR_ABSTRACTION: {
            const term_node* body = *kir_body_slot(const_cast<term_node*>(node));
            if (body != nullptr)
                pending.emplace_back(body, depth + 1);
            break;
        }
        case KIR_APPLICATION: {
            term_node* const* slots = kir_argument_slots(const_cast<term_node*>(node));
            const uint32_t count = kir_argument_count(node);
            for (uint32_t i = 0; i < count; ++i) {
                if (slots[i] != nullptr)
                    pending.emplace_back(slots[i], depth + 1);
            }
            break;
        }
        default:
            break;
        }
    }
    return deepest;
}

namespace
{

// The calling thread's stack, looked up once per thread (for the main
// thread the lookup reads the process's memory map).
struct stack_bounds {
    // Separate from known, so that a failed lookup is not repeated on each call.
    bool looked_up = false;
    bool known = false;
    uintptr_t low = 0;
    std::size_t size = 0;
};

const stack_bounds& this_thread_stack()
{
    thread_local stack_bounds bounds;
    if (bounds.looked_up)
        return bounds;
    bounds.looked_up = true;
#if defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return bounds;
    void* low = nullptr;
    std::size_t size = 0;
    const int code = pthread_attr_getstack(&attributes, &low, &size);
    // Destroyed before the result is looked at, so the attributes are released on failure as well.
    pthread_attr_destroy(&attributes);
    if (code == 0 && low != nullptr) {
        bounds.known = true;
        bounds.low = reinterpret_cast<uintptr_t>(low);
        bounds.size = size;
    }
#endif
    return bounds;
}

} // namespace

stack_room current_stack_room()
{
    stack_room room;
    const stack_bounds& bounds = this_thread_stack();
    // The stack grows down from low + size; the caller's frame is above
    // this one.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // A frame outside the known bounds, as on a stack switched to by hand, leaves the room
    // unknown; testing here against low first also keeps the unsigned subtraction from wrapping.
    if (!bounds.known || here <= bounds.low || here - bounds.low > bounds.size)
        return room;
    room.known = true;
    room.size = bounds.size;
    // With low at 0x10000 and this frame at 0x18000, 0x8000 bytes (32768) are left.
    room.left = static_cast<std::size_t>(here - bounds.low);
    return room;
}

// The reserve is compared before it is subtracted, since the unsigned difference would wrap to a
// huge count. The division rounds down: room for the reserve and two and a half levels gives 2.
uint64_t levels_that_fit(std::size_t left)
{
    return left <= stack_reserve ? 0 : (left - stack_reserve) / stack_per_level;
}

} // namespace xfmr
