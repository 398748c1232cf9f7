#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// What differs between POSIX and Windows hosts. Everything else in the program
// is written against these functions, common/file_io and the standard
// library; no other file includes an operating system header. Text crossing
// this interface (arguments, paths, messages) is UTF-8 on every host.
namespace common {

// Called first thing in main. On Windows: library loading searches System32
// only (a DLL planted in the working or program folder is never loaded), and
// standard input, output and error carry bytes unchanged ("\n" stays "\n");
// StandardStream shows UTF-8 in a console window. On POSIX, SIGPIPE is
// ignored: a write to a closed pipe fails with EPIPE and is reported.
void prepare_process();

// The process arguments, program path at position 0, as the platform splits
// the command line: raw bytes on POSIX, converted from UTF-16 on Windows. The
// caller checks them for UTF-8; an unpaired surrogate in a Windows argument
// is kept as its three-byte encoding, which that check rejects as it rejects
// any invalid byte on POSIX.
std::vector<std::string> process_arguments(int argc, char** argv);

// UTF-16 code units as UTF-8, unpaired surrogates kept as three-byte
// sequences (invalid UTF-8), so that no unit is lost or replaced unseen.
std::string utf16_to_utf8(std::u16string_view units);

// A UTF-8 path as the platform's path type, and back. On Windows a narrow
// std::filesystem::path would use the ANSI code page, not UTF-8.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Full path of the running executable, links resolved.
Result<std::string> executable_path();

std::uint64_t process_id();

// Renames `from` onto `to`, replacing a file already at `to`. On Windows a
// running executable may be renamed away but not replaced in place.
Result<void> rename_replacing(const std::string& from, const std::string& to);

// A shared library loaded by name for the rest of the process: on POSIX by
// the loader's usual search, on Windows from System32 only. The library's
// handle, or the platform's reason.
Result<void*> load_library(const std::string& name);

// The address of `symbol` in a library from load_library.
Result<void*> library_symbol(void* library, const char* symbol);

// A hint that the `size` bytes at `data`, not yet touched, are about to be
// filled: on Linux a large buffer is then backed by huge pages, which makes
// its first touch many times cheaper (one fault per 2 MiB instead of per
// 4 KiB). Only whole aligned huge pages inside the buffer count: a buffer
// allocated at a 2 MiB boundary can use them from 2 MiB on. Does nothing for
// smaller buffers or on other hosts; never fails.
void hint_huge_pages(void* data, std::size_t size) noexcept;

// The cores this process may run on, at least 1.
unsigned usable_cores() noexcept;

// What a path names, links followed: nothing (or nothing reachable), a
// folder, or something else (a file, a device, a pipe).
enum class PathKind { kNothing, kFolder, kOther };
PathKind path_kind(const std::string& path);

// Whether `a` and `b` name one file, links followed, judged by the file's
// identity (device and node) rather than its name: a hard link or a symbolic
// link to a file names that file. False when either cannot be examined.
bool same_file(const std::string& a, const std::string& b);

// The calendar date of a moment (seconds since the epoch) in the host's local
// time zone, daylight saving applied, as YYYY-MM-DD; nothing when the
// platform cannot convert it. The TZ setting counts as it is at the call.
std::optional<std::string> local_date_text(std::int64_t seconds_since_epoch);

// The name of the device that discards what is written to it, for libraries
// that take a file name where output must go nowhere.
const char* null_device_path() noexcept;

// The platform's description of an error number (errno), e.g.
// "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

#ifdef _WIN32
// UTF-8 as UTF-16 for the Win32 calls, the inverse of utf16_to_utf8: an
// encoded surrogate becomes that unit again. Any other invalid byte gives
// U+FFFD.
std::wstring to_wide(std::string_view utf8);

// The description of a Win32 error code (GetLastError), in the same shape as
// describe_os_error.
std::string describe_windows_error(unsigned long code);
#endif

}  // namespace common
