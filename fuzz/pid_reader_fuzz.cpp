// pid_reader_fuzz.cpp - the PID annotation table's reader on a bounded cursor.
//
// The reader gets a cursor over exactly the input's bytes, in a block of that
// size with nothing after it (no terminator), so that a read past the end is
// a sanitizer report. After the read, the cursor must still lie within the
// text (position and remaining count agreeing), and the PID read must come
// back unchanged through the writer and the reader again, the writer's text
// consumed whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <ir_xfmr/pid.h>
#include <k_ir/k_ir.h>
#include <ut/ut.h>

#include "fuzz_support.h"
#include "pid/pid_text.h"

namespace
{

constexpr size_t max_input = 4096;

// A transformer's PID names: identifiers, one of the longest length a name
// may have (79 characters), and none that a number could be read from.
const char* const pid_names[] = {
    "NONE",
    "TOP",
    "zero",
    "succ",
    "application",
    "x",
    "a_name_of_seventy_nine_characters_which_is_the_longest_that_a_pid_name_may_have",
    "_",
    "TOP_"};
constexpr uint64_t name_count = sizeof pid_names / sizeof pid_names[0];
static_assert(
    sizeof "a_name_of_seventy_nine_characters_which_is_the_longest_that_a_pid_name_may_have" == 80);
const uint32_t no_descendants[] = {0};
const uint32_t* const descendants[name_count] = {no_descendants, no_descendants, no_descendants,
                                                 no_descendants, no_descendants, no_descendants,
                                                 no_descendants, no_descendants, no_descendants};

// One PID record for the whole run; reading allocates nothing and writing
// releases what it allocates, which each input checks.
struct pid_world {
    fuzz::ir_world world{size_t{1} << 20};
    _xf_pid rec{};
    pid_world()
    {
        kst_xfpid_initialize(&rec, world.ir, pid_names, name_count, descendants, 0, nullptr, 0, 0,
                             1);
    }
    ~pid_world() { kst_xfpid_clear(&rec); }
    pid_world(const pid_world&) = delete;
    pid_world& operator=(const pid_world&) = delete;
};

int append(const char* text, void* target)
{
    static_cast<std::string*>(target)->append(text);
    return 0;
}

// Reads one PID from `length` bytes at `text`; checks the cursor afterwards
// and returns the PID and the number of bytes consumed.
uint32_t read_pid(pid_world& w, const char* text, uint64_t length, uint64_t* consumed)
{
    ut_text_cursor cursor = {text, length};
    uint32_t pid = 0xDEADBEEF;
    xf::pid_text::read(w.world.ir, w.rec.annotation_table, &cursor, &pid);
    if (cursor.position < text || cursor.position > text + length)
        fuzz::fail("the reader left its cursor outside the text");
    if (cursor.remaining != static_cast<uint64_t>(text + length - cursor.position))
        fuzz::fail("the reader's position and remaining count disagree");
    *consumed = static_cast<uint64_t>(cursor.position - text);
    return pid;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > max_input)
        return 0;
    static pid_world w;
    const size_t blocks = w.world.memory.live_blocks();

    const std::unique_ptr<char[]> text(new char[size]);
    if (size != 0)
        std::memcpy(text.get(), data, size);
    uint64_t consumed = 0;
    const uint32_t pid = read_pid(w, text.get(), size, &consumed);
    if (pid == 0xDEADBEEF && consumed == 0)
        fuzz::fail("the reader stored no PID");

    // Through the writer and back.
    std::string written;
    xf::pid_text::write(w.world.ir, w.rec.annotation_table, &pid, &written, &append);
    const std::unique_ptr<char[]> copy(new char[written.size()]);
    std::memcpy(copy.get(), written.data(), written.size());
    uint64_t consumed_again = 0;
    const uint32_t again = read_pid(w, copy.get(), written.size(), &consumed_again);
    if (again != pid || consumed_again != written.size()) {
        std::fprintf(stderr, "PID %u written as '%s' reads back as %u (%llu of %zu bytes)\n", pid,
                     written.c_str(), again, static_cast<unsigned long long>(consumed_again),
                     written.size());
        fuzz::fail("a PID does not read back from its written text");
    }
    if (w.world.memory.live_blocks() != blocks)
        fuzz::fail("reading or writing a PID left a block behind");
    return 0;
}
