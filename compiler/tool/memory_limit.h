// memory_limit.h - xfc's --max-memory: a bound on the bytes the program's
// C++ allocations (the compiler's stages, its writers) hold at once. Past
// it an allocation throws std::bad_alloc, which xfc reports.
#pragma once

#include <cstddef>
#include <string>

namespace xfc_tool
{

// 0: no bound (the default until set).
void set_memory_limit(std::size_t bytes);
std::size_t memory_limit();
// Whether an allocation was refused for the bound.
bool memory_limit_reached();

} // namespace xfc_tool
