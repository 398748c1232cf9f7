/*
 * Turns command-line words into a request, judges that request, and renders a finished
 * announcement as JSON. One option table drives the first two steps: parsing looks words up in it
 * to find the field to fill, and the check walks it to find fields still empty. Parsing judges
 * only the shape of the command line, so a request must pass the check before its values are used.
 * Both stop at the first problem and return it as an error.
 */
#include "tools/release_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "common/utf8.hpp"
#include "update/announcement.hpp"
#include "update/statement.hpp"

namespace release {
namespace {

struct ValueOption {
  const char* name;
  std::string ReleaseRequest::*field;
};

// A row's index is also its slot in the parser's `seen` array, and the order of the rows decides
// which missing option is reported first. "--mandatory" stays out because it takes no value.
constexpr ValueOption kValueOptions[] = {
    {"--build", &ReleaseRequest::build},     {"--version", &ReleaseRequest::version},
    {"--target", &ReleaseRequest::target},   {"--url", &ReleaseRequest::url},
    {"--expires", &ReleaseRequest::expires}, {"--key", &ReleaseRequest::key},
    {"--out", &ReleaseRequest::out},
};

}  // namespace

base::Result<ReleaseRequest> parse_release_arguments(const std::vector<std::string>& args) {
  ReleaseRequest request;
  bool seen[std::size(kValueOptions)] = {};
  bool mandatory_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "--mandatory") {
      if (mandatory_seen) {
        return base::Error("--mandatory is given more than once");
      }
      mandatory_seen = true;
      request.mandatory = true;
      continue;
    }
    std::size_t option = 0;
    while (option < std::size(kValueOptions) && argument != kValueOptions[option].name) {
      ++option;
    }
    if (option == std::size(kValueOptions)) {
      return base::Error(argument.rfind("--", 0) == 0 ? "unknown option " + argument
                                                        : "unexpected argument " + argument);
    }
    // Repeats are tracked apart from the fields, since an empty value leaves its field looking
    // unset: `--url "" --url x` is still refused here.
    if (seen[option]) {
      return base::Error(argument + " is given more than once");
    }
    if (i + 1 == args.size()) {
      return base::Error(argument + " needs a value");
    }
    seen[option] = true;
    // The next word is the value whatever it looks like, so "--out --mandatory" stores
    // "--mandatory" in `out`. The increment keeps the loop from reading that word as an option.
    request.*kValueOptions[option].field = args[++i];
  }
  return request;
}

base::Result<void> check_release_request(const ReleaseRequest& request,
                                           std::chrono::system_clock::time_point now) {
  for (const auto& option : kValueOptions) {
    if ((request.*option.field).empty()) {
      return base::Error(std::string("missing ") + option.name);
    }
  }
  if (!update::parse_version(request.version)) {
    return base::Error("the version \"" + request.version +
                         "\" is not of the form MAJOR.MINOR.PATCH (digits, no leading zeros, "
                         "at most " +
                         std::to_string(update::kMaxVersionPieceDigits) + " each)");
  }
  if (!update::is_known_target(request.target)) {
    return base::Error("the target \"" + request.target +
                         "\" is no build's: {os}-{arch}, os linux, windows or macos, arch "
                         "x86_64, aarch64, x86 or riscv64");
  }
  QM_TRY_ASSIGN(const std::int64_t expires, update::parse_utc_time(request.expires));
  const std::int64_t seconds_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (expires <= seconds_now) {
    return base::Error("the expiry " + request.expires + " is not in the future");
  }
  // The difference is positive here, as earlier expiries have been refused. The limit is 7,776,000
  // seconds: an expiry exactly that far ahead passes, one second more fails.
  if (expires - seconds_now >
      std::chrono::duration_cast<std::chrono::seconds>(kMaxExpiryAhead).count()) {
    return base::Error("the expiry " + request.expires + " is more than " +
                         std::to_string(kMaxExpiryAhead.count() / 24) + " days ahead");
  }
  if (!update::is_secure_download_url(request.url)) {
    return base::Error("the download URL must be https: " + request.url);
  }
  // JSON cannot carry text that is not UTF-8, and no client fetches a URL
  // with a control character in it.
  const bool controls = std::any_of(request.url.begin(), request.url.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes such as 0xC3 negative and so count
    // them as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (controls || !common::is_valid_utf8(request.url)) {
    return base::Error("the download URL holds a control character or is not UTF-8");
  }
  return {};
}

std::string announcement_text(const update::UpdateMetadata& metadata) {
  // ordered_json keeps the members as listed, where plain json would sort them by key. The
  // optionals are dereferenced unchecked, so the caller must have set them.
  const nlohmann::ordered_json json = {
      {"version_available", metadata.version_available},
      {"download_url", metadata.download_url},
      {"sha256", metadata.sha256},
      {"signature_hex", *metadata.signature_hex},
      {"mandatory", metadata.mandatory},
      {"length", *metadata.length},
      {"target", *metadata.target},
      {"expires", *metadata.expires},
      {"signature_v2_hex", *metadata.signature_v2_hex},
  };
  return json.dump(2) + "\n";
}

}  // namespace release
