// HttpsClient::get on WinHTTP, Windows' own HTTP client: certificates are
// checked against the system's certificate store, and nothing is shipped or
// built for TLS. winhttp.dll is loaded from System32 at the first request,
// as libcurl is elsewhere, so runs without an update never load it.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/platform.hpp"
#include "update/download.hpp"

namespace update {
namespace {

// The tenth redirect is still followed, an eleventh fails. The error text in get() spells out the
// number, so the two change together.
constexpr int kMaxRedirects = 10;
constexpr DWORD kChunkBytes = 64 * 1024;

// Pointers to the functions get() calls. load_winhttp fills them in order until a look-up fails,
// so they may be called only while load_error is empty: otherwise some are null.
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
  decltype(&WinHttpReadData) read_data = nullptr;
  decltype(&WinHttpCloseHandle) close_handle = nullptr;
  decltype(&WinHttpCrackUrl) crack_url = nullptr;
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

// Returns an object even on failure, so that winhttp_api can keep the failure too. The look-ups
// are chained with &&: the first missing function ends the chain, its message stays in load_error
// and the later pointers stay null.
std::unique_ptr<WinHttpApi> load_winhttp(const std::string& library_name) {
  auto api = std::make_unique<WinHttpApi>();
  // Never freed: requests of later tasks use it until the process ends.
  auto loaded = common::load_library(library_name);
  if (!loaded) {
    api->load_error = loaded.error().message;
    return api;
  }
  void* library = *loaded;
  api->library = static_cast<HMODULE>(library);
  std::string& error = api->load_error;
  (void)(look_up(library, "WinHttpOpen", api->open, error) &&
         look_up(library, "WinHttpConnect", api->connect, error) &&
         look_up(library, "WinHttpOpenRequest", api->open_request, error) &&
         look_up(library, "WinHttpSetOption", api->set_option, error) &&
         look_up(library, "WinHttpSetTimeouts", api->set_timeouts, error) &&
         look_up(library, "WinHttpSendRequest", api->send_request, error) &&
         look_up(library, "WinHttpReceiveResponse", api->receive_response, error) &&
         look_up(library, "WinHttpQueryHeaders", api->query_headers, error) &&
         look_up(library, "WinHttpReadData", api->read_data, error) &&
         look_up(library, "WinHttpCloseHandle", api->close_handle, error) &&
         look_up(library, "WinHttpCrackUrl", api->crack_url, error));
  return api;
}

// The lock is held during loading, so concurrent first requests load the library once. A failed
// load is kept as well: later calls with that name get the same load_error without another try.
// The reference stays valid because entries are never erased.
const WinHttpApi& winhttp_api(const std::string& library_name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<WinHttpApi>> loaded;
  const std::lock_guard lock(mutex);
  auto& api = loaded[library_name];
  if (!api) {
    api = load_winhttp(library_name);
  }
  return *api;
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
    return common::describe_windows_error(code);
  }
  std::string out = common::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  LocalFree(text);
  // Stripped so that the code can follow on the same line: "Text.\r\n" becomes "Text (os error
  // N)".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

// Closes a WinHTTP handle at the end of its scope; not copyable, so that no handle is closed
// twice. `api` is borrowed and must outlive it. In get() the session, connection and request are
// declared in that order and destroyed in reverse, so a child closes before its parent.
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
  // Without a buffer, a header that exists fails with ERROR_INSUFFICIENT_BUFFER and leaves the
  // needed size in `bytes`, terminator included. The second call sets it without the terminator:
  // for "/b" 6 bytes, then 4, so the final resize leaves 2 characters.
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
  return common::utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::optional<std::uint64_t> parse_length(const std::wstring& text) {
  // Any 19 digits fit 64 bits (9999999999999999999 is below 2^64), so the loop needs no overflow
  // check. nullopt means an unknown length, and get() then skips its check for a body cut short.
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

// What remains of the whole request's time, as WinHTTP's per-step limits
// take it (at least 1 ms: 0 would mean no limit at all).
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, INT32_MAX));
}

}  // namespace

// Sends one GET per hop until a response is no redirect to follow, then hands that response's head
// and body to `sink`. Earlier responses never reach the sink, and an error from the sink is passed
// on unchanged.
common::Result<void> HttpsClient::get(const std::string& url, ResponseSink& sink) const {
  const std::string request_failed = "Failed to send update download request";
  const std::string reading_failed = "Error reading response chunk";
  // Host and target go to WinHTTP as null-terminated strings, so whatever followed a NUL would be
  // dropped and another URL requested.
  if (url.find('\0') != std::string::npos) {
    return common::Error(request_failed, {"the URL holds a NUL character"});
  }
  // WinHTTP trusts the system's store only; a test authority would have to
  // be installed there.
  if (!options_.extra_ca_file.empty()) {
    return common::Error(request_failed,
                         {"an extra certificate authority is not supported with WinHTTP"});
  }
  const WinHttpApi& api = winhttp_api(options_.library_name);
  if (!api.load_error.empty()) {
    return common::Error(request_failed, {api.load_error});
  }
  // One deadline covers connecting, redirects and body together; a redirect does not restart it.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  // Must be called straight after the failed call, before anything else can overwrite the thread's
  // last error. In a return statement the message is built before the handles' destructors run, so
  // closing them cannot change it.
  const auto failure = [&](const std::string& message) {
    return common::Error(message, {describe_winhttp_error(api, GetLastError())});
  };

  // No proxy: one taken from the machine's settings would let them choose
  // where the build comes from, as the environment's would for libcurl.
  Handle session(api, api.open(L"quillmere-transcriber", WINHTTP_ACCESS_TYPE_NO_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return failure(request_failed);
  }

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    const std::wstring wide_url = common::to_wide(current);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer makes WinHttpCrackUrl point into wide_url instead of
    // copying. The pieces are not null-terminated, so they are copied into strings below while
    // wide_url is still alive.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!api.crack_url(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) {
      return failure(request_failed);
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return common::Error(request_failed, {"Unsupported protocol"});
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The fragment stays with the client, as browsers and libcurl keep it.
    const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target += extra.substr(0, extra.find(L'#'));
    if (target.empty()) {
      target = L"/";
    }

    // Computed anew for each hop and set on the session before the request is opened, so that the
    // request takes over what time is left.
    const int left = remaining_ms(deadline);
    if (!api.set_timeouts(session.handle, left, left, left, left)) {
      return failure(request_failed);
    }
    Handle connection(api, api.connect(session.handle, host.c_str(), parts.nPort, 0));
    if (!connection) {
      return failure(request_failed);
    }
    Handle request(api, api.open_request(connection.handle, L"GET", target.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         parts.nScheme == INTERNET_SCHEME_HTTPS
                                             ? WINHTTP_FLAG_SECURE
                                             : 0));
    if (!request) {
      return failure(request_failed);
    }
    // Redirects are followed here, where each target is judged: WinHTTP's
    // own policy would still follow one to plain http.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!api.set_option(request.handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                        sizeof no_redirects) ||
        !api.send_request(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !api.receive_response(request.handle, nullptr)) {
      return failure(request_failed);
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!api.query_headers(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                           WINHTTP_NO_HEADER_INDEX)) {
      return failure(request_failed);
    }
    const std::wstring location = query_text(api, request.handle, WINHTTP_QUERY_LOCATION);
    // A 3xx without a Location cannot be followed; it goes to the sink as an ordinary response
    // with its status.
    if (status >= 300 && status < 400 && !location.empty()) {
      if (redirects == kMaxRedirects) {
        return common::Error(request_failed, {"Maximum (10) redirects followed"});
      }
      // Resolved against the hop that sent it, not the first URL. The scheme is tested afterwards,
      // so a relative target from a plain http address is refused too: it resolves to http again.
      current = resolve_location(current, narrow(location));
      if (!common::starts_with_ascii_ignoring_case(current, "https://")) {
        return common::Error(request_failed,
                             {"redirect to a URL other than https refused: " + current});
      }
      continue;
    }

    ResponseHead head;
    head.status = static_cast<long>(status);
    head.content_length =
        parse_length(query_text(api, request.handle, WINHTTP_QUERY_CONTENT_LENGTH));
    if (auto accepted = sink.on_head(head); !accepted) {
      return std::move(accepted.error());
    }

    std::string chunk(kChunkBytes, '\0');
    std::uint64_t received = 0;
    for (;;) {
      const int rest = remaining_ms(deadline);
      DWORD got = 0;
      // Set again before each read, because WinHTTP's limits apply to a single step while the time
      // left shrinks as the body comes in.
      if (!api.set_timeouts(request.handle, rest, rest, rest, rest) ||
          !api.read_data(request.handle, chunk.data(), kChunkBytes, &got)) {
        return failure(reading_failed);
      }
      if (got == 0) {
        // WinHTTP may end a body the server cut short as if it were whole.
        if (head.content_length && received < *head.content_length) {
          return common::Error(reading_failed,
                               {"transfer closed with " +
                                std::to_string(*head.content_length - received) +
                                " bytes remaining to read"});
        }
        return {};
      }
      received += got;
      // The view points into the one buffer that the next read overwrites, so it holds these bytes
      // only during the call.
      if (auto kept = sink.on_chunk(std::string_view(chunk.data(), got)); !kept) {
        return std::move(kept.error());
      }
      // A trickle of bytes must not stretch the request past its limit.
      if (std::chrono::steady_clock::now() >= deadline) {
        // No call has failed here, so the code is set by hand for failure() to describe as a
        // timeout. The test comes before the end of the body is seen, so even a complete body
        // fails when its last chunk arrives late.
        SetLastError(ERROR_WINHTTP_TIMEOUT);
        return failure(reading_failed);
      }
    }
  }
}

}  // namespace update
