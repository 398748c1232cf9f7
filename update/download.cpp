#include "update/download.hpp"

#ifndef QUILLMERE_HTTPS_WINHTTP
#include <curl/curl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/ascii.hpp"
#include "common/digest.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "update/announcement.hpp"
#include "update/verify.hpp"

namespace update {
namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;
constexpr long kMaxRedirects = 10;

#ifndef QUILLMERE_HTTPS_WINHTTP

// The few libcurl functions the client calls, looked up in the library loaded
// at the first request. The program does not link libcurl: its start-up would
// otherwise pay for loading it and its TLS stack on every run.
struct CurlApi {
  std::string load_error;  // empty when loaded
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
};

template <typename Function>
bool look_up(void* library, const char* name, Function& function, std::string& error) {
  auto symbol = common::library_symbol(library, name);
  if (!symbol) {
    error = symbol.error().message;
    return false;
  }
  function = reinterpret_cast<Function>(*symbol);
  return true;
}

std::unique_ptr<CurlApi> load_curl(const std::string& library_name) {
  auto api = std::make_unique<CurlApi>();
  // Never closed: requests of later tasks use it until the process ends.
  auto loaded = common::load_library(library_name);
  if (!loaded) {
    api->load_error = loaded.error().message;
    return api;
  }
  void* library = *loaded;
  CURLcode (*global_init)(long) = nullptr;
  if (!look_up(library, "curl_global_init", global_init, api->load_error) ||
      !look_up(library, "curl_easy_setopt", api->easy_setopt, api->load_error) ||
      !look_up(library, "curl_easy_init", api->easy_init, api->load_error) ||
      !look_up(library, "curl_easy_perform", api->easy_perform, api->load_error) ||
      !look_up(library, "curl_easy_getinfo", api->easy_getinfo, api->load_error) ||
      !look_up(library, "curl_easy_cleanup", api->easy_cleanup, api->load_error) ||
      !look_up(library, "curl_easy_strerror", api->easy_strerror, api->load_error)) {
    return api;
  }
  // Done once, before any handle exists: older libcurl versions do not make
  // global initialisation safe against concurrent callers.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    api->load_error = "curl_global_init failed with code " + std::to_string(code);
  }
  return api;
}

const CurlApi& curl_api(const std::string& library_name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<CurlApi>> loaded;
  const std::lock_guard lock(mutex);
  auto& api = loaded[library_name];
  if (!api) {
    api = load_curl(library_name);
  }
  return *api;
}

struct CurlHandleFree {
  const CurlApi* api;
  void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

// One request in flight: which response is the final one, and what the sink
// said about it.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  ResponseSink* sink = nullptr;
  bool follows_redirects = false;
  bool location_seen = false;  // in the current header block
  bool head_delivered = false;
  std::optional<common::Error> sink_error;

  bool deliver_head() {
    head_delivered = true;
    ResponseHead head;
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (api->easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (auto accepted = sink->on_head(head); !accepted) {
      sink_error = std::move(accepted.error());
      return false;
    }
    return true;
  }
};

// Sees every header line of every response, redirects and interim ones
// included. The end of the final response's header block is where the status
// and the announced length are judged, before any body byte is read.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.head_delivered) {
    return length;  // trailers after the body
  }
  const std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    transfer.location_seen = false;
    return length;
  }
  if (common::starts_with_ascii_ignoring_case(line, "location:")) {
    transfer.location_seen = true;
    return length;
  }
  if (line != "\r\n" && line != "\n") {
    return length;
  }
  long status = 0;
  transfer.api->easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) {
    return length;  // an interim response; the real one follows
  }
  if (transfer.follows_redirects && transfer.location_seen && status >= 300 && status < 400) {
    return length;  // libcurl follows it, or refuses it
  }
  return transfer.deliver_head() ? length : 0;
}

std::size_t on_body_chunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.head_delivered && !transfer.deliver_head()) {
    return 0;
  }
  if (auto kept = transfer.sink->on_chunk(std::string_view(data, length)); !kept) {
    transfer.sink_error = std::move(kept.error());
    return 0;
  }
  return length;
}

#endif  // QUILLMERE_HTTPS_WINHTTP

// Bounds one response by `limit`, keeping its body in `buffer`.
class BoundedBody : public ResponseSink {
 public:
  explicit BoundedBody(std::uint64_t limit) : limit_(limit) {}

  common::Result<void> on_head(const ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      return common::Error("Update server returned HTTP error: " + describe_status(head.status));
    }
    if (head.content_length && *head.content_length > limit_) {
      return common::Error("Update payload exceeds maximum allowed limit (" +
                           std::to_string(limit_ / kMebibyte) + " MB)");
    }
    return {};
  }

  common::Result<void> on_chunk(std::string_view chunk) override {
    if (buffer.size() + chunk.size() > limit_) {
      return common::Error("Update binary download exceeded " +
                           std::to_string(limit_ / kMebibyte) +
                           " MB safety threshold. Download aborted.");
    }
    if (!buffer.append(chunk, static_cast<std::size_t>(limit_))) {
      return common::Error("Error reading response chunk", {"out of memory"});
    }
    return {};
  }

  ByteBuffer buffer;

 private:
  std::uint64_t limit_;
};

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

#ifndef QUILLMERE_HTTPS_WINHTTP

common::Result<void> HttpsClient::get(const std::string& url, ResponseSink& sink) const {
  const std::string request_failed = "Failed to send update download request";
  // libcurl reads the URL as a C string: from a NUL on it would fetch a
  // shorter URL than the one the scheme rule judged, whose host may differ
  // ("http://elsewhere\0@localhost/").
  if (url.find('\0') != std::string::npos) {
    return common::Error(request_failed, {"the URL holds a NUL character"});
  }
  const CurlApi& api = curl_api(options_.library_name);
  if (!api.load_error.empty()) {
    return common::Error(request_failed, {api.load_error});
  }
  std::unique_ptr<CURL, CurlHandleFree> handle(api.easy_init(), CurlHandleFree{&api});
  if (!handle) {
    return common::Error(request_failed, {"curl_easy_init failed"});
  }
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.api = &api;
  transfer.handle = curl;
  transfer.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {};

  const auto set = [&](CURLoption option, auto value) {
    return api.easy_setopt(curl, option, value) == CURLE_OK;
  };
  // Signals are useless to a worker thread, and a proxy taken from the
  // environment would let the environment choose where the build comes from.
  bool ready = set(CURLOPT_URL, url.c_str()) && set(CURLOPT_NOSIGNAL, 1L) &&
               set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_PROXY, "") &&
               set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
               set(CURLOPT_ERRORBUFFER, error_text) &&
               set(CURLOPT_HEADERFUNCTION, &on_header_line) &&
               set(CURLOPT_HEADERDATA, &transfer) && set(CURLOPT_WRITEFUNCTION, &on_body_chunk) &&
               set(CURLOPT_WRITEDATA, &transfer);
  if (ready && !options_.extra_ca_file.empty()) {
    ready = set(CURLOPT_CAINFO, options_.extra_ca_file.c_str());
  }
  if (!ready) {
    return common::Error(request_failed, {"the HTTPS client could not be configured"});
  }
  // Without the limit the client falls back to libcurl's defaults rather than
  // refusing to work.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // A redirect to plain http would let the network choose the build; a
  // libcurl too old to restrict redirects to https follows none.
  transfer.follows_redirects = set(CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
                               set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
                               set(CURLOPT_FOLLOWLOCATION, 1L);
  if (!transfer.follows_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }

  const CURLcode code = api.easy_perform(curl);
  if (transfer.sink_error) {
    return std::move(*transfer.sink_error);
  }
  if (code != CURLE_OK) {
    std::string reason = api.easy_strerror(code);
    if (error_text[0] != '\0') {
      reason += ": ";
      reason += error_text;
    }
    return common::Error(transfer.head_delivered ? "Error reading response chunk" : request_failed,
                         {std::move(reason)});
  }
  // A final response without a body (a redirect that was not followed, a
  // 204) reaches no body callback.
  if (!transfer.head_delivered && !transfer.deliver_head()) {
    return std::move(*transfer.sink_error);
  }
  return {};
}

#endif  // QUILLMERE_HTTPS_WINHTTP

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() {
  std::free(data_);
}

bool ByteBuffer::append(std::string_view bytes, std::size_t capacity_limit) {
  if (bytes.empty()) {
    return true;
  }
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    constexpr std::size_t kFirstCapacity = 64 * 1024;
    std::size_t grown = std::max({needed, kFirstCapacity, capacity_ * 2});
    if (grown > capacity_limit) {
      grown = std::max(needed, capacity_limit);
    }
    void* moved = std::realloc(data_, grown);
    if (moved == nullptr) {
      return false;
    }
    data_ = static_cast<char*>(moved);
    capacity_ = grown;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = needed;
  return true;
}

std::string describe_status(long status) {
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto reason = kReasons.find(status);
  return std::to_string(status) + " " +
         (reason != kReasons.end() ? reason->second : "<unknown status code>");
}

common::Result<ByteBuffer> fetch_bounded(const HttpsClient& client, const std::string& url,
                                         std::uint64_t limit) {
  BoundedBody body(limit);
  QM_TRY(client.get(url, body));
  return std::move(body.buffer);
}

bool digest_text_matches(std::string_view computed, std::string_view announced) {
  // The computed text is lower-case hex, so folding both sides is the same
  // as folding the announced one.
  return common::equals_ascii_ignoring_case(computed, announced);
}

common::Result<ByteBuffer> download_and_verify(UpdaterContext& context,
                                               const UpdateMetadata& metadata) {
  QM_TRY(check_update_acceptable(context, metadata));
  context.print_out("[OTA UPDATER] Securely downloading update binary v" +
                    metadata.version_available + " from " + metadata.download_url + "\n");
  QM_TRY_ASSIGN(ByteBuffer bytes,
                fetch_bounded(context.http_client, metadata.download_url, kMaxUpdateBytes));

  const std::string computed = common::sha256_hex(bytes.view());
  if (!digest_text_matches(computed, common::trim_white_space(metadata.sha256))) {
    return common::Error("Cryptographic integrity mismatch! Expected SHA-256: " +
                         metadata.sha256 + ", Computed: " + computed);
  }
  if (!metadata.signature_hex) {
    return common::Error("[OTA SECURITY] CRITICAL: Update v" + metadata.version_available +
                         " rejected — Ed25519 signature absent. All OTA binaries MUST carry a "
                         "server-signed Ed25519 signature. Unsigned binary discarded.");
  }
  // The signer signs the digest text it announces, exactly as announced.
  if (auto verified =
          verify_ed25519_hex(context.public_key_hex, metadata.sha256, *metadata.signature_hex);
      !verified) {
    return std::move(verified.error())
        .context(
            "[OTA SECURITY] Ed25519 signature verification FAILED — binary rejected and "
            "discarded. Possible supply-chain tampering detected.");
  }
  context.print_out("[OTA UPDATER] SHA-256 integrity verified successfully for v" +
                    metadata.version_available + " (" + std::to_string(bytes.size()) +
                    " bytes)\n");
  return bytes;
}

}  // namespace update
