// run_memory.cpp - the run's counted memory (xfc::counted_memory), whose
// messages go to the run's stream in whole pieces.
#include "xfmr/run_memory.h"

#include "xfmr/big_stack.h"

namespace xfmr
{

run_memory::run_memory(std::FILE* messages)
    : stream_(messages), memory_("xfmr", "--max-memory", &run_memory::write_message, this)
{
}

void run_memory::write_message(void* context, const char* text, std::size_t length)
{
    auto* self = static_cast<run_memory*>(context);
    if (self->stream_ == nullptr)
        return;
    const output_section writing;
    std::fwrite(text, 1, length, self->stream_);
}

} // namespace xfmr
