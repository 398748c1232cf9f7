#include "common/platform_update.hpp"

#include <cerrno>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"
#endif

#include "common/platform.hpp"

namespace common {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& utf8) {
  const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                        nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
  if (chars > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                        chars);
  }
  return out;
}

Error last_error() {
  const DWORD code = GetLastError();
  return Error("os error " + std::to_string(code));
}

HANDLE as_handle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

bool runs_with_elevated_privileges() {
  return false;
}

Result<FileStatus> file_status(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStatus status;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return status;
    }
    return Error("os error " + std::to_string(code));
  }
  status.exists = true;
  status.is_regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return status;
}

Result<void> set_permissions(const std::string&, std::uint32_t) {
  return {};  // rights come from the folder's access list
}

Result<void> hard_link(const std::string& from, const std::string& to) {
  if (!CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr)) {
    return last_error();
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (!DeleteFileW(widen(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return last_error();
  }
  return {};
}

Result<void> sync_directory(const std::string&) {
  return {};
}

std::vector<std::string> list_directory(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(widen(folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return names;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") {
      const int bytes = WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                                            nullptr, 0, nullptr, nullptr);
      std::string narrow(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
      WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), narrow.data(),
                          bytes, nullptr, nullptr);
      names.push_back(std::move(narrow));
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}

FolderLock::~FolderLock() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(as_handle(handle_));
  }
}

Result<FolderLock> lock_folder(const std::string& folder) {
  // A directory cannot be locked on Windows; a file opened without sharing
  // stands for it.
  const std::wstring path = widen(folder + "\\.update.lock");
  for (;;) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      return FolderLock(reinterpret_cast<std::intptr_t>(file));
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION) {
      return last_error();
    }
    Sleep(50);
  }
}

Result<NewFile> NewFile::create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = folder + "\\" + std::string(prefix) +
                             std::to_string(GetCurrentProcessId()) + "_" +
                             std::to_string(GetTickCount64()) + "_" +
                             std::to_string(++counter) + std::string(suffix);
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      return NewFile(reinterpret_cast<std::intptr_t>(file), path);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) {
      return last_error();
    }
  }
  return Error("no free staging name");
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      path_(std::move(other.path_)) {}

NewFile::~NewFile() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(as_handle(handle_));
  }
}

Result<void> NewFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return last_error();
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> NewFile::finish(std::uint32_t) {
  if (!FlushFileBuffers(as_handle(handle_))) {
    return last_error();
  }
  // Closed now: Windows renames no file that is still open without sharing.
  CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  return {};
}

bool NewFile::is_at(const std::string& path) const {
  return file_status(path).has_value();
}

#else

namespace {

Error os_error(int error_number) {
  return Error(describe_os_error(error_number));
}

}  // namespace


bool runs_with_elevated_privileges() {
  return ::getauxval(AT_SECURE) != 0;
}

Result<FileStatus> file_status(const std::string& path) {
  struct stat info {};
  FileStatus status;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return status;
    }
    return os_error(errno);
  }
  status.exists = true;
  status.is_regular = S_ISREG(info.st_mode);
  status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  return status;
}

Result<void> set_permissions(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return os_error(errno);
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  return {};
}

Result<void> sync_directory(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  const int synced = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  if (synced != 0) {
    return os_error(error_number);
  }
  return {};
}

std::vector<std::string> list_directory(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock::~FolderLock() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));  // releases the lock
  }
}

Result<FolderLock> lock_folder(const std::string& folder) {
  // The folder itself is locked, so that no lock file is left behind. flock
  // belongs to the open file description: two opens in one process exclude
  // each other as two processes do.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int error_number = errno;
      ::close(fd);
      return os_error(error_number);
    }
  }
  return FolderLock(fd);
}

Result<NewFile> NewFile::create(const std::string& folder, std::string_view prefix,
                                std::string_view suffix) {
  // mkostemps creates with O_EXCL and mode 0600: nothing already at the name,
  // a link included, is ever opened.
  std::string path = folder + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    return os_error(errno);
  }
  return NewFile(fd, std::move(path));
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

Result<void> NewFile::write(std::string_view bytes) {
  if (const int error_number = write_all(static_cast<int>(handle_), bytes)) {
    return os_error(error_number);
  }
  return {};
}

Result<void> NewFile::finish(std::uint32_t mode) {
  const int fd = static_cast<int>(handle_);
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
    return os_error(errno);
  }
  return {};
}

bool NewFile::is_at(const std::string& path) const {
  struct stat mine {};
  struct stat there {};
  return ::fstat(static_cast<int>(handle_), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

#endif

}  // namespace common
