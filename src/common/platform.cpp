#include "common/platform.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <ctime>

namespace common {

void hint_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (data == nullptr || size < 2 * kHugePage) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (address + page - 1) & ~(page - 1);
  const std::uintptr_t end = (address + size) & ~(page - 1);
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

#ifdef _WIN32

namespace {

std::string narrow(const wchar_t* wide, int length) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0,
                                        nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide, length, out.data(), bytes, nullptr,
                        nullptr);
  }
  return out;
}

std::wstring widen(const std::string& utf8) {
  const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
  if (chars > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), chars);
  }
  return out;
}

std::string describe_last_error(DWORD code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text != nullptr ? narrow(text, -1) : "Unknown error";
  LocalFree(text);
  while (!out.empty() && (out.back() == '\0' || out.back() == '\n' ||
                          out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::wstring widen_path(const std::string& utf8) { return widen(utf8); }

void prepare_console() {
  SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back(narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
  }
  LocalFree(wide);
  return args;
}

Result<std::string> executable_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(),
                                          static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    return Error(describe_last_error(GetLastError()));
  }
  return narrow(buffer.data(), static_cast<int>(length));
}

std::uint64_t process_id() {
  return GetCurrentProcessId();
}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::kNothing;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kOther;
}

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    return Error(describe_last_error(GetLastError()));
  }
  return {};
}

#else

void prepare_console() {}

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

Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error(describe_os_error(errno));
  }
  return {};
}

#endif

}  // namespace common
