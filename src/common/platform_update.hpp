#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform.hpp"
#include "common/result.hpp"

// What the self-update installer needs from the operating system beyond
// platform.hpp (which also loads the HTTPS library on demand): the file operations
// that let an executable be replaced without a moment in which its name is
// missing. Every function is safe from any thread.
namespace common {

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
Result<FileStatus> file_status(const std::string& path);

Result<void> set_permissions(const std::string& path, std::uint32_t mode);

// A second name `to` for the file `from`; fails when `to` exists.
Result<void> hard_link(const std::string& from, const std::string& to);

// Removes the file at `path`; a path that is already gone is no error.
Result<void> remove_file(const std::string& path);

// Makes the folder's entries (renames, links) durable. Does nothing on
// Windows, whose file system journals them.
Result<void> sync_directory(const std::string& folder);

// The names in `folder`, without "." and "..". An unreadable folder lists
// nothing.
std::vector<std::string> list_directory(const std::string& folder);

// An exclusive lock on a folder, shared by every process on the machine,
// held from lock_folder() until the object is destroyed (or the process
// dies).
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend Result<FolderLock> lock_folder(const std::string& folder);
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Waits until no other process holds the lock of `folder`, then takes it.
// On Windows the lock is taken on a hidden file of this name in the folder,
// which stays there.
Result<FolderLock> lock_folder(const std::string& folder);
inline constexpr std::string_view kFolderLockName = ".update.lock";

// A file created afresh under a name nobody can predict, open for writing
// until the object is destroyed. Creation never follows or reuses anything
// already at the name.
class NewFile {
 public:
  // Creates "{folder}/{prefix}{random}{suffix}" with no rights for others.
  static Result<NewFile> create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const { return path_; }
  Result<void> write(std::string_view bytes);
  // Sets the permission bits and puts the content on disk.
  Result<void> finish(std::uint32_t mode);
  // True when `path` names this very file (not a copy, not another file
  // renamed over it).
  bool is_at(const std::string& path) const;

 private:
  NewFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
  // Windows: the volume and file index, taken by finish(), which closes the
  // handle. Unused on POSIX, where the handle stays open.
  std::pair<std::uint64_t, std::uint64_t> identity_{};
};

}  // namespace common
