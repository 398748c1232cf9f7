#include "update/swap.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/installer.hpp"
#include "platform/platform.hpp"

namespace update {
namespace {

constexpr std::uint32_t kSetIdBits = 06000;
constexpr std::uint32_t kWritableByOthers = 0022;
constexpr std::string_view kPreviousSuffix = kPreviousBuildSuffix;

constexpr std::string_view kSeparators = platform::kPathSeparators;
constexpr char kNativeSeparator = platform::kPathSeparators.front();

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

// Files that crashed swaps left behind. A staging file that an update of
// this or another process is still writing (its download runs without the
// folder's lock) is left to it.
void sweep_staging_files(SwapFileSystem& files, const std::string& folder) {
  for (const auto& name : files.list_folder(folder)) {
    if (is_staging_name(name)) {
      (void)files.remove_unless_in_use(in_folder(folder, name));
    }
  }
}

// The running build gets the ".old" name as a second link, so that the
// executable's name is never missing; an earlier ".old" goes first.
base::Result<void> keep_as_previous_by_link(SwapFileSystem& files,
                                              const std::string& executable,
                                              const std::string& previous) {
  QM_TRY(files.remove(previous));
  return files.link(executable, previous);
}

base::Error place_failed(const base::Error& cause) {
  return base::Error("Failed to swap new binary into place, rolled back: " + cause.message);
}

base::Error previous_failed(const base::Error& cause) {
  return base::Error("Failed to rename currently running executable to .old: " + cause.message);
}

// Something at the ".old" name that no swap can replace blocks every update;
// the message says what it is.
base::Result<void> check_previous_replaceable(SwapFileSystem& files, const std::string& previous) {
  QM_TRY_ASSIGN(const auto status, files.status(previous));
  if (status.exists && !status.is_regular) {
    return base::Error(previous + " is not a regular file (a directory or other special file); "
                         "move it away so that the running build can be kept there");
  }
  return {};
}

bool has_previous_suffix(std::string_view name) {
  return name.size() > kPreviousSuffix.size() &&
         name.substr(name.size() - kPreviousSuffix.size()) == kPreviousSuffix;
}

constexpr auto kLockRetry = std::chrono::milliseconds(50);

}  // namespace

base::Result<std::string> SwapFileSystem::executable_path() {
  return platform::executable_path();
}

base::Result<platform::FileStatus> SwapFileSystem::status(const std::string& path) {
  return platform::file_status(path);
}

base::Result<std::optional<platform::FileIdentity>> SwapFileSystem::identity(
    const std::string& path) {
  return platform::file_identity(path);
}

base::Result<std::optional<platform::FolderLock>> SwapFileSystem::lock_folder(
    const std::string& folder) {
  return platform::try_lock_folder(folder);
}

std::vector<std::string> SwapFileSystem::list_folder(const std::string& folder) {
  return platform::list_directory(folder);
}

base::Result<platform::NewFile> SwapFileSystem::create_staging_file(const std::string& folder) {
  return platform::NewFile::create(folder, kStagingPrefix, kStagingSuffix);
}

base::Result<void> SwapFileSystem::remove(const std::string& path) {
  return platform::remove_file(path);
}

base::Result<void> SwapFileSystem::remove_unless_in_use(const std::string& path) {
  return platform::remove_unless_in_use(path);
}

base::Result<void> SwapFileSystem::link(const std::string& from, const std::string& to) {
  return platform::hard_link(from, to);
}

base::Result<void> SwapFileSystem::rename_replacing(const std::string& from,
                                                      const std::string& to) {
  return platform::rename_replacing(from, to);
}

base::Result<void> SwapFileSystem::sync_folder(const std::string& folder) {
  return platform::sync_directory(folder);
}

base::Result<void> SwapFileSystem::set_mode(const std::string& path, std::uint32_t mode) {
  return platform::set_permissions(path, mode);
}

base::Result<StagedBuild> StagedBuild::create(SwapFileSystem& files, const std::string& folder) {
  QM_TRY_ASSIGN(auto file, files.create_staging_file(folder));
  return StagedBuild(files, std::move(file));
}

StagedBuild::StagedBuild(SwapFileSystem& files, platform::NewFile file)
    : files_(&files), file_(std::move(file)) {}

StagedBuild::StagedBuild(StagedBuild&& other) noexcept
    : files_(other.files_),
      file_(std::move(other.file_)),
      hash_(std::move(other.hash_)),
      digest_(std::move(other.digest_)),
      size_(other.size_),
      placed_(std::exchange(other.placed_, true)) {}

StagedBuild::~StagedBuild() {
  if (!placed_) {
    const std::string path = file_.path();
    {
      // Closed first: Windows deletes no file that is still open without
      // delete sharing, as the staging file is until it is finished.
      const platform::NewFile closing = std::move(file_);
    }
    (void)files_->remove(path);
  }
}

base::Result<void> StagedBuild::append(std::string_view bytes) {
  QM_TRY(file_.write(bytes));
  hash_.update(bytes);
  size_ += bytes.size();
  return {};
}

base::Result<std::string> StagedBuild::complete() {
  // On disk before the folder is locked: the swap then holds the lock for
  // renames only, not for writing out a whole build.
  QM_TRY(file_.sync());
  digest_ = hash_.finish_hex();
  return digest_;
}

base::Result<platform::FolderLock> lock_folder_within(SwapFileSystem& files,
                                                      const std::string& folder,
                                                      std::chrono::milliseconds patience,
                                                      const std::function<bool()>& give_up) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    QM_TRY_ASSIGN(auto lock, files.lock_folder(folder));
    if (lock) {
      return std::move(*lock);
    }
    if (give_up()) {
      return base::Error("the program is ending");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto ms = patience.count();
      return base::Error("another process held it for " +
                           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                           : std::to_string(ms) + " ms"));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetry,
                                                                             deadline - now));
  }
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

base::Result<void> check_install_location(SwapFileSystem& files, const std::string& executable) {
  const auto refuse = [](const std::string& why) {
    return base::Error("Update refused: " + why);
  };
  // Started by hand as the kept previous build: its update would replace
  // ".old" with the new build and keep itself as ".old.old".
  if (has_previous_suffix(file_name(executable))) {
    return refuse("the program runs as its previous build " + executable +
                  "; only a program started by its own name updates itself");
  }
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
  if (has_previous_suffix(name)) {
    previous = name;
    name.resize(name.size() - kPreviousSuffix.size());
  }
  if (exists(files, name) || !exists(files, previous)) {
    return false;
  }
  return files.link(previous, name).has_value();
}

base::Result<platform::FileIdentity> swap_executable(SwapFileSystem& files,
                                                     const std::string& executable,
                                                     StagedBuild& staged,
                                                     const platform::FileIdentity& expected,
                                                     bool keep_running_as_previous) {
  const std::string folder = executable_folder(executable);
  if (folder.empty()) {
    return base::Error("Cannot determine parent directory of current executable");
  }
  restore_executable_name(files, executable);
  QM_TRY(check_install_location(files, executable));
  // Another process of this program may have installed a build since this
  // one started (or since its own last swap). Swapping now would put an
  // older version over a newer one and keep as ".old" a build that never
  // ran here.
  QM_TRY_ASSIGN(const auto at_name, files.identity(executable));
  if (!at_name || *at_name != expected) {
    return base::Error("Binary swap abandoned: " + executable +
                         " no longer holds the build this process started from; another "
                         "update has replaced it");
  }
  sweep_staging_files(files, folder);

  // The new build starts as the running one did, less setuid and setgid.
  QM_TRY_ASSIGN(const auto running, files.status(executable));
  if (auto finished = staged.file().finish(running.mode & 0777 & ~kSetIdBits); !finished) {
    return std::move(finished.error()).context("Failed to write new binary to staging path");
  }
  const std::string previous = in_folder(folder, previous_build_name(executable));
  if (keep_running_as_previous) {
    if (auto replaceable = check_previous_replaceable(files, previous); !replaceable) {
      return previous_failed(replaceable.error());
    }
  }
  // The running build keeps its setuid or setgid bits for no longer than its
  // name does, and never under ".old": they are cleared on the file itself
  // before it gets its second name, so that a kill at any point leaves no
  // privileged ".old" behind.
  const bool set_id_cleared = keep_running_as_previous && (running.mode & kSetIdBits) != 0;
  if (set_id_cleared) {
    if (auto cleared = files.set_mode(executable, running.mode & ~kSetIdBits); !cleared) {
      return previous_failed(cleared.error());
    }
  }
  // The build that ran, as it was, on any failure from here on. The ".old"
  // name goes first: it is the same file.
  const auto give_back_set_id = [&] {
    if (set_id_cleared) {
      (void)files.remove(previous);
      (void)files.set_mode(executable, running.mode);
    }
  };

  if (platform::kCanReplaceRunningExecutable) {
    if (keep_running_as_previous) {
      if (auto kept = keep_as_previous_by_link(files, executable, previous); !kept) {
        give_back_set_id();
        return previous_failed(kept.error());
      }
    }
    if (auto placed = files.rename_replacing(staged.file().path(), executable); !placed) {
      give_back_set_id();
      return place_failed(placed.error());
    }
  } else {
    // A running image cannot be replaced here: it is moved away first, and
    // the start-up check restores its name if the process dies in between.
    if (keep_running_as_previous) {
      (void)files.remove(previous);
      if (auto moved = files.rename_replacing(executable, previous); !moved) {
        return previous_failed(moved.error());
      }
    }
    if (auto placed = files.rename_replacing(staged.file().path(), executable); !placed) {
      if (keep_running_as_previous) {
        (void)files.rename_replacing(previous, executable);
      }
      return place_failed(placed.error());
    }
  }
  staged.placed();
  // Best effort: a rename the machine loses in a power cut leaves one
  // complete build or the other under the name, never none.
  (void)files.sync_folder(folder);

  if (!staged.file().is_at(executable)) {
    // Something was renamed over the staged file between its writing and
    // its move: it is not what was verified.
    if (keep_running_as_previous) {
      (void)files.rename_replacing(previous, executable);
      if (set_id_cleared) {
        (void)files.set_mode(executable, running.mode);
      }
    }
    return base::Error(
        "Failed to swap new binary into place, rolled back: the staged file was replaced "
        "before it was moved into place");
  }
  return staged.file().identity();
}

}  // namespace update
