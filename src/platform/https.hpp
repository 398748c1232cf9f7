#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The system's own HTTPS client, on a host that has one (Windows: WinHTTP).
// The updater sends its requests through it there, and through libcurl
// elsewhere; the request's settings and the receiving end are the same for
// both.
namespace platform {

struct HttpsClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // whole request
  // Tests only: a PEM file of one more certificate authority to trust, beside
  // the system's trust store.
  std::string extra_ca_file;
  // The HTTPS library loaded on first use (libcurl, or WinHTTP on Windows);
  // tests name a missing one.
#ifdef QUILLMERE_HTTPS_WINHTTP
  std::string library_name = "winhttp.dll";
#else
  std::string library_name = "libcurl.so.4";
#endif
  // Until the connection (TLS included) is up.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // A transfer slower than `low_speed_bytes_per_second` for a whole
  // `low_speed_window` is abandoned: a server trickling bytes would otherwise
  // hold a worker for the whole time limit. 0 turns the check off.
  std::uint32_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{20};
};

// The final response's status line and headers, before any of its body.
struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // absent when not announced
};

// Receives one response. An error from either call aborts the transfer and is
// what the request returns.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual base::Result<void> on_head(const ResponseHead& head) = 0;
  virtual base::Result<void> on_chunk(std::string_view chunk) = 0;
};

// A blocking GET of `url` (http or https) with the system's HTTPS client,
// loaded from `options.library_name` at the first request. Certificates and
// host names are verified against the system's store; no proxy is used;
// redirects are followed (at most 10) to https only. A sink error is
// returned as is; a transport failure fails with "Failed to send update
// download request" before the head reached the sink and with "Error
// reading response chunk" after. Any thread may call it. On a host without
// such a client it fails, and nothing is sent.
base::Result<void> system_https_get(const std::string& url, const HttpsClientOptions& options,
                                    ResponseSink& sink);

}  // namespace platform
