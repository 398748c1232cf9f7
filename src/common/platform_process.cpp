/*
 * Runs a program and hands its standard output to the caller through a pipe. On POSIX, start()
 * spawns the child, read_some() returns output until it gives 0 at the end, and wait() closes the
 * pipe and collects the exit code. The object owns both the pipe and the child; -1 marks either as
 * given up. On Windows start() always fails.
 */
#include "common/platform_process.hpp"

#include <cerrno>

#include "common/platform.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace common {

#ifdef _WIN32

Result<ChildOutput> ChildOutput::start(const std::vector<std::string>& argv) {
  return Error("running '" + (argv.empty() ? std::string() : argv.front()) +
               "' is not supported on Windows yet");
}

ChildOutput::ChildOutput(ChildOutput&& other) noexcept
    : pipe_(other.pipe_), process_(other.process_) {
  other.pipe_ = -1;
  other.process_ = -1;
}

ChildOutput::~ChildOutput() = default;

Result<std::size_t> ChildOutput::read_some(void*, std::size_t) { return std::size_t{0}; }

Result<int> ChildOutput::wait() { return Error("no program is running"); }

#else

Result<ChildOutput> ChildOutput::start(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return Error("no program to run");
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return Error(describe_os_error(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, null_device_path(), O_RDONLY, 0);
  // The copy made at descriptor 1 loses close-on-exec, so it survives into the program while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, null_device_path(), O_WRONLY, 0);
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read_some() would never see the end of the output.
  close(ends[1]);
  if (failed != 0) {
    close(ends[0]);
    return Error(describe_os_error(failed));
  }
  return ChildOutput(ends[0], pid);
}

ChildOutput::ChildOutput(ChildOutput&& other) noexcept
    : pipe_(other.pipe_), process_(other.process_) {
  other.pipe_ = -1;
  other.process_ = -1;
}

ChildOutput::~ChildOutput() { (void)wait(); }

Result<std::size_t> ChildOutput::read_some(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(pipe_, buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return Error(describe_os_error(errno));
    }
  }
}

Result<int> ChildOutput::wait() {
  // Closed before waiting: a child blocked on a full pipe then fails its write instead of leaving
  // both sides stuck.
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (process_ < 0) {
    return Error("no program is running");
  }
  int status = 0;
  pid_t done = -1;
  do {
    done = waitpid(static_cast<pid_t>(process_), &status, 0);
  } while (done < 0 && errno == EINTR);
  // The id may be reused once reaped, so a second wait() must not use it.
  process_ = -1;
  if (done < 0) {
    return Error(describe_os_error(errno));
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

#endif

}  // namespace common
