// kir_text.cpp - the text form of types, constants and terms: the parser and
// the printer (grammar and printing rules: docs/text_form.md).
//
// Neither recurses on the C stack: the parser keeps its open brackets,
// applications and abstractions on explicit stacks, the printer its pending
// work. The parser reads nothing outside the text it is given, owns every
// object it has made until it returns, and so leaves nothing behind when it
// fails (types, constants, variables, terms, and the type constructors it
// registered are all given back).
#include "kir_internal.h"

#include <algorithm>
#include <charconv>
#include <string>

// The message given to the base class starts with the place, as in "2:3: expected a term", while
// offset, line, column and bare reason are also kept apart so that a caller need not take the
// message to pieces.
kir_parse_error::kir_parse_error(uint64_t offset, uint32_t line, uint32_t column,
                                 const std::string& reason)
    : ut_exception(std::to_string(line) + ":" + std::to_string(column) + ": " + reason),
      offset_(offset), line_(line), column_(column), reason_(reason)
{
}

namespace kir
{

namespace
{

// Ends a chain of hidden scope entries: `previous` holds an index into scope_, and no real entry
// can have this one. The parser and the printer both use it.
constexpr size_t no_entry = static_cast<size_t>(-1);

// Compares against ASCII ranges instead of asking the C locale, so the grammar is the same
// everywhere. Bytes from 0x80 up are no letters, which means that a name holding UTF-8 text needs
// quotes.
bool is_letter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}
bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// A digit cannot start a plain name, which lets the parser tell an integer from a name by the
// first character, or by the first two when there is a minus sign.
bool is_name_first(char c) noexcept
{
    return is_letter(c) || c == '_';
}
// The apostrophe counts from the second character on, so x' is a plain name but 'x is not.
bool is_name_rest(char c) noexcept
{
    return is_letter(c) || is_digit(c) || c == '_' || c == '\'';
}

// Whether a name can be written without quotes.
bool is_plain_name(std::string_view name) noexcept
{
    // An empty name is not plain. It prints as two backquotes, which read_name takes as an opening
    // and a closing quote around nothing.
    if (name.empty() || name.size() > KIR_NAME_LIMIT || !is_name_first(name[0]))
        return false;
    for (char c : name.substr(1))
        if (!is_name_rest(c))
            return false;
    return true;
}

// Sorts the tables by print order (the given order among equals).
vector<kir_annotation_table*> order_tables(context* ir, kir_annotation_table* const* tables,
                                           uint32_t count)
{
    // A null array is accepted as long as the count is 0; that is how callers say that they have
    // no annotations.
    if (count != 0 && tables == nullptr)
        throw ut_exception("k_ir: " + std::to_string(count) + " annotation tables, but none given");
    vector<kir_annotation_table*> ordered(memory_allocator<kir_annotation_table*>(ir->memory()));
    ordered.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (tables[i] == nullptr)
            throw ut_exception("k_ir: a null annotation table");
        ordered.push_back(tables[i]);
    }
    // The position in this order is what ties an '@' value to its table, in parsing and in
    // printing alike. Because the sort is stable, tables with the same print_order keep the
    // caller's order, so the same array gives the same assignment both ways.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const kir_annotation_table* a, const kir_annotation_table* b) {
                         return a->print_order < b->print_order;
                     });
    return ordered;
}

// ------------------------------------------------------------------
// Output
// ------------------------------------------------------------------

// Collects text and hands it to the sink in NUL-terminated pieces.
class output
{
  public:
    // The sink is checked here, before any text has been collected, so a null one is reported even
    // if nothing would be printed.
    output(kir_text_sink sink, void* sink_context) : sink_(sink), sink_context_(sink_context)
    {
        if (sink == nullptr)
            throw ut_exception("k_ir: printing needs a text sink (null given)");
    }

    // Turns the quiet failure result into an exception. The printer's own code uses this path; the
    // annotation writers go through writer_sink instead.
    void put(std::string_view text)
    {
        if (!put_quietly(text))
            fail();
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    // Must be called once the last text is put: the buffer is handed on when it is full or here,
    // and no destructor does it, so without this call the tail of the text would not reach the
    // sink.
    void finish()
    {
        if (!flush())
            fail();
    }

    // For the annotation writers, which must not see an exception: reports
    // a failed sink through the result (and remembers it).
    bool put_quietly(std::string_view text) noexcept
    {
        // The buffer is flushed when it is full and more text is waiting. Given 5000 bytes and an
        // empty buffer, the loop copies 4096, flushes, then leaves the other 904 in the buffer for
        // a later put or for finish.
        while (!text.empty()) {
            if (failed_)
                return false;
            if (used_ == capacity && !flush())
                return false;
            const size_t n = std::min(text.size(), capacity - used_);
            std::memcpy(buffer_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
        // Checked once more so that an empty text also reports a sink that has failed earlier.
        return !failed_;
    }
    // Lets the printer find out about a failure after a writer has returned, whatever that writer
    // did with the -1 it got from writer_sink.
    bool failed() const noexcept { return failed_; }
    [[noreturn]] static void fail() { throw ut_exception("k_ir: the text sink reported an error"); }

    // The sink handed to annotation writers: appends to the output.
    static int writer_sink(const char* text, void* self) noexcept
    {
        // A null text counts as nothing written and not as an error; the string_view made below
        // needs a real string to measure.
        if (text == nullptr)
            return 0;
        return static_cast<output*>(self)->put_quietly(text) ? 0 : -1;
    }

  private:
    bool flush() noexcept
    {
        if (failed_)
            return false;
        if (used_ == 0)
            return true;
        // The sink gets no length, so the terminator is what ends the piece. The buffer has one
        // byte more than `capacity`, which leaves room for it even when used_ is 4096.
        buffer_[used_] = '\0';
        used_ = 0;
        // A negative result means failure. The flag stays set, so the sink is not called again and
        // the puts that follow fail at once.
        if (sink_(buffer_, sink_context_) < 0)
            failed_ = true;
        return !failed_;
    }

    static constexpr size_t capacity = 4096;
    kir_text_sink sink_;
    void* sink_context_;
    char buffer_[capacity + 1];
    size_t used_ = 0;
    bool failed_ = false;
};

// The text of `name` between quotes: ` doubled, the control characters as
// the escapes the parser reads (\n, \r, \t, \xHH), and a backslash as \\ where
// the parser would read an escape (before \, n, r, t, x or a control
// character, which prints as an escape), so that a printed
// name stays on its line and reads back the same.
void append_quoted_body(std::string& text, std::string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < name.size(); ++i) {
        const char byte = name[i];
        // Where char is signed, a byte from 0x80 up would be negative: it would pass the `< 0x20`
        // test below and index `hex` out of bounds. The unsigned copy rules that out.
        const unsigned char c = static_cast<unsigned char>(byte);
        // A backslash reads as itself unless an escape follows it: an
        // escape's letter, or a character that is itself printed as an
        // escape (a control character).
        const unsigned char after =
            i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        const bool escape_follows = after == '\\' || after == 'n' || after == 'r' || after == 't' ||
                                    after == 'x' || (after != 0 && (after < 0x20 || after == 0x7F));
        // A backslash is doubled only where it must be. In a name of two backslashes the first is
        // followed by another and prints doubled, while the last has nothing after it and prints
        // alone: three in the text, which the parser reads back as two.
        if (c == '\\' && !escape_follows) {
            text += byte;
            continue;
        }
        switch (c) {
        case '`':
            text += "``";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            // The remaining control characters print as \x and two digits, high half first: byte
            // 0x1B gives hex[1] and hex[11], so \x1B.
            if (c < 0x20 || c == 0x7F) {
                text += "\\x";
                text += hex[c >> 4];
                text += hex[c & 0xF];
            } else {
                text += byte;
            }
        }
    }
}

// Writes a name in the form that read_name turns back into the same bytes, with quotes only where
// the plain form would not do.
void put_name(output& out, std::string_view name)
{
    if (is_plain_name(name)) {
        out.put(name);
        return;
    }
    std::string text(1, '`');
    append_quoted_body(text, name);
    text += '`';
    out.put(text);
}

void put_integer(output& out, int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check. It writes no terminator; the length comes from the
    // end pointer.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.put(std::string_view(digits, static_cast<size_t>(result.ptr - digits)));
}

// Walks the type with a stack of pending items, so the depth of nesting costs heap memory and not
// C stack. An item is either a type still to be printed or, when its type is null, a piece of
// punctuation.
void put_type(context* ir, output& out, const type_node* type)
{
    struct item {
        const type_node* type; // null: `text` is printed
        const char* text;
    };
    work_stack<item, 32> work(ir->memory());
    work.push({type, nullptr});
    while (!work.empty()) {
        const item next = work.pop();
        if (next.type == nullptr) {
            out.put(next.text);
            continue;
        }
        const type_node* t = next.type;
        put_name(out, ir->constructors[t->constructor].name);
        // Without arguments no parentheses are printed; parse_type wants at least one type after
        // '(' and would reject an empty pair.
        if (t->argument_count == 0)
            continue;
        out.put('(');
        // n arguments need n items, n - 1 separators and the closing parenthesis, 2n in all. The
        // widening to size_t comes before the multiplication so that it cannot wrap in 32 bits.
        work.reserve_more(2 * size_t{t->argument_count});
        work.push({nullptr, ")"});
        // Pushed last to first, as the stack hands them back in reverse. For f(a, b) the pushes
        // are ")", b, ", ", a, so they print as a, ", ", b, ")".
        for (uint32_t i = t->argument_count; i-- > 0;) {
            work.push({t->arguments[i], nullptr});
            if (i != 0)
                work.push({nullptr, ", "});
        }
    }
}

// Gives error messages the type as it would be printed. It runs put_type with a sink that appends
// to a string, so messages and printed text follow the same rules.
std::string type_text(context* ir, const type_node* type)
{
    std::string text;
    output out(
        [](const char* piece, void* target) {
            static_cast<std::string*>(target)->append(piece);
            return 0;
        },
        &text);
    put_type(ir, out, type);
    out.finish();
    return text;
}

// ------------------------------------------------------------------
// Parser
// ------------------------------------------------------------------

class parser
{
  public:
    // The initializers run in the order in which the members are declared, and nearly all of them
    // use ir_, so ir_ has to stay the first member.
    parser(environment* env, const kir_text* text, kir_annotation_table* const* tables,
           uint32_t table_count)
        : ir_(env->ir), env_(env), tables_(order_tables(ir_, tables, table_count)),
          type_frames_(memory_allocator<type_frame>(ir_->memory())),
          type_args_(memory_allocator<type_node*>(ir_->memory())),
          frames_(memory_allocator<term_frame>(ir_->memory())),
          terms_(memory_allocator<term_node*>(ir_->memory())),
          binders_(memory_allocator<variable_node*>(ir_->memory())),
          held_variables_(memory_allocator<variable_node*>(ir_->memory())),
          scope_(memory_allocator<scope_entry>(ir_->memory())),
          scope_index_(0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
                       memory_allocator<std::pair<const std::string_view, size_t>>(ir_->memory())),
          free_variables_(
              0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
              memory_allocator<std::pair<const std::string_view, variable_node*>>(ir_->memory())),
          constructor_mark_(ir_->constructors.size())
    {
        // A null record or null characters leave the length at 0, and expect_text then reports an
        // empty text like any other.
        size_t length = 0;
        const char* chars = nullptr;
        if (text != nullptr && text->text != nullptr) {
            chars = text->text;
            length = static_cast<size_t>(text->length);
            // The text ends at its first NUL or at the given length, whichever comes first, so the
            // length may include a terminator.
            if (const void* nul = std::memchr(chars, '\0', length))
                length = static_cast<size_t>(static_cast<const char*>(nul) - chars);
        }
        if (!tables_.empty() && length != 0) {
            // Annotation readers get a NUL-terminated copy, so that even a
            // reader that scans for a terminator cannot run past the text.
            copy_ = static_cast<char*>(allocate(ir_->memory(), length + 1));
            // If this constructor threw after the allocation, the destructor would not run and the
            // copy would leak. Nothing from here on throws, so the allocation must stay the last
            // step that can.
            std::memcpy(copy_, chars, length);
            copy_[length] = '\0';
            // From here on the copy stands for the text. Offsets in errors and the cursor check in
            // read_annotation subtract and compare pointers, so begin_, position_ and end_ must
            // lie in the same buffer.
            chars = copy_;
        }
        begin_ = chars;
        position_ = chars;
        end_ = chars + length;
    }

    // The destructor gives back holds and the text copy, so two parsers sharing them would release
    // them twice.
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    // Runs after success and after an error alike, and gives back what the parser still owns. A
    // result has left these vectors by then, so it is not touched. Terms go first, then variables,
    // then types, and the constructors that types refer to by number go last.
    ~parser()
    {
        for (term_node* t : terms_)
            delete_term_tree(ir_, t);
        for (variable_node* v : held_variables_)
            release(ir_, v);
        for (type_node* t : type_args_)
            release(ir_, t);
        // Constructors registered since the parser was made are dropped on failure only: after
        // success the result may use them.
        if (!succeeded_)
            forget_constructors_from(ir_, constructor_mark_);
        if (copy_ != nullptr)
            release(ir_->memory(), copy_);
    }

    type_node* parse_type_text()
    {
        expect_text();
        type_node* t = parse_type();
        // Between parse_type and the return the hold would belong to nobody if expect_end threw.
        // The guard owns it for that time, and clearing its pointer passes the hold to the caller.
        type_guard guard{ir_, t};
        expect_end("the type");
        guard.type = nullptr;
        succeeded_ = true;
        return t;
    }

    // Tells three forms apart by their start: a literal (an integer or '#'), a symbol written
    // name:type, and the name of a constant in the environment. Each branch must leave exactly one
    // hold in `c`, as the code after them hands that one on.
    constant_node* parse_constant_text()
    {
        expect_text();
        constant_node* c = nullptr;
        const char* at = position_;
        if (at_integer() || *position_ == '#') {
            c = parse_literal();
        } else if (is_name_first(*position_) || *position_ == '`') {
            char name[KIR_NAME_LIMIT + 1];
            const std::string_view view = read_name(name);
            skip_space();
            // Here a symbol may go without its '#', because a constant text has no variables. In a
            // term the same spelling, name:type, declares a free variable.
            if (position_ != end_ && *position_ == ':') {
                ++position_;
                c = symbol_of(view);
            } else {
                const named_entry* entry = find_name(env_, view);
                if (entry == nullptr)
                    error(at, "unknown constant " + quoted(view));
                c = entry->constant;
                // The constant found belongs to the environment's entry, so the caller's own hold
                // is taken here. The other branches return a constant that already carries one.
                hold(c);
            }
        } else {
            error(at, "expected a constant");
        }
        constant_guard guard{ir_, c};
        expect_end("the constant");
        guard.constant = nullptr;
        succeeded_ = true;
        return c;
    }

    term_node* parse_term_text();

  private:
    // Owns one hold on a type for the length of a scope. error() leaves by an exception, so a bare
    // pointer held across further parsing would lose its hold.
    struct type_guard {
        context* ir;
        type_node* type;
        ~type_guard() { release(ir, type); }
    };
    struct constant_guard {
        context* ir;
        constant_node* constant;
        ~constant_guard() { release(ir, constant); }
    };
    // An open type application, from its '(' to its ')'. The arguments lie in type_args_ from
    // `start` on, so their number is the difference in size when the frame closes; `at` points at
    // the constructor's name for errors.
    struct type_frame {
        uint16_t constructor;
        size_t start; // first argument in type_args_
        const char* at;
    };
    // The `top` frame lies under the others for the whole of a term parse, so the close step can
    // look at frames_.back() without testing for an empty stack.
    enum class frame_kind : uint8_t { top, paren, application, abstraction };
    struct term_frame {
        frame_kind kind;
        size_t start;        // application: the head's index in terms_
        size_t binder_start; // abstraction: first binder in binders_
        size_t scope_start;  // abstraction: first scope entry
        const char* at;
    };
    // One visible binder. `name` is a view of the variable's own text, which lives as long as the
    // hold in held_variables_, not of the buffer the name was read into.
    struct scope_entry {
        std::string_view name;
        variable_node* variable;
        size_t previous; // the entry this one hides, or no_entry
    };

    // -- text --

    [[noreturn]] void error(const char* at, const std::string& reason) const
    {
        uint32_t line = 1;
        const char* line_start = begin_;
        for (const char* p = begin_; p < at; ++p) {
            if (*p == '\n') {
                ++line;
                line_start = p + 1;
            }
        }
        throw kir_parse_error(static_cast<uint64_t>(at - begin_), line,
                              static_cast<uint32_t>(at - line_start) + 1, reason);
    }

    // Built by appending: g++ 12 at -O3 warns (-Wrestrict) about the
    // temporaries of `"`" + std::string(...)`, wrongly.
    // Printed text (a type: its names already escaped) in backquotes.
    static std::string in_backquotes(const std::string& printed)
    {
        std::string text(1, '`');
        text += printed;
        text += '`';
        return text;
    }

    // Quotes the name even when it is plain, which sets it off from the words of the message
    // around it.
    static std::string quoted(std::string_view name)
    {
        std::string text(1, '`');
        append_quoted_body(text, name);
        text += '`';
        return text;
    }

    void skip_space() noexcept
    {
        while (position_ != end_ && is_space(*position_))
            ++position_;
    }

    // Skips spaces whether or not `c` follows and does not consume it. Callers step over the
    // character themselves; on a mismatch the position is already at the next token, where an
    // error should point.
    bool next_is(char c) noexcept
    {
        skip_space();
        return position_ != end_ && *position_ == c;
    }

    // Leaves the position on a character that is not a space, so the caller can read *position_
    // without testing for the end again.
    void expect_text()
    {
        skip_space();
        if (position_ == end_)
            error(position_, "the text is empty");
    }

    void expect_end(const char* what)
    {
        skip_space();
        if (position_ == end_)
            return;
        // A stray ')' gets its own message, since it usually means unbalanced parentheses and not
        // a second value.
        if (*position_ == ')')
            error(position_, "unexpected ')'");
        error(position_, std::string("unexpected text after ") + what);
    }

    // A '-' starts an integer only with a digit right after it: "-5" is one, "- 5" is not. The
    // length is tested before position_[1] is read, as the text need not have a terminator.
    bool at_integer() const noexcept
    {
        if (position_ == end_)
            return false;
        if (is_digit(*position_))
            return true;
        return *position_ == '-' && end_ - position_ > 1 && is_digit(position_[1]);
    }

    // A name at the position, plain or quoted, copied into `buffer`.
    std::string_view read_name(char (&buffer)[KIR_NAME_LIMIT + 1])
    {
        const char* at = position_;
        size_t length = 0;
        auto append = [&](char c) {
            // Counts bytes after decoding, so a doubled backquote or an escape counts as one.
            // Stopping at KIR_NAME_LIMIT leaves the last byte of the buffer for the terminator.
            if (length == KIR_NAME_LIMIT)
                error(at, "a name longer than " + std::to_string(KIR_NAME_LIMIT) + " characters");
            buffer[length++] = c;
        };
        if (*position_ == '`') {
            ++position_;
            for (;;) {
                if (position_ == end_)
                    error(at, "a quoted name without its closing '`'");
                char c = *position_++;
                if (c == '`') {
                    // One character of lookahead tells the closing quote from a doubled one. In
                    // `a``b` the quote after a is followed by another and stands for itself; the
                    // one after b is not, so it ends the name.
                    if (position_ == end_ || *position_ != '`')
                        break;
                    ++position_; // "``" stands for one '`'
                } else if (c == '\\') {
                    c = read_escape();
                }
                append(c);
            }
        } else {
            // Relies on the caller having seen a character that can start a name; at any other one
            // this would give an empty name and leave the position where it was.
            while (position_ != end_ && is_name_rest(*position_))
                append(*position_++);
        }
        buffer[length] = '\0';
        // The view lasts as long as the caller's buffer and changes with the next name read into
        // it, so whatever must outlive that uses the text stored in the variable instead.
        return std::string_view(buffer, length);
    }

    // The byte of an escape in a quoted name, the position just after its
    // backslash: \\ \n \r \t, or \x and two hexadecimal digits (not 00: a
    // name holds no NUL). Anything else is no escape: the backslash stands
    // for itself and the position stays where it is.
    char read_escape()
    {
        // A backslash at the very end stands for itself; read_name then finds no closing quote and
        // reports that.
        if (position_ == end_)
            return '\\';
        switch (*position_) {
        case '\\':
            ++position_;
            return '\\';
        case 'n':
            ++position_;
            return '\n';
        case 'r':
            ++position_;
            return '\r';
        case 't':
            ++position_;
            return '\t';
        case 'x': {
            // Three bytes are needed, the x and two digits. With fewer left the backslash is taken
            // literally, and the x is read next as an ordinary character.
            if (end_ - position_ < 3)
                return '\\';
            const int high = hex_digit(position_[1]);
            const int low = hex_digit(position_[2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0))
                return '\\';
            position_ += 3;
            // For \x1B the digits are 1 and 11, giving 1 * 16 + 11 = 27.
            return static_cast<char>(high * 16 + low);
        }
        default:
            return '\\';
        }
    }

    // Takes digits of either case and gives -1 for anything else, which read_escape uses to decide
    // that there is no escape.
    static int hex_digit(char d) noexcept
    {
        return d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
    }

    int64_t read_integer()
    {
        const char* at = position_;
        const bool negative = *position_ == '-';
        if (negative)
            ++position_;
        uint64_t magnitude = 0;
        // The magnitude is built unsigned, since the negative range reaches one further than the
        // positive: 2^63 against 2^63 - 1.
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        bool too_large = false;
        while (position_ != end_ && is_digit(*position_)) {
            const uint64_t digit = static_cast<uint64_t>(*position_++ - '0');
            // Tests before multiplying, so the sum cannot wrap. For a positive number that has
            // reached 922337203685477580, the digit 7 gives (limit - 7) / 10 = 922337203685477580
            // and fits, while 8 gives ...579 and is too large.
            if (magnitude > (limit - digit) / 10)
                too_large = true;
            else
                magnitude = magnitude * 10 + digit;
        }
        if (too_large)
            error(at, "an integer out of the 64-bit range");
        // 2^63 does not fit in int64_t, so it cannot be converted and then negated like the other
        // magnitudes; the smallest value is returned directly.
        if (negative)
            return magnitude == uint64_t{1} << 63 ? std::numeric_limits<int64_t>::min()
                                                  : -static_cast<int64_t>(magnitude);
        return static_cast<int64_t>(magnitude);
    }

    // -- types --

    // A type at the position, with one hold for the caller.
    type_node* parse_type()
    {
        // The type is complete when the frames are back at this height. For f(a, g(b)): f opens a
        // frame at 0, a is stored, g opens one at 1, b is stored; the first ')' turns b into g(b),
        // the second turns a and g(b) into the result.
        const size_t base = type_frames_.size();
        char name[KIR_NAME_LIMIT + 1];
        for (;;) {
            skip_space();
            if (position_ == end_)
                error(position_, "unexpected end of text, expected a type");
            if (!is_name_first(*position_) && *position_ != '`')
                error(position_, "expected a type");
            const char* at = position_;
            // Registers a name that is new to the context at once, before it is known whether the
            // rest of the text parses. The destructor takes such constructors back if it does not.
            const uint16_t constructor = register_constructor(ir_, read_name(name));
            if (next_is('(')) {
                ++position_;
                type_frames_.push_back({constructor, type_args_.size(), at});
                // Goes straight back to reading a type, so "f()" is an error; a constructor
                // without arguments is written without parentheses.
                continue;
            }
            // Room is made before the type is: if the vector had to grow afterwards and failed,
            // the new hold would be lost.
            reserve_one(type_args_);
            type_args_.push_back(intern_type(ir_, constructor, 0, nullptr));
            // Close what the type completes.
            for (;;) {
                // Tested before any punctuation is looked at, so a ',' or ')' after a finished
                // type is left for the caller, as in the arguments of a term.
                if (type_frames_.size() == base) {
                    type_node* t = type_args_.back();
                    type_args_.pop_back();
                    return t;
                }
                skip_space();
                if (position_ != end_ && *position_ == ',') {
                    ++position_;
                    // Leaves the inner loop to read another type, which must follow: "f(a,)" ends
                    // in "expected a type".
                    break;
                }
                if (position_ == end_)
                    error(position_, "unexpected end of text, expected ',' or ')' in a type");
                if (*position_ != ')')
                    error(position_, "expected ',' or ')' in a type");
                ++position_;
                // A copy, not a reference, since the frame is popped before this block ends.
                const type_frame frame = type_frames_.back();
                const size_t count = type_args_.size() - frame.start;
                if (count > std::numeric_limits<uint16_t>::max())
                    error(frame.at, "a type with more than 65535 arguments");
                type_node* t = intern_type(ir_, frame.constructor, static_cast<uint32_t>(count),
                                           &type_args_[frame.start]);
                // The parser's holds on the arguments are given back after the new type has been
                // made from them; released earlier, they could be gone before intern_type reads
                // them.
                for (size_t i = frame.start; i < type_args_.size(); ++i)
                    release(ir_, type_args_[i]);
                type_args_.resize(frame.start);
                type_args_.push_back(t); // room: at least one argument was just dropped
                type_frames_.pop_back();
            }
        }
    }

    // -- constants --

    // INTEGER [':' type] or '#' NAME ':' type; one hold for the caller.
    constant_node* parse_literal()
    {
        // The '#' form must name its type. Without the ':' nothing would say which type the symbol
        // belongs to, whereas an integer has int_type to fall back on.
        if (*position_ == '#') {
            ++position_;
            if (position_ == end_ || (!is_name_first(*position_) && *position_ != '`'))
                error(position_, "expected a symbol after '#'");
            char name[KIR_NAME_LIMIT + 1];
            const std::string_view view = read_name(name);
            if (!next_is(':'))
                error(position_, "expected ':' and the symbol's type");
            ++position_;
            return symbol_of(view);
        }
        const int64_t value = read_integer();
        // Starts empty and is filled in either branch below, so one guard covers the failure of
        // the kind check and of intern_constant.
        type_guard type{ir_, nullptr};
        if (next_is(':')) {
            ++position_;
            skip_space();
            const char* type_at = position_;
            type.type = parse_type();
            // The type decides whether its constants are integers or symbols; a mismatch is
            // reported at the type and not at the number.
            if (value_kind_of(ir_, type.type) != KIR_VALUE_INTEGER)
                error(type_at,
                      "type " + in_backquotes(type_text(ir_, type.type)) + " does not hold integers");
        } else {
            // The guard releases whatever it owns, so the built-in type needs a hold of its own
            // here, to match the one that parse_type returns in the other branch.
            hold(ir_->int_type);
            type.type = ir_->int_type;
        }
        return intern_constant(ir_, type.type, value, {});
    }

    // The symbol `name` of the type at the position; one hold for the caller.
    constant_node* symbol_of(std::string_view name)
    {
        skip_space();
        const char* type_at = position_;
        type_guard guard{ir_, parse_type()};
        // `name` is a view of the caller's buffer and survives this call because parse_type reads
        // into a buffer of its own.
        if (value_kind_of(ir_, guard.type) != KIR_VALUE_SYMBOL)
            error(type_at,
                  "type " + in_backquotes(type_text(ir_, guard.type)) + " holds integers, not symbols");
        return intern_constant(ir_, guard.type, 0, name);
    }

    // -- terms --

    variable_node* new_variable(type_node* type, std::string_view name)
    {
        // Room comes first, so that no failure can fall between taking the hold and recording it.
        // The pointer returned is borrowed: the hold stays in held_variables_ until the parser
        // goes, even if no term comes to use the variable.
        reserve_one(held_variables_);
        variable_node* v = make_variable(ir_, type, name);
        hold(v);
        held_variables_.push_back(v);
        return v;
    }

    void push_scope(variable_node* v)
    {
        // Taken from the variable and not from the text just read, because the reader's buffer is
        // overwritten by the next binder while this view serves as a map key.
        const std::string_view name(v->name);
        auto it = scope_index_.find(name);
        const size_t index = scope_.size();
        // Links to the entry that this one hides. With two binders named x, entry 0 has no_entry
        // and entry 1 has 0; the index gives 1 while both are open and goes back to 0 when the
        // inner one closes.
        scope_.push_back({name, v, it == scope_index_.end() ? no_entry : it->second});
        if (it != scope_index_.end()) {
            // The key stays a view of the outermost variable's name. That is sound because the
            // entry which introduced the key is also the last one to go.
            it->second = index;
            return;
        }
        // If the map cannot grow, the entry just pushed is taken off again, so scope_ and
        // scope_index_ do not drift apart.
        cleanup unpush([&] { scope_.pop_back(); });
        scope_index_.emplace(name, index);
        unpush.dismiss();
    }

    // Undoes push_scope from the innermost entry outwards. The order matters, since each
    // `previous` link refers to the state just before its own entry was added.
    void pop_scope(size_t start) noexcept
    {
        while (scope_.size() > start) {
            const scope_entry& entry = scope_.back();
            auto it = scope_index_.find(entry.name);
            if (entry.previous == no_entry)
                scope_index_.erase(it);
            else
                it->second = entry.previous;
            scope_.pop_back();
        }
    }

    // Finds the innermost binder of that name, or null when the name is not bound at this place.
    variable_node* bound(std::string_view name) const noexcept
    {
        auto it = scope_index_.find(name);
        return it == scope_index_.end() ? nullptr : scope_[it->second].variable;
    }

    void open_abstraction()
    {
        const char* at = position_;
        ++position_; // '\'
        // The heights of both stacks before the first binder: close_abstraction cuts back to them,
        // and the difference in binders_ is the number of variables.
        const size_t binder_start = binders_.size();
        const size_t scope_start = scope_.size();
        char name[KIR_NAME_LIMIT + 1];
        for (;;) {
            skip_space();
            if (position_ == end_)
                error(position_, "unexpected end of text, expected a variable or '.'");
            if (*position_ == '.') {
                ++position_;
                break;
            }
            if (!is_name_first(*position_) && *position_ != '`')
                error(position_, "expected a variable or '.'");
            const std::string_view view = read_name(name);
            if (!next_is(':'))
                error(position_, "expected ':' and the variable's type");
            ++position_;
            // The guard covers the parser's hold on the type for this turn of the loop and gives
            // it back once the variable has been made.
            type_guard type{ir_, parse_type()};
            reserve_one(binders_);
            variable_node* v = new_variable(type.type, view);
            binders_.push_back(v);
            // Each binder is visible as soon as it is read, so a second one of the same name in
            // the same list hides the first.
            push_scope(v);
        }
        // Pushed once the '.' has been read. Until then the variables are kept by held_variables_
        // alone, which is enough to clean up after an error in the binder list.
        frames_.push_back({frame_kind::abstraction, 0, binder_start, scope_start, at});
    }

    void close_abstraction()
    {
        // Copied, because the frame is popped at the end of this method.
        const term_frame frame = frames_.back();
        const size_t count = binders_.size() - frame.binder_start;
        term_node* t = make_abstraction(ir_, 0, static_cast<uint32_t>(count),
                                        binders_.data() + frame.binder_start, terms_.back());
        // The new term takes the place of its body, which it now contains, so the size of terms_
        // stays the same and no push can fail.
        terms_.back() = t;
        // The binders go out of scope only after the term is built, so the names mean again what
        // they meant outside.
        pop_scope(frame.scope_start);
        binders_.resize(frame.binder_start);
        frames_.pop_back();
    }

    void close_application()
    {
        const term_frame frame = frames_.back();
        // The head lies at `start` with its arguments behind it: for f(a, b) with f at 0 the size
        // is 3, and 3 - 0 - 1 = 2 arguments.
        const size_t count = terms_.size() - frame.start - 1;
        // The maximum itself is refused too: the finished node counts its head among its
        // arguments, as the printer's use of arguments[0] shows, so one more than `count` must
        // still fit.
        if (count >= std::numeric_limits<uint32_t>::max())
            error(frame.at, "an application of too many arguments");
        term_node* t =
            make_application(ir_, 0, terms_[frame.start], terms_.data() + frame.start + 1,
                             static_cast<uint32_t>(count));
        // Drops the pointers, not the terms: head and arguments now belong to the application.
        terms_.resize(frame.start);
        terms_.push_back(t); // room: the head was just dropped
        frames_.pop_back();
    }

    // A constant, variable or named constant term at the position.
    term_node* parse_atom()
    {
        const char* at = position_;
        if (at_integer() || *position_ == '#') {
            // The guard gives back the hold from parse_literal once the term has been made, or if
            // making it fails.
            constant_guard c{ir_, parse_literal()};
            return make_constant_term(ir_, 0, c.constant);
        }
        if (!is_name_first(*position_) && *position_ != '`') {
            if (*position_ == ')' || *position_ == ',')
                error(at, std::string("unexpected '") + *position_ + "', expected a term");
            error(at, "expected a term");
        }
        char name[KIR_NAME_LIMIT + 1];
        const std::string_view view = read_name(name);
        if (next_is(':')) {
            // A free variable, declared with its type.
            if (bound(view) != nullptr)
                error(at, quoted(view) + " is bound here: only a free variable is given a type");
            ++position_;
            type_guard type{ir_, parse_type()};
            // A free variable may be declared again as long as the type agrees. Types are
            // interned, so equal types are the same node and comparing pointers is enough.
            auto known = free_variables_.find(view);
            variable_node* v;
            if (known != free_variables_.end()) {
                v = known->second;
                if (v->type != type.type)
                    error(at, "free variable " + quoted(view) + " was declared with type " +
                                  in_backquotes(type_text(ir_, v->type)));
            } else {
                v = new_variable(type.type, view);
                // The key views the variable's stored name, since `name` above is gone when this
                // method returns.
                free_variables_.emplace(std::string_view(v->name), v);
            }
            return make_variable_term(ir_, 0, v);
        }
        // The order is binder, declared free variable, then named constant, so a variable hides a
        // constant of the same name. The printer's printable_name depends on this order and must
        // change with it.
        if (variable_node* v = bound(view))
            return make_variable_term(ir_, 0, v);
        auto known = free_variables_.find(view);
        if (known != free_variables_.end())
            return make_variable_term(ir_, 0, known->second);
        if (const named_entry* entry = find_name(env_, view))
            return make_constant_term(ir_, 0, entry->constant);
        // Also the answer to a free variable used before its declaration: its first occurrence in
        // the text must carry the type.
        error(at, "unknown name " + quoted(view));
    }

    // '@' and the value of the next table, read by the table's reader.
    void read_annotation(term_node* term, uint32_t index)
    {
        const char* at = position_;
        ++position_; // '@'
        // `index` is the number of values already read for this term, so the first '@' belongs to
        // the first table in print order, the second to the next one.
        if (index >= tables_.size())
            error(at, tables_.empty() ? "an annotation, but no annotation table is given"
                                      : "more annotations than annotation tables");
        kir_annotation_table* table = tables_[index];
        if (table->read == nullptr) {
            // No reader: the value's text is skipped through its terminator.
            const void* stop =
                std::memchr(position_, table->terminator, static_cast<size_t>(end_ - position_));
            if (stop == nullptr)
                error(at, "an annotation without its terminator");
            // The skipped value is not stored; parsing goes on right after the terminator.
            position_ = static_cast<const char*>(stop) + 1;
            return;
        }
        // Cleared first, so bytes that the reader does not write are zero and not left over from
        // the stack.
        unsigned char value[16] = {};
        ut_text_cursor cursor{position_, static_cast<uint64_t>(end_ - position_)};
        table->read(&ir_->pub, table, &cursor, value);
        // The reader may have put any pointer into its cursor, and ordering pointers into
        // different objects is not defined in C++, so the check is made on integers. The position
        // must lie between the old one and the end, and `remaining` must agree with it.
        const auto from = reinterpret_cast<uintptr_t>(position_);
        const auto to = reinterpret_cast<uintptr_t>(cursor.position);
        const auto last = reinterpret_cast<uintptr_t>(end_);
        if (to < from || to > last || cursor.remaining != last - to)
            error(at, "the annotation's reader left its cursor outside the text");
        position_ = cursor.position;
        kst_set_vt_annotation(&ir_->pub, table, term, term->id, value);
    }

    context* ir_;
    environment* env_;
    vector<kir_annotation_table*> tables_;
    // Null when the caller's text is read in place; otherwise owned and released by the
    // destructor.
    char* copy_ = nullptr;
    const char* begin_ = nullptr;
    const char* position_ = nullptr;
    const char* end_ = nullptr;

    vector<type_frame> type_frames_;
    vector<type_node*> type_args_; // one hold each
    vector<term_frame> frames_;
    vector<term_node*> terms_;              // partial terms, owned
    vector<variable_node*> binders_;        // of the open abstractions
    vector<variable_node*> held_variables_; // every variable made here, one hold each
    vector<scope_entry> scope_;
    // Maps a name to the index of its innermost entry in scope_; hidden entries are reached
    // through their `previous` links.
    hash_map<std::string_view, size_t> scope_index_;
    hash_map<std::string_view, variable_node*> free_variables_;
    size_t constructor_mark_;
    // Set as the last step before a result is returned, so any exception leaves it false and the
    // destructor cleans up in full.
    bool succeeded_ = false;
};

// A loop of three steps: `term` reads an atom or opens a bracket, `postfix` takes '@' values and
// argument lists, `close` finishes the innermost frame. For f(a, b): f, postfix sees '(' and opens
// a frame, a, close sees ',', b, close sees ')' and builds the application, postfix finds nothing
// more, and close reaches the top frame.
term_node* parser::parse_term_text()
{
    expect_text();
    frames_.push_back({frame_kind::top, 0, 0, 0, position_});
    enum class step { term, postfix, close } next = step::term;
    uint32_t annotations = 0; // values read for the term in hand
    for (;;) {
        switch (next) {
        case step::term: {
            skip_space();
            if (position_ == end_)
                error(position_, "unexpected end of text, expected a term");
            if (*position_ == '(') {
                frames_.push_back({frame_kind::paren, 0, 0, 0, position_});
                ++position_;
                continue;
            }
            if (*position_ == '\\') {
                open_abstraction();
                continue;
            }
            // Makes room before the atom exists, so that a finished term cannot be lost between
            // parse_atom and the vector that owns it.
            reserve_one(terms_);
            terms_.push_back(parse_atom());
            annotations = 0;
            next = step::postfix;
            continue;
        }
        case step::postfix:
            skip_space();
            if (position_ != end_ && *position_ == '@') {
                // Values go to the last complete term. In f(x)@v that is the application, since
                // close_application has already replaced f and x by it.
                read_annotation(terms_.back(), annotations++);
                continue;
            }
            if (position_ != end_ && *position_ == '(') {
                // The finished term becomes the head. Because an application comes back to this
                // step, f(a)(b) applies the result of f(a) to b.
                frames_.push_back({frame_kind::application, terms_.size() - 1, 0, 0, position_});
                ++position_;
                // An empty argument list is accepted for terms, unlike for types, and is closed at
                // once because the term step would demand a term.
                if (next_is(')')) {
                    ++position_;
                    close_application();
                    annotations = 0;
                    continue;
                }
                next = step::term;
                continue;
            }
            next = step::close;
            continue;
        case step::close: {
            const term_frame& frame = frames_.back();
            switch (frame.kind) {
            case frame_kind::top: {
                // Checked while the term still lies in terms_, so text left over raises an error
                // with the destructor still owning the term.
                expect_end("the term");
                term_node* t = terms_.back();
                terms_.pop_back();
                succeeded_ = true;
                return t;
            }
            case frame_kind::paren:
                skip_space();
                if (position_ == end_)
                    error(position_, "unexpected end of text, expected ')'");
                if (*position_ != ')')
                    error(position_, "expected ')'");
                ++position_;
                // Parentheses leave no node behind: after (x@p)@q the second value goes to the
                // second table, just as in x@p@q.
                frames_.pop_back();
                next = step::postfix; // the values read inside still count
                continue;
            case frame_kind::application:
                skip_space();
                if (position_ == end_)
                    error(position_, "unexpected end of text, expected ',' or ')'");
                if (*position_ == ',') {
                    ++position_;
                    next = step::term;
                    continue;
                }
                if (*position_ != ')')
                    error(position_, "expected ',' or ')'");
                ++position_;
                close_application();
                annotations = 0;
                next = step::postfix;
                continue;
            case frame_kind::abstraction:
                // Reached when nothing more can follow the body, so an abstraction extends as far
                // to the right as possible. The step stays `close`, and the enclosing frame judges
                // the next character. An annotation or an argument list for the abstraction itself
                // therefore needs parentheses around it.
                close_abstraction();
                annotations = 0;
                continue; // the body took every postfix
            }
        }
        }
    }
}

// ------------------------------------------------------------------
// Printer
// ------------------------------------------------------------------

// Names of the printer's own (renamed variables), kept until it is done.
class name_store
{
  public:
    explicit name_store(_memory_context* memory)
        : memory_(memory), blocks_(memory_allocator<char*>(memory))
    {
    }
    name_store(const name_store&) = delete;
    name_store& operator=(const name_store&) = delete;
    ~name_store()
    {
        for (char* block : blocks_)
            release(memory_, block);
    }
    // Each text has its own block, so the views handed out stay valid while blocks_ grows; the
    // printer keeps them as map keys.
    std::string_view keep(std::string_view text)
    {
        reserve_one(blocks_);
        auto* block = static_cast<char*>(allocate(memory_, text.size() + 1));
        std::memcpy(block, text.data(), text.size());
        block[text.size()] = '\0';
        blocks_.push_back(block);
        return std::string_view(block, text.size());
    }

  private:
    _memory_context* memory_;
    vector<char*> blocks_;
};

class printer
{
  public:
    printer(environment* env, output& out, kir_annotation_table* const* tables,
            uint32_t table_count)
        : ir_(env->ir), env_(env), out_(out), tables_(order_tables(ir_, tables, table_count)),
          names_(ir_->memory()), variable_names_(make_set()), free_names_(make_set()),
          free_index_(
              0, std::hash<const variable_node*>(), std::equal_to<const variable_node*>(),
              memory_allocator<std::pair<const variable_node* const, size_t>>(ir_->memory())),
          free_(memory_allocator<free_variable>(ir_->memory())),
          scope_(memory_allocator<scope_entry>(ir_->memory())),
          scope_index_(
              0, std::hash<const variable_node*>(), std::equal_to<const variable_node*>(),
              memory_allocator<std::pair<const variable_node* const, size_t>>(ir_->memory())),
          scope_names_(
              0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
              memory_allocator<std::pair<const std::string_view, uint32_t>>(ir_->memory())),
          next_suffix_(0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
                       memory_allocator<std::pair<const std::string_view, uint64_t>>(ir_->memory()))
    {
        // Checked before printing starts, so a table without a writer is reported before the sink
        // has received any text.
        for (const kir_annotation_table* table : tables_)
            if (table->write == nullptr)
                throw ut_exception("k_ir: printing an annotation table that has no writer");
    }

    // The order is fixed: fresh names must avoid the names of all variables, so those are
    // collected first, and binders must avoid the free variables' printed names, so those are
    // settled before the printing pass. Nothing is reset afterwards; a printer serves one term.
    void print(const term_node* term)
    {
        collect_variables(term);
        name_free_variables();
        print_term(term);
    }

  private:
    using name_set = hash_set<std::string_view>;
    name_set make_set()
    {
        return name_set(0, std::hash<std::string_view>(), std::equal_to<std::string_view>(),
                        memory_allocator<std::string_view>(ir_->memory()));
    }

    struct free_variable {
        const variable_node* variable;
        std::string_view name;
        bool declared; // printed with its type already
    };
    // Unlike the parser's scope this one is searched by variable and not by name, because
    // different variables may share a name. `previous` covers the same variable bound again
    // further in.
    struct scope_entry {
        const variable_node* variable;
        std::string_view name;
        size_t previous;
    };

    // First pass: the names of every variable of the term, and its free
    // variables in the order in which they first occur.
    void collect_variables(const term_node* term)
    {
        // Counts how many enclosing abstractions bind each variable at the current point. Entries
        // that fall to zero are erased, so being in the map means being bound here.
        hash_map<const variable_node*, uint32_t> depth(
            0, std::hash<const variable_node*>(), std::equal_to<const variable_node*>(),
            memory_allocator<std::pair<const variable_node* const, uint32_t>>(ir_->memory()));
        struct item {
            const term_node* term;
            bool leave;
        };
        work_stack<item, 64> work(ir_->memory());
        work.push({term, false});
        while (!work.empty()) {
            const item next = work.pop();
            const term_node* t = next.term;
            if (t == nullptr)
                continue;
            switch (kir_kind(t)) {
            case KIR_CONSTANT:
                break;
            case KIR_VARIABLE: {
                const variable_node* v = kir_variable_of(t);
                // A bound occurrence adds nothing, as its name was entered at the binder. The same
                // variable may still occur free elsewhere in the term and is then recorded there.
                if (depth.count(v) != 0)
                    break;
                variable_names_.insert(v->name);
                if (free_index_.count(v) == 0) {
                    reserve_one(free_);
                    free_index_.emplace(v, free_.size());
                    free_.push_back({v, {}, false});
                }
                break;
            }
            case KIR_ABSTRACTION: {
                auto* a = reinterpret_cast<const kir_abstraction*>(t);
                // The second visit, after the body: undoes the counts. A variable bound by two
                // nested abstractions goes from 2 to 1 and stays bound until the outer one is left
                // as well.
                if (next.leave) {
                    for (uint32_t i = 0; i < a->variable_count; ++i) {
                        auto it = depth.find(a->variables[i]);
                        if (--it->second == 0)
                            depth.erase(it);
                    }
                    break;
                }
                for (uint32_t i = 0; i < a->variable_count; ++i) {
                    variable_names_.insert(a->variables[i]->name);
                    ++depth[a->variables[i]];
                }
                // Pushed before the body so that it comes off after the whole body has been
                // walked.
                work.push({t, true});
                work.push({a->body, false});
                break;
            }
            default: {
                auto* a = reinterpret_cast<const kir_application*>(t);
                work.reserve_more(a->argument_count);
                // Pushed in reverse so that they are visited left to right, the order in which
                // they print; the list of free variables depends on that.
                for (uint32_t i = a->argument_count; i-- > 0;)
                    work.push({a->arguments[i], false});
                break;
            }
            }
        }
    }

    // A name `base`_k that is no variable's own name, no named constant's,
    // and not `taken`. k counts up through the print for each base name, so
    // that renaming stays linear however many variables share a name.
    template <class Taken> std::string_view fresh_name(std::string_view base, Taken taken)
    {
        // Starts at 0, so the first suffix tried is _1. The key is a view of a variable's own
        // name, which outlives the print.
        uint64_t& k = next_suffix_[base];
        for (;;) {
            std::string suffix(1, '_');
            suffix += std::to_string(++k);
            // The base is cut so that the result stays within KIR_NAME_LIMIT, beyond which
            // read_name refuses a name: with the suffix "_12", a base of full length loses its
            // last three bytes.
            std::string candidate(
                base.substr(0, std::min(base.size(), KIR_NAME_LIMIT - suffix.size())));
            candidate += suffix;
            // If x is taken and some variable of the term is itself called x_1, the result is x_2.
            // Avoiding the names of constants matters too, since a renamed variable would
            // otherwise hide a constant that prints by its name.
            if (variable_names_.count(candidate) != 0 || find_name(env_, candidate) != nullptr ||
                taken(std::string_view(candidate)))
                continue;
            return names_.keep(candidate);
        }
    }

    // Free variables keep their names unless an earlier one has it.
    void name_free_variables()
    {
        for (free_variable& f : free_) {
            const std::string_view base(f.variable->name);
            // Three different free variables called x print as x, x_1 and x_2, in the order of
            // their first occurrence.
            if (free_names_.count(base) == 0)
                f.name = base;
            else
                f.name =
                    fresh_name(base, [&](std::string_view n) { return free_names_.count(n) != 0; });
            free_names_.insert(f.name);
        }
    }

    // A binder keeps its name unless that would hide a free variable or a
    // variable bound further out.
    std::string_view binder_name(const variable_node* v)
    {
        const std::string_view base(v->name);
        // The free variables of the whole term count, not just those under this binder. That may
        // rename more than needed, but it also keeps a declaration name:type from meeting a binder
        // of that name, which parse_atom rejects.
        auto taken = [&](std::string_view n) {
            return free_names_.count(n) != 0 || scope_names_.count(n) != 0;
        };
        return taken(base) ? fresh_name(base, taken) : base;
    }

    void push_binder(const variable_node* v)
    {
        // Chosen before the binder is entered in scope_names_; afterwards it would find its own
        // name taken.
        const std::string_view name = binder_name(v);
        auto it = scope_index_.find(v);
        reserve_one(scope_);
        ++scope_names_[name];
        const size_t index = scope_.size();
        scope_.push_back({v, name, it == scope_index_.end() ? no_entry : it->second});
        if (it != scope_index_.end())
            it->second = index;
        else
            scope_index_.emplace(v, index);
    }

    // Takes binders off in the reverse of push_binder, so the name counts and the `previous` links
    // return to what they were before the abstraction.
    void pop_binders(uint32_t count) noexcept
    {
        for (uint32_t i = 0; i < count; ++i) {
            const scope_entry& entry = scope_.back();
            auto named = scope_names_.find(entry.name);
            if (--named->second == 0)
                scope_names_.erase(named);
            auto it = scope_index_.find(entry.variable);
            if (entry.previous == no_entry)
                scope_index_.erase(it);
            else
                it->second = entry.previous;
            scope_.pop_back();
        }
    }

    // Asked before an abstraction is printed, because its opening parenthesis has to go out before
    // the annotations are reached.
    bool has_annotations(const term_node* t) const
    {
        unsigned char value[16];
        for (kir_annotation_table* table : tables_)
            if (kst_get_vt_annotation(&ir_->pub, table, t, t->id, value) != 0)
                return true;
        return false;
    }

    // '@' and the writer's text for each table, up to the last one that has
    // a value for the term (an earlier table without one writes its zeros).
    void put_annotations(const term_node* t)
    {
        unsigned char value[16];
        size_t last = 0;
        // With three tables and a value in the second alone, `last` becomes 2: two '@' fields are
        // written and the third table gets none. The first field cannot be left out, as the parser
        // assigns values by position.
        for (size_t i = 0; i < tables_.size(); ++i)
            if (kst_get_vt_annotation(&ir_->pub, tables_[i], t, t->id, value) != 0)
                last = i + 1;
        for (size_t i = 0; i < last; ++i) {
            kir_annotation_table* table = tables_[i];
            kst_get_vt_annotation(&ir_->pub, table, t, t->id, value);
            out_.put('@');
            table->write(&ir_->pub, table, value, &out_, &output::writer_sink);
            // A writer only sees -1 from its sink, and what it does with that is its own affair;
            // the failure is raised here, once it has returned.
            if (out_.failed())
                output::fail();
        }
    }

    // How a constant prints: by name when its name reaches it here.
    const named_entry* printable_name(const constant_node* c) const
    {
        const named_entry* entry = name_of(env_, c);
        if (entry == nullptr)
            return nullptr;
        const std::string_view name(entry_name(entry), entry->length);
        // The name is given up when any variable of the term has it, since the parser looks for
        // variables first. Names made by fresh_name need no check here, as they already avoid
        // those of constants.
        return variable_names_.count(name) != 0 ? nullptr : entry;
    }

    void put_constant(const constant_node* c, const named_entry* name)
    {
        if (name != nullptr) {
            put_name(out_, std::string_view(entry_name(name), name->length));
            return;
        }
        if (c->value_kind == KIR_VALUE_SYMBOL) {
            out_.put('#');
            put_name(out_, c->value.symbol);
            out_.put(':');
            put_type(ir_, out_, c->type);
            return;
        }
        put_integer(out_, c->value.integer);
        // The type is left out for int_type, which is what parse_literal assumes when no ':'
        // follows the number.
        if (c->type != ir_->int_type) {
            out_.put(':');
            put_type(ir_, out_, c->type);
        }
    }

    // `head` is a term in the place of an applied function, where some forms need parentheses; the
    // two close actions do what must wait until the parts of a term have been printed.
    enum class action : uint8_t { term, head, text, close_application, close_abstraction };
    struct item {
        action what;
        bool parens;
        const term_node* term;
        const char* text;
    };

    void print_term(const term_node* root)
    {
        work_stack<item, 64> work(ir_->memory());
        work.push({action::term, false, root, nullptr});
        while (!work.empty()) {
            const item next = work.pop();
            switch (next.what) {
            case action::text:
                out_.put(next.text);
                break;
            case action::close_application:
                out_.put(')');
                // After the ')', so that the parser gives the values to the application and not to
                // its last argument.
                put_annotations(next.term);
                break;
            case action::close_abstraction:
                // The parenthesis comes before the annotations; the other way round, the parser
                // would attach them to the body.
                if (next.parens)
                    out_.put(')');
                put_annotations(next.term);
                // The binders stay open until the body is done, as its variables look up their
                // printed names in scope_.
                pop_binders(reinterpret_cast<const kir_abstraction*>(next.term)->variable_count);
                break;
            case action::term:
            case action::head:
                visit(work, next.term, next.what == action::head);
                break;
            }
        }
    }

    void visit(work_stack<item, 64>& work, const term_node* t, bool head)
    {
        if (t == nullptr) {
            out_.put('?'); // an empty slot; not readable
            return;
        }
        switch (kir_kind(t)) {
        case KIR_CONSTANT: {
            const constant_node* c = kir_constant_of(t);
            const named_entry* name = printable_name(c);
            const bool typed =
                name == nullptr && (c->value_kind == KIR_VALUE_SYMBOL || c->type != ir_->int_type);
            // Without parentheses the argument list would be read as part of the type: in #c:t(x)
            // the parser takes (x) as arguments of t. The same holds for a declared variable
            // further down.
            if (head && typed)
                out_.put('(');
            put_constant(c, name);
            if (head && typed)
                out_.put(')');
            put_annotations(t);
            break;
        }
        case KIR_VARIABLE: {
            const variable_node* v = kir_variable_of(t);
            // Looked up by node, so a variable finds the name its own binder was given, even when
            // another variable has the same original name.
            auto bound = scope_index_.find(v);
            if (bound != scope_index_.end()) {
                put_name(out_, scope_[bound->second].name);
            } else {
                // The lookup is not tested, because collect_variables has walked the same term and
                // recorded each free variable; print must not skip that pass.
                free_variable& f = free_[free_index_.find(v)->second];
                const bool typed = !f.declared;
                if (head && typed)
                    out_.put('(');
                put_name(out_, f.name);
                if (typed) {
                    out_.put(':');
                    put_type(ir_, out_, v->type);
                    // The type goes with the first occurrence, where the parser needs it to
                    // declare the variable; later ones print the name alone.
                    f.declared = true;
                }
                if (head && typed)
                    out_.put(')');
            }
            put_annotations(t);
            break;
        }
        case KIR_ABSTRACTION: {
            auto* a = reinterpret_cast<const kir_abstraction*>(t);
            // The body would otherwise swallow what follows: an argument list or an '@' would go
            // to the end of the body and not to the abstraction. As an argument or as the body of
            // another abstraction it needs no parentheses.
            const bool parens = head || has_annotations(t);
            work.reserve_more(2);
            if (parens)
                out_.put('(');
            out_.put('\\');
            for (uint32_t i = 0; i < a->variable_count; ++i) {
                if (i != 0)
                    out_.put(' ');
                const variable_node* v = a->variables[i];
                // Must come before the name is printed, since it chooses the name. Earlier binders
                // of the same list count as taken, so two variables called x print as x and, if
                // nothing else has that name, x_1.
                push_binder(v);
                put_name(out_, scope_.back().name);
                out_.put(':');
                put_type(ir_, out_, v->type);
            }
            out_.put(". ");
            work.push({action::close_abstraction, parens, t, nullptr});
            work.push({action::term, false, a->body, nullptr});
            break;
        }
        default: {
            auto* a = reinterpret_cast<const kir_application*>(t);
            const uint32_t count = a->argument_count;
            // A head with two arguments has count 3 and pushes six items: the close, two
            // arguments, one separator, "(" and the head. The extra 2 covers a count of 0, where
            // the close and "(" are still pushed.
            work.reserve_more(2 * size_t{count} + 2);
            work.push({action::close_application, false, t, nullptr});
            // Stops before index 0, which is the head. For f(a, b) the items come off as f, "(",
            // a, ", ", b and the close.
            for (uint32_t i = count; i-- > 1;) {
                work.push({action::term, false, a->arguments[i], nullptr});
                if (i != 1)
                    work.push({action::text, false, nullptr, ", "});
            }
            work.push({action::text, false, nullptr, "("});
            if (count != 0)
                work.push({action::head, false, a->arguments[0], nullptr});
            break;
        }
        }
    }

    context* ir_;
    environment* env_;
    output& out_;
    vector<kir_annotation_table*> tables_;
    // Declared ahead of the sets and maps that hold views of its texts. Members are destroyed in
    // reverse order, so the texts outlast those views.
    name_store names_;
    name_set variable_names_; // the own name of every variable in the term
    name_set free_names_;     // the printed names of the free variables
    hash_map<const variable_node*, size_t> free_index_;
    vector<free_variable> free_;
    vector<scope_entry> scope_;
    hash_map<const variable_node*, size_t> scope_index_;
    // Counts the open binders under each printed name, which lets binder_name test a name without
    // searching scope_.
    hash_map<std::string_view, uint32_t> scope_names_;
    hash_map<std::string_view, uint64_t> next_suffix_; // by a variable's own name
};

} // namespace

} // namespace kir

using namespace kir;

extern "C" {

// The caller gets one hold on the type. Errors in the text arrive as kir_parse_error, after the
// parser's destructor has taken back what it made.
type_node* kst_parse_type(kir_environment* environment_record, const kir_text* text)
{
    parser p(impl(environment_record), text, nullptr, 0);
    return p.parse_type_text();
}

constant_node* kst_parse_constant(kir_environment* environment_record, const kir_text* text)
{
    parser p(impl(environment_record), text, nullptr, 0);
    return p.parse_constant_text();
}

// Values are matched to tables by position in print order, so text that was printed with tables
// should be read with the same ones in the same order.
term_node* kst_parse_term(kir_environment* environment_record, const kir_text* text,
                          kir_annotation_table* const* tables, uint32_t table_count)
{
    parser p(impl(environment_record), text, tables, table_count);
    return p.parse_term_text();
}

void kst_print_term(kir_environment* environment_record, const term_node* term,
                    kir_annotation_table* const* tables, uint32_t table_count, kir_text_sink sink,
                    void* sink_context)
{
    // Built first, so a null sink is reported before the tables are looked at.
    output out(sink, sink_context);
    printer p(impl(environment_record), out, tables, table_count);
    p.print(term);
    // Sends the last piece. If an exception comes earlier, long output may already have reached
    // the sink in part, so a caller must not take received text for a complete term before this
    // function returns.
    out.finish();
}

void kst_print_type(kir_environment* environment_record, const type_node* type, kir_text_sink sink,
                    void* sink_context)
{
    // put_type uses a null type to mark an item that is plain text, so a null from the caller must
    // be stopped here and not passed on.
    if (type == nullptr)
        throw ut_exception("k_ir: kst_print_type of a null type");
    output out(sink, sink_context);
    put_type(impl(environment_record)->ir, out, type);
    out.finish();
}

} // extern "C"

std::string kst_term_to_string(kir_environment* environment, const term_node* term,
                               kir_annotation_table* const* tables, uint32_t table_count)
{
    std::string text;
    // The pieces are appended in the order in which they arrive; if printing throws, the partial
    // string is discarded with this frame.
    kst_print_term(
        environment, term, tables, table_count,
        [](const char* piece, void* target) {
            static_cast<std::string*>(target)->append(piece);
            return 0;
        },
        &text);
    return text;
}
