#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/digest.hpp"
#include "platform/installer.hpp"

namespace update {

// The file operations of the swap, one call per step. The real one works on
// the disk through platform/installer; tests derive from it to make any
// single step fail, pause or kill the process.
class SwapFileSystem {
 public:
  virtual ~SwapFileSystem() = default;

  // Full path of the running executable.
  virtual base::Result<std::string> executable_path();
  virtual base::Result<platform::FileStatus> status(const std::string& path);
  virtual base::Result<std::optional<platform::FileIdentity>> identity(const std::string& path);
  // One attempt at the folder's lock, which never waits: nullopt while it is
  // held elsewhere.
  virtual base::Result<std::optional<platform::FolderLock>> lock_folder(const std::string& folder);
  virtual std::vector<std::string> list_folder(const std::string& folder);
  // A new, empty file under a fresh random staging name in `folder`, open
  // for writing, readable by its owner alone.
  virtual base::Result<platform::NewFile> create_staging_file(const std::string& folder);
  virtual base::Result<void> remove(const std::string& path);
  // Removes a staging file unless an update (of any process) is writing it.
  virtual base::Result<void> remove_unless_in_use(const std::string& path);
  // A second name `to` for the file `from`; fails when `to` exists.
  virtual base::Result<void> link(const std::string& from, const std::string& to);
  // Renames `from` onto `to`, replacing a file already at `to`.
  virtual base::Result<void> rename_replacing(const std::string& from, const std::string& to);
  virtual base::Result<void> sync_folder(const std::string& folder);
  virtual base::Result<void> set_mode(const std::string& path, std::uint32_t mode);
};

// Staging files are named "{kStagingPrefix}{random}{kStagingSuffix}".
inline constexpr std::string_view kStagingPrefix = ".update_new_";
inline constexpr std::string_view kStagingSuffix = ".tmp";

// A build written, as it arrives, to a staging file in the executable's
// folder, and hashed on the way, so that no copy of it is held in memory.
// The file is removed when the object is destroyed, unless the swap moved it
// into place.
class StagedBuild {
 public:
  // Creates the staging file in `folder`. Call common::sha256_ready() first.
  // Fails with the file system's error.
  static base::Result<StagedBuild> create(SwapFileSystem& files, const std::string& folder);

  StagedBuild(StagedBuild&& other) noexcept;
  StagedBuild& operator=(StagedBuild&&) = delete;
  StagedBuild(const StagedBuild&) = delete;
  ~StagedBuild();

  base::Result<void> append(std::string_view bytes);
  // Puts the content on disk and ends the appending; the digest of all that
  // was appended, in the form of common::sha256_hex.
  base::Result<std::string> complete();
  const std::string& digest() const { return digest_; }  // once completed
  std::uint64_t size() const { return size_; }
  platform::NewFile& file() { return file_; }
  // Moved into place: no longer removed at destruction.
  void placed() { placed_ = true; }

 private:
  StagedBuild(SwapFileSystem& files, platform::NewFile file);
  SwapFileSystem* files_;
  platform::NewFile file_;
  common::Sha256 hash_;
  std::string digest_;
  std::uint64_t size_ = 0;
  bool placed_ = false;
};

// The folder that holds `executable` ("/" or "C:\\" for the root), or ""
// for a bare file name.
std::string executable_folder(const std::string& executable);

inline constexpr std::string_view kPreviousBuildSuffix = ".old";

// The previous build's name for `executable`: its file name, byte for byte,
// with ".old" appended ("app.old" only for a path without a file name).
std::string previous_build_name(const std::string& executable);

// Refuses to install where someone other than the owner could swap files
// (an executable that is no regular file, or an executable or folder
// writable by group or others), and from a build started by its ".old"
// name, whose update would replace the previous build and not the program.
base::Result<void> check_install_location(SwapFileSystem& files, const std::string& executable);

// Takes the lock of `folder` without ever blocking: attempts one after
// another until one succeeds, `give_up()` returns true, or `patience` has
// passed. Fails with a message that says which.
base::Result<platform::FolderLock> lock_folder_within(SwapFileSystem& files,
                                                      const std::string& folder,
                                                      std::chrono::milliseconds patience,
                                                      const std::function<bool()>& give_up);

// After a swap cut short between moving the running build away and moving
// the new one in (Windows, or a build of this program that predates the
// crash-safe swap), the executable's name is missing and its build sits
// under the ".old" name: links it back. `executable` may also be that ".old"
// name itself, when the program was started by it. True when it restored a
// name. Call with the folder locked.
bool restore_executable_name(SwapFileSystem& files, const std::string& executable);

// Puts the completed `staged` build in place of `executable`, so that the
// executable's name always names a complete build, before, during and after
// the swap, whenever the process or the machine stops. Call with the
// folder's lock held:
//   restore a missing name; check the location; check that the file at the
//   executable's name is still `expected` (the build this process ran, or
//   the one its last swap installed), and otherwise leave it; sweep staging
//   files that crashed swaps left; give the staged file the running build's
//   permission bits less setuid and setgid; when `keep_running_as_previous`,
//   clear setuid and setgid on the running build and then give it the ".old"
//   name as a second link (otherwise the ".old" name is left as it is);
//   rename the staged file over the executable; sync the folder; check that
//   the file now in place is the staged one.
// Where the running executable cannot be replaced (Windows), it is renamed to
// ".old" first and renamed back when the second rename fails. Returns the
// identity of the build now in place. Fails with the swap's messages; the
// staging file is removed by `staged` when it was not placed.
base::Result<platform::FileIdentity> swap_executable(SwapFileSystem& files,
                                                     const std::string& executable,
                                                     StagedBuild& staged,
                                                     const platform::FileIdentity& expected,
                                                     bool keep_running_as_previous);

}  // namespace update
