#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace common {

// An input opened for reading front to back in pieces: a named file or the
// process's standard input. Reads retry interruptions; failures carry the
// platform's description. One thread at a time.
class InputFile {
 public:
  // Opens `path` for reading. Fails as the platform does (missing file,
  // access denied); a directory opens, and fails at the first read.
  static base::Result<InputFile> open(const std::string& path);
  // Standard input, left open when this object goes.
  static InputFile standard_input();

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Copies up to `size` bytes into `buffer` and returns how many; 0 only at
  // the end of the input. Once the end has been seen, every later call
  // returns 0 without reading: a terminal's end of file (Ctrl-D) ends the
  // input the first time, as it does for cat.
  base::Result<std::size_t> read_some(void* buffer, std::size_t size);

  // Fills `buffer` as far as the input allows and returns how many bytes
  // came: fewer than `size` only at the end.
  base::Result<std::size_t> read_full(void* buffer, std::size_t size);

  // The size of a regular file at the time it was opened; nothing for pipes,
  // terminals and devices, whose length is only known at their end.
  std::optional<std::uint64_t> regular_file_size() const { return regular_size_; }
  bool is_directory() const { return directory_; }

  // Starts reading again from where the first read started: the first byte
  // of a file opened by name; where standard input stood when this object
  // was made (a file that an earlier reader left part way), the end no
  // longer seen. Only regular files can.
  base::Result<void> rewind();

  // Where the next read_some starts, in bytes from the first. Regular files
  // only.
  base::Result<std::uint64_t> position() const;

  // Copies up to `size` bytes from `offset` (counted from the first byte)
  // into `buffer` and returns how many: fewer than `size` only at the end.
  // Several threads may call it at once. Regular files only; read_some
  // afterwards starts at an unspecified position (Windows moves it).
  base::Result<std::size_t> read_at(std::uint64_t offset, void* buffer,
                              std::size_t size) const;

 private:
  InputFile(int handle, bool owned);

  int handle_ = -1;
  bool owned_ = false;
  bool directory_ = false;
  bool at_end_ = false;
  std::optional<std::uint64_t> regular_size_;
  std::uint64_t start_ = 0;  // where the first read started
};

}  // namespace common
