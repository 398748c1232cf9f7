#include "common/input_file.hpp"

#include <cerrno>
#include <utility>

#include "common/platform.hpp"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace common {
namespace {

Error os_error(int error_number) { return Error(describe_os_error(error_number)); }

#if defined(_WIN32)
int open_for_reading(const std::string& path) {
  int handle = -1;
  const std::wstring wide = to_wide(path);
  if (::_wsopen_s(&handle, wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) !=
      0) {
    // Windows refuses a folder as "access denied"; said as on POSIX hosts.
    if (errno == EACCES && path_kind(path) == PathKind::kFolder) {
      errno = EISDIR;
    }
    return -1;
  }
  return handle;
}
long long read_handle(int handle, void* buffer, std::size_t size) {
  const unsigned chunk = size > 0x40000000U ? 0x40000000U : static_cast<unsigned>(size);
  return ::_read(handle, buffer, chunk);
}
void close_handle(int handle) { ::_close(handle); }
long long seek_to(int handle, std::uint64_t offset) {
  return ::_lseeki64(handle, static_cast<long long>(offset), SEEK_SET);
}
long long tell(int handle) { return ::_telli64(handle); }
// The CRT has no pread: ReadFile takes the offset in its OVERLAPPED record,
// on a handle opened for synchronous reads. Returns -1 with errno set.
long long read_handle_at(int handle, std::uint64_t offset, void* buffer, std::size_t size) {
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(handle));
  if (file == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  const DWORD chunk = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (::ReadFile(file, buffer, chunk, &got, &at) == 0) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    errno = EIO;
    return -1;
  }
  return static_cast<long long>(got);
}
#else
int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}
long long read_handle(int handle, void* buffer, std::size_t size) {
  return ::read(handle, buffer, size);
}
void close_handle(int handle) { ::close(handle); }
long long seek_to(int handle, std::uint64_t offset) {
  return ::lseek(handle, static_cast<off_t>(offset), SEEK_SET);
}
long long tell(int handle) { return ::lseek(handle, 0, SEEK_CUR); }
long long read_handle_at(int handle, std::uint64_t offset, void* buffer, std::size_t size) {
  return ::pread(handle, buffer, size, static_cast<off_t>(offset));
}
#endif

}  // namespace

InputFile::InputFile(int handle, bool owned) : handle_(handle), owned_(owned) {
#if defined(_WIN32)
  struct _stat64 info {};
  if (::_fstat64(handle_, &info) == 0) {
    directory_ = (info.st_mode & _S_IFMT) == _S_IFDIR;
    if ((info.st_mode & _S_IFMT) == _S_IFREG) {
      regular_size_ = static_cast<std::uint64_t>(info.st_size);
    }
  }
#else
  struct stat info {};
  if (::fstat(handle_, &info) == 0) {
    directory_ = S_ISDIR(info.st_mode);
    if (S_ISREG(info.st_mode)) {
      regular_size_ = static_cast<std::uint64_t>(info.st_size);
    }
  }
#endif
  if (regular_size_) {
    // Standard input may be a file that an earlier reader left part way.
    const long long at = tell(handle_);
    start_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
}

Result<InputFile> InputFile::open(const std::string& path) {
  const int handle = open_for_reading(path);
  if (handle < 0) {
    return os_error(errno);
  }
  return InputFile(handle, true);
}

InputFile InputFile::standard_input() { return InputFile(0, false); }

InputFile::InputFile(InputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      owned_(std::exchange(other.owned_, false)),
      directory_(other.directory_),
      at_end_(other.at_end_),
      regular_size_(other.regular_size_),
      start_(other.start_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (owned_ && handle_ >= 0) {
      close_handle(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
    directory_ = other.directory_;
    at_end_ = other.at_end_;
    regular_size_ = other.regular_size_;
    start_ = other.start_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (owned_ && handle_ >= 0) {
    close_handle(handle_);
  }
}

Result<std::size_t> InputFile::read_some(void* buffer, std::size_t size) {
  if (directory_) {
    return os_error(EISDIR);
  }
  // A terminal reports the end once per Ctrl-D and then reads on; asking
  // again would wait for a second one.
  if (at_end_ || size == 0) {
    return std::size_t{0};
  }
  for (;;) {
    const long long n = read_handle(handle_, buffer, size);
    if (n >= 0) {
      at_end_ = n == 0;
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return os_error(errno);
    }
  }
}

Result<std::size_t> InputFile::read_full(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    QM_TRY_ASSIGN(const std::size_t n, read_some(bytes + got, size - got));
    if (n == 0) {
      break;
    }
    got += n;
  }
  return got;
}

Result<void> InputFile::rewind() {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  if (seek_to(handle_, start_) < 0) {
    return os_error(errno);
  }
  at_end_ = false;
  return {};
}

Result<std::uint64_t> InputFile::position() const {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  const long long at = tell(handle_);
  if (at < 0) {
    return os_error(errno);
  }
  return static_cast<std::uint64_t>(at);
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, void* buffer,
                                       std::size_t size) const {
  if (!regular_size_) {
    return os_error(ESPIPE);
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    const long long n = read_handle_at(handle_, offset + got, bytes + got, size - got);
    if (n == 0) {
      break;
    }
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return os_error(errno);
    }
  }
  return got;
}

}  // namespace common
