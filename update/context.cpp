/*
 * Holds what the parts of one updater share: settings with their defaults filled in, the record of
 * versions, the output streams and the state of the executable swap. Separate mutexes guard the
 * version record, printing and swapping, so a long swap holds up neither of the others. A swap
 * runs while its caller keeps the lock from begin_swap, and quiesce waits for that lock before it
 * bars further swaps. The functions for the swap target take no lock themselves, so callers must
 * keep them from overlapping.
 */
#include "update/context.hpp"

#include <iostream>
#include <utility>

#include "common/utf8.hpp"
#include "platform/installer.hpp"
#include "update/statement.hpp"

namespace update {
namespace {

// Lines carry texts from announcements, servers and file names; a control
// character among them could forge a line of its own or drive the terminal.
// Control characters (C0, DEL, C1) and bytes that are not UTF-8 are written as
// \xHH; only the line's own final line feed is kept.
std::string printable_line(std::string_view line) {
  // Just one line feed is set aside: "a\n\n" comes out as "a", the four characters \x0a, and a
  // final line feed.
  const bool ends_line = !line.empty() && line.back() == '\n';
  if (ends_line) {
    line.remove_suffix(1);
  }
  std::string out;
  out.reserve(line.size() + 1);
  const auto escape = [&out](unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  };
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        escape(byte);
      } else {
        out += line[i];
      }
      ++i;
      continue;
    }
    // The lead byte gives only a provisional length. A stray continuation byte such as 0x80 gets 2
    // here and is left to the validity check to refuse.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    const std::string_view character = line.substr(i, length);
    if (character.size() != length || common::valid_utf8_prefix(character) != length) {
      // Only this byte is escaped and reading resumes at the next one, so plain text right after a
      // broken sequence survives.
      escape(byte);
      ++i;
      continue;
    }
    // C1 controls, U+0080 to U+009F, are valid UTF-8 encoded as C2 80 to C2 9F, so they pass the
    // check above. U+0085 becomes \xc2\x85, while U+00A0 (C2 A0) is kept.
    if (byte == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) {
      escape(byte);
      escape(static_cast<unsigned char>(character[1]));
    } else {
      out += character;
    }
    i += length;
  }
  if (ends_line) {
    out += '\n';
  }
  return out;
}

void write_line(std::mutex& mutex, std::ostream& stream, std::string_view line) {
  const std::string printable = printable_line(line);
  // One mutex serves both streams, so lines from different threads do not mix even when both reach
  // the same terminal. The escaping is done before it is taken.
  const std::lock_guard lock(mutex);
  stream << printable;
  stream.flush();
}

}  // namespace

// Settings left empty or null fall back to the real platform, file system, streams and clock.
// Streams passed in are held by reference and must outlive the context.
UpdaterContext::UpdaterContext(asio::any_io_executor runtime, UpdaterSettings settings)
    : running_version(std::move(settings.running_version)),
      public_key_hex(std::move(settings.public_key_hex)),
      target(settings.target.empty() ? std::string(build_target()) : std::move(settings.target)),
      elevated(settings.elevated.value_or(platform::runs_with_elevated_privileges())),
      http_client(std::move(settings.http)),
      lock_patience(settings.lock_patience),
      runtime_(std::move(runtime)),
      file_system_(settings.file_system ? std::move(settings.file_system)
                                        : std::make_shared<SwapFileSystem>()),
      out_(settings.out != nullptr ? *settings.out : std::cout),
      err_(settings.err != nullptr ? *settings.err : std::cerr),
      clock_(settings.clock ? std::move(settings.clock)
                            : [] { return std::chrono::system_clock::now(); }) {}

// Returns true only to the call that first adds the version. Test and insertion share one lock, so
// two threads cannot both get true for the same version.
bool UpdaterContext::add_started_version(const std::string& version) {
  const std::lock_guard lock(started_mutex_);
  return started_versions_.insert(version).second;
}

bool UpdaterContext::has_started_version(const std::string& version) const {
  const std::lock_guard lock(started_mutex_);
  return started_versions_.count(version) != 0;
}

std::optional<std::string> UpdaterContext::installed_version() const {
  const std::lock_guard lock(started_mutex_);
  return installed_version_;
}

void UpdaterContext::set_installed_version(const std::string& version) {
  const std::lock_guard lock(started_mutex_);
  installed_version_ = version;
}

void UpdaterContext::print_out(std::string_view line) const {
  write_line(print_mutex_, out_, line);
}

void UpdaterContext::print_err(std::string_view line) const {
  write_line(print_mutex_, err_, line);
}

std::optional<std::unique_lock<std::mutex>> UpdaterContext::begin_swap() {
  std::unique_lock lock(swap_mutex_);
  // Tested only once the lock is held; tested earlier, quiesce could finish in between and a swap
  // would still start. On refusal the lock is released on return.
  if (quiesced_) {
    return std::nullopt;
  }
  return lock;
}

void UpdaterContext::quiesce() {
  // Set before waiting for the mutex, so the ending already shows while a swap is still running.
  // Once this function returns, no swap holds the lock and begin_swap refuses new ones. A thread
  // that holds begin_swap's lock must not call it.
  ending_ = true;
  const std::lock_guard lock(swap_mutex_);
  quiesced_ = true;
}

base::Result<std::string> UpdaterContext::swap_target_path() {
  if (!swap_target_) {
    QM_TRY_ASSIGN(auto path, file_system_->executable_path());
    QM_TRY_ASSIGN(expected_at_target_, file_system_->identity(path));
    if (!expected_at_target_) {
      // Windows names the image by the name it was started by, which a swap
      // cut short between its renames leaves missing, with this very build
      // under ".old"; the swap restores the name from there.
      QM_TRY_ASSIGN(expected_at_target_,
                    file_system_->identity(path + std::string(kPreviousBuildSuffix)));
    }
    // Stored last, so a failure above leaves it unset and the next call starts over. Once stored,
    // the path and the expected identity are not looked up again.
    swap_target_ = std::move(path);
  }
  return *swap_target_;
}

std::optional<platform::FileIdentity> UpdaterContext::expected_at_target() const {
  return expected_at_target_;
}

// Replaces the expected identity but not the path. It must follow a successful swap_target_path,
// whose first success would otherwise overwrite the value.
void UpdaterContext::set_installed_at_target(platform::FileIdentity identity) {
  expected_at_target_ = identity;
}

}  // namespace update
