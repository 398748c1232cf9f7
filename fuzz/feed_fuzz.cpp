// Feeds arbitrary bytes to the installer as the body of an update feed: the
// feed reader (its limit on announcements included) and the announcement
// handler with what it prints. What the publisher could have signed is
// signed here with the fuzz key, so that announcements are accepted too.
// Checks that a feed is refused only for its size beyond what the
// announcement reader refuses, that only newer versions of the one form are
// announced, each once, and that no printed line holds a control character
// (the whole input is also printed as a line of its own).

#include <asio/io_context.hpp>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "update/announcement.hpp"
#include "update/context.hpp"
#include "update/feed.hpp"
#include "update/statement.hpp"
#include "update/task.hpp"

namespace {

constexpr std::size_t kMaxSignedPerInput = 4;

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, raw, &length) != 1) {
      std::abort();
    }
    public_key_hex = to_hex(raw, length);
  }
  std::string sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return to_hex(signature, length);
  }
  std::string public_key_hex;

 private:
  EVP_PKEY* key_;
};

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto feed = update::read_update_feed(text);
  const auto plain = update::parse_update_announcements(text);
  if (feed ? !plain || plain->size() != feed->size() ||
                 feed->size() > update::kMaxFeedAnnouncements
           : plain && plain->size() <= update::kMaxFeedAnnouncements) {
    std::abort();
  }

  asio::io_context io;  // never run: tasks are started, not carried out
  std::ostringstream out;
  std::ostringstream err;
  update::UpdaterSettings settings;
  settings.running_version = "0.1.0";
  settings.public_key_hex = signer.public_key_hex;
  settings.out = &out;
  settings.err = &err;
  settings.elevated = false;
  settings.clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); };
  const auto context = std::make_shared<update::UpdaterContext>(io.get_executor(), settings);

  std::set<std::string> newer;
  if (feed) {
    std::size_t signed_count = 0;
    for (auto metadata : *feed) {
      if (signed_count < kMaxSignedPerInput) {
        if (const auto statement = update::release_statement(metadata)) {
          metadata.signature_v2_hex = signer.sign_hex(*statement);
          ++signed_count;
        }
      }
      if (update::is_newer_version(metadata.version_available, "0.1.0")) {
        newer.insert(metadata.version_available);
      }
      update::handle_update_announcement(context, metadata);
    }
  }
  // Every line announces a newer version of the one form, each at most once.
  std::istringstream lines(out.str());
  std::set<std::string> announced;
  constexpr std::string_view kHead = "[OTA UPDATER] New version available: v";
  for (std::string line; std::getline(lines, line);) {
    const auto end = line.find(" (Current: v0.1.0) | Mandatory: ");
    if (line.rfind(kHead, 0) != 0 || end == std::string::npos) {
      std::abort();
    }
    const std::string version = line.substr(kHead.size(), end - kHead.size());
    if (newer.count(version) == 0 || !announced.insert(version).second) {
      std::abort();
    }
  }
  if (has_control_character(out.str())) {
    std::abort();
  }

  // Whatever a line holds, it reaches the console as one line of UTF-8.
  context->print_err(text);
  const std::string printed = err.str();
  const std::string_view body = std::string_view(printed).substr(
      0, printed.size() - (!printed.empty() && printed.back() == '\n' ? 1 : 0));
  if (has_control_character(printed) || body.find('\n') != std::string_view::npos ||
      !common::is_valid_utf8(printed)) {
    std::abort();
  }
  return 0;
}
