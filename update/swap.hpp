#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace update {

class UpdaterContext;

// The file operations of the swap. The real one works on the disk; tests
// derive from it to make any single step fail.
class SwapFileSystem {
 public:
  virtual ~SwapFileSystem() = default;

  // Full path of the running executable.
  virtual common::Result<std::string> executable_path();

  // Creates `path` afresh with `bytes` and the permission bits of the file at
  // `permissions_from`. Whatever was at `path` (a symbolic link included) is
  // removed first and never written through.
  virtual common::Result<void> write_staging_file(const std::string& path,
                                                  std::string_view bytes,
                                                  const std::string& permissions_from);

  virtual bool exists(const std::string& path);
  virtual common::Result<void> remove(const std::string& path);

  // Renames `from` onto `to`, replacing a file already at `to`.
  virtual common::Result<void> rename_replacing(const std::string& from, const std::string& to);
};

// The staging file's name for this process: ".update_new_{pid}.tmp".
std::string staging_file_name();

// The previous build's name for `executable`: its file name with ".old"
// appended, or "app.old" when the name is missing or not UTF-8 text.
std::string previous_build_name(const std::string& executable);

// Replaces the running executable with `bytes`, after checking them once more
// against the announced digest text (untrimmed): stage, move the running
// build to its ".old" name, move the staged file into place, and roll back
// when that last rename fails. Prints the success line. Only one swap of a
// context runs at a time, and none starts once the context is quiesced.
// Blocks the calling worker thread.
common::Result<void> apply_binary_swap(UpdaterContext& context, std::string_view bytes,
                                       std::string_view announced_sha256);

}  // namespace update
