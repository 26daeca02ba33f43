// ut_messages.cpp - message registries, formatting and printing.
#include <ut/ut.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Looks up printf-style formats by number in registered tables, expands them with the caller's
// variable arguments and hands the text to a writer, to stderr or to a buffer.
// ut_message_context_initialize empties the registry and ut_mem_add_primary_message_table then
// fills it, so a context has to be initialized before tables are added or errors printed through
// it. The output functions share the lookup in format_of. The two printing ones go on through
// formatted_text, while ut_format_message formats straight into the caller's buffer.
constexpr uint32_t end_of_identifiers = 0xFFFFFFFFu;

std::string hex(uint32_t value)
{
    // "0x", at most eight digits and the NUL take 11 bytes, so the text is not cut.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// The format of `identifier`: the first registered table that lists it wins.
const char* format_of(const ut_message_registry* registry, uint32_t identifier, const char* caller)
{
    if (registry != nullptr) {
        for (uint32_t t = 0; t < registry->count; ++t) {
            const ut_message_table* table = registry->tables[t];
            for (uint32_t i = 0; i < table->count; ++i) {
                // Tested before the comparison, so 0xFFFFFFFF can never be found as an identifier.
                // The break ends this table alone; the search goes on with the next one.
                if (table->identifiers[i] == end_of_identifiers)
                    break;
                if (table->identifiers[i] != identifier)
                    continue;
                // A listed identifier without a format ends the search here; later tables are not
                // consulted for it.
                if (table->formats[i] == nullptr)
                    throw ut_exception(
                        std::string(caller) + ": message " + hex(identifier) + " of component \"" +
                        (table->component != nullptr ? table->component : "") + "\" has no format");
                return table->formats[i];
            }
        }
    }
    throw ut_exception(std::string(caller) + ": message " + hex(identifier) +
                       " is not in a registered message table");
}

// A formatted message: short texts stay in the inline buffer, longer ones
// are formatted again into a string of the exact size.
class formatted_text
{
  public:
    formatted_text(const char* format, va_list arguments, const char* caller)
    {
        va_list first;
        // vsnprintf uses up the list it is given, so the measuring pass works on a copy and leaves
        // `arguments` fresh for the second pass.
        va_copy(first, arguments);
        const int length = std::vsnprintf(inline_, sizeof inline_, format, first);
        va_end(first);
        if (length < 0)
            throw ut_exception(std::string(caller) + ": the message cannot be formatted");
        length_ = static_cast<size_t>(length);
        if (length_ < sizeof inline_) {
            text_ = inline_;
            return;
        }
        // A text of 255 characters still fits inline with its NUL; one of 256 comes here. The
        // string keeps a terminator of its own behind length_ characters, which is where the
        // second vsnprintf puts its NUL.
        long_.resize(length_);
        std::vsnprintf(long_.data(), length_ + 1, format, arguments);
        text_ = long_.data();
    }
    // text_ points into the object's own storage, so a memberwise copy would point into the
    // source.
    formatted_text(const formatted_text&) = delete;
    formatted_text& operator=(const formatted_text&) = delete;

    void end_with_line_feed()
    {
        if (length_ != 0 && text_[length_ - 1] == '\n')
            return;
        // Both the line feed and the NUL need room: 254 characters become 255 in place, while 255
        // move to the string.
        if (text_ == inline_ && length_ + 1 < sizeof inline_) {
            inline_[length_++] = '\n';
            inline_[length_] = '\0';
            return;
        }
        if (text_ == inline_)
            long_.assign(inline_, length_);
        long_.push_back('\n');
        // The string may have moved its characters when it grew, so the pointer is taken again.
        text_ = long_.data();
        ++length_;
    }

    void write(ut_text_writer writer, void* writer_context) const
    {
        if (writer != nullptr)
            writer(writer_context, text_, length_);
        else
            std::fwrite(text_, 1, length_, stderr);
    }

  private:
    char inline_[256];
    std::string long_;
    char* text_ = nullptr;
    size_t length_ = 0;
};

// Ends a va_list on every way out (formatting may throw).
struct va_closer {
    va_list& list;
    ~va_closer() { va_end(list); }
};

} // namespace

void ut_message_context_initialize(_message_context* messages, ut_message_registry* registry)
{
    if (registry == nullptr)
        throw ut_exception("ut_message_context_initialize: no registry storage");
    registry->count = 0;
    for (const ut_message_table*& table : registry->tables)
        table = nullptr;
    messages->name = nullptr;
    messages->registry = registry;
    messages->writer = nullptr;
    messages->writer_context = nullptr;
}

int ut_mem_add_primary_message_table(_memory_context* memory, const ut_message_table* table)
{
    if (table == nullptr)
        throw ut_exception("ut_mem_add_primary_message_table: no message table");
    if (memory == nullptr || memory->messages == nullptr || memory->messages->registry == nullptr)
        throw ut_exception("ut_mem_add_primary_message_table: the memory context has no message "
                           "registry");
    ut_message_registry* registry = memory->messages->registry;
    // Tables are compared by address, and before the capacity check, so adding a known table to a
    // full registry returns 0 instead of throwing.
    for (uint32_t t = 0; t < registry->count; ++t)
        if (registry->tables[t] == table)
            return 0;
    if (registry->count >= UT_MESSAGE_REGISTRY_CAPACITY)
        throw ut_exception("ut_mem_add_primary_message_table: the message registry is full (" +
                           std::to_string(UT_MESSAGE_REGISTRY_CAPACITY) +
                           " tables); cannot register \"" +
                           (table->component != nullptr ? table->component : "") + "\"");
    // The order of registration is the order of lookup, so an earlier table keeps an identifier
    // that a later one repeats.
    registry->tables[registry->count++] = table;
    return 1;
}

void ut_error_print(_message_context* messages, uint32_t identifier, ...)
{
    if (messages == nullptr)
        throw ut_exception("ut_error_print: no message context");
    // Looked up before va_start, so a throw from here leaves no list open.
    const char* format = format_of(messages->registry, identifier, "ut_error_print");
    va_list arguments;
    va_start(arguments, identifier);
    va_closer closer{arguments};
    formatted_text text(format, arguments, "ut_error_print");
    text.end_with_line_feed();
    text.write(messages->writer, messages->writer_context);
}

void ut_printm(ut_message_registry* registry, ut_text_writer writer, void* writer_context,
               uint32_t identifier, ...)
{
    const char* format = format_of(registry, identifier, "ut_printm");
    va_list arguments;
    va_start(arguments, identifier);
    va_closer closer{arguments};
    formatted_text text(format, arguments, "ut_printm");
    text.write(writer, writer_context);
}

int ut_format_message(const ut_message_registry* registry, char* buffer, size_t size,
                      uint32_t identifier, ...)
{
    const char* format = format_of(registry, identifier, "ut_format_message");
    va_list arguments;
    va_start(arguments, identifier);
    // The result is vsnprintf's own: 12 characters into a buffer of 8 store 7 and a NUL and return
    // 12. A negative result is returned, not thrown.
    const int length = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}
