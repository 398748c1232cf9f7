#include "update/task.hpp"

#include <asio/post.hpp>

#include <exception>
#include <utility>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "update/statement.hpp"

namespace update {
namespace {

base::Error not_newer(const UpdateMetadata& metadata, const std::string& installed) {
  return base::Error("Available version '" + metadata.version_available +
                       "' is not newer than '" + installed + "', installed in this run");
}

// The executable a swap of this context replaces, with a folder around it.
base::Result<std::string> resolve_target(UpdaterContext& context) {
  const auto exclusive = context.begin_swap();
  if (!exclusive) {
    return base::Error("Binary swap abandoned: the program is ending");
  }
  auto executable = context.swap_target_path();
  if (!executable) {
    return std::move(executable.error())
        .context("Failed to resolve current running executable path");
  }
  if (executable_folder(*executable).empty()) {
    return base::Error("Cannot determine parent directory of current executable");
  }
  return executable;
}

// The location check before the download: a build that could not be
// installed is not fetched.
base::Result<std::string> check_location_before_download(UpdaterContext& context) {
  QM_TRY_ASSIGN(auto executable, resolve_target(context));
  QM_TRY(check_install_location(context.file_system(), executable));
  return executable;
}

base::Error staging_failed(base::Error cause) {
  return std::move(cause).context("Failed to write new binary to staging path");
}

bool announcement_acceptable(UpdaterContext& context, const UpdateMetadata& metadata) {
  return check_update_acceptable(context, metadata) &&
         check_release_statement(metadata, context.public_key_hex, context.target,
                                 context.now());
}

}  // namespace

base::Result<void> check_update_acceptable(UpdaterContext& context,
                                             const UpdateMetadata& metadata) {
  context.add_started_version(metadata.version_available);
  if (!parse_version(metadata.version_available)) {
    return base::Error("Available version '" + metadata.version_available +
                         "' is not a version of the form MAJOR.MINOR.PATCH");
  }
  if (!is_newer_version(metadata.version_available, context.running_version)) {
    return base::Error("Available version '" + metadata.version_available +
                         "' is not newer than current '" + context.running_version + "'");
  }
  if (const auto installed = context.installed_version();
      installed && !is_newer_version(metadata.version_available, *installed)) {
    return not_newer(metadata, *installed);
  }
  if (!is_secure_download_url(metadata.download_url)) {
    return base::Error(
        "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
        metadata.download_url);
  }
  // A setuid program's environment belongs to the user who started it, and
  // the HTTPS library reads it (a TLS key log file, among others).
  if (context.elevated) {
    return base::Error(
        "Update refused: the program runs setuid or setgid, with an environment it cannot "
        "trust");
  }
  return {};
}

base::Result<StagedBuild> download_and_verify(UpdaterContext& context,
                                                const UpdateMetadata& metadata) {
  QM_TRY(check_update_acceptable(context, metadata));
  // Judged before the download: a forged or replayed announcement costs
  // nothing but its own bytes.
  QM_TRY(check_release_statement(metadata, context.public_key_hex, context.target,
                                 context.now()));
  QM_TRY_ASSIGN(const std::string executable, check_location_before_download(context));
  context.print_out("[OTA UPDATER] Securely downloading update binary v" +
                    metadata.version_available + " from " + metadata.download_url + "\n");
  QM_TRY(common::sha256_ready());
  // Written to disk as it arrives, and hashed once on the way: a build of up
  // to 150 MiB is never held in memory.
  auto staged = StagedBuild::create(context.file_system(), executable_folder(executable));
  if (!staged) {
    return staging_failed(std::move(staged.error()));
  }
  const ChunkConsumer keep = [&staged](std::string_view chunk) -> base::Result<void> {
    if (auto kept = staged->append(chunk); !kept) {
      return staging_failed(std::move(kept.error()));
    }
    return {};
  };
  QM_TRY(fetch_bounded_into(context.http_client, metadata.download_url, kMaxUpdateBytes,
                            metadata.length, keep));
  auto computed = staged->complete();
  if (!computed) {
    return staging_failed(std::move(computed.error()));
  }
  if (!digest_text_matches(*computed, common::trim_white_space(metadata.sha256))) {
    return base::Error("Cryptographic integrity mismatch! Expected SHA-256: " +
                         metadata.sha256 + ", Computed: " + *computed);
  }
  context.print_out("[OTA UPDATER] SHA-256 integrity verified successfully for v" +
                    metadata.version_available + " (" + std::to_string(staged->size()) +
                    " bytes)\n");
  return std::move(*staged);
}

base::Result<void> apply_binary_swap(UpdaterContext& context, StagedBuild& staged,
                                       const UpdateMetadata& metadata) {
  // The digest of exactly the bytes in the staging file, taken as they were
  // written; the download's check trimmed the announced text, this one
  // does not.
  if (!digest_text_matches(staged.digest(), metadata.sha256)) {
    return base::Error("Binary swap aborted: SHA-256 digest mismatch. Expected: " +
                         metadata.sha256 + ", Got: " + staged.digest());
  }
  QM_TRY_ASSIGN(const std::string executable, resolve_target(context));

  // Taken before the swap's exclusive right and never by blocking: a lock
  // held elsewhere (for as long as anyone likes) delays neither the end of
  // the process nor another task's swap, and ends this one after a while.
  auto folder_lock =
      lock_folder_within(context.file_system(), executable_folder(executable),
                         context.lock_patience, [&context] { return context.ending(); });
  if (!folder_lock) {
    if (context.ending()) {
      return base::Error("Binary swap abandoned: the program is ending");
    }
    return base::Error("Failed to lock the executable's folder for the swap: " +
                         folder_lock.error().message);
  }

  // From here to the success line no other task of this process swaps, and
  // the process does not end (it quiesces the context first). Other
  // processes are kept out by the folder's lock.
  const auto exclusive = context.begin_swap();
  if (!exclusive) {
    return base::Error("Binary swap abandoned: the program is ending");
  }
  // A slower download of an older version must not undo a newer one.
  const auto installed = context.installed_version();
  if (installed && !is_newer_version(metadata.version_available, *installed)) {
    return not_newer(metadata, *installed);
  }
  const auto expected = context.expected_at_target();
  if (!expected) {
    return base::Error("Binary swap abandoned: the build this process runs was not found at " +
                         executable);
  }
  // Only the first swap of a run keeps the running build as ".old": a later
  // one would otherwise replace it with a build that never ran.
  QM_TRY_ASSIGN(const auto placed, swap_executable(context.file_system(), executable, staged,
                                                   *expected, !installed.has_value()));
  context.set_installed_at_target(placed);
  context.set_installed_version(metadata.version_available);
  context.print_out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                    executable + "\n");
  return {};
}

base::Result<void> apply_binary_swap(UpdaterContext& context, std::string_view bytes,
                                       const UpdateMetadata& metadata) {
  QM_TRY(common::sha256_ready());
  QM_TRY_ASSIGN(const std::string executable, resolve_target(context));
  auto staged = StagedBuild::create(context.file_system(), executable_folder(executable));
  if (!staged) {
    return staging_failed(std::move(staged.error()));
  }
  if (auto appended = staged->append(bytes); !appended) {
    return staging_failed(std::move(appended.error()));
  }
  if (auto completed = staged->complete(); !completed) {
    return staging_failed(std::move(completed.error()));
  }
  return apply_binary_swap(context, *staged, metadata);
}

void handle_update_announcement(const std::shared_ptr<UpdaterContext>& context,
                                const UpdateMetadata& metadata) {
  if (!is_newer_version(metadata.version_available, context->running_version)) {
    return;
  }
  if (!context->add_started_version(metadata.version_available)) {
    return;
  }
  // Only what the task will go on to download is announced: a forged,
  // expired or mistargeted announcement must not put its text on the
  // console as news. The task still runs, and reports why it refused.
  if (announcement_acceptable(*context, metadata)) {
    context->print_out("[OTA UPDATER] New version available: v" + metadata.version_available +
                       " (Current: v" + context->running_version +
                       ") | Mandatory: " + (metadata.mandatory ? "true" : "false") + "\n");
  }
  asio::post(context->runtime(),
             [context, metadata]() mutable { run_update_task(context, std::move(metadata)); });
}

void run_update_task(const std::shared_ptr<UpdaterContext>& context, UpdateMetadata metadata) {
  // Whatever happens, a task reports and ends; an exception escaping into the
  // runtime's worker thread would end the whole process. Its line names the
  // stage it came from, like any other failure's.
  const char* stage = "[OTA UPDATER] Background download failed: ";
  try {
    auto staged = download_and_verify(*context, metadata);
    if (!staged) {
      context->print_err(std::string(stage) + staged.error().message + "\n");
      return;
    }
    stage = "[OTA UPDATER] Failed to apply binary swap: ";
    auto swapped = apply_binary_swap(*context, *staged, metadata);
    if (!swapped) {
      context->print_err(std::string(stage) + swapped.error().message + "\n");
    }
  } catch (const std::exception& e) {
    context->print_err(std::string(stage) + e.what() + "\n");
  }
}

}  // namespace update
