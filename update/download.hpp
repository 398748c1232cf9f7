#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/https.hpp"

namespace update {

// 150 MiB: the most an update build (and the length a response announces)
// may be.
inline constexpr std::uint64_t kMaxUpdateBytes = 150ULL * 1024 * 1024;

// A request's settings and its receiving end, shared with the system's own
// HTTPS client (platform/https.hpp).
using platform::HttpsClientOptions;
using platform::ResponseHead;
using platform::ResponseSink;

// Blocking HTTP(S) GET on libcurl (WinHTTP on Windows), which is loaded when
// the first request is sent so that runs without an update never pay for it.
// Certificates and host names are always verified against the system's trust
// store; no proxy is used; redirects are followed (at most 10) to https only.
// One object serves concurrent calls from any threads.
class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options = {});

  // Fetches `url` (http or https) into `sink`. A sink error is returned as
  // is; a transport failure (libcurl missing, refused connection, TLS, the
  // time limit) fails with "Failed to send update download request" before
  // the head was handed to the sink and with "Error reading response chunk"
  // after, the transport's description as the cause.
  base::Result<void> get(const std::string& url, ResponseSink& sink) const;

 private:
  HttpsClientOptions options_;
};

// A growable byte buffer on malloc/realloc. Large glibc blocks are grown by
// remapping their pages rather than copying them, so filling it never holds
// the content twice.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ~ByteBuffer();

  // Appends `bytes`, never growing the capacity beyond `capacity_limit` (when
  // the content fits in it). False when memory runs out; the content is
  // then unchanged.
  bool append(std::string_view bytes, std::size_t capacity_limit);
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// "404 Not Found", or "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string describe_status(long status);

// Takes one chunk of a response body; an error aborts the transfer.
using ChunkConsumer = std::function<base::Result<void>(std::string_view chunk)>;

// GETs `url`, requiring a 2xx status, an announced length of at most `limit`
// (checked before the body is read) and at most `limit` bytes received
// (checked before each chunk is kept), with the update download's messages.
// With `exact_length`, the body must be exactly that long instead: a
// different announced length fails before the body is read, and the transfer
// stops at the first byte beyond it.
base::Result<ByteBuffer> fetch_bounded(const HttpsClient& client, const std::string& url,
                                         std::uint64_t limit,
                                         std::optional<std::uint64_t> exact_length = {});

// fetch_bounded, handing the body to `keep` as it arrives instead of keeping
// it: nothing of it is held in memory beyond the chunk in hand. A failure of
// `keep` is the result.
base::Result<void> fetch_bounded_into(const HttpsClient& client, const std::string& url,
                                        std::uint64_t limit,
                                        std::optional<std::uint64_t> exact_length,
                                        const ChunkConsumer& keep);

// True when `computed` (lower-case) and `announced` have the same length and
// the same characters, ignoring the case of ASCII letters.
bool digest_text_matches(std::string_view computed, std::string_view announced);

}  // namespace update
