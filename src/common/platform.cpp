#include "common/platform.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#else
#include <sched.h>
#include <signal.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <ctime>

namespace common {

void hint_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (data == nullptr) {
    return;
  }
  // Only the huge pages that lie wholly inside the buffer can back it.
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (address + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (address + size) & ~(kHugePage - 1);
  if (begin >= end) {
    return;
  }
  // Only a hint: where the kernel declines, the buffer keeps normal pages.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

unsigned usable_cores() noexcept {
#ifdef __linux__
  // A process confined to fewer cores (taskset, a container's cpuset) would
  // only crowd them with more threads.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

std::optional<std::string> local_date_text(std::int64_t seconds_since_epoch) {
  const auto seconds = static_cast<std::time_t>(seconds_since_epoch);
  std::tm civil{};
#ifdef _WIN32
  // As on POSIX, the TZ setting is read as it is now, not as it was at the
  // first conversion.
  _tzset();
  const bool converted = localtime_s(&civil, &seconds) == 0;
#else
  // localtime_r need not look at TZ again after the first conversion of the
  // process; tzset makes a changed setting count.
  tzset();
  const bool converted = localtime_r(&seconds, &civil) != nullptr;
#endif
  if (!converted) {
    return std::nullopt;
  }
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &civil);
  return std::string(buffer, length);
}

const char* null_device_path() noexcept {
#ifdef _WIN32
  return "NUL";
#else
  return "/dev/null";
#endif
}

std::string describe_os_error(int error_number) {
#ifdef _WIN32
  char buffer[256] = {};
  strerror_s(buffer, sizeof buffer, error_number);
  std::string text = buffer;
#else
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  std::string text = message != nullptr ? message : "Unknown error";
#endif
  text += " (os error ";
  text += std::to_string(error_number);
  text += ")";
  return text;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  const auto put = [&out](unsigned value) { out.push_back(static_cast<char>(value)); };
  for (std::size_t i = 0; i < units.size(); ++i) {
    unsigned c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32

std::wstring to_wide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(utf8[at]); };
  const auto continuation = [&](std::size_t at) {
    return at < utf8.size() && (byte(at) & 0xC0) == 0x80;
  };
  while (i < utf8.size()) {
    const unsigned lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (lead > 0xF4) {
      length = 0;
    }
    unsigned c = 0;
    bool valid = length > 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = continuation(i + k);
    }
    if (valid) {
      c = length == 1 ? lead : lead & (0xFFu >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (byte(i + k) & 0x3Fu);
      }
      // Overlong forms and values past U+10FFFF are not text. Encoded
      // surrogates are kept: they are how utf16_to_utf8 carries unpaired ones.
      valid = !(length == 3 && c < 0x800) && !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
    }
    if (!valid) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

std::string describe_windows_error(unsigned long code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr
                        ? utf16_to_utf8(std::u16string_view(
                              reinterpret_cast<const char16_t*>(text), wcslen(text)))
                        : "Unknown error";
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

void prepare_process() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Text mode would write "\r\n" for "\n" and end input at a 0x1A byte: a
  // redirected record would no longer match its own seal.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    return args;
  }
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    args.push_back(utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide[i]), wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

Result<std::string> executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    return Error(describe_windows_error(GetLastError()));
  }
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
}

std::uint64_t process_id() {
  return GetCurrentProcessId();
}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::kNothing;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kOther;
}

bool same_file(const std::string& a, const std::string& b) {
  struct Identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator==(const Identity&) const = default;
  };
  const auto identity = [](const std::string& path) -> std::optional<Identity> {
    // No access asked: only the identity is read. BACKUP_SEMANTICS lets a
    // folder be opened too.
    const HANDLE file = CreateFileW(to_wide(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL read = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!read) {
      return std::nullopt;
    }
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  };
  const auto first = identity(a);
  return first && first == identity(b);
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  // WRITE_THROUGH: the rename is on disk when the call returns, as the
  // POSIX branch's callers get by syncing the folder.
  if (!MoveFileExW(to_wide(from).c_str(), to_wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error(describe_windows_error(GetLastError()));
  }
  return {};
}

Result<void*> load_library(const std::string& name) {
  HMODULE library = LoadLibraryExW(to_wide(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) {
    return Error("cannot load " + name + ": " + describe_windows_error(GetLastError()));
  }
  return reinterpret_cast<void*>(library);
}

Result<void*> library_symbol(void* library, const char* symbol) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
  if (address == nullptr) {
    return Error(std::string(symbol) + " not found");
  }
  return reinterpret_cast<void*>(address);
}

#else

void prepare_process() {
  // A closed pipe then fails the write with EPIPE, which the run reports
  // (and removes its temporary files) instead of being killed in silence.
  // Nothing is started from this process, so no child inherits the setting.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

Result<std::string> executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return Error(describe_os_error(errno));
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(getpid());
}

PathKind path_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A path that exists but cannot be examined (a folder on the way denies
    // search) names something the caller may not read: "other", so that the
    // failure is reported rather than the path taken for text.
    return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP
               ? PathKind::kNothing
               : PathKind::kOther;
  }
  return S_ISDIR(info.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error(describe_os_error(errno));
  }
  return {};
}

Result<void*> load_library(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return Error(reason != nullptr ? reason : "cannot load " + name);
  }
  return library;
}

Result<void*> library_symbol(void* library, const char* symbol) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    return Error(reason != nullptr ? reason : std::string(symbol) + " not found");
  }
  return address;
}

#endif

}  // namespace common
