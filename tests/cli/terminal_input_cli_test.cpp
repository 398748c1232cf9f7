// Standard input typed at a terminal: one end of file (Ctrl-D) ends it, in
// every mode that reads "-", as it does for cat. The terminal is a
// pseudo-terminal whose other side the test types on.

#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

struct TypedRun {
  bool ended = false;  // after the one end of file
  int status = -1;
  std::string out;
};

// Runs the program with `args`, standard input a terminal on which `line`
// is typed and then a single Ctrl-D. A run still waiting for input long
// after that is given a second Ctrl-D (so that it ends) and reported as not
// ended.
TypedRun type_then_end(const std::vector<std::string>& args, const std::string& line) {
  TypedRun run;
  int terminal = -1;
  int typed = -1;
  termios settings{};
  if (::openpty(&terminal, &typed, nullptr, nullptr, nullptr) != 0 ||
      ::tcgetattr(typed, &settings) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  // Canonical input, as a shell leaves it, without the echo nobody reads.
  settings.c_lflag |= ICANON;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(typed, TCSANOW, &settings);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const std::string program = testing_support::executable();
  std::vector<std::string> owned = args;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : owned) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(typed, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(terminal);
    ::close(out[0]);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(typed);
  ::close(out[1]);
  const std::string keys = line + "\n\x04";
  EXPECT_EQ(::write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // Output is read as it comes, so a full pipe never holds the child up.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  int wait_status = 0;
  bool reaped = false;
  char buffer[4096];
  while (!reaped) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        run.out.append(buffer, static_cast<std::size_t>(n));
      }
    }
    reaped = ::waitpid(child, &wait_status, WNOHANG) == child;
    if (!reaped && std::chrono::steady_clock::now() > give_up) {
      (void)!::write(terminal, "\x04", 1);
      std::this_thread::sleep_for(2s);
      if (::waitpid(child, &wait_status, WNOHANG) != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &wait_status, 0);
      }
      ::close(out[0]);
      ::close(terminal);
      return run;
    }
  }
  for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::close(terminal);
  run.ended = true;
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return run;
}

const std::string kTypedRecording =
    std::string(
        "RIFF00\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3E\0\0\0\x7D\0\0\x02\0\x10\0"
        "data00\0\0",
        44) +
    std::string(160, 'A');

TEST(TerminalInput, OneEndOfFileEndsTheInput) {
  const struct {
    std::vector<std::string> args;
    std::string line;
    int status;
    const char* shows;  // in standard output
  } cases[] = {
      {{"--redact", "-"}, "card 4111 1111 1111 1111", 0, "card [REDACTED-PCI-DSS-CARD]"},
      {{"--redact", "-", "--out", "-"}, "PAN ABCDE1234F", 0, "PAN [REDACTED-PAN]\n"},
      {{"--medical", "-"}, "fever and cough", 0, "J06.9"},
      {{"--minutes", "-"}, "We agreed to ship.", 0, "BOARDROOM MINUTES"},
      // Read once to seal, then again from the copy kept of the terminal's
      // input.
      {{"--legal", "-"}, "I saw the car.", 0, "I saw the car.\n"},
      {{"--legal", "-", "--out", "-"}, "I saw the car.", 0, "I saw the car.\n"},
      // A WAV header typed as a line (none of its bytes is a terminal's
      // control character), 16-bit samples at 16 kHz that fall short of the
      // length it declares.
      {{"--diarize", "-"}, kTypedRecording, 0, "Diarization identified 1 conversational turns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const TypedRun run = type_then_end(c.args, c.line);
    ASSERT_TRUE(run.ended) << "still reading after one end of file";
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
  }
}

}  // namespace

#endif  // _WIN32
