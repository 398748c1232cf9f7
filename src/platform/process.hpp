#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

// An existing file or folder's name (UTF-8) in the form a library that opens
// files with the C library's narrow calls (fopen) must be given. POSIX: the
// name itself. Windows, where those calls read names in the ANSI code page:
// the name in that code page, or when it cannot spell every character, the
// file system's short (8.3) name; empty when neither exists.
std::string path_for_narrow_library(const std::string& path);

// Another program run with an argument vector (never through a shell), whose
// standard output this process reads through a pipe. Its standard input and
// standard error are the null device. One thread at a time.
class ChildOutput {
 public:
  // Starts `argv[0]`, looked up on PATH, with `argv`. Fails when the program
  // cannot be found or started, with the platform's description. On Windows
  // only PATH's absolute folders are searched, for `argv[0]` with ".exe"
  // added when it has no extension: never the current folder.
  static base::Result<ChildOutput> start(const std::vector<std::string>& argv);

  ChildOutput(ChildOutput&& other) noexcept;
  ChildOutput& operator=(ChildOutput&& other) = delete;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  // Closes the pipe and waits for the program to end (a program still
  // writing ends on the closed pipe).
  ~ChildOutput();

  // Copies up to `size` bytes of the program's output into `buffer` and
  // returns how many; 0 at its end.
  base::Result<std::size_t> read_some(void* buffer, std::size_t size);

  // Closes the pipe, waits for the program to end and returns its exit status
  // (on POSIX, 128 + the signal's number when a signal ended it).
  base::Result<int> wait();

 private:
  ChildOutput(int pipe, long long process) : pipe_(pipe), process_(process) {}

  int pipe_ = -1;
  long long process_ = -1;
};

}  // namespace platform
