// xfmr's prompt through a pseudo-terminal: xfmr runs with no input file and
// a terminal as its standard input, gets keystrokes, and what it writes back
// (the terminal's echo of the keys, the results, the prompts) is read up to
// the next prompt. Line editing and history, and the history kept between
// sessions in the home directory (a directory of the test's own), are tried
// when the build has a line editor; the reader of plain lines that a build
// without one uses is fed escape sequences directly.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "xfmr/prompt.h"

#ifndef XFMR_PROGRAM
#error "XFMR_PROGRAM names the xfmr program"
#endif

namespace
{

const char prompt[] = "xfmr> ";

// A home directory of the test's own, removed with everything in it.
class home_directory
{
  public:
    home_directory()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "xfmr_home_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~home_directory()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    home_directory(const home_directory&) = delete;
    home_directory& operator=(const home_directory&) = delete;

    const std::string& path() const { return path_; }
    std::string history() const { return path_ + "/.xfmr_history"; }

  private:
    std::string path_;
};

// xfmr on the far side of a pseudo-terminal, with `home` as HOME and the
// given arguments.
class terminal
{
  public:
    explicit terminal(const std::string& home, const std::vector<std::string>& arguments = {})
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "vt100", 1);
            setenv("HOME", home.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("xfmr"));
            for (const std::string& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(XFMR_PROGRAM, argv.data());
            _exit(127);
        }
    }
    ~terminal()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }

    bool started() const { return pid_ > 0; }

    void type(const std::string& keys)
    {
        std::size_t at = 0;
        while (at < keys.size()) {
            const ssize_t written = write(fd_, keys.data() + at, keys.size() - at);
            if (written <= 0)
                return;
            at += static_cast<std::size_t>(written);
        }
    }

    // Reads until the output since the last call holds `marker`, or until
    // xfmr ends (marker empty); false when neither happens within a minute,
    // which only a hung program takes.
    bool read_until(const std::string& marker, std::string* got)
    {
        got->clear();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (marker.empty() || got->find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd ready{fd_, POLLIN, 0};
            const int code = poll(&ready, 1, static_cast<int>(left.count()));
            if (code < 0 && errno == EINTR)
                continue;
            if (code <= 0)
                return false;
            char buffer[4096];
            const ssize_t count = read(fd_, buffer, sizeof buffer);
            if (count <= 0) // xfmr has ended and closed the terminal (EIO)
                return marker.empty();
            got->append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // xfmr's exit status, once it has ended.
    int status()
    {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
};

struct session_case {
    const char* name;
    std::vector<std::string> lines;    // keystrokes, each answered by a prompt
    std::vector<std::string> expected; // in this order in what xfmr wrote back
    bool needs_editing;
    const char* ending; // the keys that end the session
};

void PrintTo(const session_case& c, std::ostream* out)
{
    *out << c.name;
}

const session_case cases[] = {
    {"rewrites_a_term", {"plus(1, 2)\r"}, {"3  [integer>0]"}, false, ":quit\r"},
    {"shows_a_caret_under_the_error",
     {"plus(1, 2\r"},
     {std::string(6 + 9, ' ') + "^", "error: unexpected end of text, expected ',' or ')'"},
     false,
     ":quit\r"},
    {"selects_rule_sets",
     {":sets fold\r", "plus(x:int, 0)\r", ":sets all\r", "plus(x:int, 0)\r"},
     {"simplify  off", "plus(x:int, 0)  [application]", "simplify  on", "x:int  [variable]"},
     false,
     ":quit\r"},
    {"traces_rewrites",
     {":trace on\r", "plus(1, plus(2, 3))\r", ":trace off\r", "plus(4, 5)\r"},
     {"fold_plus: plus(2, 3)  =>  5", "fold_plus: plus(1, 5)  =>  6", "6  [integer>0]",
      "trace of rewrites off", "9  [integer>0]"},
     false,
     ":quit\r"},
    {"prints_statistics",
     {"plus(1, 2)\r", "plus(\r", ":stats\r"},
     {"terms read:           2 (1 with errors)", "rewrites:             1",
      "rules fired:          1 of 10: fold_plus 1", "unused arcs:          22 of 25"},
     false,
     ":quit\r"},
    {"lists_rules",
     {":rules\r"},
     {"fold_plus  [fold]  fired 0", "twice  [always]  fired 0"},
     false,
     ":quit\r"},
    {"refuses_an_unknown_command", {":bogus\r"}, {"unknown command ':bogus'"}, false, ":quit\r"},
    {"ends_at_the_end_of_the_input", {"plus(1, 1)\r"}, {"2  [integer>0]"}, false, "\x04"},
    {"edits_the_line", {"lus(3, 4)\x01p\r"}, {"7  [integer>0]"}, true, ":quit\r"},
    {"recalls_the_history",
     {"times(6, 7)\r", "\x10\r"},
     {"42  [integer>0]", "42  [integer>0]"},
     true,
     ":quit\r"},
};

class xfmr_prompt : public ::testing::TestWithParam<session_case>
{
};

TEST_P(xfmr_prompt, answers_at_the_prompt)
{
    const session_case& c = GetParam();
#if !defined(XFMR_LINE_EDITING)
    if (c.needs_editing)
        GTEST_SKIP() << "xfmr is built without a line editor";
#endif
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    terminal xfmr(home.path());
    ASSERT_TRUE(xfmr.started());
    std::string written;
    ASSERT_TRUE(xfmr.read_until(prompt, &written)) << written;
    EXPECT_NE(written.find("xfmr "), std::string::npos) << written;
    EXPECT_NE(written.find("arith, 10 rules (rule sets fold, simplify)"), std::string::npos)
        << written;

    std::string all;
    for (const std::string& keys : c.lines) {
        xfmr.type(keys);
        ASSERT_TRUE(xfmr.read_until(prompt, &written)) << all << written;
        all += written;
    }
    std::size_t at = 0;
    for (const std::string& expected : c.expected) {
        const std::size_t found = all.find(expected, at);
        ASSERT_NE(found, std::string::npos) << "'" << expected << "' in:\n" << all;
        at = found + expected.size();
    }

    xfmr.type(c.ending);
    ASSERT_TRUE(xfmr.read_until("", &written)) << written;
    EXPECT_EQ(xfmr.status(), 0);
}

INSTANTIATE_TEST_SUITE_P(keys, xfmr_prompt, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<session_case>& info) {
                             return std::string(info.param.name);
                         });

// One session at the prompt: the keys of each line, and what xfmr wrote back
// for each up to its next prompt; then :quit. Empty when the session did not
// run as it should (with a failure added).
std::vector<std::string> session(const std::string& home, const std::vector<std::string>& lines,
                                 const std::vector<std::string>& arguments = {})
{
    terminal xfmr(home, arguments);
    std::string written;
    if (!xfmr.started() || !xfmr.read_until(prompt, &written)) {
        ADD_FAILURE() << "no prompt: " << written;
        return {};
    }
    std::vector<std::string> answers{written};
    for (const std::string& keys : lines) {
        xfmr.type(keys);
        if (!xfmr.read_until(prompt, &written)) {
            ADD_FAILURE() << "no prompt after '" << keys << "': " << written;
            return {};
        }
        answers.push_back(written);
    }
    xfmr.type(":quit\r");
    EXPECT_TRUE(xfmr.read_until("", &written)) << written;
    EXPECT_EQ(xfmr.status(), 0);
    return answers;
}

bool exists(const std::string& path)
{
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The history of one session is there at the start of the next: Ctrl-P
// brings back the term that the last session rewrote.
TEST(xfmr_prompt_history, is_kept_between_sessions_in_the_home_directory)
{
#if !defined(XFMR_LINE_EDITING)
    GTEST_SKIP() << "xfmr is built without a line editor";
#endif
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    std::vector<std::string> first = session(home.path(), {"times(6, 7)\r"});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[1].find("42  [integer>0]"), std::string::npos) << first[1];
    ASSERT_TRUE(exists(home.history()));

    // Ctrl-P twice: :quit, then times(6, 7).
    std::vector<std::string> second = session(home.path(), {"\x10\x10\r"});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].find("42  [integer>0]"), std::string::npos) << second[1];
}

// A line is in the history as soon as it runs: a session that never ends
// normally (killed here; a line that ends xfmr for good alike) keeps it.
TEST(xfmr_prompt_history, keeps_a_line_of_a_session_that_does_not_end_normally)
{
#if !defined(XFMR_LINE_EDITING)
    GTEST_SKIP() << "xfmr is built without a line editor";
#endif
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    {
        terminal xfmr(home.path());
        ASSERT_TRUE(xfmr.started());
        std::string got;
        ASSERT_TRUE(xfmr.read_until("xfmr> ", &got)) << got;
        xfmr.type("times(6, 7)\r");
        ASSERT_TRUE(xfmr.read_until("42  [integer>0]", &got)) << got;
    } // killed with SIGKILL
    std::ifstream file(home.history());
    std::ostringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("times(6,"), std::string::npos) << text.str();
}

// --no-history neither reads the history nor writes one.
TEST(xfmr_prompt_history, is_neither_read_nor_written_with_no_history)
{
#if !defined(XFMR_LINE_EDITING)
    GTEST_SKIP() << "xfmr is built without a line editor";
#endif
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    session(home.path(), {"plus(20, 22)\r"}, {"--no-history"});
    EXPECT_FALSE(exists(home.history()));

    session(home.path(), {"times(6, 7)\r"});
    ASSERT_TRUE(exists(home.history()));
    std::vector<std::string> recalled = session(home.path(), {"\x10\x10\r"}, {"--no-history"});
    ASSERT_EQ(recalled.size(), 2u);
    EXPECT_EQ(recalled[1].find("42"), std::string::npos) << recalled[1];
}

// A history that cannot be read or written is no error: the session runs,
// and nothing is said of it.
TEST(xfmr_prompt_history, that_cannot_be_kept_is_passed_over_in_silence)
{
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    struct place {
        const char* what;
        std::string home;
    };
    const place places[] = {
        {"a home that does not exist", home.path() + "/missing/deeper"},
        {"a history that is a directory", home.path()},
    };
    std::filesystem::create_directory(home.history());
    for (const place& p : places) {
        SCOPED_TRACE(p.what);
        std::vector<std::string> answers = session(p.home, {"plus(1, 2)\r"});
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].find("history"), std::string::npos) << answers[0];
        EXPECT_NE(answers[1].find("3  [integer>0]"), std::string::npos) << answers[1];
        EXPECT_EQ(answers[1].find("history"), std::string::npos) << answers[1];
    }
    EXPECT_TRUE(std::filesystem::is_directory(home.history()));
}

// The greeting counts the rules in the singular for one.
TEST(xfmr_prompt_greeting, counts_one_rule_in_the_singular)
{
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    const std::string rules = home.path() + "/one.xfr";
    std::ofstream(rules) << "constant f : fun(int, int)\nrule f_zero: f(0) => 1\n";
    std::vector<std::string> answers = session(home.path(), {"f(0)\r"}, {"--rules", rules});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[0].find("one.xfr, 1 rule. Enter a term"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("1  [constant]"), std::string::npos) << answers[1];
}

// An arrow key and Enter at a fresh prompt is no term, with a line editor
// (nothing to recall) or without (the escape sequence is dropped): nothing
// is reported, and the next term is rewritten.
TEST(xfmr_prompt_plain_lines, an_arrow_key_is_no_term)
{
    const home_directory home;
    ASSERT_FALSE(home.path().empty());
    std::vector<std::string> answers =
        session(home.path(), {"\x1b[A\r", "\x1bOB\x1b[1;5D\r", "plus(1, 2)\r"});
    ASSERT_EQ(answers.size(), 4u);
    for (std::size_t i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].find("error"), std::string::npos) << answers[i];
    }
    EXPECT_NE(answers[3].find("3  [integer>0]"), std::string::npos) << answers[3];
}

// Without a line editor the prompt reads lines as they come, and a key such
// as an arrow comes as an escape sequence: the line reader drops it, so that
// Up and Enter is an empty line and not a term that fails.
TEST(xfmr_prompt_plain_lines, drop_the_escape_sequences_of_keys)
{
    struct escape_case {
        const char* what;
        std::string input;
        std::vector<std::string> lines;
    };
    const escape_case cases[] = {
        {"Up and Enter", "\x1b[A\n", {""}},
        {"arrows around a term", "\x1b[Bplus(1,\x1b[D 2)\x1b[C\n", {"plus(1, 2)"}},
        {"SS3 arrows and a function key", "\x1bOAtimes\x1bOP(2, 3)\n", {"times(2, 3)"}},
        {"parameters: Ctrl-Right, Delete, F5",
         "\x1b[1;5Cplus\x1b[3~(1, 1)\x1b[15~\n",
         {"plus(1, 1)"}},
        {"Alt-b, and ESC alone at the end",
         "\x1b"
         "bnot(true)\x1b\n",
         {"not(true)"}},
        {"a sequence cut short by a tab", "\x1b[1\tx\n", {"\tx"}},
        {"ESC before a control character",
         "\x1b\x01"
         "a\n",
         {"\x01"
          "a"}},
        {"two lines, the last one without a line feed", "\x1b[Aa\nb\x1b[A", {"a", "b"}},
        {"no escape: kept as it is", "#`x`:sym\t\n\n", {"#`x`:sym\t", ""}},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string input = c.input;
        std::FILE* in = fmemopen(input.data(), input.size(), "r");
        ASSERT_NE(in, nullptr);
        std::string line;
        for (const std::string& expected : c.lines) {
            ASSERT_TRUE(xfmr::read_plain_line(in, &line));
            EXPECT_EQ(line, expected);
        }
        EXPECT_FALSE(xfmr::read_plain_line(in, &line));
        std::fclose(in);
    }
}

} // namespace
