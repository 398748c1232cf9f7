#include "update/swap.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/digest.hpp"
#ifndef _WIN32
#include "common/file_io.hpp"
#endif
#include "common/platform.hpp"
#include "common/utf8.hpp"
#include "update/announcement.hpp"
#include "update/download.hpp"

namespace update {
namespace {

common::Error file_system_error(const std::error_code& error) {
  return common::Error(error.message() + " (os error " + std::to_string(error.value()) + ")");
}

}  // namespace

common::Result<std::string> SwapFileSystem::executable_path() {
  return common::executable_path();
}

#ifdef _WIN32

common::Result<void> SwapFileSystem::write_staging_file(const std::string& path,
                                                        std::string_view bytes,
                                                        const std::string&) {
  // Windows takes an executable's rights from its folder, not from mode bits.
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  std::filesystem::remove(file, error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    return common::Error("cannot write " + path);
  }
  return {};
}

#else

common::Result<void> SwapFileSystem::write_staging_file(const std::string& path,
                                                        std::string_view bytes,
                                                        const std::string& permissions_from) {
  const auto os_error = [](int error_number) {
    return common::Error(common::describe_os_error(error_number));
  };
  // A file created with the default mode is not executable: the next start
  // of the program would fail. The new build takes the running one's bits.
  struct stat running {};
  if (::stat(permissions_from.c_str(), &running) != 0) {
    return os_error(errno);
  }
  // The staging name is fixed and its folder may be writable by others: a
  // link planted there must not redirect the write to another file, so the
  // name is cleared and the file created afresh, exclusively.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return os_error(errno);
  }
  const auto fail = [&](int error_number) {
    ::close(fd);
    return os_error(error_number);
  };
  if (const int error_number = common::write_all(fd, bytes)) {
    return fail(error_number);
  }
  // On disk before it is renamed into place: after a power cut the
  // executable's name must not point at an empty file.
  if (::fchmod(fd, running.st_mode & 0777) != 0 || ::fsync(fd) != 0) {
    return fail(errno);
  }
  if (::close(fd) != 0) {
    return os_error(errno);
  }
  return {};
}

#endif

bool SwapFileSystem::exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

common::Result<void> SwapFileSystem::remove(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::remove(path, error) && error) {
    return file_system_error(error);
  }
  return {};
}

common::Result<void> SwapFileSystem::rename_replacing(const std::string& from,
                                                      const std::string& to) {
  return common::rename_replacing(from, to);
}

std::string staging_file_name() {
  return ".update_new_" + std::to_string(common::process_id()) + ".tmp";
}

std::string previous_build_name(const std::string& executable) {
  const std::string name = std::filesystem::path(executable).filename().string();
  if (name.empty() || !common::is_valid_utf8(name)) {
    return "app.old";
  }
  return name + ".old";
}

common::Result<void> apply_binary_swap(UpdaterContext& context, std::string_view bytes,
                                       std::string_view announced_sha256) {
  const std::string computed = common::sha256_hex(bytes);
  if (!digest_text_matches(computed, announced_sha256)) {
    return common::Error("Binary swap aborted: SHA-256 digest mismatch. Expected: " +
                         std::string(announced_sha256) + ", Got: " + computed);
  }

  // From here to the success line no other task swaps, and the process does
  // not end (it quiesces the context first).
  const auto exclusive = context.begin_swap();
  if (!exclusive) {
    return common::Error("Binary swap abandoned: the program is ending");
  }
  SwapFileSystem& files = context.file_system();
  auto executable = context.swap_target_path();
  if (!executable) {
    return std::move(executable.error())
        .context("Failed to resolve current running executable path");
  }
  const std::filesystem::path directory = std::filesystem::path(*executable).parent_path();
  if (directory.empty()) {
    return common::Error("Cannot determine parent directory of current executable");
  }

  const std::string staging = (directory / staging_file_name()).string();
  if (auto written = files.write_staging_file(staging, bytes, *executable); !written) {
    return std::move(written.error()).context("Failed to write new binary to staging path");
  }
  const std::string previous = (directory / previous_build_name(*executable)).string();
  if (files.exists(previous)) {
    (void)files.remove(previous);
  }
  if (auto moved = files.rename_replacing(*executable, previous); !moved) {
    return std::move(moved.error())
        .context("Failed to rename currently running executable to .old");
  }
  if (auto placed = files.rename_replacing(staging, *executable); !placed) {
    // Best effort: the running build goes back under its own name.
    (void)files.rename_replacing(previous, *executable);
    (void)files.remove(staging);
    return common::Error("Failed to swap new binary into place, rolled back: " +
                         placed.error().message);
  }
  context.print_out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                    *executable + "\n");
  return {};
}

}  // namespace update
