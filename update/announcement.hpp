#pragma once

#include <asio/any_io_executor.hpp>

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "update/download.hpp"
#include "update/swap.hpp"

namespace update {

// One update announcement.
struct UpdateMetadata {
  std::string version_available;
  std::string download_url;
  std::string sha256;                        // as announced, either case
  std::optional<std::string> signature_hex;  // absent: the build is unsigned
  bool mandatory = false;                    // only shown
};

// Reads one announcement from a JSON object. Other members are ignored; a
// missing required member, a key written twice, a member of the wrong type or
// text that is not one JSON object fails with what is wrong.
common::Result<UpdateMetadata> parse_update_metadata(std::string_view json);

// Reads a feed: one announcement object or an array of them, each read as by
// parse_update_metadata. One bad announcement fails the whole feed.
common::Result<std::vector<UpdateMetadata>> parse_update_announcements(std::string_view json);

// What a context is built from; the program takes its build settings, tests
// their own key, client options, file system and streams.
struct UpdaterSettings {
  std::string running_version;
  std::string public_key_hex;  // 64 hexadecimal characters; empty refuses every build
  HttpsClientOptions http;
  std::shared_ptr<SwapFileSystem> file_system;  // null: the real disk
  std::ostream* out = nullptr;                  // null: standard output
  std::ostream* err = nullptr;                  // null: standard error
};

// The installer's shared state, created once and shared by every update task
// through std::shared_ptr. All members are safe to use from any thread.
class UpdaterContext {
 public:
  UpdaterContext(asio::any_io_executor runtime, UpdaterSettings settings);

  const std::string running_version;
  const std::string public_key_hex;
  const HttpsClient http_client;

  const asio::any_io_executor& runtime() const { return runtime_; }
  SwapFileSystem& file_system() const { return *file_system_; }

  // Adds `version` (compared byte for byte) to the versions started in this
  // run; true when it was not there yet. The lookup and the insertion are one
  // step, so two deliveries of a version can never both see it as new.
  bool add_started_version(const std::string& version);
  bool has_started_version(const std::string& version) const;

  // Writes one whole line; lines of concurrent tasks never interleave.
  void print_out(std::string_view line) const;
  void print_err(std::string_view line) const;

  // Exclusive right to run the swap steps, or nullopt once quiesce() has run.
  // Two swaps never overlap while one holds it.
  std::optional<std::unique_lock<std::mutex>> begin_swap();

  // Waits for a swap in progress to end and refuses every later one. The
  // process calls it before it ends, so that no task is cut off between the
  // two renames of a swap.
  void quiesce();

  // The running executable's path, resolved through the file system at the
  // first swap and kept: after a swap the platform names the running image by
  // its ".old" name, which must not become the target of a later swap. Call
  // only while holding begin_swap()'s lock.
  common::Result<std::string> swap_target_path();

 private:
  asio::any_io_executor runtime_;
  std::shared_ptr<SwapFileSystem> file_system_;
  std::ostream& out_;
  std::ostream& err_;
  mutable std::mutex print_mutex_;

  mutable std::mutex started_mutex_;
  std::set<std::string> started_versions_;

  std::mutex swap_mutex_;
  bool quiesced_ = false;               // guarded by swap_mutex_
  std::optional<std::string> target_;   // guarded by swap_mutex_
};

// Whether `available` is a newer version text than `running`: both are read
// as dot-separated unsigned numbers (white space trimmed, leading "v"s
// dropped, pieces that are not numbers skipped) and compared position by
// position, a missing position counting as 0. Pure.
bool is_newer_version(std::string_view available, std::string_view running);

// True for an https:// URL, and for an http:// one whose host is exactly
// "localhost" or "127.0.0.1". The text is taken exactly as written.
bool is_secure_download_url(std::string_view url);

// The first step of every update task: records the version as started, then
// refuses a version that is not newer than the running one and a download
// URL that is not secure, with the messages the task prints.
common::Result<void> check_update_acceptable(UpdaterContext& context,
                                             const UpdateMetadata& metadata);

// Handles one received announcement: a newer version not yet started in this
// run prints the announcement line and starts its update task, detached, on
// the context's runtime; anything else is ignored silently. Never waits and
// never fails; safe from any thread.
void handle_update_announcement(const std::shared_ptr<UpdaterContext>& context,
                                const UpdateMetadata& metadata);

// The whole update task: download_and_verify, then apply_binary_swap; a
// failure prints its one "[OTA UPDATER]" line on standard error. Blocks the
// worker thread it runs on.
void run_update_task(const std::shared_ptr<UpdaterContext>& context, UpdateMetadata metadata);

}  // namespace update
