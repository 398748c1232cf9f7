#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// What the program asks of the operating system, with installer.hpp
// (the installer's file operations), process.hpp (running another program)
// and https.hpp (the system's own HTTPS client). Implemented once in
// platform_posix.cpp and once in platform_windows.cpp (with
// https_winhttp.cpp), of which CMake builds the host's; everything else is
// written against these functions and the standard library, and includes no
// operating system header. Text crossing this interface (arguments, paths,
// messages) is UTF-8 on every host.
namespace platform {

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
base::Result<std::string> executable_path();

std::uint64_t process_id();

// Renames `from` onto `to`, replacing a file already at `to`. On Windows a
// running executable may be renamed away but not replaced in place.
base::Result<void> rename_replacing(const std::string& from, const std::string& to);

// Fills `bytes` from the operating system's cryptographic random generator
// (getrandom, BCryptGenRandom): for keys and for names nobody may guess.
// Fails only when the system has no such generator to offer.
base::Result<void> random_bytes(std::span<unsigned char> bytes);

// A shared library loaded by name for the rest of the process: on POSIX by
// the loader's usual search, on Windows from System32 only. The library's
// handle, or the platform's reason.
base::Result<void*> load_library(const std::string& name);

// The address of `symbol` in a library from load_library.
base::Result<void*> library_symbol(void* library, const char* symbol);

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

// ---------------------------------------------------------------------------
// Open files. A file is open as a descriptor of the C library on every host
// (on Windows the C runtime's, over the file's handle). Failures are error
// numbers (errno values) or errors carrying describe_os_error()'s text, so
// that one failure reads the same on every host.

// Opens `path` for reading front to back and at positions. A folder opens
// on POSIX (and fails at the first read); Windows refuses it with EISDIR.
base::Result<int> open_for_reading(const std::string& path);

// Copies up to `size` bytes from the file's position into `buffer` and
// returns how many; 0 only at the end. Interruptions are retried.
base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size);

// Copies up to `size` bytes from `offset` (counted from the first byte) into
// `buffer` and returns how many; 0 only at the end. Several threads may read
// one file so at once. The file's position afterwards is unspecified
// (Windows moves it).
base::Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all of `bytes` to the open descriptor `fd`, retrying short writes
// and interruptions. Returns 0, or the error number of the failed write.
int write_all(int fd, std::string_view bytes);

// Moves the file's position to `offset` from the first byte; where it is.
base::Result<void> seek_to(int fd, std::uint64_t offset);
base::Result<std::uint64_t> file_position(int fd);

// Closes `fd`. 0, or the error number of a failure the close reports (a
// deferred write error: NFS, quota).
int close_file(int fd);

// A second descriptor for the file open as `fd`, sharing its position and
// its append mode, not inherited by other programs.
base::Result<int> duplicate_descriptor(int fd);

// What an open descriptor is; nothing when it cannot be examined.
struct OpenFileStatus {
  bool regular = false;
  bool folder = false;
  std::uint64_t size = 0;  // regular files only
};
std::optional<OpenFileStatus> open_file_status(int fd);

// A file in the platform's temporary folder (TMPDIR, else /tmp; on Windows
// TEMP, else the working folder), open for reading and appending, that no
// name leads to once it is open (on Windows: that goes when it is closed),
// so that nothing is left behind however the process ends.
base::Result<int> create_unnamed_temporary();

// Whether `fd` is a terminal (on Windows: a console).
bool is_terminal(int fd);

// Whether what is written to `fd` must go through write_console_text(): a
// Windows console, which takes characters rather than bytes. Never on POSIX,
// whose terminals take bytes.
bool is_text_console(int fd);

// Shows `text`, whole UTF-8 characters, in the console `fd`. 0 or an error
// number.
int write_console_text(int fd, std::string_view text);

// Appends bytes [offset, offset + size) of the file `source` to `target`
// through the kernel, without copying them through this process, where the
// system can (Linux: between files, or into a pipe, a device or a socket).
// Returns how many were moved so: the caller writes the rest itself. A
// failed write sets `error` and counts all of `size` as moved.
std::uint64_t copy_by_kernel(int source, std::uint64_t offset, std::uint64_t size, int target,
                             int& error);

// How create_exclusive opens the file it makes.
struct ExclusiveCreate {
  // POSIX: the folder open as a descriptor, so that the file is made in that
  // very folder whatever its path names by then; -1 to go by the path.
  // Unused on Windows.
  std::intptr_t folder_handle = -1;
  // POSIX permission bits it is created with (less the umask); Windows files
  // take their rights from the folder.
  std::uint32_t mode = 0600;
  // Open for reading as well as writing.
  bool read = false;
  // Kept from others while open, so that remove_unless_in_use() leaves it:
  // on POSIX under an exclusive lock, on Windows open to others for reading
  // alone (no writing, no deleting).
  bool lock = false;
  // No name leads to it for long: on POSIX removed at once, on Windows when
  // its last handle closes, and not shared with other openers meanwhile.
  bool unnamed = false;
};

// A file made by create_exclusive: the operating system's handle (a POSIX
// descriptor, a Windows HANDLE), which the caller closes, its name and its
// path (the folder and the name).
struct CreatedFile {
  std::intptr_t handle = -1;
  std::string name;
  std::string path;
};

// Creates a new file "{prefix}{random}{suffix}" in `folder` ("" for the
// working folder), the random part from random_bytes(), so that nobody can
// predict the name. Never opens anything already at the name, a link
// included: a taken name is passed over for another. Every file the program
// creates under a name of its own is made here.
base::Result<CreatedFile> create_exclusive(const std::string& folder, std::string_view prefix,
                                     std::string_view suffix, const ExclusiveCreate& how);

// How common::OutputFile writes to a path (see its comment): through a
// temporary file beside it, or in place.
struct WriteTarget {
  bool through_temporary = false;
  // A file is there that the temporary replaces; it keeps that one's group
  // and permission bits (POSIX).
  bool replaces = false;
  std::uint32_t mode = 0;
  std::uint64_t group = 0;
};
// What is at `path` decides; only a failure that writing in place would meet
// as well (Windows: a folder, a read-only file) is an error.
base::Result<WriteTarget> examine_write_target(const std::string& path);

// The target opened as given, without a temporary: created when missing, a
// regular file emptied; unless it is this process's standard output or
// error, which nothing empties: `standard` then says which (1 or 2) and
// nothing is open.
struct OpenedInPlace {
  int fd = -1;
  int standard = 0;
};
base::Result<OpenedInPlace> open_in_place(const std::string& path);

// A file created exclusively, under a name of its own, beside the target
// it is written for, and removed again unless put_in_place() moves it onto
// the target. Until then a fatal signal (on Windows: Ctrl+C, the console
// closed) removes it too. One thread at a time.
class TemporaryBeside {
 public:
  // Creates it in the folder of `target`, open for writing as descriptor(),
  // which the caller closes. A file that replaces another takes that one's
  // group and permission bits, else `permissions` (0666 less the umask when
  // not given); until those are set it is open to its owner alone. Nothing
  // where the folder refuses new files or the copy could not be made
  // faithful: the target is then better written in place.
  static std::optional<TemporaryBeside> create(const std::string& target, const WriteTarget& how,
                                               std::optional<std::uint32_t> permissions);

  TemporaryBeside(TemporaryBeside&& other) noexcept;
  TemporaryBeside& operator=(TemporaryBeside&&) = delete;
  TemporaryBeside(const TemporaryBeside&) = delete;
  ~TemporaryBeside();

  int descriptor() const { return fd_; }
  // Moves the file onto the target, replacing what is there when the target
  // was examined as holding a file, else refusing whatever appeared there
  // since (a link planted in a shared folder). The descriptor must be closed
  // first: Windows renames no open file. Once this succeeded, the temporary
  // is gone.
  base::Result<void> put_in_place();
  // Removes the file, if it is still there.
  void discard();

 private:
  TemporaryBeside() = default;
  int fd_ = -1;
  std::intptr_t folder_ = -1;  // POSIX: the folder, open
  std::string target_;         // the target's last component (Windows: its path)
  std::string name_;           // the temporary's name in folder_ (Windows: its path)
  int slot_ = -1;              // in the table of what a signal removes
  bool replaces_ = false;
};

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

}  // namespace platform
