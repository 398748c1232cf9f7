#include "update/announcement.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <iostream>
#include <utility>

#include "common/text.hpp"

namespace update {
namespace {

using nlohmann::json;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

// Parses `text` as JSON, refusing a key written twice in any one object:
// the reader would otherwise keep the last one silently, and a second
// "download_url" could hide behind a reviewed first one.
common::Result<json> parse_json_without_duplicate_keys(std::string_view text,
                                                       std::string_view what) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  const json::parser_callback_t track_keys = [&](int, json::parse_event_t event,
                                                 json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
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
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), track_keys);
  } catch (const json::exception& e) {
    return common::Error(std::string(what) + " is not valid JSON", {e.what()});
  }
  if (duplicate) {
    return common::Error(std::string(what) + " has the key " + json(*duplicate).dump() +
                         " more than once");
  }
  return value;
}

common::Result<std::string> required_string(const json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) {
    return common::Error(std::string("update announcement lacks the required member \"") +
                         key + "\"");
  }
  if (!member->is_string()) {
    return common::Error(std::string("update announcement member \"") + key +
                         "\" must be a string");
  }
  return member->get<std::string>();
}

common::Result<UpdateMetadata> metadata_from_json(const json& object) {
  if (!object.is_object()) {
    return common::Error("update announcement must be a JSON object");
  }
  UpdateMetadata metadata;
  QM_TRY_ASSIGN(metadata.version_available, required_string(object, "version_available"));
  QM_TRY_ASSIGN(metadata.download_url, required_string(object, "download_url"));
  QM_TRY_ASSIGN(metadata.sha256, required_string(object, "sha256"));

  if (const auto signature = object.find("signature_hex"); signature != object.end()) {
    if (signature->is_string()) {
      metadata.signature_hex = signature->get<std::string>();
    } else if (!signature->is_null()) {
      return common::Error(
          "update announcement member \"signature_hex\" must be a string or null");
    }
  }
  if (const auto mandatory = object.find("mandatory"); mandatory != object.end()) {
    if (!mandatory->is_boolean()) {
      return common::Error("update announcement member \"mandatory\" must be a boolean");
    }
    metadata.mandatory = mandatory->get<bool>();
  }
  return metadata;
}

// One piece of a version text as a number: decimal ASCII digits, optionally
// after a single "+", within 64 bits; anything else is no number.
std::optional<std::uint64_t> version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
  }
  if (piece.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = common::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') {
    text.remove_prefix(1);
  }
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = text.find('.');
    if (const auto number = version_piece(text.substr(0, dot))) {
      numbers.push_back(*number);
    }
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

void write_line(std::mutex& mutex, std::ostream& stream, std::string_view line) {
  const std::lock_guard lock(mutex);
  stream << line;
  stream.flush();
}

}  // namespace

common::Result<UpdateMetadata> parse_update_metadata(std::string_view json_text) {
  QM_TRY_ASSIGN(const auto value,
                parse_json_without_duplicate_keys(json_text, "update announcement"));
  return metadata_from_json(value);
}

common::Result<std::vector<UpdateMetadata>> parse_update_announcements(
    std::string_view json_text) {
  QM_TRY_ASSIGN(const auto value, parse_json_without_duplicate_keys(json_text, "update feed"));
  std::vector<UpdateMetadata> announcements;
  if (value.is_object()) {
    QM_TRY_ASSIGN(auto metadata, metadata_from_json(value));
    announcements.push_back(std::move(metadata));
    return announcements;
  }
  if (!value.is_array()) {
    return common::Error("update feed must be an announcement object or an array of them");
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto metadata = metadata_from_json(value[i]);
    if (!metadata) {
      return std::move(metadata.error())
          .context("update feed entry " + std::to_string(i) + " is no announcement");
    }
    announcements.push_back(std::move(*metadata));
  }
  return announcements;
}

UpdaterContext::UpdaterContext(asio::any_io_executor runtime, UpdaterSettings settings)
    : running_version(std::move(settings.running_version)),
      public_key_hex(std::move(settings.public_key_hex)),
      http_client(std::move(settings.http)),
      runtime_(std::move(runtime)),
      file_system_(settings.file_system ? std::move(settings.file_system)
                                        : std::make_shared<SwapFileSystem>()),
      out_(settings.out != nullptr ? *settings.out : std::cout),
      err_(settings.err != nullptr ? *settings.err : std::cerr) {}

bool UpdaterContext::add_started_version(const std::string& version) {
  const std::lock_guard lock(started_mutex_);
  return started_versions_.insert(version).second;
}

bool UpdaterContext::has_started_version(const std::string& version) const {
  const std::lock_guard lock(started_mutex_);
  return started_versions_.count(version) != 0;
}

void UpdaterContext::print_out(std::string_view line) const {
  write_line(print_mutex_, out_, line);
}

void UpdaterContext::print_err(std::string_view line) const {
  write_line(print_mutex_, err_, line);
}

std::optional<std::unique_lock<std::mutex>> UpdaterContext::begin_swap() {
  std::unique_lock lock(swap_mutex_);
  if (quiesced_) {
    return std::nullopt;
  }
  return lock;
}

void UpdaterContext::quiesce() {
  const std::lock_guard lock(swap_mutex_);
  quiesced_ = true;
}

common::Result<std::string> UpdaterContext::swap_target_path() {
  if (!target_) {
    QM_TRY_ASSIGN(target_, file_system_->executable_path());
  }
  return *target_;
}

bool is_newer_version(std::string_view available, std::string_view running) {
  const auto a = version_numbers(available);
  const auto r = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), r.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < r.size() ? r[i] : 0;
    if (x != y) {
      return x > y;
    }
  }
  return false;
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

common::Result<void> check_update_acceptable(UpdaterContext& context,
                                             const UpdateMetadata& metadata) {
  context.add_started_version(metadata.version_available);
  if (!is_newer_version(metadata.version_available, context.running_version)) {
    return common::Error("Available version '" + metadata.version_available +
                         "' is not newer than current '" + context.running_version + "'");
  }
  if (!is_secure_download_url(metadata.download_url)) {
    return common::Error(
        "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
        metadata.download_url);
  }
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
  context->print_out("[OTA UPDATER] New version available: v" + metadata.version_available +
                     " (Current: v" + context->running_version +
                     ") | Mandatory: " + (metadata.mandatory ? "true" : "false") + "\n");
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
      context->print_err("[OTA UPDATER] Background download failed: " + bytes.error().message +
                         "\n");
      return;
    }
    stage = "[OTA UPDATER] Failed to apply binary swap: ";
    auto swapped = apply_binary_swap(*context, bytes->view(), metadata.sha256);
    if (!swapped) {
      context->print_err("[OTA UPDATER] Failed to apply binary swap: " +
                         swapped.error().message + "\n");
    }
  } catch (const std::exception& e) {
    context->print_err(std::string(stage) + e.what() + "\n");
  }
}

}  // namespace update
