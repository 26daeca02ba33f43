// prompt.cpp - the prompt (see prompt.h).
#include "xfmr/prompt.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "xfmr/big_stack.h"
#include "xfmr/session.h"

#if defined(XFMR_LINE_EDITING)
#include <editline/readline.h>
#endif

#ifndef IR_XFMR_VERSION
// Reads terms and commands interactively until a quit command or the end of the input. run_prompt
// sets up the input and the history, prints the greeting, then loops: each non-blank line first
// causes the history to be saved, after which text starting with ':' goes to command and other
// lines go to process_line. Commands act on the same session that rewrites the terms, so a change
// of rule sets or of the trace holds for the terms that follow. XFMR_LINE_EDITING decides at
// compile time whether lines come from readline or from read_plain_line.
#define IR_XFMR_VERSION "unknown"
#endif

namespace xfmr
{

namespace
{

const char prompt_text[] = "xfmr> ";

void say(std::FILE* out, const std::string& text)
{
    const output_section writing;
    std::fputs(text.c_str(), out);
    // The prompt text ends without a line feed, so a line-buffered stream could hold it back while
    // the program already waits for input.
    std::fflush(out);
}

// Narrows the half-open range [first, end) from both sides, so a blank string gives an empty one.
// A carriage return is dropped only at the end, where a CRLF line leaves it.
std::string trimmed(const std::string& text)
{
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return text.substr(first, end - first);
}

// Empty items are dropped: "a,, b" gives "a" and "b", and an empty list gives no items.
std::vector<std::string> split_commas(const std::string& list)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        // Without a further comma the item runs to the end of the list; start then becomes size +
        // 1, which ends the loop.
        if (comma == std::string::npos)
            comma = list.size();
        const std::string item = trimmed(list.substr(start, comma - start));
        if (!item.empty())
            items.push_back(item);
        start = comma + 1;
    }
    return items;
}

// One line of input without its line feed; false at the end of the input.
bool read_input(std::FILE* in, std::FILE* out, std::string* line)
{
#if defined(XFMR_LINE_EDITING)
    (void)out;
    (void)in;
    char* text = readline(prompt_text);
    if (text == nullptr)
        return false;
    line->assign(text);
    if (!trimmed(*line).empty())
        add_history(text);
    // readline returns a buffer from malloc that the caller must free; line has its own copy by
    // now.
    std::free(text);
    return true;
#else
    say(out, prompt_text);
    return read_plain_line(in, line);
#endif
}

// The bits of a rule's records that name rule sets, as set names.
std::string sets_of_rule(const session& s, uint32_t rule)
{
    const _xf_evaluator* evaluator = s.transformer.state().xfe;
    const std::vector<std::string>& sets = s.transformer.rule_sets();
    uint32_t bits = 0;
    // Several records can belong to one rule, so their bits are joined before they are turned into
    // names.
    for (uint32_t r = 0; r < s.transformer.rule_record_count(); ++r) {
        if (s.transformer.rule_of_record(r) == rule)
            bits |= s.transformer.rule_records()[r].rule_sets;
    }
    std::string text;
    // The limit of 32 keeps the shift below within the 32-bit mask.
    for (uint32_t i = 0; i < sets.size() && i < 32; ++i) {
        // The evaluator's own table gives the bit of a set where it covers index i; otherwise set
        // i has bit i, so the third set has 1 << 2 = 4.
        const uint32_t bit = evaluator->rule_set_bits != nullptr && i < evaluator->rule_set_count
                                 ? evaluator->rule_set_bits[i]
                                 : 1u << i;
        if ((bits & bit) != 0)
            text += (text.empty() ? "" : ",") + sets[i];
    }
    // A rule without set bits passes the test for enabled sets whatever the mask is, hence
    // "always".
    return text.empty() ? "always" : text;
}

void show_rules(const session& s)
{
    std::string text;
    for (uint32_t r = 0; r < s.transformer.rule_count(); ++r) {
        text += "  " + s.transformer.rule_name(r) + "  [" + sets_of_rule(s, r) + "]  fired " +
                std::to_string(s.applications(r)) + "\n";
    }
    say(s.out, text.empty() ? "no rules\n" : text);
}

void show_sets(const session& s)
{
    const std::vector<std::string>& sets = s.transformer.rule_sets();
    if (sets.empty()) {
        say(s.out, "no rule sets\n");
        return;
    }
    const uint32_t enabled = s.transformer.enabled_rule_sets();
    std::string text;
    for (uint32_t i = 0; i < sets.size(); ++i)
        text += "  " + sets[i] + ((enabled >> i) & 1u ? "  on\n" : "  off\n");
    say(s.out, text);
}

// "none" leaves names empty, which selects no set, while "all" passes every name. An unknown name
// is reported and the list of sets is not printed.
void select_sets(session& s, const std::string& list)
{
    const std::vector<std::string>& sets = s.transformer.rule_sets();
    std::vector<std::string> names;
    if (list == "all")
        names = sets;
    else if (list != "none")
        names = split_commas(list);
    std::string unknown;
    if (!s.transformer.select_rule_sets(names, &unknown)) {
        say(s.err, "unknown rule set '" + unknown + "' (:sets lists them)\n");
        return;
    }
    show_sets(s);
}

const char help_text[] =
    "Enter a term in the text form of the term IR to rewrite it, or a command:\n"
    "  :rules             the rules, their rule sets and how often they fired\n"
    "  :sets [LIST]       the rule sets; with a comma-separated LIST (or all, none)\n"
    "                     enable exactly those\n"
    "  :trace on|off      trace every rewrite: RULE: REDEX  =>  REPLACEMENT\n"
    "  :stats             terms read, rewrites, rules fired, unused arcs, memory\n"
    "  :help              this list\n"
    "  :quit              leave (so does the end of the input, Ctrl-D)\n";

// Runs a command; false for :quit.
bool command(session& s, const std::string& line)
{
    const std::size_t space = line.find_first_of(" \t");
    const std::string word = line.substr(0, space);
    // The test for npos is needed because substr throws when its start lies past the end. ":sets
    // a, b" gives the word ":sets" and the argument "a, b".
    const std::string argument = space == std::string::npos ? "" : trimmed(line.substr(space));
    if (word == ":quit" || word == ":q" || word == ":exit")
        return false;
    if (word == ":help" || word == ":h" || word == ":?") {
        say(s.out, help_text);
    } else if (word == ":rules") {
        show_rules(s);
    } else if (word == ":sets") {
        if (argument.empty())
            show_sets(s);
        else
            select_sets(s, argument);
    } else if (word == ":trace") {
        if (argument == "on" || argument == "off") {
            s.set_rewrite_trace(argument == "on");
            say(s.out, std::string("trace of rewrites ") + argument + "\n");
        } else {
            say(s.err, "usage: :trace on|off\n");
        }
    } else if (word == ":stats") {
        s.print_statistics(s.out);
        // The statistics do not go through say, so the flush it would do is done here.
        std::fflush(s.out);
    } else {
        say(s.err, "unknown command '" + word + "' (:help lists the commands)\n");
    }
    return true;
}

// The history of earlier sessions, read at the start and written again
// after every line, before the line runs (with a line editor, and unless
// --no-history): a line that ends the run for good (exit 3) is kept too.
class kept_history
{
  public:
    explicit kept_history(bool wanted)
    {
#if defined(XFMR_LINE_EDITING)
        if (wanted)
            file_ = history_file();
        if (!file_.empty())
            read_history(file_.c_str());
#else
        (void)wanted;
#endif
    }
    void save() const
    {
#if defined(XFMR_LINE_EDITING)
        if (!file_.empty())
            write_history(file_.c_str());
#endif
    }
    kept_history(const kept_history&) = delete;
    kept_history& operator=(const kept_history&) = delete;

  private:
    // Empty when no history is wanted, HOME gives no place for it or there is no line editor; save
    // then does nothing.
    std::string file_;
};

const unsigned char escape = 0x1B;

} // namespace

std::string history_file()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::string();
    std::string file = home;
    if (file.back() != '/')
        file += '/';
    return file + ".xfmr_history";
}

// Copies plain bytes and skips sequences in one pass: "a", ESC, "[1;5C", "b" gives "ab", with
// "1;5" taken as parameters and "C" as the final byte.
std::string without_escape_sequences(const std::string& line)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(line[i]); };
    std::string kept;
    std::size_t i = 0;
    while (i < line.size()) {
        if (byte(i) != escape) {
            kept += line[i++];
            continue;
        }
        ++i;
        // The byte after a lone ESC is not consumed: the next round looks at it afresh, so it is
        // kept, or starts a sequence if it is another ESC.
        if (i == line.size() || byte(i) < 0x20 || byte(i) > 0x7E)
            continue; // ESC alone
        const unsigned char kind = byte(i++);
        if (kind == 'O') {
            if (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x7E)
                ++i;
        } else if (kind == '[') {
            while (i < line.size() && byte(i) >= 0x30 && byte(i) <= 0x3F)
                ++i;
            while (i < line.size() && byte(i) >= 0x20 && byte(i) <= 0x2F)
                ++i;
            // A byte outside the final range stays in the line as ordinary text.
            if (i < line.size() && byte(i) >= 0x40 && byte(i) <= 0x7E)
                ++i;
        }
    }
    return kept;
}

// any tells an empty line from the end of the input: a lone line feed returns true with an empty
// line, and a last line without a line feed is still delivered before the next call returns false.
bool read_plain_line(std::FILE* in, std::string* line)
{
    line->clear();
    bool any = false;
    // An int, since a char could not tell EOF from every byte value.
    int c;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line->push_back(static_cast<char>(c));
    }
    if (line->find(static_cast<char>(escape)) != std::string::npos)
        *line = without_escape_sequences(*line);
    return any;
}

int run_prompt(session& s, std::FILE* in, const std::string& name)
{
#if defined(XFMR_LINE_EDITING)
    rl_instream = in;
    rl_outstream = s.out;
    using_history();
    stifle_history(1000);
    // Tab inserts itself: terms have no file names to complete.
    rl_bind_key('\t', rl_insert);
#endif
    // Constructed after using_history and stifle_history, so the entries it loads come under the
    // limit of 1000.
    const kept_history history(s.opts.history);
    std::string greeting = std::string("xfmr ") + IR_XFMR_VERSION + ": " + name + ", " +
                           count_of(s.transformer.rule_count(), "rule");
    const std::vector<std::string>& sets = s.transformer.rule_sets();
    for (std::size_t i = 0; i < sets.size(); ++i)
        greeting += (i == 0 ? " (rule sets " : ", ") + sets[i];
    greeting += sets.empty() ? "" : ")";
    say(s.out, greeting + ". Enter a term, or :help.\n");

    line_options how = s.lines();
    how.interactive = true;
    // sizeof counts the terminating null as well: 7 - 1 = 6 columns for the prompt.
    how.prompt_width = sizeof prompt_text - 1;
    std::string line;
    // number counts every line read, blank lines and commands included.
    for (uint64_t number = 1; read_input(in, s.out, &line); ++number) {
        const std::string text = trimmed(line);
        if (!text.empty())
            history.save();
        if (!text.empty() && text[0] == ':') {
            if (!command(s, text))
                return exit_ok;
            continue;
        }
        // Passes the line as typed, not the trimmed text, so that positions in it still match what
        // stands after the prompt.
        process_line(s.transformer, line, "<prompt>", number, s.out, s.err, how);
        std::fflush(s.out);
    }
    // At the end of the input the cursor still stands behind the prompt; after :quit the user's
    // own Enter has ended the line.
    say(s.out, "\n");
    return exit_ok;
}

} // namespace xfmr
