// system_https_get on WinHTTP, Windows' own HTTP client: certificates are
// checked against the system's certificate store, and nothing is shipped or
// built for TLS. winhttp.dll is loaded from System32 at the first request,
// as libcurl is elsewhere, so runs without an update never load it.

#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.hpp"
#include "platform/library_functions.hpp"
#include "platform/platform.hpp"

namespace platform {
namespace {

constexpr int kMaxRedirects = 10;
constexpr DWORD kChunkBytes = 64 * 1024;

struct WinHttpApi {
  std::string load_error;  // empty when loaded
  HMODULE library = nullptr;
  decltype(&WinHttpOpen) open = nullptr;
  decltype(&WinHttpConnect) connect = nullptr;
  decltype(&WinHttpOpenRequest) open_request = nullptr;
  decltype(&WinHttpSetOption) set_option = nullptr;
  decltype(&WinHttpSetTimeouts) set_timeouts = nullptr;
  decltype(&WinHttpSendRequest) send_request = nullptr;
  decltype(&WinHttpReceiveResponse) receive_response = nullptr;
  decltype(&WinHttpQueryHeaders) query_headers = nullptr;
  decltype(&WinHttpQueryDataAvailable) query_data_available = nullptr;
  decltype(&WinHttpReadData) read_data = nullptr;
  decltype(&WinHttpCloseHandle) close_handle = nullptr;
  decltype(&WinHttpCrackUrl) crack_url = nullptr;
};

std::unique_ptr<WinHttpApi> load_winhttp(const std::string& library_name) {
  auto api = std::make_unique<WinHttpApi>();
  platform::LibraryFunctions functions(library_name);
  functions.get("WinHttpOpen", api->open)
      .get("WinHttpConnect", api->connect)
      .get("WinHttpOpenRequest", api->open_request)
      .get("WinHttpSetOption", api->set_option)
      .get("WinHttpSetTimeouts", api->set_timeouts)
      .get("WinHttpSendRequest", api->send_request)
      .get("WinHttpReceiveResponse", api->receive_response)
      .get("WinHttpQueryHeaders", api->query_headers)
      .get("WinHttpQueryDataAvailable", api->query_data_available)
      .get("WinHttpReadData", api->read_data)
      .get("WinHttpCloseHandle", api->close_handle)
      .get("WinHttpCrackUrl", api->crack_url);
  api->library = static_cast<HMODULE>(functions.library());
  if (const auto& failed = functions.error()) {
    // The system's own reason, which names the library or the function.
    api->load_error = failed->causes.front();
  }
  return api;
}

// WinHTTP's error texts live in winhttp.dll, not in the system's table, and
// Wine has none: the common ones are spelt out here.
std::string describe_winhttp_error(const WinHttpApi& api, DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Timeout was reached (os error 12002)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Could not resolve host name (os error 12007)";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Could not connect to server (os error 12029)";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection was reset or closed (os error 12030)";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "URL rejected (os error " + std::to_string(code) + ")";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "Server certificate not trusted for this host (os error " + std::to_string(code) +
             ")";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Wine's WinHTTP also reports an untrusted certificate this way.
      return "Secure channel could not be established: TLS handshake failed or server "
             "certificate refused (os error 12157)";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Invalid server response (os error 12152)";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      api.library, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) {
    return platform::describe_windows_error(code);
  }
  std::string out = platform::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

struct Handle {
  const WinHttpApi* api;
  HINTERNET handle = nullptr;
  Handle(const WinHttpApi& owner, HINTERNET opened) : api(&owner), handle(opened) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle != nullptr) {
      api->close_handle(handle);
    }
  }
  explicit operator bool() const { return handle != nullptr; }
};

// `location` (a redirect's target, possibly relative) as an absolute URL,
// against `base`, which is absolute.
std::string resolve_location(const std::string& base, const std::string& location) {
  const auto scheme_end = location.find(':');
  const auto first_delimiter = location.find_first_of("/?#");
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      (first_delimiter == std::string::npos || scheme_end < first_delimiter)) {
    return location;
  }
  const auto base_scheme_end = base.find("://");
  if (location.rfind("//", 0) == 0) {
    return base.substr(0, base_scheme_end + 1) + location;
  }
  const auto path_start = base.find('/', base_scheme_end + 3);
  const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (!location.empty() && location.front() == '/') {
    return origin + location;
  }
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + location;
}

// A header as text, or empty when the response has none.
std::wstring query_text(const WinHttpApi& api, HINTERNET request, DWORD what) {
  DWORD bytes = 0;
  api.query_headers(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                    WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
    return {};
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!api.query_headers(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                         WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

std::string narrow(const std::wstring& wide) {
  return platform::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::optional<std::uint64_t> parse_length(const std::wstring& text) {
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return value;
}

using Clock = std::chrono::steady_clock;

// WinHTTP's own code for a limit reached, or the socket's, which Wine's
// WinHTTP passes on.
bool is_timeout(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

constexpr const char* kRequestFailed = "Failed to send update download request";
constexpr const char* kReadingFailed = "Error reading response chunk";

// The limits of one request, as curl applies them elsewhere: the whole
// request, the connection (TLS included), and the low-speed rule.
class RequestClock {
 public:
  explicit RequestClock(const HttpsClientOptions& options)
      : options_(options), deadline_(Clock::now() + options.timeout) {}

  // WinHTTP's per-call limit for the connection and the TLS handshake: the
  // connection limit, within the whole request's.
  int connect_limit_ms() const {
    if (options_.connect_timeout.count() <= 0) {
      return until(deadline_);
    }
    return std::min(until(deadline_), clamp_ms(options_.connect_timeout.count()));
  }

  // Starts the low-speed window afresh (the request went out; nothing was
  // received yet).
  void start_receiving() {
    receiving_ = true;
    window_start_ = Clock::now();
    window_bytes_ = 0;
  }

  // Counts `bytes` received; an error once the window they close was too
  // slow, or once the whole request's time is up.
  std::optional<std::string> received(std::uint64_t bytes) {
    window_bytes_ += bytes;
    const auto now = Clock::now();
    if (now >= deadline_) {
      return std::string("Timeout was reached");
    }
    if (!speed_checked() || now - window_start_ < options_.low_speed_window) {
      return std::nullopt;
    }
    if (window_bytes_ < window_minimum()) {
      return too_slow();
    }
    start_receiving();
    return std::nullopt;
  }

  // WinHTTP's limit for the next blocking receive: the moment the request
  // would be abandoned if nothing more arrived.
  int receive_limit_ms() const {
    if (!speed_checked()) {
      return until(deadline_);
    }
    return std::min(until(deadline_), until(slow_from()));
  }

  // The cause of a receive that WinHTTP ended by its limit: whichever of
  // the two moments that limit was set by came first. The clock is no
  // judge: the limit is whole milliseconds, so it can end a little before
  // the moment it stands for.
  std::string timed_out() const {
    if (!receiving_ || !speed_checked() || deadline_ <= slow_from()) {
      return "Timeout was reached (os error 12002)";
    }
    return too_slow();
  }

 private:
  static int clamp_ms(std::int64_t ms) {
    // At least 1 ms: WinHTTP reads 0 as no limit at all.
    return static_cast<int>(std::clamp<std::int64_t>(ms, 1, INT32_MAX));
  }
  static int until(Clock::time_point moment) {
    return clamp_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(moment - Clock::now()).count());
  }
  // When the transfer counts as too slow if nothing more arrives.
  Clock::time_point slow_from() const {
    auto give_up = window_start_ + options_.low_speed_window;
    if (window_bytes_ >= window_minimum()) {
      give_up += options_.low_speed_window;  // this window passes; the next would not
    }
    return give_up;
  }
  bool speed_checked() const {
    return options_.low_speed_bytes_per_second > 0 && options_.low_speed_window.count() > 0;
  }
  std::uint64_t window_minimum() const {
    return std::uint64_t{options_.low_speed_bytes_per_second} *
           static_cast<std::uint64_t>(options_.low_speed_window.count());
  }
  std::string too_slow() const {
    return "Operation too slow. Less than " + std::to_string(options_.low_speed_bytes_per_second) +
           " bytes/sec transferred the last " +
           std::to_string(options_.low_speed_window.count()) + " seconds";
  }

  const HttpsClientOptions& options_;
  Clock::time_point deadline_;
  bool receiving_ = false;  // the low-speed rule applies from then on
  Clock::time_point window_start_ = Clock::now();
  std::uint64_t window_bytes_ = 0;
};

// One URL taken apart for WinHttpConnect and WinHttpOpenRequest.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without the fragment
};

base::Result<Target> split_url(const WinHttpApi& api, const std::string& url) {
  const std::wstring wide_url = platform::to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!api.crack_url(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
    return base::Error(kRequestFailed, {describe_winhttp_error(api, GetLastError())});
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return base::Error(kRequestFailed, {"Unsupported protocol"});
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment stays with the client, as browsers and libcurl keep it.
  const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.path += extra.substr(0, extra.find(L'#'));
  if (target.path.empty()) {
    target.path = L"/";
  }
  return target;
}

// Hands the body to `sink` chunk by chunk, as it arrives.
base::Result<void> read_body(const WinHttpApi& api, HINTERNET request, const ResponseHead& head,
                               RequestClock& clock, ResponseSink& sink) {
  const auto failure = [&](std::string cause) {
    return base::Error(kReadingFailed, {std::move(cause)});
  };
  const auto winhttp_failure = [&] {
    const DWORD code = GetLastError();
    return failure(is_timeout(code) ? clock.timed_out()
                                                 : describe_winhttp_error(api, code));
  };
  std::string chunk(kChunkBytes, '\0');
  std::uint64_t received = 0;
  for (;;) {
    const int limit = clock.receive_limit_ms();
    DWORD available = 0;
    // Waits for what the server sends next, however little: a blocking read
    // of a whole chunk would hide a trickle from the low-speed rule.
    if (!api.set_timeouts(request, limit, limit, limit, limit) ||
        !api.query_data_available(request, &available)) {
      return winhttp_failure();
    }
    DWORD got = 0;
    if (available > 0 &&
        !api.read_data(request, chunk.data(), std::min(available, kChunkBytes), &got)) {
      return winhttp_failure();
    }
    if (got == 0) {
      // WinHTTP may end a body the server cut short as if it were whole.
      if (head.content_length && received < *head.content_length) {
        return failure("transfer closed with " +
                       std::to_string(*head.content_length - received) +
                       " bytes remaining to read");
      }
      return {};
    }
    received += got;
    if (auto kept = sink.on_chunk(std::string_view(chunk.data(), got)); !kept) {
      return std::move(kept.error());
    }
    if (auto late = clock.received(got)) {
      return failure(std::move(*late));
    }
  }
}

}  // namespace

base::Result<void> system_https_get(const std::string& url, const HttpsClientOptions& options,
                                    ResponseSink& sink) {
  if (url.find('\0') != std::string::npos) {
    return base::Error(kRequestFailed, {"the URL holds a NUL character"});
  }
  // WinHTTP trusts the system's store only; a test authority would have to
  // be installed there.
  if (!options.extra_ca_file.empty()) {
    return base::Error(kRequestFailed,
                         {"an extra certificate authority is not supported with WinHTTP"});
  }
  const WinHttpApi& api = platform::loaded_api(options.library_name, &load_winhttp);
  if (!api.load_error.empty()) {
    return base::Error(kRequestFailed, {api.load_error});
  }
  RequestClock clock(options);
  const auto failure = [&]() {
    const DWORD code = GetLastError();
    return base::Error(kRequestFailed, {is_timeout(code)
                                              ? clock.timed_out()
                                              : describe_winhttp_error(api, code)});
  };

  // No proxy: one taken from the machine's settings would let them choose
  // where the build comes from, as the environment's would for libcurl.
  Handle session(api, api.open(L"quillmere-transcriber", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return failure();
  }

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    QM_TRY_ASSIGN(const Target target, split_url(api, current));
    Handle connection(api, api.connect(session.handle, target.host.c_str(), target.port, 0));
    if (!connection) {
      return failure();
    }
    Handle request(api, api.open_request(connection.handle, L"GET", target.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
      return failure();
    }
    // Redirects are followed here, where each target is judged: WinHTTP's
    // own policy would still follow one to plain http.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    // The connection and the TLS handshake happen inside the send: all its
    // steps are held to the connection limit. Wine's WinHTTP reads the TLS
    // handshake, and the head after it, under the head's own limit, which
    // it takes only here.
    DWORD connect_ms = static_cast<DWORD>(clock.connect_limit_ms());
    const int connect_limit = static_cast<int>(connect_ms);
    if (!api.set_option(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                        sizeof no_redirects) ||
        !api.set_timeouts(request.handle, connect_limit, connect_limit, connect_limit,
                          connect_limit) ||
        !api.set_option(request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &connect_ms,
                        sizeof connect_ms)) {
      return failure();
    }
    const auto sent_at = Clock::now();
    if (!api.send_request(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      // Wine's WinHTTP reports a TLS handshake cut off by its limit as a
      // failed secure channel.
      if (GetLastError() == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
          Clock::now() - sent_at >= std::chrono::milliseconds(connect_ms)) {
        return base::Error(kRequestFailed,
                             {"Timeout was reached during the TLS handshake (os error 12157)"});
      }
      return failure();
    }
    clock.start_receiving();
    // WinHttpReceiveResponse keeps a limit of its own (90 s by default),
    // which WinHttpSetTimeouts leaves alone.
    DWORD head_ms = static_cast<DWORD>(clock.receive_limit_ms());
    if (!api.set_timeouts(request.handle, static_cast<int>(head_ms), static_cast<int>(head_ms),
                          static_cast<int>(head_ms), static_cast<int>(head_ms)) ||
        !api.set_option(request.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms,
                        sizeof head_ms) ||
        !api.receive_response(request.handle, nullptr)) {
      return failure();
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!api.query_headers(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
      return failure();
    }
    const std::wstring location = query_text(api, request.handle, WINHTTP_QUERY_LOCATION);
    if (status >= 300 && status < 400 && !location.empty()) {
      if (redirects == kMaxRedirects) {
        return base::Error(kRequestFailed, {"Maximum (10) redirects followed"});
      }
      current = resolve_location(current, narrow(location));
      // The C locale's comparison, as the program never changes locale:
      // ASCII letters alone match regardless of case.
      if (_strnicmp(current.c_str(), "https://", 8) != 0) {
        return base::Error(kRequestFailed,
                             {"redirect to a URL other than https refused: " + current});
      }
      continue;
    }

    // The status and the announced length are judged before any of the body
    // is read.
    ResponseHead head;
    head.status = static_cast<long>(status);
    head.content_length =
        parse_length(query_text(api, request.handle, WINHTTP_QUERY_CONTENT_LENGTH));
    if (auto accepted = sink.on_head(head); !accepted) {
      return std::move(accepted.error());
    }
    return read_body(api, request.handle, head, clock, sink);
  }
}

}  // namespace platform
