// engine.h - the rewriting engine's back end: a compiled transformer's model
// and syntax tree in, the engine's program (xfc/engine_program.h) out.
#pragma once

#include <xfc/engine_program.h>

#include "records/records.h"

namespace xfc
{

// The program of a transformer compiled from a rule file. Its `unsupported`
// names the first thing the engine cannot run (the records of generated
// code have no syntax tree and are one of them).
engine_code::program build_engine_program(const transformer::impl& t, bool next_states = true);

} // namespace xfc
