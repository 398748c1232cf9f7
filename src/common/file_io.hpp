#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// The whole content of the file at `path`, unchanged. Fails with the
// platform's description when the path cannot be opened or read (a directory
// included).
Result<std::string> read_file(const std::string& path);

// The low-level write call used by write_file_replacing; tests substitute one
// that fails part-way.
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all of `bytes` to the open descriptor, retrying short writes and
// interruptions. Returns 0, or the error number of the failed write.
int write_all(int fd, std::string_view bytes, WriteFunction write_function = nullptr);

// Writes `bytes` to `path` without ever leaving a half-written file there: the
// bytes go to a temporary file in the same folder, which is then renamed over
// the target. When `path` is a symbolic link, the file it points to is
// replaced and the link is kept. An existing file's permission bits are kept.
// On failure the target is untouched, no temporary file remains, and the
// error carries the platform's description.
Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  WriteFunction write_function = nullptr);

}  // namespace common
