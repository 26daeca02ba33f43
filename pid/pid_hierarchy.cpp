// pid_hierarchy.cpp - checks and prints a PID hierarchy: which PIDs do not
// lie beneath TOP, and the whole hierarchy as an indented tree, both on the
// standard error stream.
//
// The walk starts at TOP and goes depth first, in pre-order; a complement PID
// (strictly between the complement origin and the complement limit) is
// expanded into its members before its listed descendants. A visited set of
// TOP + 1 flags stops the walk from entering a PID twice. PIDs above TOP are
// outside the hierarchy: the walk steps over them without touching the
// visited set or the names.
#include <cstdio>
#include <cstring>

#include "core/scope_guard.h"
#include "core/ut_api.h"
#include "ir_xfmr/pid.h"

namespace
{

struct hierarchy {
    uint32_t top;
    const uint32_t* const* descendants; // entries may be null: no descendants
    uint32_t base_origin;
    uint32_t complement_origin;
    uint32_t complement_limit;
    const char* const* names; // null: the walk prints nothing
    uint32_t* visited;        // top + 1 flags
};

// Writes the name of a PID; a PID without a name entry is written as its number.
void print_name(const char* const* names, uint32_t pid)
{
    if (names != nullptr && names[pid] != nullptr)
        std::fprintf(stderr, "%s", names[pid]);
    else
        std::fprintf(stderr, "%u", pid);
}

void walk(const hierarchy& h, uint32_t pid, uint32_t depth)
{
    if (pid > h.top)
        return;
    const bool printing = h.names != nullptr;
    if (printing) {
        for (uint32_t i = 0; i < depth; ++i)
            std::fputs("   ", stderr);
        print_name(h.names, pid);
    }
    if (h.visited[pid] != 0) {
        if (printing)
            std::fputs(" *(Already visited)\n", stderr);
        return;
    }
    h.visited[pid] = 1;
    if (printing)
        std::fputs("\n", stderr);

    if (h.complement_origin != 0 && pid > h.complement_origin && pid < h.complement_limit) {
        const uint32_t excluded = pid - h.complement_origin;
        const uint32_t members = h.complement_limit - h.complement_origin - 1;
        for (uint32_t i = 1; i <= members; ++i) {
            if (i != excluded)
                walk(h, h.base_origin + i, depth + 1);
        }
    }
    if (const uint32_t* list = h.descendants[pid]; list != nullptr) {
        for (; *list != 0; ++list)
            walk(h, *list, depth + 1);
    }
}

// Allocates the cleared visited set of a hierarchy from `memory`.
uint32_t* new_visited_set(_memory_context* memory, uint32_t top)
{
    const size_t size = (size_t{top} + 1) * sizeof(uint32_t);
    auto* visited = static_cast<uint32_t*>(ut_mem_alloc(memory, size));
    std::memset(visited, 0, size);
    return visited;
}

} // namespace

extern "C" {

uint32_t kst_xf_validate_pid_descendants(_memory_context* memory, uint32_t top, uint32_t exempt,
                                         const uint32_t* const* descendants, uint32_t base_origin,
                                         uint32_t complement_origin, uint32_t complement_limit,
                                         const char* const* names)
{
    uint32_t* visited = new_visited_set(memory, top);
    xf::scope_guard release_visited([&] { xf::release(memory, visited); });

    const hierarchy h{top,     descendants, base_origin, complement_origin, complement_limit,
                      nullptr, visited};
    walk(h, top, 0);

    uint32_t reported = 0;
    for (uint64_t i = 0; i <= top; ++i) {
        if (visited[i] != 0 || i == exempt)
            continue;
        if (reported == 0)
            std::fputs("PID's that are not beneath TOP:\n", stderr);
        std::fputs("\t", stderr);
        print_name(names, static_cast<uint32_t>(i));
        std::fputs("\n", stderr);
        ++reported;
    }
    return reported;
}

void dump_pid_descendants(_memory_context* memory, uint32_t top, const uint32_t* const* descendants,
                          uint32_t base_origin, uint32_t complement_origin,
                          uint32_t complement_limit, const char* const* names)
{
    uint32_t* visited = new_visited_set(memory, top);
    xf::scope_guard release_visited([&] { xf::release(memory, visited); });

    std::fputs("****** PID HIERARCHY ******\n", stderr);
    const hierarchy h{top,   descendants, base_origin, complement_origin, complement_limit,
                      names, visited};
    walk(h, top, 0);
    std::fputs("PID's that are not beneath TOP\n", stderr);
    for (uint64_t i = 0; i <= top; ++i) {
        if (visited[i] != 0)
            continue;
        std::fputs("\t", stderr);
        print_name(names, static_cast<uint32_t>(i));
        std::fputs("\n", stderr);
    }
    std::fputs("***************************\n", stderr);
}

} // extern "C"
