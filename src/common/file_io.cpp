#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/input_file.hpp"
#include "common/platform.hpp"

namespace common {
namespace {

constexpr int kMaxLinkDepth = 40;

Error os_error(int error_number) {
  return Error(describe_os_error(error_number));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  // Closing can report a deferred write error (NFS, quota), so it is checked.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

// Follows symbolic links until the path names something that is not a link
// (or nothing at all), so that the final rename replaces the file a link points
// to rather than the link.
Result<std::string> resolve_links(std::string path) {
  for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1,
                       '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return os_error(errno);
    }
    target.resize(static_cast<std::size_t>(length));
    if (!target.empty() && target.front() != '/') {
      const auto slash = path.find_last_of('/');
      if (slash != std::string::npos) {
        target = path.substr(0, slash + 1) + target;
      }
    }
    path = std::move(target);
  }
  return os_error(ELOOP);
}

// Creates a new file beside `target` under a name no other writer uses. The
// mode 0666 lets the process umask decide the bits, as for any created file.
Result<std::pair<int, std::string>> create_temporary_beside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const std::string folder = parent_of(target);
  const auto slash = target.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? target : target.substr(slash + 1);
  const auto ticks = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".tmp-%llu-%llx-%u",
                  static_cast<unsigned long long>(process_id()), ticks,
                  counter.fetch_add(1));
    std::string name = folder + "/." + base + suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return std::pair<int, std::string>(fd, std::move(name));
    }
    if (errno != EEXIST) {
      return os_error(errno);
    }
  }
  return os_error(EEXIST);
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  QM_TRY_ASSIGN(InputFile input, InputFile::open(path));
  if (input.is_directory()) {
    return os_error(EISDIR);
  }
  std::string content;
  // Regular files are read into a buffer of their size in few calls; pipes and
  // special files report no useful size and grow as they are read.
  const auto known = input.regular_file_size();
  std::size_t capacity = known ? static_cast<std::size_t>(*known) + 1 : 65536;
  content.reserve(capacity);
  hint_huge_pages(content.data(), content.capacity());
  content.resize(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      content.resize(content.size() * 2);
    }
    QM_TRY_ASSIGN(const std::size_t n,
                  input.read_some(content.data() + used, content.size() - used));
    if (n == 0) {
      break;
    }
    used += n;
  }
  content.resize(used);
  return content;
}

int write_all(int fd, std::string_view bytes, WriteFunction write_function) {
  if (write_function == nullptr) {
    write_function = &::write;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write_function(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (n == 0) {
      return EIO;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  WriteFunction write_function) {
  if (path.empty()) {
    return os_error(ENOENT);
  }
  QM_TRY_ASSIGN(const std::string target, resolve_links(path));
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    return os_error(EISDIR);
  }

  QM_TRY_ASSIGN(const auto temporary, create_temporary_beside(target));
  FileDescriptor fd(temporary.first);
  const std::string& temporary_path = temporary.second;
  const auto fail = [&](int error_number) -> Result<void> {
    ::unlink(temporary_path.c_str());
    return os_error(error_number);
  };

  if (exists && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
      return fail(errno);
    }
  }
  if (const int error_number = write_all(fd.get(), bytes, write_function)) {
    return fail(error_number);
  }
  if (fd.close() != 0) {
    return fail(errno);
  }
  if (::rename(temporary_path.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

}  // namespace common
