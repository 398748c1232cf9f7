#include "update/download.hpp"

#ifndef QUILLMERE_HTTPS_WINHTTP
#include <curl/curl.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "common/ascii.hpp"
#include "platform/library_functions.hpp"

namespace update {
namespace {

constexpr std::uint64_t kMebibyte = 1024 * 1024;

// Bounds one response by `limit`, or holds it to `exact_length`, handing its
// body to `keep` chunk by chunk.
class BoundedBody : public ResponseSink {
 public:
  BoundedBody(std::uint64_t limit, std::optional<std::uint64_t> exact_length,
              const ChunkConsumer& keep)
      : limit_(exact_length.value_or(limit)), exact_length_(exact_length), keep_(keep) {}

  base::Result<void> on_head(const ResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      return base::Error("Update server returned HTTP error: " + describe_status(head.status));
    }
    if (exact_length_ && head.content_length && *head.content_length != *exact_length_) {
      return base::Error("Update payload of " + std::to_string(*head.content_length) +
                           " bytes differs from its signed length of " +
                           std::to_string(*exact_length_) + " bytes");
    }
    if (head.content_length && *head.content_length > limit_) {
      return base::Error("Update payload exceeds maximum allowed limit (" +
                           std::to_string(limit_ / kMebibyte) + " MB)");
    }
    return {};
  }

  base::Result<void> on_chunk(std::string_view chunk) override {
    if (received_ + chunk.size() > limit_) {
      if (exact_length_) {
        return base::Error("Update binary download exceeded its signed length of " +
                             std::to_string(*exact_length_) + " bytes. Download aborted.");
      }
      return base::Error("Update binary download exceeded " +
                           std::to_string(limit_ / kMebibyte) +
                           " MB safety threshold. Download aborted.");
    }
    QM_TRY(keep_(chunk));
    received_ += chunk.size();
    return {};
  }

  // After the last chunk: a body cut short of its signed length.
  base::Result<void> check_complete() const {
    if (exact_length_ && received_ != *exact_length_) {
      return base::Error("Update binary download ended after " + std::to_string(received_) +
                           " of its signed " + std::to_string(*exact_length_) + " bytes");
    }
    return {};
  }

 private:
  std::uint64_t limit_;
  std::optional<std::uint64_t> exact_length_;
  const ChunkConsumer& keep_;
  std::uint64_t received_ = 0;
};

}  // namespace

HttpsClient::HttpsClient(HttpsClientOptions options) : options_(std::move(options)) {}

// Windows builds send requests with the system's WinHTTP instead
// (platform/https_winhttp.cpp).
#ifndef QUILLMERE_HTTPS_WINHTTP

namespace {

constexpr long kMaxRedirects = 10;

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

std::unique_ptr<CurlApi> load_curl(const std::string& library_name) {
  auto api = std::make_unique<CurlApi>();
  CURLcode (*global_init)(long) = nullptr;
  platform::LibraryFunctions functions(library_name);
  functions.get("curl_global_init", global_init)
      .get("curl_easy_setopt", api->easy_setopt)
      .get("curl_easy_init", api->easy_init)
      .get("curl_easy_perform", api->easy_perform)
      .get("curl_easy_getinfo", api->easy_getinfo)
      .get("curl_easy_cleanup", api->easy_cleanup)
      .get("curl_easy_strerror", api->easy_strerror);
  if (const auto& failed = functions.error()) {
    // The system's own reason, which names the library or the function.
    api->load_error = failed->causes.front();
    return api;
  }
  // Done once, before any handle exists: older libcurl versions do not make
  // global initialisation safe against concurrent callers.
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    api->load_error = "curl_global_init failed with code " + std::to_string(code);
  }
  return api;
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
  std::optional<base::Error> sink_error;
  char error_text[CURL_ERROR_SIZE] = {};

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

constexpr const char* kRequestFailed = "Failed to send update download request";

// Sets every option of one request: the URL, verification, the limits and
// the callbacks that hand the response to `transfer`.
base::Result<void> configure_transfer(Transfer& transfer, const std::string& url,
                                        const HttpsClientOptions& options) {
  const CurlApi& api = *transfer.api;
  const auto set = [&](CURLoption option, auto value) {
    return api.easy_setopt(transfer.handle, option, value) == CURLE_OK;
  };
  // Signals are useless to a worker thread, and a proxy taken from the
  // environment would let the environment choose where the build comes from.
  bool ready = set(CURLOPT_URL, url.c_str()) && set(CURLOPT_NOSIGNAL, 1L) &&
               set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_PROXY, "") &&
               set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
               set(CURLOPT_ERRORBUFFER, transfer.error_text) &&
               set(CURLOPT_HEADERFUNCTION, &on_header_line) &&
               set(CURLOPT_HEADERDATA, &transfer) && set(CURLOPT_WRITEFUNCTION, &on_body_chunk) &&
               set(CURLOPT_WRITEDATA, &transfer);
  if (ready && !options.extra_ca_file.empty()) {
    ready = set(CURLOPT_CAINFO, options.extra_ca_file.c_str());
  }
  if (!ready) {
    return base::Error(kRequestFailed, {"the HTTPS client could not be configured"});
  }
  // Without a limit the client falls back to libcurl's defaults rather than
  // refusing to work.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes_per_second));
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_window.count()));
  // A redirect to plain http would let the network choose the build; a
  // libcurl too old to restrict redirects to https follows none.
  transfer.follows_redirects = set(CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
                               set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
                               set(CURLOPT_FOLLOWLOCATION, 1L);
  if (!transfer.follows_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  return {};
}

// What a finished transfer amounts to: the sink's own error first, then a
// transport failure named by whether the response had begun.
base::Result<void> finish_transfer(Transfer& transfer, CURLcode code) {
  if (transfer.sink_error) {
    return std::move(*transfer.sink_error);
  }
  if (code != CURLE_OK) {
    std::string reason = transfer.api->easy_strerror(code);
    if (transfer.error_text[0] != '\0') {
      reason += ": ";
      reason += transfer.error_text;
    }
    return base::Error(transfer.head_delivered ? "Error reading response chunk" : kRequestFailed,
                         {std::move(reason)});
  }
  // A final response without a body (a redirect that was not followed, a
  // 204) reaches no body callback.
  if (!transfer.head_delivered && !transfer.deliver_head()) {
    return std::move(*transfer.sink_error);
  }
  return {};
}

}  // namespace

base::Result<void> HttpsClient::get(const std::string& url, ResponseSink& sink) const {
  // libcurl reads the URL as a C string: from a NUL on it would fetch a
  // shorter URL than the one the scheme rule judged, whose host may differ
  // ("http://elsewhere\0@localhost/").
  if (url.find('\0') != std::string::npos) {
    return base::Error(kRequestFailed, {"the URL holds a NUL character"});
  }
  const CurlApi& api = platform::loaded_api(options_.library_name, &load_curl);
  if (!api.load_error.empty()) {
    return base::Error(kRequestFailed, {api.load_error});
  }
  std::unique_ptr<CURL, CurlHandleFree> handle(api.easy_init(), CurlHandleFree{&api});
  if (!handle) {
    return base::Error(kRequestFailed, {"curl_easy_init failed"});
  }
  Transfer transfer;
  transfer.api = &api;
  transfer.handle = handle.get();
  transfer.sink = &sink;
  QM_TRY(configure_transfer(transfer, url, options_));
  const CURLcode code = api.easy_perform(handle.get());
  return finish_transfer(transfer, code);
}

#else

base::Result<void> HttpsClient::get(const std::string& url, ResponseSink& sink) const {
  return platform::system_https_get(url, options_, sink);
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

base::Result<void> fetch_bounded_into(const HttpsClient& client, const std::string& url,
                                        std::uint64_t limit,
                                        std::optional<std::uint64_t> exact_length,
                                        const ChunkConsumer& keep) {
  BoundedBody body(limit, exact_length, keep);
  QM_TRY(client.get(url, body));
  return body.check_complete();
}

base::Result<ByteBuffer> fetch_bounded(const HttpsClient& client, const std::string& url,
                                         std::uint64_t limit,
                                         std::optional<std::uint64_t> exact_length) {
  ByteBuffer buffer;
  const auto capacity = static_cast<std::size_t>(exact_length.value_or(limit));
  const ChunkConsumer keep = [&](std::string_view chunk) -> base::Result<void> {
    if (!buffer.append(chunk, capacity)) {
      return base::Error("Error reading response chunk", {"out of memory"});
    }
    return {};
  };
  QM_TRY(fetch_bounded_into(client, url, limit, exact_length, keep));
  return buffer;
}

bool digest_text_matches(std::string_view computed, std::string_view announced) {
  // The computed text is lower-case hex, so folding both sides is the same
  // as folding the announced one.
  return common::equals_ascii_ignoring_case(computed, announced);
}

}  // namespace update
