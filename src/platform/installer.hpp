#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

// What the self-update installer needs from the operating system beyond
// platform.hpp (which also loads the HTTPS library on demand): the file operations
// that let an executable be replaced without a moment in which its name is
// missing. Every function is safe from any thread.
namespace platform {

// True when the kernel runs the process in secure mode (setuid or setgid, or
// file capabilities): its environment then belongs to someone with fewer
// rights than the process. Always false on Windows.
bool runs_with_elevated_privileges();

// POSIX can rename a new file over a running executable; Windows cannot, and
// must first move the running one out of the way.
#ifdef _WIN32
inline constexpr bool kCanReplaceRunningExecutable = false;
#else
inline constexpr bool kCanReplaceRunningExecutable = true;
#endif

// The characters that separate the components of a path, the platform's
// own first.
#ifdef _WIN32
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The operating system this build runs on, as update announcements name it:
// "linux", "windows", "macos", or "unknown".
std::string_view operating_system_name() noexcept;

struct FileStatus {
  bool exists = false;
  bool is_regular = false;
  // Permission bits with setuid, setgid and sticky (07777). On Windows only
  // 0022, set when the access list lets others than the owner and the
  // system's accounts write.
  std::uint32_t mode = 0;
};

// What is at `path`, without following a final symbolic link. A missing
// path is a status with `exists` false, not an error.
base::Result<FileStatus> file_status(const std::string& path);

base::Result<void> set_permissions(const std::string& path, std::uint32_t mode);

// A second name `to` for the file `from`; fails when `to` exists.
base::Result<void> hard_link(const std::string& from, const std::string& to);

// Removes the file at `path`; a path that is already gone is no error.
base::Result<void> remove_file(const std::string& path);

// Makes the folder's entries (renames, links) durable. Does nothing on
// Windows, whose file system journals them.
base::Result<void> sync_directory(const std::string& folder);

// The names in `folder`, without "." and "..". An unreadable folder lists
// nothing.
std::vector<std::string> list_directory(const std::string& folder);

// Which file a name or handle stands for: the device and inode on POSIX,
// the volume serial number and file index on Windows. Names can be renamed
// over; the identity of a file cannot.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what is at `path`, without following a final symbolic
// link; nullopt when nothing is there.
base::Result<std::optional<FileIdentity>> file_identity(const std::string& path);

// An exclusive lock on a folder, shared by every process on the machine,
// held from try_lock_folder() until the object is destroyed (or the process
// dies).
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend base::Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder);
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// One attempt, which never waits, at the lock of `folder`: nullopt while
// another holder has it. The lock is taken on the file kFolderLockName in the
// folder, created readable and writable by its owner alone, so that no other
// user can open it and hold the lock. A lock file that is not a regular file
// owned by this user is refused; one of this user's that others may open is
// made private first. The file stays.
base::Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder);
inline constexpr std::string_view kFolderLockName = ".update.lock";

// Removes the file at `path` unless a NewFile (of any process) still has it
// open: a staging file is left to the update writing it. A symbolic link
// there is removed as a name.
base::Result<void> remove_unless_in_use(const std::string& path);

// A file created afresh under a name nobody can predict, open for writing
// until the object is destroyed. Creation never follows or reuses anything
// already at the name.
class NewFile {
 public:
  // Creates "{folder}/{prefix}{random}{suffix}" with no rights for others.
  static base::Result<NewFile> create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const { return path_; }
  base::Result<void> write(std::string_view bytes);
  // Puts the content written so far on disk.
  base::Result<void> sync();
  // Sets the permission bits and puts the content on disk. On Windows it
  // also closes the file, which may then be renamed.
  base::Result<void> finish(std::uint32_t mode);
  // The file's identity; on Windows only once finish() has run.
  FileIdentity identity() const;
  // True when `path` names this very file (not a copy, not another file
  // renamed over it).
  bool is_at(const std::string& path) const;

 private:
  NewFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
  // Windows: taken by finish(), which closes the handle. Unused on POSIX,
  // where the handle stays open.
  FileIdentity identity_{};
};

}  // namespace platform
