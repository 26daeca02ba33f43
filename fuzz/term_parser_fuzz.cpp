// term_parser_fuzz.cpp - the text form of terms: kst_parse_term on any text,
// with the PID annotation table reading the values after '@'.
//
// A text that parses is printed (with its PIDs), and the printed text must
// parse again and print the same; a text that does not parse must fail with
// kir_parse_error and give back everything it made. Either way nothing may be
// left in the memory context once the IR context is gone. The named
// constants s, add and f exist, so that names resolve to constants, to bound
// and to free variables.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include <ir_xfmr/pid.h>
#include <k_ir/k_ir.h>

#include "fuzz_support.h"

namespace
{

using fuzz::held_term;

// Texts longer than this add nothing that a shorter one cannot reach; the
// parser and the printer work on explicit stacks, so depth costs no C stack.
constexpr size_t max_input = 1 << 14;
constexpr size_t memory_budget = size_t{64} << 20;

// Names as a transformer has them (never with a '~', which ends a name).
const char* const pid_names[] = {"NONE", "TOP", "ZERO", "SUCC", "NUM", "x", "add"};
const uint32_t no_descendants[] = {0};
const uint32_t* const descendants[] = {no_descendants, no_descendants, no_descendants,
                                       no_descendants, no_descendants, no_descendants,
                                       no_descendants};

struct pid_record {
    _xf_pid rec{};
    pid_record(_ir_context* ir)
    {
        kst_xfpid_initialize(&rec, ir, pid_names, sizeof pid_names / sizeof pid_names[0],
                             descendants, 0, nullptr, 0, 0, 1);
    }
    pid_record(const pid_record&) = delete;
    pid_record& operator=(const pid_record&) = delete;
    ~pid_record() { kst_xfpid_clear(&rec); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > max_input)
        return 0;
    fuzz::ir_world world(memory_budget);
    world.name("s", "fun(int, int)");
    world.name("add", "fun(int, int, int)");
    world.name("f", "fun(int, int)");
    pid_record pids(world.ir);
    kir_annotation_table* tables[] = {pids.rec.annotation_table};

    // An exact copy, without a terminator: the parser reads `size` bytes.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const kir_text text = {input.data(), input.size()};
    std::string printed;
    try {
        held_term parsed(world.ir);
        parsed.term = kst_parse_term(world.environment, &text, tables, 1);
        printed = kst_term_to_string(world.environment, parsed.term, tables, 1);
    } catch (const kir_parse_error&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0; // over the budget; the clean-up is what is tested
    }

    // The printed form parses back to a term that prints the same.
    const kir_text again = {printed.data(), printed.size()};
    std::string reprinted;
    try {
        held_term reparsed(world.ir);
        reparsed.term = kst_parse_term(world.environment, &again, tables, 1);
        reprinted = kst_term_to_string(world.environment, reparsed.term, tables, 1);
    } catch (const kir_parse_error& e) {
        std::fprintf(stderr, "printed: %s\nerror: %s\n", printed.c_str(), e.what());
        fuzz::fail("the printed text of a term does not parse");
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (reprinted != printed) {
        std::fprintf(stderr, "printed:   %s\nreprinted: %s\n", printed.c_str(), reprinted.c_str());
        fuzz::fail("a term printed, parsed and printed again reads differently");
    }
    return 0;
}
