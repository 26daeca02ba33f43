// heap_peak.h - the bytes that operator new holds in a benchmark program,
// and their peak (heap_peak.cpp replaces the global operator new and delete
// of the program it is linked into).
#pragma once

#include <cstddef>

namespace xf_bench
{

std::size_t heap_live_bytes();
std::size_t heap_peak_bytes();
// The peak starts again from the bytes held now.
void reset_heap_peak();

} // namespace xf_bench
