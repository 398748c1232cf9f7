/*
 * Holds the platform code that needs no operating system call of its own: text conversion, default
 * settings, random name parts, and the moves of objects that own handles. Whatever differs by host
 * is reached through functions declared in the shared headers, such as to_local_time and
 * create_exclusive. Failures there come back as a Result or nullopt and are passed on to the
 * caller. In the handle owners, -1 means "holds nothing".
 */
#include "platform/installer.hpp"
#include "platform/internal.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

// What is the same on every host; the rest is in platform_posix.cpp and
// platform_windows.cpp, of which CMake builds the host's.
namespace platform {

namespace detail {

std::string setting_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

base::Result<std::string> random_name_part() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 12> bytes{};
  QM_TRY(random_bytes(bytes));
  std::string part;
  for (const unsigned char byte : bytes) {
    // sizeof counts the closing NUL, hence the - 1: the remainder runs from 0 to 61, so byte 200
    // gives index 14, 'o'.
    part += kLetters[byte % (sizeof kLetters - 1)];
  }
  return part;
}

}  // namespace detail

std::optional<std::string> local_date_text(std::int64_t seconds_since_epoch) {
  std::tm civil{};
  if (!detail::to_local_time(static_cast<std::time_t>(seconds_since_epoch), civil)) {
    return std::nullopt;
  }
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &civil);
  return std::string(buffer, length);
}

std::string describe_os_error(int error_number) {
  return detail::error_number_text(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  const auto put = [&out](unsigned value) { out.push_back(static_cast<char>(value)); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned c = units[i];
    // A high surrogate counts only with a low one after it: D83D DE00 gives 10000 + F400 + 200 =
    // 1F600 (hex), written as F0 9F 98 80. One without its partner falls through to the three-byte
    // form.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // The char8_t string makes the path read the bytes as UTF-8; from plain char, Windows would use
  // its own code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The name is exchanged, not just moved, because a moved-from string has no guaranteed content.
TemporaryBeside::TemporaryBeside(TemporaryBeside&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      target_(std::move(other.target_)),
      name_(std::exchange(other.name_, std::string())),
      slot_(std::exchange(other.slot_, -1)),
      replaces_(other.replaces_) {}

base::Result<NewFile> NewFile::create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix) {
  ExclusiveCreate how;
  how.read = true;
  how.lock = true;
  QM_TRY_ASSIGN(CreatedFile created, create_exclusive(folder, prefix, suffix, how));
  return NewFile(created.handle, std::move(created.path));
}

// Both halves keep a child as a pipe and a process number (a handle on
// Windows), -1 when there is none, so moving and ending one is shared.
ChildOutput::ChildOutput(ChildOutput&& other) noexcept
    : pipe_(other.pipe_), process_(other.process_) {
  // Without this reset, both destructors would wait on the same child.
  other.pipe_ = -1;
  other.process_ = -1;
}

// Runs for moved-from objects too, so wait() must accept -1 in both fields. A destructor cannot
// report the result, so it is dropped.
ChildOutput::~ChildOutput() { (void)wait(); }

}  // namespace platform
