#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

// What differs between POSIX and Windows hosts. Everything else in the program
// is written against these functions and the standard library.
namespace common {

// Makes the console take UTF-8 output (Windows); nothing to do on POSIX.
void prepare_console();

// The process arguments, program path at position 0, as the platform splits
// the command line: raw bytes on POSIX (checked for UTF-8 by the caller),
// converted from UTF-16 on Windows.
std::vector<std::string> process_arguments(int argc, char** argv);

// Full path of the running executable, links resolved.
Result<std::string> executable_path();

std::uint64_t process_id();

// Renames `from` onto `to`, replacing a file already at `to`.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// A hint that the `size` bytes at `data`, not yet touched, are about to be
// filled: on Linux a large buffer is then backed by huge pages, which makes
// its first touch many times cheaper (one fault per 2 MiB instead of per
// 4 KiB). Does nothing for small buffers or on other hosts; never fails.
void hint_huge_pages(void* data, std::size_t size) noexcept;

// The cores this process may run on, at least 1.
unsigned usable_cores() noexcept;

// What a path names, links followed: nothing (or nothing reachable), a
// folder, or something else (a file, a device, a pipe).
enum class PathKind { kNothing, kFolder, kOther };
PathKind path_kind(const std::string& path);

// The calendar date of a moment (seconds since the epoch) in the host's local
// time zone, daylight saving applied, as YYYY-MM-DD; nothing when the
// platform cannot convert it.
std::optional<std::string> local_date_text(std::int64_t seconds_since_epoch);

// The platform's description of an error number, e.g.
// "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

#ifdef _WIN32
// A UTF-8 path as the wide string the Windows file functions take.
std::wstring widen_path(const std::string& utf8);
#endif

}  // namespace common
