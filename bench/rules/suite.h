// suite.h - the workloads of the rule-file suite (bench/rules/*.xfr), as the
// comment block at the top of each file gives them, and their input terms.
//
//   # bench: NAME TERM SIZE...
//   # test: NAME SIZE...
//
// A bench line is a workload NAME (unique in the suite) whose input for each
// SIZE n is TERM, written in the text form without spaces, in which
//   {n}      is the Peano numeral s^n(0),
//   {n:bin}  is n in binary: b0(x) is 2x, b1(x) is 2x + 1, the least
//            significant digit outermost, over 0 (0 itself is 0),
//   {K}, {K:bin} are the same for the fixed number K (decimal digits).
// A test line gives the small sizes at which tests/xfc/bench_rules_test.cpp
// compares a workload's normal forms with Maude's. bench/compare reads the
// same lines (its copy of the expansion is in the script).
//
// Used by bench/rules_bench.cpp and tests/xfc/bench_rules_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace xf_suite
{

struct workload {
    std::string name;
    std::string term; // the template
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> test_sizes;
};

// The text of a file; false when it cannot be read.
inline bool read_file(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    *text = content.str();
    return true;
}

namespace detail
{

inline std::vector<std::string> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        const std::size_t begin = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > begin)
            out.emplace_back(line.substr(begin, i - begin));
    }
    return out;
}

inline bool number(const std::string& word, uint64_t* value)
{
    if (word.empty() || word.size() > 18)
        return false;
    uint64_t v = 0;
    for (const char c : word) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

} // namespace detail

// The workloads of a rule file, from the comment lines it starts with. False
// with `error` set on a malformed line, a test line without its bench line,
// a name given twice or a file without any workload.
inline bool read_workloads(std::string_view source, std::vector<workload>* out, std::string* error)
{
    out->clear();
    std::size_t at = 0;
    int line_number = 0;
    while (at < source.size() && source[at] == '#') {
        const std::size_t end = std::min(source.find('\n', at), source.size());
        const std::string_view line = source.substr(at, end - at);
        at = end + 1;
        ++line_number;
        const std::vector<std::string> w = detail::words(line);
        const bool bench = w.size() >= 2 && w[0] == "#" && w[1] == "bench:";
        const bool test = w.size() >= 2 && w[0] == "#" && w[1] == "test:";
        if (!bench && !test)
            continue;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        const std::size_t first_size = bench ? 4 : 3;
        if (w.size() <= first_size) {
            *error = where + (bench ? "a bench line needs a name, a term and sizes"
                                    : "a test line needs a name and sizes");
            return false;
        }
        std::vector<uint64_t> sizes;
        for (std::size_t i = first_size; i < w.size(); ++i) {
            uint64_t n = 0;
            if (!detail::number(w[i], &n)) {
                *error = where + "`" + w[i] + "` is not a size";
                return false;
            }
            sizes.push_back(n);
        }
        workload* found = nullptr;
        for (workload& existing : *out)
            if (existing.name == w[2])
                found = &existing;
        if (bench) {
            if (found != nullptr) {
                *error = where + "workload `" + w[2] + "` is given twice";
                return false;
            }
            out->push_back({w[2], w[3], sizes, {}});
        } else if (found == nullptr) {
            *error = where + "no bench line before this test line names `" + w[2] + "`";
            return false;
        } else {
            found->test_sizes.insert(found->test_sizes.end(), sizes.begin(), sizes.end());
        }
    }
    if (out->empty()) {
        *error = "no `# bench:` line at the top of the file";
        return false;
    }
    return true;
}

// s^n(0).
inline std::string unary(uint64_t n)
{
    std::string text;
    text.reserve(5 * n + 1);
    for (uint64_t i = 0; i < n; ++i)
        text += "s(";
    text += '0';
    text.append(n, ')');
    return text;
}

// n in binary, least significant digit outermost.
inline std::string binary(uint64_t n)
{
    std::string text;
    std::size_t digits = 0;
    for (; n > 0; n /= 2, ++digits)
        text += n % 2 ? "b1(" : "b0(";
    text += '0';
    text.append(digits, ')');
    return text;
}

// The workload's input term at size n, as text; empty for a placeholder
// that is not one of the forms above.
inline std::string input_text(std::string_view term, uint64_t n)
{
    std::string text;
    std::size_t at = 0;
    while (at < term.size()) {
        const std::size_t open = term.find('{', at);
        if (open == std::string_view::npos) {
            text.append(term.substr(at));
            break;
        }
        const std::size_t close = term.find('}', open);
        if (close == std::string_view::npos)
            return {};
        text.append(term.substr(at, open - at));
        std::string_view slot = term.substr(open + 1, close - open - 1);
        bool in_binary = false;
        if (slot.size() > 4 && slot.substr(slot.size() - 4) == ":bin") {
            in_binary = true;
            slot.remove_suffix(4);
        }
        uint64_t value = n;
        if (slot != "n" && !detail::number(std::string(slot), &value))
            return {};
        text += in_binary ? binary(value) : unary(value);
        at = close + 1;
    }
    return text;
}

// 64-bit FNV-1a.
inline uint64_t fnv1a(std::string_view text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// How the suite prints a normal form: its text when it is short, otherwise
// "#" and its FNV-1a hash in hex, ":" and its length.
inline constexpr std::size_t longest_shown = 120;
inline std::string digest(std::string_view text)
{
    if (text.size() <= longest_shown && text.find('#') == std::string_view::npos)
        return std::string(text);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "#%016llx:%zu",
                  static_cast<unsigned long long>(fnv1a(text)), text.size());
    return buffer;
}

} // namespace xf_suite
