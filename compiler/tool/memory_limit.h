// memory_limit.h - the --max-memory of the programs that compile rule files
// (xfc, and xfmr while it compiles its rules): a bound on the bytes that the
// program's C++ allocations (the compiler's stages, its writers) hold at
// once. Past it an allocation throws std::bad_alloc, which the program
// reports.
//
// The bound comes with memory_limit.cpp's replacement of the global
// operator new and delete, so it holds only in a program that links this
// library (the xfc_memory_limit archive) into its executable.
#pragma once

#include <cstddef>
#include <string>

namespace xfc_tool
{

// 0: no bound (the default until set). The bytes already held count
// against a new bound.
void set_memory_limit(std::size_t bytes);
std::size_t memory_limit();
// Whether an allocation was refused for the bound (since the start).
bool memory_limit_reached();

// The bytes held now, and the most held at once since the start or the
// last reset_memory_peak() (which starts it again from the bytes held).
std::size_t memory_held();
std::size_t memory_peak();
void reset_memory_peak();

} // namespace xfc_tool
