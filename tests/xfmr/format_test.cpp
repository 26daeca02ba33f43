// xfmr's output formats (--format=text|plain|json): the strings of JSON
// (examples/xfmr/json.h) escaped as JSON requires and always valid UTF-8;
// and, over every rule file of the project with the terms of its golden
// inputs, in the engine, in the library and under coverage, the three
// formats telling the same story: every JSON object parses (by the reader
// below, which accepts JSON and nothing else), its normal form and PID are
// the text form's, its error the report on standard error, the rewrites of
// its lines add up to those of --stats, and the objects of --stats and
// --coverage hold the figures of their text forms.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xfc/xfc.h>

#include "rule_file_inputs.h"
#include "xfmr/driver.h"
#include "xfmr/json.h"

#ifndef XF_SOURCE_DIR
#error "XF_SOURCE_DIR names the project's source directory"
#endif

namespace
{

namespace fs = std::filesystem;

// ------------------------------------------------------------ JSON reader

// A JSON value: objects keep their members in order.
struct value {
    // A value that no parse function has filled in is a JSON null, so operator[] reads it as
    // "null" even though its text is empty.
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    // A number keeps the digits as they were spelled, so the tests compare figures as strings,
    // with no rounding.
    std::string text; // a string's characters (UTF-8), a number's digits, true/false
    std::vector<value> items;
    std::vector<std::pair<std::string, value>> members;

    const value* get(const std::string& name) const
    {
        // A linear search that takes the first member of that name, since parse_object keeps
        // duplicates. An array, a string or a number has no members and gives nullptr. The pointer
        // leads into this value and is good only while its members stay unchanged.
        for (const auto& [key, member] : members)
            if (key == name)
                return &member;
        return nullptr;
    }
    // The member's number or string text; "?" when it is missing.
    std::string operator[](const std::string& name) const
    {
        const value* member = get(name);
        if (member == nullptr)
            return "?";
        // An array or an object has no text of its own and gives an empty string, so for those use
        // get().
        return member->kind == null ? "null" : member->text;
    }
};

// Reads one JSON text (RFC 8259): false, with the reason, at the first byte
// that is not JSON, including control characters and bytes that are not
// UTF-8 inside a string.
class reader
{
  public:
    // Holds a view, not a copy: the characters must outlive the reader.
    explicit reader(std::string_view text) : text_(text) {}

    bool read(value* result, std::string* error)
    {
        // Blanks after the value are skipped before the end is checked. For "{} {}" the first
        // object ends at byte 2, the blank moves at_ to 3 of 5, and the result is "trailing text
        // at byte 3".
        const bool ok = parse(result) && (blanks(), at_ == text_.size() || fail("trailing text"));
        if (!ok)
            *error = error_ + " at byte " + std::to_string(at_);
        return ok;
    }

  private:
    bool fail(const char* why)
    {
        // The first reason stays. The innermost function fails first and knows most, and its
        // callers may call fail() again on the way out. The result is false in either case, which
        // lets callers write "return fail(...)" or "take(c) || fail(...)".
        if (error_.empty())
            error_ = why;
        return false;
    }
    void blanks()
    {
        // These four are the whole of JSON's whitespace; isspace would also let vertical tabs and
        // form feeds through.
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c)
    {
        // Blanks before c are consumed even when c is not there. That does no harm between tokens,
        // but take() must not be used inside a string or a number.
        blanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(const char* w, value* v, value::kind_t kind)
    {
        const std::string_view expected(w);
        // Near the end substr gives a shorter view, which compares unequal, so "nul" fails here
        // without a bounds check. In "nullx" the word is accepted and the x is left for the caller
        // to reject.
        if (text_.substr(at_, expected.size()) != expected)
            return fail("unknown word");
        at_ += expected.size();
        v->kind = kind;
        v->text = w;
        return true;
    }
    bool parse(value* v)
    {
        blanks();
        if (at_ == text_.size())
            return fail("end of text");
        const char c = text_[at_];
        if (c == '{')
            return parse_object(v);
        if (c == '[')
            return parse_array(v);
        if (c == '"') {
            v->kind = value::string;
            return parse_string(&v->text);
        }
        if (c == 't')
            return word("true", v, value::boolean);
        if (c == 'f')
            return word("false", v, value::boolean);
        if (c == 'n')
            return word("null", v, value::null);
        // Whatever begins no other kind of value ends up here, so a stray byte such as the quote
        // in 'a' is reported as "a value".
        return parse_number(v);
    }
    bool parse_object(value* v)
    {
        v->kind = value::object;
        ++at_;
        // The empty object is settled before the loop, because the loop demands a name after the
        // brace and after each comma. That is what rejects {"a": 1,}: after the comma it meets a
        // brace instead of a quote.
        if (take('}'))
            return true;
        do {
            std::string key;
            blanks();
            // The quote is checked here because parse_string steps over its first byte unseen.
            // When parse_string itself fails, fail() keeps its more exact reason.
            if (at_ >= text_.size() || text_[at_] != '"' || !parse_string(&key))
                return fail("a member's name");
            if (!take(':'))
                return fail("':'");
            value member;
            if (!parse(&member))
                return false;
            v->members.emplace_back(std::move(key), std::move(member));
        } while (take(','));
        return take('}') || fail("',' or '}'");
    }
    bool parse_array(value* v)
    {
        v->kind = value::array;
        ++at_;
        if (take(']'))
            return true;
        // As for objects, a comma must be followed by a value: in [1,] the bracket goes to
        // parse_number, which refuses it.
        do {
            value item;
            if (!parse(&item))
                return false;
            v->items.push_back(std::move(item));
        } while (take(','));
        return take(']') || fail("',' or ']'");
    }
    bool digits()
    {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        // False when there was not one digit, which is how "-", "1." and "1e" are refused.
        return at_ > start;
    }
    bool parse_number(value* v)
    {
        const std::size_t start = at_;
        // Reading text_[at_] needs no bounds check, since parse() has already seen a byte here.
        if (text_[at_] == '-')
            ++at_;
        // A leading zero stands alone. In "01" the number ends after the 0, and read() then finds
        // the 1 as trailing text.
        if (at_ < text_.size() && text_[at_] == '0')
            ++at_;
        else if (!digits())
            return fail("a value");
        // The comma expression steps over the point before digits() looks, so "1.5" passes and
        // "1.x" fails.
        if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits()))
            return fail("digits after '.'");
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (!digits())
                return fail("an exponent");
        }
        v->kind = value::number;
        v->text = std::string(text_.substr(start, at_ - start));
        return true;
    }
    bool hex4(uint32_t* code)
    {
        // One check for all four digits, so the loop below can read without checking again.
        if (at_ + 4 > text_.size())
            return fail("four hex digits");
        *code = 0;
        // Builds the code from the highest digit down: "00e9" goes through 0, 0, 14 and 14 * 16 +
        // 9 = 233, which is U+00E9.
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return fail("a hex digit");
            *code = *code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    static void put_utf8(uint32_t code, std::string* out)
    {
        // The caller passes no surrogate and nothing above 0x10FFFF, so four bytes are enough.
        // U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // A well-formed UTF-8 sequence at at_ (not ASCII), copied to `out`.
    bool utf8(std::string* out)
    {
        // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the
        // end of the text fails in the loop below like any other. The cast keeps bytes from 0x80
        // up from turning negative.
        const auto b = [&](std::size_t i) {
            return at_ + i < text_.size() ? static_cast<unsigned char>(text_[at_ + i]) : 0u;
        };
        const unsigned lead = b(0);
        std::size_t length = 0;
        uint32_t code = 0;
        // The smallest code that needs this many bytes; anything below it is an overlong form.
        uint32_t least = 0;
        if (lead >= 0xC0 && lead < 0xE0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            // Leads F5 to F7 pass here and fail at the range check below: F5 80 80 80 would be
            // 0x140000.
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return fail("a byte that does not begin a UTF-8 sequence");
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((b(i) & 0xC0) != 0x80)
                return fail("a UTF-8 sequence cut short");
            code = code << 6 | (b(i) & 0x3F);
        }
        // Catches what the bit patterns alone allow: C0 AF decodes to 0x2F, below 0x80; ED A0 80
        // to 0xD800, a surrogate; F4 90 80 80 to 0x110000, past the last code point.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return fail("an overlong, surrogate or too large UTF-8 sequence");
        out->append(text_.substr(at_, length));
        // at_ moves only once the whole sequence is known to be good, so an error is reported at
        // its lead byte.
        at_ += length;
        return true;
    }
    bool parse_string(std::string* out)
    {
        ++at_; // the opening quote
        for (;;) {
            if (at_ >= text_.size())
                return fail("an unterminated string");
            // Unsigned, or else bytes from 0x80 up could compare as less than 0x20 and be taken
            // for control characters.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return fail("a control character in a string");
            // utf8() reads from the lead byte, so it has to run before at_ is advanced below.
            if (c >= 0x80) {
                if (!utf8(out))
                    return false;
                continue;
            }
            ++at_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size())
                return fail("an escape cut short");
            const char e = text_[at_++];
            switch (e) {
            case '"':
            case '\\':
            // JSON allows the slash to be escaped, although it need not be.
            case '/':
                *out += e;
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case 'u': {
                uint32_t code = 0;
                if (!hex4(&code))
                    return false;
                // Characters above U+FFFF come as two escapes, a high surrogate and then a low
                // one.
                if (code >= 0xD800 && code <= 0xDBFF) {
                    uint32_t low = 0;
                    // The order matters: the backslash and u must be there before at_ steps over
                    // them and hex4 reads the second half. If hex4 fails, its own reason is the
                    // one kept.
                    if (text_.substr(at_, 2) != "\\u" || (at_ += 2, !hex4(&low)) || low < 0xDC00 ||
                        low > 0xDFFF)
                        return fail("a lone surrogate");
                    // Each half carries ten bits. For d83d and de00: 0x10000 + (0x3D << 10) +
                    // 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    // A low surrogate is legal only as the second half read above, so one that
                    // comes first has no partner.
                    return fail("a lone surrogate");
                }
                put_utf8(code, out);
                break;
            }
            default:
                return fail("an unknown escape");
            }
        }
    }

    std::string_view text_;
    // The next byte to read, and after a failure also the position that read() reports.
    std::size_t at_ = 0;
    std::string error_;
};

// ------------------------------------------------------------ strings

const std::string replacement = "\xEF\xBF\xBD";

std::string replaced(int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += replacement;
    return text;
}

// Every byte of a term's text comes out as JSON: escaped where JSON says
// so, control characters as \u00XX, well-formed UTF-8 as it is, and each
// maximal part of an ill-formed sequence as one U+FFFD.
TEST(xfmr_format, json_strings_are_escaped_and_valid_utf8)
{
    struct escape_case {
        const char* what;
        // A std::string rather than a pointer, because one case contains a NUL byte; that case
        // gives its length explicitly.
        std::string text;
        std::string json; // between the quotes
    };
    // How many replacements to expect: F0 9F 98 is a correct beginning that stops too soon, so it
    // is one part. In E0 80 AF the 80 may not follow E0, so each byte is a part of its own and
    // gives three. The literal with FE is split before the b, which would otherwise be read as
    // another hex digit.
    const escape_case cases[] = {
        {"plain text", "plus(1, 2)", "plus(1, 2)"},
        {"a quote and a backslash", "`a\"b\\c`", "`a\\\"b\\\\c`"},
        {"line feed, tab, carriage return", "\n\t\r", "\\u000a\\u0009\\u000d"},
        {"the other control characters and DEL", std::string("\x00\x01\x1f\x7f", 4),
         "\\u0000\\u0001\\u001f\\u007f"},
        {"a space and a tilde stay", " ~", " ~"},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"the first and last of each length",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"bytes that never occur",
         "a\xFF\xFE"
         "b\xC0\xC1",
         "a" + replaced(2) + "b" + replaced(2)},
        {"a lone continuation byte", "\x80x\xBF", replacement + "x" + replacement},
        {"a two-byte form cut short", "\xC3(", replacement + "("},
        {"a sequence cut short at the end", "x\xF0\x9F\x98", "x" + replacement},
        {"a three-byte form cut short", "\xE2\x82x", replacement + "x"},
        {"an overlong slash", "\xC0\xAF", replaced(2)},
        {"an overlong three-byte form", "\xE0\x80\xAF", replaced(3)},
        {"a surrogate", "\xED\xA0\x80", replaced(3)},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
        {"F5 and above", "\xF5\x80", replaced(2)},
        {"a good sequence after a cut one", "\xE2\x82\xC3\xA9", replacement + "\xC3\xA9"},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string json = xfmr::json::quoted(c.text);
        EXPECT_EQ(json, "\"" + c.json + "\"");
        value read;
        std::string error;
        ASSERT_TRUE(reader(json).read(&read, &error)) << error;
        ASSERT_EQ(read.kind, value::string);
        // What JSON reads back is the text, where the text was UTF-8; else
        // the text with its replacements (those cases escape nothing).
        const bool lossy = c.json.find(replacement) != std::string::npos;
        EXPECT_EQ(read.text, lossy ? c.json : c.text);
    }
}

// The reader is strict: what JSON does not allow fails, so that the
// objects that pass it are JSON.
TEST(xfmr_format, the_json_reader_accepts_json_alone)
{
    const char* const good[] = {
        "{}",
        "[]",
        "0",
        "-1.5e+3",
        "null",
        "\"\\ud83d\\ude00\"",
        "{\"a\": [1, {\"b\": null}], \"c\": true}",
    };
    // Among these, "01" and "{} {}" fail only because read() insists on reaching the end of the
    // text; the others fail inside a parse function.
    const char* const bad[] = {
        "{",        "{\"a\" 1}",    "{\"a\": 1,}",      "01",          "\"\x01\"",
        "\"\xFF\"", "\"\xC0\xAF\"", "\"\\x41\"",        "\"\\ud83d\"", "{} {}",
        "nul",      "'a'",          "\"\xED\xA0\x80\"",
    };
    for (const char* text : good) {
        value v;
        std::string error;
        EXPECT_TRUE(reader(text).read(&v, &error)) << text << ": " << error;
    }
    for (const char* text : bad) {
        value v;
        std::string error;
        EXPECT_FALSE(reader(text).read(&v, &error)) << text;
    }
}

// ------------------------------------------------------------ runs

// A stream's text, read back when the run is over.
class captured_stream
{
  public:
    // tmpfile gives an unnamed file that goes away when it is closed, so there is nothing to clean
    // up.
    captured_stream() : file_(std::tmpfile()) {}
    ~captured_stream() { std::fclose(file_); }
    // A copy would close the same FILE a second time.
    captured_stream(const captured_stream&) = delete;
    captured_stream& operator=(const captured_stream&) = delete;
    std::FILE* get() const { return file_; }
    std::string text() const
    {
        // C requires a flush or a reposition between writing to a stream and reading from it.
        // Rewinding also makes a second call return the whole text again.
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) != 0)
            all.append(buffer, got);
        return all;
    }

  private:
    std::FILE* file_;
};

struct run_result {
    int status = -1;
    std::vector<std::string> out; // lines
    std::string err;
};

std::vector<std::string> lines_of(const std::string& text)
{
    // Line ends are dropped, empty lines are kept, and an empty text gives no lines at all.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

run_result run_xfmr(xfmr::options options)
{
    // The driver runs inside this process and writes to these two files, so its results and its
    // reports are compared separately.
    captured_stream out;
    captured_stream err;
    run_result result;
    result.status = xfmr::run(options, out.get(), err.get());
    result.out = lines_of(out.text());
    result.err = err.text();
    return result;
}

fs::path source_dir()
{
    return XF_SOURCE_DIR;
}

// The rule files of the project that compile with no host builders.
std::vector<std::string> rule_files()
{
    std::vector<std::string> files;
    for (const char* folder : {"examples", "tests/golden"}) {
        for (const auto& entry : fs::recursive_directory_iterator(source_dir() / folder)) {
            if (entry.path().extension() != ".xfr")
                continue;
            // Each file is compiled in a host of its own, so that whether it compiles cannot
            // depend on the files tried before it.
            xfc::host host;
            std::vector<xfc::diagnostic> diagnostics;
            // The empty options supply no builders. A file that gives no transformer is left out,
            // and its diagnostics are dropped.
            if (xfc::transformer::compile_file(host, entry.path().string(), {}, diagnostics))
                files.push_back(fs::relative(entry.path(), source_dir()).generic_string());
        }
    }
    // Directory iteration has no specified order; sorting gives the tests the same order on every
    // machine.
    std::sort(files.begin(), files.end());
    return files;
}

// How a run rewrites.
struct mode {
    const char* name;
    xfmr::engine_choice engine;
    bool coverage;
};
const mode modes[] = {
    {"engine", xfmr::engine_choice::engine, false},
    {"library", xfmr::engine_choice::library, false},
    {"coverage", xfmr::engine_choice::library, true},
};

// The text value of a line of --stats ("  rewrites:             4").
std::string stats_line(const std::vector<std::string>& lines, std::size_t from,
                       const std::string& label)
{
    // The 3 counts the two leading blanks and the colon. The colon is part of the match, so
    // "rewrites" does not pick up the line of "rewrites per second". In the example above, 11
    // characters are compared and the value starts at the next non-blank, the 4.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, label.size() + 3, "  " + label + ":") == 0)
            return lines[i].substr(lines[i].find_first_not_of(' ', label.size() + 3));
    // Matches no real figure, so the comparison in the test fails and names the label.
    return "(missing " + label + ")";
}

// "U of M", or n/a, from the object's unused_arcs and arcs.
std::string arcs_text(const value& figures)
{
    if (figures["unused_arcs"] == "null")
        return "n/a";
    return figures["unused_arcs"] + " of " + figures["arcs"];
}

// The text as a JSON string holds it: with U+FFFD for what is not UTF-8.
std::string as_json_holds(const std::string& text)
{
    value read;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(reader(xfmr::json::quoted(text)).read(&read, &error)) << error;
    return read.text;
}

// The lines of `err` that report lines of `input` (not the rule file's
// diagnostics), as JSON holds them.
std::string line_reports(const std::string& err, const std::string& input)
{
    std::string reports;
    for (const std::string& line : lines_of(err))
        if (line.compare(0, input.size() + 1, input + ":") == 0)
            reports += as_json_holds(line) + "\n";
    return reports;
}

void write_lines(const fs::path& file, const std::vector<std::string>& lines)
{
    // Binary, so that the terms' bytes and the line feeds reach the file unchanged on any
    // platform.
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : lines)
        out << line << "\n";
}

class every_format : public ::testing::TestWithParam<std::string>
{
};

TEST_P(every_format, tells_the_same_results_and_figures)
{
    const fs::path rules = source_dir() / GetParam();
    const std::vector<std::string> terms = xf_inputs::golden_terms(source_dir(), rules);
    if (terms.empty())
        GTEST_SKIP() << "no golden input runs " << GetParam();
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path scratch =
        fs::temp_directory_path() /
        ("xfmr_format_" + std::to_string(::getpid()) + "_" + rules.stem().string());
    fs::create_directories(scratch);
    const fs::path input = scratch / "in";
    // Line n of this file is terms[n - 1]; the checks of line numbers below depend on it.
    write_lines(input, terms);

    for (const mode& m : modes) {
        SCOPED_TRACE(m.name);
        xfmr::options options;
        options.rules = rules.string();
        options.files = {input.string()};
        options.engine = m.engine;
        options.coverage = m.coverage;
        options.stats = true;
        // Rules that loop (tests/golden/loops) end at once, and at the
        // rewrite limit, before their rule runs nest down to the stack's
        // floor (where they would end at a depth that depends on the stack).
        options.max_rewrites = std::size_t{1} << 14;
        // The three runs differ in nothing but the format, so any difference between their results
        // comes from the output code.
        options.format = xfmr::output_format::text;
        const run_result text = run_xfmr(options);
        options.format = xfmr::output_format::plain;
        const run_result plain = run_xfmr(options);
        options.format = xfmr::output_format::json;
        const run_result json = run_xfmr(options);

        EXPECT_EQ(json.status, text.status);
        EXPECT_EQ(plain.status, text.status);
        EXPECT_EQ(plain.err, text.err);

        // The objects: a line each, then --coverage's, then --stats'.
        std::vector<value> objects;
        for (const std::string& line : json.out) {
            value v;
            std::string error;
            ASSERT_TRUE(reader(line).read(&v, &error)) << error << ":\n" << line;
            ASSERT_EQ(v.kind, value::object) << line;
            objects.push_back(std::move(v));
        }
        const std::size_t reports = m.coverage ? 2 : 1;
        // Must hold before the subtraction below, which is unsigned and would wrap around.
        ASSERT_GE(objects.size(), reports);
        // With 5 objects under coverage, 0 to 2 are results, 3 is the coverage and 4 the
        // statistics. The text and plain forms also begin with one line for each result, so the
        // same index serves all three.
        const std::size_t results = objects.size() - reports;
        ASSERT_GE(text.out.size(), results);
        ASSERT_GE(plain.out.size(), results);

        std::string errors;              // standard error as the objects tell it
        std::vector<std::string> failed; // the lines that failed
        uint64_t rewrites = 0;
        for (std::size_t i = 0; i < results; ++i) {
            const value& o = objects[i];
            SCOPED_TRACE(text.out[i]);
            ASSERT_NE(o.get("line"), nullptr);
            ASSERT_NE(o.get("input"), nullptr);
            const std::size_t number = std::stoull(o["line"]);
            // Guards the index into terms. The object's own line number is used instead of i, so
            // the check does not assume that every input line gives a result.
            ASSERT_TRUE(number >= 1 && number <= terms.size()) << number;
            EXPECT_EQ(o["input"], as_json_holds(terms[number - 1]));
            if (const value* error = o.get("error")) {
                EXPECT_EQ(text.out[i], o["line"] + ": error");
                EXPECT_EQ(plain.out[i], text.out[i]);
                EXPECT_EQ((*error)["line"], o["line"]);
                // Rebuilds the report as file:line:column: error: message. The pieces are joined
                // in output order and compared as a whole after the loop, so a missing, extra or
                // misplaced report shows up as well.
                errors += input.string() + ":" + (*error)["line"] + ":" + (*error)["column"] +
                          ": error: " + (*error)["message"] + "\n";
                failed.push_back(terms[number - 1]);
                continue;
            }
            // The text form goes through as_json_holds because it may hold raw bytes that the JSON
            // form has replaced by U+FFFD.
            EXPECT_EQ(as_json_holds(text.out[i]), o["normal_form"] + "  [" + o["pid"] + "]");
            EXPECT_EQ(as_json_holds(plain.out[i]), o["normal_form"]);
            rewrites += std::stoull(o["rewrites"]);
        }
        EXPECT_EQ(errors, line_reports(text.err, input.string()));
        EXPECT_EQ(json.err, text.err);
        // A line that fails may have rewritten before it did: those
        // rewrites are counted by --stats, and are those of the failed
        // lines run alone.
        if (!failed.empty()) {
            const fs::path failed_input = scratch / "failed";
            write_lines(failed_input, failed);
            options.files = {failed_input.string()};
            // The format is still json here, so the last line of this run is its statistics
            // object.
            const run_result alone = run_xfmr(options);
            options.files = {input.string()};
            ASSERT_FALSE(alone.out.empty());
            value figures;
            std::string error;
            ASSERT_TRUE(reader(alone.out.back()).read(&figures, &error)) << error;
            ASSERT_NE(figures.get("statistics"), nullptr) << alone.out.back();
            // Every one of these lines must fail again; otherwise the rewrites added below would
            // include those of a line that succeeded.
            EXPECT_EQ((*figures.get("statistics"))["bad_terms"], std::to_string(failed.size()));
            rewrites += std::stoull((*figures.get("statistics"))["rewrites"]);
        }

        // --stats: the text form's figures.
        const value* statistics = objects.back().get("statistics");
        ASSERT_NE(statistics, nullptr) << json.out.back();
        const value& s = *statistics;
        // The sum over the result lines plus that of the failed lines must account for the total
        // exactly.
        EXPECT_EQ(s["rewrites"], std::to_string(rewrites));
        EXPECT_EQ(stats_line(text.out, results, "rewrites"), s["rewrites"]);
        // Reads "12" when all went well and "12 (2 with errors)" when two lines failed.
        EXPECT_EQ(stats_line(text.out, results, "terms read"),
                  s["terms"] +
                      (s["bad_terms"] == "0" ? "" : " (" + s["bad_terms"] + " with errors)"));
        std::string fired =
            std::to_string(s.get("rules_fired")->members.size()) + " of " + s["rule_count"];
        const char* separator = ": ";
        // Builds, for example, "2 of 5: fold 3, swap 1", and just "0 of 5" when no rule fired. The
        // JSON members must come in the same order as the text's list.
        for (const auto& [name, count] : s.get("rules_fired")->members) {
            fired += separator + xfc::one_line(name) + " " + count.text; // the text form's escapes
            separator = ", ";
        }
        EXPECT_EQ(stats_line(text.out, results, "rules fired"), fired);
        EXPECT_EQ(stats_line(text.out, results, "unused arcs"), arcs_text(s));
        // Memory and speed differ from run to run, so only the kind of these two is compared, not
        // the figure.
        EXPECT_EQ(s.get("peak_heap_bytes")->kind, value::number);
        EXPECT_EQ(s.get("rewrites_per_second")->kind,
                  stats_line(text.out, results, "rewrites per second") == "n/a" ? value::null
                                                                                : value::number);

        if (!m.coverage)
            continue;
        // --coverage: the library's report, every rule with its count, and
        // the summary.
        const value* coverage = objects[results].get("coverage");
        ASSERT_NE(coverage, nullptr) << json.out[results];
        const value& c = *coverage;
        std::string report;
        // The reports are compared as one string, so the order of the rules has to agree too, not
        // just their counts.
        for (const auto& [name, count] : c.get("rules")->members)
            report += "\t" + count.text + "\t" + name + "\n";
        std::string text_report;
        bool inside = false;
        for (std::size_t i = results; i < text.out.size(); ++i) {
            // Tested first, because the closing line contains the opening title as well and would
            // otherwise be added to the report.
            if (text.out[i].find("Finished TRANSFORMATION COVERAGE REPORT") != std::string::npos)
                break;
            if (inside)
                text_report += text.out[i] + "\n";
            // Set after the append above, so the title line itself stays out of the report.
            inside =
                inside || text.out[i].find("TRANSFORMATION COVERAGE REPORT") != std::string::npos;
        }
        EXPECT_EQ(report, text_report);
        const std::string summary = "Coverage summary: " + c["rules_fired"] + " of " +
                                    c["rule_count"] + " rules fired, " + c["unused_arcs"] + " of " +
                                    c["arcs"] + " arcs unused";
        EXPECT_NE(std::find(text.out.begin(), text.out.end(), summary), text.out.end()) << summary;
        // Coverage and statistics each carry the arc figures; within one run they must agree.
        EXPECT_EQ(arcs_text(c), arcs_text(s));
    }
    fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(rule_files, every_format, ::testing::ValuesIn(rule_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Drops the four characters of ".xfr", which every path from
                             // rule_files() ends in.
                             std::string name = info.param.substr(0, info.param.size() - 4);
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them to be distinct. "tests/golden/loops.xfr"
                             // becomes "tests_golden_loops"; two paths that differ only in
                             // punctuation would collide.
                             return name;
                         });

} // namespace
