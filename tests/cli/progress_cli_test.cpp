// The progress line of a long run: drawn on a terminal, never on a captured
// standard error. The input arrives through a pipe that the test holds open
// past a second, so the run is long without being slow.

#ifndef _WIN32

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Runs the program with `args`, standard input fed `first`, then after a
// pause `rest`; standard error is a terminal or a pipe. Returns what reached
// standard error.
std::string stderr_of_slow_run(const std::vector<std::string>& args, const std::string& first,
                               const std::string& rest, bool terminal) {
  int input[2];
  EXPECT_EQ(::pipe(input), 0);
  int err_reader = -1;
  int err_writer = -1;
  if (terminal) {
    EXPECT_EQ(::openpty(&err_reader, &err_writer, nullptr, nullptr, nullptr), 0);
  } else {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    err_reader = ends[0];
    err_writer = ends[1];
  }
  // Prepared before the fork: the child only rearranges descriptors and
  // starts the program.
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
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err_writer, STDERR_FILENO);
    ::close(input[1]);
    ::close(err_reader);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(err_writer);
  write_all(input[1], first);
  // The pause counts from when the child has taken the first part, so a start
  // delayed on a busy machine does not swallow it.
  for (int waited = 0; waited < 6000; ++waited) {
    int pending = 0;
    if (::ioctl(input[1], FIONREAD, &pending) != 0 || pending == 0) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1300ms);
  write_all(input[1], rest);
  ::close(input[1]);
  // A terminal's reader sees EIO once the child has gone and all is read.
  std::string seen = read_all(err_reader);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(err_reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return seen;
}

TEST(ProgressCli, ShownOnATerminalAndErasedNeverOnAPipe) {
  const auto wav =
      common::read_file((testing_support::testdata_dir() / "wav" / "pluck-pcm16.wav").string());
  ASSERT_TRUE(wav);
  const std::string& recording = *wav;
  const struct {
    std::vector<std::string> args;
    std::string first, rest;
  } cases[] = {
      {{"--redact", "-"}, "My card is 4111 1111 ", "1111 1111 and CVV: 123.\n"},
      {{"--medical", "-"}, "Patient has fever ", "and cough.\n"},
      {{"--legal", "-"}, "The witness ", "was present.\n"},
      {{"--diarize", "-"}, recording.substr(0, 100), recording.substr(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::string on_terminal = stderr_of_slow_run(c.args, c.first, c.rest, true);
    EXPECT_NE(on_terminal.find("\r\x1B[K"), std::string::npos) << on_terminal;
    EXPECT_NE(on_terminal.find("/s"), std::string::npos) << on_terminal;
    EXPECT_TRUE(on_terminal.ends_with("\r\x1B[K")) << on_terminal;
    EXPECT_EQ(stderr_of_slow_run(c.args, c.first, c.rest, false), "");
  }
}

}  // namespace

#endif  // _WIN32
