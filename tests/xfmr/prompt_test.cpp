// xfmr's prompt through a pseudo-terminal: xfmr runs with no input file and
// a terminal as its standard input, gets keystrokes, and what it writes back
// (the terminal's echo of the keys, the results, the prompts) is read up to
// the next prompt. Line editing and history are tried when the build has a
// line editor.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef XFMR_PROGRAM
#error "XFMR_PROGRAM names the xfmr program"
#endif

namespace
{

const char prompt[] = "xfmr> ";

// xfmr on the far side of a pseudo-terminal.
class terminal
{
  public:
    terminal()
    {
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("TERM", "vt100", 1);
            execl(XFMR_PROGRAM, "xfmr", static_cast<char*>(nullptr));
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
    terminal xfmr;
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

} // namespace
