#include "update/swap.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/digest.hpp"
#include "common/file_io.hpp"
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

common::Result<void> SwapFileSystem::write_staging_file(const std::string& path,
                                                        std::string_view bytes,
                                                        const std::string& permissions_from) {
  // A file created with the default mode is not executable: the next start
  // of the program would fail. The new build takes the running one's bits.
  // The staging name is fixed and its folder may be writable by others: a
  // link planted there must not redirect the write to another file. On disk
  // before it is renamed into place: after a power cut the executable's name
  // must not point at an empty file.
  std::error_code error;
  const auto status = std::filesystem::status(common::path_from_utf8(permissions_from), error);
  if (error) {
    return file_system_error(error);
  }
  return common::write_new_file_durably(path, bytes,
                                        static_cast<unsigned>(status.permissions()));
}

bool SwapFileSystem::exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(
      std::filesystem::symlink_status(common::path_from_utf8(path), error));
}

common::Result<void> SwapFileSystem::remove(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::remove(common::path_from_utf8(path), error) && error) {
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
  const std::string name =
      common::path_to_utf8(common::path_from_utf8(executable).filename());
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
  const std::filesystem::path directory = common::path_from_utf8(*executable).parent_path();
  if (directory.empty()) {
    return common::Error("Cannot determine parent directory of current executable");
  }

  const std::string staging = common::path_to_utf8(directory / staging_file_name());
  if (auto written = files.write_staging_file(staging, bytes, *executable); !written) {
    return std::move(written.error()).context("Failed to write new binary to staging path");
  }
  const std::string previous =
      common::path_to_utf8(directory / previous_build_name(*executable));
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
