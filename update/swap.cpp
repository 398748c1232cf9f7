#include "update/swap.hpp"

#include <optional>
#include <utility>

#include "common/platform.hpp"

namespace update {
namespace {

constexpr std::uint32_t kSetIdBits = 06000;
constexpr std::uint32_t kWritableByOthers = 0022;
constexpr std::string_view kPreviousSuffix = ".old";

#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
constexpr char kNativeSeparator = '\\';
#else
constexpr std::string_view kSeparators = "/";
constexpr char kNativeSeparator = '/';
#endif

// Paths are taken apart as bytes: they are UTF-8 on every host, or any bytes
// on POSIX, and a separator byte is never part of a longer character.
std::string file_name(const std::string& path) {
  const auto separator = path.find_last_of(kSeparators);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string in_folder(const std::string& folder, const std::string& name) {
  if (!folder.empty() && kSeparators.find(folder.back()) != std::string_view::npos) {
    return folder + name;
  }
  return folder + kNativeSeparator + name;
}

bool is_staging_name(std::string_view name) {
  return name.size() > kStagingPrefix.size() + kStagingSuffix.size() &&
         name.substr(0, kStagingPrefix.size()) == kStagingPrefix &&
         name.substr(name.size() - kStagingSuffix.size()) == kStagingSuffix;
}

bool exists(SwapFileSystem& files, const std::string& path) {
  const auto status = files.status(path);
  return !status || status->exists;  // a path that cannot be examined counts as taken
}

// Removes the staging file unless it was moved into place.
class StagingCleanup {
 public:
  StagingCleanup(SwapFileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    if (!placed_) {
      (void)files_.remove(path_);
    }
  }
  void placed() { placed_ = true; }

 private:
  SwapFileSystem& files_;
  std::string path_;
  bool placed_ = false;
};

// Files that crashed swaps left behind. Only called with the folder locked,
// so no staging file in it belongs to a swap in progress.
void sweep_staging_files(SwapFileSystem& files, const std::string& folder) {
  for (const auto& name : files.list_folder(folder)) {
    if (is_staging_name(name)) {
      (void)files.remove(in_folder(folder, name));
    }
  }
}

// The running build gets the ".old" name as a second link, so that the
// executable's name is never missing; an earlier ".old" goes first.
common::Result<void> keep_as_previous_by_link(SwapFileSystem& files,
                                              const std::string& executable,
                                              const std::string& previous) {
  QM_TRY(files.remove(previous));
  return files.link(executable, previous);
}

common::Error place_failed(const common::Error& cause) {
  return common::Error("Failed to swap new binary into place, rolled back: " + cause.message);
}

// A setuid or setgid build kept as ".old" would stay usable, with its
// privileges, after the fixed build replaced it.
void clear_set_id_bits(SwapFileSystem& files, const std::string& previous) {
  const auto status = files.status(previous);
  if (!status || !status->exists || (status->mode & kSetIdBits) == 0) {
    return;
  }
  if (!files.set_mode(previous, status->mode & ~kSetIdBits)) {
    (void)files.remove(previous);  // better no old build than a privileged one
  }
}

}  // namespace

common::Result<std::string> SwapFileSystem::executable_path() {
  return common::executable_path();
}

common::Result<common::FileStatus> SwapFileSystem::status(const std::string& path) {
  return common::file_status(path);
}

common::Result<common::FolderLock> SwapFileSystem::lock_folder(const std::string& folder) {
  return common::lock_folder(folder);
}

std::vector<std::string> SwapFileSystem::list_folder(const std::string& folder) {
  return common::list_directory(folder);
}

common::Result<common::NewFile> SwapFileSystem::write_staging_file(const std::string& folder,
                                                                   std::string_view bytes,
                                                                   std::uint32_t mode) {
  QM_TRY_ASSIGN(auto file, common::NewFile::create(folder, kStagingPrefix, kStagingSuffix));
  auto written = file.write(bytes);
  if (written) {
    // On disk before it is renamed into place: after a power cut the
    // executable's name must not point at an empty file.
    written = file.finish(mode);
  }
  if (!written) {
    (void)common::remove_file(file.path());
    return std::move(written.error());
  }
  return file;
}

common::Result<void> SwapFileSystem::remove(const std::string& path) {
  return common::remove_file(path);
}

common::Result<void> SwapFileSystem::link(const std::string& from, const std::string& to) {
  return common::hard_link(from, to);
}

common::Result<void> SwapFileSystem::rename_replacing(const std::string& from,
                                                      const std::string& to) {
  return common::rename_replacing(from, to);
}

common::Result<void> SwapFileSystem::sync_folder(const std::string& folder) {
  return common::sync_directory(folder);
}

common::Result<void> SwapFileSystem::set_mode(const std::string& path, std::uint32_t mode) {
  return common::set_permissions(path, mode);
}

std::string executable_folder(const std::string& executable) {
  const auto separator = executable.find_last_of(kSeparators);
  if (separator == std::string::npos) {
    return {};
  }
  std::string folder = executable.substr(0, separator);
  // The root keeps its separator ("/", "C:\\").
  if (folder.empty() || folder.back() == ':') {
    folder += executable[separator];
  }
  return folder;
}

std::string previous_build_name(const std::string& executable) {
  // A file name is bytes; the old rule of naming non-UTF-8 ones "app.old"
  // made a swap replace an unrelated program's backup.
  const std::string name = file_name(executable);
  return (name.empty() ? "app" : name) + std::string(kPreviousSuffix);
}

common::Result<void> check_install_location(SwapFileSystem& files, const std::string& executable) {
  const auto refuse = [](const std::string& why) {
    return common::Error("Update refused: " + why);
  };
  QM_TRY_ASSIGN(const auto program, files.status(executable));
  if (!program.exists || !program.is_regular) {
    return refuse(executable + " is not a regular file");
  }
  const std::string folder = executable_folder(executable);
  QM_TRY_ASSIGN(const auto parent, files.status(folder));
  // Another user who may write there could rename a file of theirs over the
  // staged build, or plant names that block every swap.
  for (const auto& [path, status] : {std::pair{executable, program}, std::pair{folder, parent}}) {
    if ((status.mode & kWritableByOthers) != 0) {
      return refuse(path + " is writable by users other than its owner");
    }
  }
  return {};
}

bool restore_executable_name(SwapFileSystem& files, const std::string& executable) {
  std::string name = executable;
  std::string previous = executable + std::string(kPreviousSuffix);
  if (name.size() > kPreviousSuffix.size() &&
      std::string_view(name).substr(name.size() - kPreviousSuffix.size()) == kPreviousSuffix) {
    previous = name;
    name.resize(name.size() - kPreviousSuffix.size());
  }
  if (exists(files, name) || !exists(files, previous)) {
    return false;
  }
  return files.link(previous, name).has_value();
}

common::Result<void> swap_executable(SwapFileSystem& files, const std::string& executable,
                                     std::string_view bytes, bool keep_running_as_previous) {
  const std::string folder = executable_folder(executable);
  if (folder.empty()) {
    return common::Error("Cannot determine parent directory of current executable");
  }
  auto lock = files.lock_folder(folder);
  if (!lock) {
    return std::move(lock.error()).context("Failed to lock the executable's folder for the swap");
  }
  restore_executable_name(files, executable);
  QM_TRY(check_install_location(files, executable));
  sweep_staging_files(files, folder);

  // The new build starts as the running one did, less setuid and setgid.
  QM_TRY_ASSIGN(const auto running, files.status(executable));
  auto staged = files.write_staging_file(folder, bytes, running.mode & 0777 & ~kSetIdBits);
  if (!staged) {
    return std::move(staged.error()).context("Failed to write new binary to staging path");
  }
  StagingCleanup cleanup(files, staged->path());
  const std::string previous = in_folder(folder, previous_build_name(executable));

  if (common::kCanReplaceRunningExecutable) {
    if (keep_running_as_previous) {
      if (auto kept = keep_as_previous_by_link(files, executable, previous); !kept) {
        return std::move(kept.error())
            .context("Failed to rename currently running executable to .old");
      }
    }
    if (auto placed = files.rename_replacing(staged->path(), executable); !placed) {
      return place_failed(placed.error());
    }
  } else {
    // A running image cannot be replaced here: it is moved away first, and
    // the start-up check restores its name if the process dies in between.
    if (keep_running_as_previous) {
      (void)files.remove(previous);
      if (auto moved = files.rename_replacing(executable, previous); !moved) {
        return std::move(moved.error())
            .context("Failed to rename currently running executable to .old");
      }
    }
    if (auto placed = files.rename_replacing(staged->path(), executable); !placed) {
      if (keep_running_as_previous) {
        (void)files.rename_replacing(previous, executable);
      }
      return place_failed(placed.error());
    }
  }
  cleanup.placed();
  // Best effort: a rename the machine loses in a power cut leaves one
  // complete build or the other under the name, never none.
  (void)files.sync_folder(folder);

  if (!staged->is_at(executable)) {
    // Something was renamed over the staged file between its writing and
    // its move: it is not what was verified.
    if (keep_running_as_previous) {
      (void)files.rename_replacing(previous, executable);
    }
    return common::Error(
        "Failed to swap new binary into place, rolled back: the staged file was replaced "
        "before it was moved into place");
  }
  clear_set_id_bits(files, previous);
  return {};
}

}  // namespace update
