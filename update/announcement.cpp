/*
 * Turns announcement and feed text into typed records, and holds the rules for version texts and
 * download URLs. Both JSON entry points go through the same duplicate-key parser and then the same
 * object reader, so an announcement is read alike on its own or inside a feed. The reader checks
 * only that members are present and of the right type; whether a version, URL, digest or expiry
 * makes sense is left to the caller. Failures come back as errors, and JSON library exceptions
 * from parsing are caught here. Nothing is shared between calls.
 */
#include "update/announcement.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <utility>


namespace update {
namespace {

using nlohmann::json;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// Parses `text` as JSON, refusing a key written twice in any one object:
// the reader would otherwise keep the last one silently, and a second
// "download_url" could hide behind a reviewed first one.
base::Result<json> parse_json_without_duplicate_keys(std::string_view text,
                                                       std::string_view what) {
  // One set of keys for each object still open, innermost last. A nested object may therefore
  // reuse its parent's key: {"a":{"a":1}} passes, while {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t track_keys = [&](int, json::parse_event_t event,
                                                 json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate is remembered, and parsing goes on, so text that is also
        // malformed is reported as invalid JSON rather than as a duplicate.
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), track_keys);
  } catch (const json::exception& e) {
    return base::Error(std::string(what) + " is not valid JSON", {e.what()});
  }
  if (duplicate) {
    return base::Error(std::string(what) + " has the key " + json(*duplicate).dump() +
                         " more than once");
  }
  return value;
}

base::Result<std::string> required_string(const json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) {
    return base::Error(std::string("update announcement lacks the required member \"") +
                         key + "\"");
  }
  if (!member->is_string()) {
    return base::Error(std::string("update announcement member \"") + key +
                         "\" must be a string");
  }
  return member->get<std::string>();
}

// The outer Result carries a wrong type, the inner optional an absent or null member, so callers
// can tell a malformed announcement from one that leaves the member out. An empty string counts as
// present.
base::Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) {
    return std::optional<std::string>();
  }
  if (!member->is_string()) {
    return base::Error(std::string("update announcement member \"") + key +
                         "\" must be a string or null");
  }
  return std::optional<std::string>(member->get<std::string>());
}

base::Result<UpdateMetadata> metadata_from_json(const json& object) {
  if (!object.is_object()) {
    return base::Error("update announcement must be a JSON object");
  }
  UpdateMetadata metadata;
  QM_TRY_ASSIGN(metadata.version_available, required_string(object, "version_available"));
  QM_TRY_ASSIGN(metadata.download_url, required_string(object, "download_url"));
  QM_TRY_ASSIGN(metadata.sha256, required_string(object, "sha256"));

  QM_TRY_ASSIGN(metadata.signature_hex, optional_string(object, "signature_hex"));
  // An absent member keeps the default of false, but an explicit null is refused, unlike for the
  // optional members around it.
  if (const auto mandatory = object.find("mandatory"); mandatory != object.end()) {
    if (!mandatory->is_boolean()) {
      return base::Error("update announcement member \"mandatory\" must be a boolean");
    }
    metadata.mandatory = mandatory->get<bool>();
  }
  if (const auto length = object.find("length"); length != object.end() && !length->is_null()) {
    // The parser stores only whole literals without a minus sign that fit 64 bits as unsigned. So
    // -1, 1.0 and 1e3 are refused, and so is a number too large for 64 bits, which it reads as
    // floating point.
    if (!length->is_number_unsigned()) {
      return base::Error(
          "update announcement member \"length\" must be a whole number of bytes or null");
    }
    metadata.length = length->get<std::uint64_t>();
  }
  QM_TRY_ASSIGN(metadata.target, optional_string(object, "target"));
  QM_TRY_ASSIGN(metadata.expires, optional_string(object, "expires"));
  QM_TRY_ASSIGN(metadata.signature_v2_hex, optional_string(object, "signature_v2_hex"));
  return metadata;
}

}  // namespace

base::Result<UpdateMetadata> parse_update_metadata(std::string_view json_text) {
  QM_TRY_ASSIGN(const auto value,
                parse_json_without_duplicate_keys(json_text, "update announcement"));
  return metadata_from_json(value);
}

base::Result<std::vector<UpdateMetadata>> parse_update_announcements(
    std::string_view json_text) {
  QM_TRY_ASSIGN(const auto value, parse_json_without_duplicate_keys(json_text, "update feed"));
  std::vector<UpdateMetadata> announcements;
  if (value.is_object()) {
    QM_TRY_ASSIGN(auto metadata, metadata_from_json(value));
    announcements.push_back(std::move(metadata));
    return announcements;
  }
  if (!value.is_array()) {
    return base::Error("update feed must be an announcement object or an array of them");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The error is handled by hand rather than with QM_TRY_ASSIGN so that it can name the entry,
    // counted from zero. An empty array skips the loop and gives an empty list, not an error.
    auto metadata = metadata_from_json(value[i]);
    if (!metadata) {
      return std::move(metadata.error())
          .context("update feed entry " + std::to_string(i) + " is no announcement");
    }
    announcements.push_back(std::move(*metadata));
  }
  return announcements;
}

std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t pieces[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view piece = text.substr(0, end);
    // The length limit has to come before the digits are added up: nine digits reach at most
    // 999,999,999, which fits 32 bits, while ten could overflow.
    if (piece.empty() || piece.size() > kMaxVersionPieceDigits ||
        (piece.size() > 1 && piece.front() == '0')) {
      return std::nullopt;
    }
    for (const char c : piece) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      pieces[i] = pieces[i] * 10 + static_cast<std::uint32_t>(c - '0');
    }
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return Version{pieces[0], pieces[1], pieces[2]};
}

// Pieces compare as numbers, major first, so 1.10.0 is newer than 1.9.9 although it sorts lower as
// text. Equal versions are not newer.
bool is_newer_version(std::string_view available, std::string_view running) {
  const auto a = parse_version(available);
  const auto r = parse_version(running);
  return a && r && *a > *r;
}

bool is_secure_download_url(std::string_view url) {
  if (url.substr(0, kHttps.size()) == kHttps) {
    return true;
  }
  if (url.substr(0, kHttp.size()) != kHttp) {
    return false;
  }
  // RFC 3986: the authority runs to the first "/", "?" or "#"; user
  // information cannot hold an "@", so the first one ends it; the port
  // follows the host's last ":".
  std::string_view authority = url.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace update
