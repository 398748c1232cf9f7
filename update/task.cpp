#include "update/task.hpp"

#include <asio/post.hpp>

#include <exception>
#include <utility>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "update/statement.hpp"

namespace update {
namespace {

common::Error not_newer(const UpdateMetadata& metadata, const std::string& installed) {
  return common::Error("Available version '" + metadata.version_available +
                       "' is not newer than '" + installed + "', installed in this run");
}

// The location check before the download: a build that could not be
// installed is not fetched.
common::Result<void> check_location_before_download(UpdaterContext& context) {
  const auto exclusive = context.begin_swap();
  if (!exclusive) {
    return common::Error("Binary swap abandoned: the program is ending");
  }
  auto executable = context.swap_target_path();
  if (!executable) {
    return std::move(executable.error())
        .context("Failed to resolve current running executable path");
  }
  return check_install_location(context.file_system(), *executable);
}

bool announcement_acceptable(UpdaterContext& context, const UpdateMetadata& metadata) {
  return check_update_acceptable(context, metadata) &&
         check_release_statement(metadata, context.public_key_hex, context.target,
                                 context.now());
}

}  // namespace

common::Result<void> check_update_acceptable(UpdaterContext& context,
                                             const UpdateMetadata& metadata) {
  context.add_started_version(metadata.version_available);
  if (!parse_version(metadata.version_available)) {
    return common::Error("Available version '" + metadata.version_available +
                         "' is not a version of the form MAJOR.MINOR.PATCH");
  }
  if (!is_newer_version(metadata.version_available, context.running_version)) {
    return common::Error("Available version '" + metadata.version_available +
                         "' is not newer than current '" + context.running_version + "'");
  }
  if (const auto installed = context.installed_version();
      installed && !is_newer_version(metadata.version_available, *installed)) {
    return not_newer(metadata, *installed);
  }
  if (!is_secure_download_url(metadata.download_url)) {
    return common::Error(
        "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
        metadata.download_url);
  }
  // A setuid program's environment belongs to the user who started it, and
  // the HTTPS library reads it (a TLS key log file, among others).
  if (context.elevated) {
    return common::Error(
        "Update refused: the program runs setuid or setgid, with an environment it cannot "
        "trust");
  }
  return {};
}

common::Result<ByteBuffer> download_and_verify(UpdaterContext& context,
                                               const UpdateMetadata& metadata) {
  QM_TRY(check_update_acceptable(context, metadata));
  // Judged before the download: a forged or replayed announcement costs
  // nothing but its own bytes.
  QM_TRY(check_release_statement(metadata, context.public_key_hex, context.target,
                                 context.now()));
  QM_TRY(check_location_before_download(context));
  context.print_out("[OTA UPDATER] Securely downloading update binary v" +
                    metadata.version_available + " from " + metadata.download_url + "\n");
  QM_TRY_ASSIGN(ByteBuffer bytes, fetch_bounded(context.http_client, metadata.download_url,
                                                kMaxUpdateBytes, metadata.length));

  QM_TRY(common::sha256_ready());
  const std::string computed = common::sha256_hex(bytes.view());
  if (!digest_text_matches(computed, common::trim_white_space(metadata.sha256))) {
    return common::Error("Cryptographic integrity mismatch! Expected SHA-256: " +
                         metadata.sha256 + ", Computed: " + computed);
  }
  context.print_out("[OTA UPDATER] SHA-256 integrity verified successfully for v" +
                    metadata.version_available + " (" + std::to_string(bytes.size()) +
                    " bytes)\n");
  return bytes;
}

common::Result<void> apply_binary_swap(UpdaterContext& context, std::string_view bytes,
                                       const UpdateMetadata& metadata) {
  QM_TRY(common::sha256_ready());
  const std::string computed = common::sha256_hex(bytes);
  if (!digest_text_matches(computed, metadata.sha256)) {
    return common::Error("Binary swap aborted: SHA-256 digest mismatch. Expected: " +
                         metadata.sha256 + ", Got: " + computed);
  }

  // From here to the success line no other task of this process swaps, and
  // the process does not end (it quiesces the context first). Other
  // processes are kept out by the folder's lock.
  const auto exclusive = context.begin_swap();
  if (!exclusive) {
    return common::Error("Binary swap abandoned: the program is ending");
  }
  // A slower download of an older version must not undo a newer one.
  const auto installed = context.installed_version();
  if (installed && !is_newer_version(metadata.version_available, *installed)) {
    return not_newer(metadata, *installed);
  }
  auto executable = context.swap_target_path();
  if (!executable) {
    return std::move(executable.error())
        .context("Failed to resolve current running executable path");
  }
  // Only the first swap of a run keeps the running build as ".old": a later
  // one would otherwise replace it with a build that never ran.
  QM_TRY(swap_executable(context.file_system(), *executable, bytes, !installed.has_value()));
  context.set_installed_version(metadata.version_available);
  context.print_out("[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                    *executable + "\n");
  return {};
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
    auto bytes = download_and_verify(*context, metadata);
    if (!bytes) {
      context->print_err(std::string(stage) + bytes.error().message + "\n");
      return;
    }
    stage = "[OTA UPDATER] Failed to apply binary swap: ";
    auto swapped = apply_binary_swap(*context, bytes->view(), metadata);
    if (!swapped) {
      context->print_err(std::string(stage) + swapped.error().message + "\n");
    }
  } catch (const std::exception& e) {
    context->print_err(std::string(stage) + e.what() + "\n");
  }
}

}  // namespace update
