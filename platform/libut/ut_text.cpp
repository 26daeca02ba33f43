// ut_text.cpp - text cursors and string sinks.
#include <ut/ut.h>

#include <cstdio>
#include <cstring>

// Measures the text before the first stop character of a set, and adapts a length-taking writer,
// such as ut_fputsn, to a puts-style call on NUL-terminated text. The cursor is read but not
// advanced.
uint64_t ut_bufcspn(const ut_text_cursor* cursor, const char* set)
{
    const uint64_t remaining = cursor->remaining;
    if (remaining == 0 || set == nullptr || set[0] == '\0')
        return remaining;
    const char* text = cursor->position;
    // The common case, a single stop character, is a memchr.
    if (set[1] == '\0') {
        const void* hit = std::memchr(text, set[0], remaining);
        return hit == nullptr ? remaining
                              : static_cast<uint64_t>(static_cast<const char*>(hit) - text);
    }
    bool stops[256] = {};
    // The unsigned cast keeps the index within 0 to 255 even where char is signed.
    for (const char* c = set; *c != '\0'; ++c)
        stops[static_cast<unsigned char>(*c)] = true;
    for (uint64_t i = 0; i < remaining; ++i)
        if (stops[static_cast<unsigned char>(text[i])])
            return i;
    return remaining;
}

int ut_putsn_to_puts(const char* text, void* pair)
{
    const auto* sink = static_cast<const ut_putsn_pair*>(pair);
    const size_t length = std::strlen(text);
    // A short write counts as failure, even if some characters went out.
    return sink->writer(text, length, sink->stream) == length ? 0 : EOF;
}

size_t ut_fputsn(const char* text, size_t length, void* stream)
{
    return std::fwrite(text, 1, length, static_cast<FILE*>(stream));
}
