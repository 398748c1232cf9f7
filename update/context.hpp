#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/download.hpp"
#include "update/swap.hpp"

namespace update {

// What a context is built from; the program takes its build settings, tests
// their own key, client options, file system, streams and clock.
struct UpdaterSettings {
  std::string running_version;
  std::string public_key_hex;  // 64 hexadecimal characters; empty refuses every build
  HttpsClientOptions http;
  std::shared_ptr<SwapFileSystem> file_system;  // null: the real disk
  std::ostream* out = nullptr;                  // null: standard output
  std::ostream* err = nullptr;                  // null: standard error
  std::string target{};                         // empty: build_target()
  std::function<std::chrono::system_clock::time_point()> clock{};  // null: the system clock
  std::optional<bool> elevated{};  // null: runs_with_elevated_privileges()
  // How long a swap tries for the executable's folder lock before it gives up.
  std::chrono::milliseconds lock_patience{std::chrono::seconds(10)};
};

// The installer's shared state, created once and shared by every update task
// through std::shared_ptr. All members are safe to use from any thread.
class UpdaterContext {
 public:
  UpdaterContext(asio::any_io_executor runtime, UpdaterSettings settings);

  const std::string running_version;
  const std::string public_key_hex;
  const std::string target;
  const bool elevated;  // setuid or setgid: no update is installed
  const HttpsClient http_client;
  const std::chrono::milliseconds lock_patience;

  const asio::any_io_executor& runtime() const { return runtime_; }
  SwapFileSystem& file_system() const { return *file_system_; }
  std::chrono::system_clock::time_point now() const { return clock_(); }

  // Adds `version` (compared byte for byte) to the versions started in this
  // run; true when it was not there yet. The lookup and the insertion are one
  // step, so two deliveries of a version can never both see it as new.
  bool add_started_version(const std::string& version);
  bool has_started_version(const std::string& version) const;

  // The version a swap of this run installed last, if any.
  std::optional<std::string> installed_version() const;
  void set_installed_version(const std::string& version);

  // Writes one whole line; lines of concurrent tasks never interleave.
  // Control characters and bytes that are not UTF-8 are written as \xHH, so
  // that no text inside a line can end it or reach the terminal as a command.
  void print_out(std::string_view line) const;
  void print_err(std::string_view line) const;

  // Exclusive right to run the swap steps, or nullopt once quiesce() has run.
  // Two swaps never overlap while one holds it.
  std::optional<std::unique_lock<std::mutex>> begin_swap();

  // Waits for a swap in progress to end and refuses every later one. The
  // process calls it before it ends, so that no task is cut off between the
  // steps of a swap. A task still waiting for the folder's lock is not
  // waited for: it sees ending() and gives up.
  void quiesce();
  // True once quiesce() has been called; any thread.
  bool ending() const { return ending_; }

  // The running executable's path, resolved through the file system at the
  // first call and kept: after a swap the platform names the running image by
  // its ".old" name, which must not become the target of a later swap. The
  // first call also takes the identity of the file at that path, the build
  // this process runs (the program makes it at start-up). Call only while
  // holding begin_swap()'s lock.
  base::Result<std::string> swap_target_path();

  // The file the executable's name must hold for a swap to go ahead: the
  // build found there by the first swap_target_path(), then the one each swap
  // of this run installed; nullopt when there was none. Call only while
  // holding begin_swap()'s lock.
  std::optional<platform::FileIdentity> expected_at_target() const;
  void set_installed_at_target(platform::FileIdentity identity);

 private:
  asio::any_io_executor runtime_;
  std::shared_ptr<SwapFileSystem> file_system_;
  std::ostream& out_;
  std::ostream& err_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  mutable std::mutex print_mutex_;

  mutable std::mutex started_mutex_;
  std::set<std::string> started_versions_;      // guarded by started_mutex_
  std::optional<std::string> installed_version_;  // guarded by started_mutex_

  std::mutex swap_mutex_;
  std::atomic<bool> ending_{false};
  bool quiesced_ = false;              // guarded by swap_mutex_
  std::optional<std::string> swap_target_;  // guarded by swap_mutex_
  std::optional<platform::FileIdentity> expected_at_target_;  // guarded by swap_mutex_
};

}  // namespace update
