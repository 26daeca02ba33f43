// store.cpp - the engine's term store: size classes of nodes over chunks of
// the host's memory context, reference counts, and the release of whatever
// the last reference held, in a loop.
#include "store.h"

#include <algorithm>
#include <cstring>

namespace xfc::engine_store
{
namespace
{

// Every size class draws on chunks of this one size, so the destructor can unpoison each without
// knowing which class it served.
constexpr std::size_t chunk_bytes = std::size_t{64} << 10;


} // namespace

store::store(_memory_context* memory, _ir_context* ir) : memory_(memory), ir_(ir)
{
#if defined(XFE_HAVE_VALGRIND) && !defined(__SANITIZE_ADDRESS__)
    under_valgrind_ = RUNNING_ON_VALGRIND != 0;
#endif
}

store::~store()
{
    // The marks are lifted first because the memory context may write to or reuse the memory it
    // gets back.
    for (void* chunk : chunks_) {
        XFE_UNPOISON(chunk, chunk_bytes);
        memory_->release(chunk);
    }
}

// Cuts one chunk into equal blocks. With 8-byte pointers a one-slot node takes 24 bytes, so 65536
// / 24 gives 2730 blocks and leaves 16 bytes unused at the end.
void store::refill(uint32_t slots)
{
    const std::size_t size = node_bytes(slots);
    // Room is made before the allocation, so push_back cannot throw and lose a chunk that was just
    // obtained.
    chunks_.reserve(chunks_.size() + 1);
    auto* chunk = static_cast<unsigned char*>(ut_mem_alloc(memory_, chunk_bytes));
    chunks_.push_back(chunk);
    bytes_ += chunk_bytes;
    // Threaded from the end, so that blocks are taken in address order.
    void* head = free_[slots];
    for (std::size_t at = (chunk_bytes / size) * size; at >= size; at -= size) {
        void* block = chunk + at - size;
        *static_cast<void**>(block) = head;
        head = block;
    }
    // Poisoning comes after the threading, since the loop above writes a link into each block.
    XFE_POISON(chunk, chunk_bytes);
    free_[slots] = head;
}

// Reached from take() when the class has no free block or the node is too large for any class.
node* store::take_slowly(uint32_t slots)
{
    node* n;
    if (slots <= small_slots) {
        refill(slots);
        void* block = free_[slots];
        XFE_UNPOISON(block, node_bytes(slots));
        free_[slots] = *static_cast<void**>(block);
        n = static_cast<node*>(block);
    } else {
        n = static_cast<node*>(ut_mem_alloc(memory_, node_bytes(slots)));
        bytes_ += node_bytes(slots);
    }
    // The count moves only once a block is in hand, so a throwing allocation leaves it unchanged.
    if (++live_ > peak_)
        peak_ = live_;
    return n;
}

void store::give_back_large(node* n, uint32_t slots)
{
    // Only large blocks lower bytes_; small ones stay counted with their chunk. give_back() has
    // already lowered live_.
    bytes_ -= node_bytes(slots);
    memory_->release(n);
}

node* store::new_constant(uint32_t info, uint32_t pid, constant_node* constant)
{
    node* n = take(1);
    n->header = (uint32_t{KIR_CONSTANT} << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
    n->pid = pid;
    n->refs = 1;
    n->count = 0;
    n->slots[0] = kst_copy_constant(ir_, constant);
    return n;
}

node* store::new_variable(uint32_t info, uint32_t pid, variable_node* variable)
{
    node* n = take(1);
    n->header = (uint32_t{KIR_VARIABLE} << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
    n->pid = pid;
    n->refs = 1;
    n->count = 0;
    n->slots[0] = kst_copy_variable(ir_, variable);
    return n;
}

node* store::new_abstraction(uint32_t info, uint32_t pid, node* body, uint32_t count,
                             variable_node* const* variables)
{
    // One slot more than the variables, for the body, whose reference passes to the new node
    // without a further count.
    node* n = take(1 + count);
    n->header = (uint32_t{KIR_ABSTRACTION} << KIR_KIND_SHIFT) | (info & KIR_INFO_MASK);
    n->pid = pid;
    n->refs = 1;
    n->count = count;
    n->slots[0] = body;
    for (uint32_t i = 0; i < count; ++i)
        n->slots[1 + i] = kst_copy_variable(ir_, variables[i]);
    return n;
}

// A node whose last reference went waits for its parts to be let go on a
// list threaded through its own pid and refs words (8 bytes from offset 4),
// which it no longer needs: releasing never allocates and never throws.
void store::free_from(node* first)
{
    static_assert(offsetof(node, refs) == offsetof(node, pid) + 4, "pid and refs hold the link");
    node* waiting = nullptr;
    const auto push = [&waiting](node* part) {
        std::memcpy(reinterpret_cast<char*>(part) + offsetof(node, pid), &waiting, sizeof waiting);
        waiting = part;
    };
    node* n = first;
    for (;;) {
        // The hook runs while header, count and slots are intact, but a node taken from the
        // waiting list has had its pid and refs overwritten by the link.
        if (on_free != nullptr) [[unlikely]]
            on_free(on_free_context, n);
        if (n->kind() == KIR_APPLICATION) [[likely]] {
            node** parts = n->parts();
            const uint32_t count = n->count;
            for (uint32_t i = 0; i < count; ++i) {
                node* part = parts[i];
                // A part held twice by this node is decremented twice and pushed only at the
                // second, so it joins the list once.
                if (part != nullptr && --part->refs == 0)
                    push(part);
            }
            give_back(n, count);
        } else {
            switch (n->kind()) {
            case KIR_CONSTANT:
                kst_delete_constant(ir_, n->constant());
                break;
            case KIR_VARIABLE:
                kst_delete_variable(ir_, n->variable());
                break;
            default:
                for (uint32_t i = 0; i < n->count; ++i)
                    kst_delete_variable(ir_, n->bound_variable(i));
                if (n->body() != nullptr && --n->body()->refs == 0)
                    push(n->body());
                break;
            }
            give_back(n, slots_of(n));
        }
        if (waiting == nullptr)
            return;
        n = waiting;
        // The link must be read before n is given back, and memcpy is used because offset 4 is not
        // aligned for an 8-byte pointer. The last part pushed is the first freed.
        std::memcpy(&waiting, reinterpret_cast<char*>(n) + offsetof(node, pid), sizeof waiting);
    }
}

} // namespace xfc::engine_store
