#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform_update.hpp"
#include "common/result.hpp"

namespace update {

// The file operations of the swap, one call per step. The real one works on
// the disk through common/platform_update; tests derive from it to make any
// single step fail, pause or kill the process.
class SwapFileSystem {
 public:
  virtual ~SwapFileSystem() = default;

  // Full path of the running executable.
  virtual common::Result<std::string> executable_path();
  virtual common::Result<common::FileStatus> status(const std::string& path);
  virtual common::Result<common::FolderLock> lock_folder(const std::string& folder);
  virtual std::vector<std::string> list_folder(const std::string& folder);
  // A new file under a fresh random staging name in `folder`, holding
  // `bytes` with the permission bits `mode`, on disk.
  virtual common::Result<common::NewFile> write_staging_file(const std::string& folder,
                                                             std::string_view bytes,
                                                             std::uint32_t mode);
  virtual common::Result<void> remove(const std::string& path);
  // A second name `to` for the file `from`; fails when `to` exists.
  virtual common::Result<void> link(const std::string& from, const std::string& to);
  // Renames `from` onto `to`, replacing a file already at `to`.
  virtual common::Result<void> rename_replacing(const std::string& from, const std::string& to);
  virtual common::Result<void> sync_folder(const std::string& folder);
  virtual common::Result<void> set_mode(const std::string& path, std::uint32_t mode);
};

// Staging files are named "{kStagingPrefix}{random}{kStagingSuffix}".
inline constexpr std::string_view kStagingPrefix = ".update_new_";
inline constexpr std::string_view kStagingSuffix = ".tmp";

// The folder that holds `executable` ("/" or "C:\\" for the root), or ""
// for a bare file name.
std::string executable_folder(const std::string& executable);

// The previous build's name for `executable`: its file name, byte for byte,
// with ".old" appended ("app.old" only for a path without a file name).
std::string previous_build_name(const std::string& executable);

// Refuses to install where someone other than the owner could swap files:
// an executable that is no regular file, or an executable or folder writable
// by group or others.
common::Result<void> check_install_location(SwapFileSystem& files, const std::string& executable);

// After a swap cut short between moving the running build away and moving
// the new one in (Windows, or a build of this program that predates the
// crash-safe swap), the executable's name is missing and its build sits
// under the ".old" name: links it back. `executable` may also be that ".old"
// name itself, when the program was started by it. True when it restored a
// name. Call with the folder locked.
bool restore_executable_name(SwapFileSystem& files, const std::string& executable);

// Puts `bytes` in place of `executable`, under the folder's lock, so that the
// executable's name always names a complete build, before, during and after
// the swap, whenever the process or the machine stops:
//   restore a missing name; check the location; sweep staging files that
//   crashed swaps left; stage the bytes under a random name; give the running
//   build its ".old" name as a second link (when `keep_running_as_previous`;
//   otherwise the ".old" name is left as it is); rename the staged file over
//   the executable; sync the folder; check that the file now in place is the
//   staged one; clear setuid and setgid bits on ".old".
// Where the running executable cannot be replaced (Windows), it is renamed to
// ".old" first and renamed back when the second rename fails. The staging
// file never outlives a failure. Fails with the swap's messages.
common::Result<void> swap_executable(SwapFileSystem& files, const std::string& executable,
                                     std::string_view bytes, bool keep_running_as_previous);

}  // namespace update
