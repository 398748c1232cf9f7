#include "common/file_io.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <streambuf>
#include <vector>

#include "common/input_file.hpp"
#include "common/platform.hpp"

namespace common {
namespace {

constexpr std::size_t kFileBufferSize = std::size_t{1} << 16;

Error os_error(int error_number) {
  return Error(describe_os_error(error_number));
}

// A stream buffer over a descriptor that remembers why the first write
// failed: the stream itself only knows that it is bad, and errno is long
// overwritten by the time the failure is reported. A lock guards the buffer,
// since the console's streams are shared with background tasks.
class DescriptorBuffer : public std::streambuf {
 public:
  enum class Flush { kWhenFull, kEachLine, kEachWrite };

  DescriptorBuffer(int fd, Flush flush) : fd_(fd), flush_(flush) {
    pending_.reserve(kFileBufferSize);
  }

#ifdef _WIN32
  // Makes the buffer show its bytes as UTF-8 text in the console window
  // `console` rather than write them to the descriptor.
  void show_in_console(HANDLE console) { console_ = console; }
#endif

  int fd() const { return fd_; }

  int error() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

  // Writes out what is buffered; the first error number, or 0.
  int drain() {
    const std::lock_guard lock(mutex_);
    drain_locked();
    return error_;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::lock_guard lock(mutex_);
    if (error_ != 0) {
      return 0;
    }
    const std::string_view bytes(data, static_cast<std::size_t>(count));
    if (pending_.size() + bytes.size() > kFileBufferSize) {
      if (!drain_locked()) {
        return 0;
      }
      if (bytes.size() >= kFileBufferSize) {
        return write_locked(bytes) ? count : 0;
      }
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const bool now = flush_ == Flush::kEachWrite ||
                     (flush_ == Flush::kEachLine && bytes.find('\n') != std::string_view::npos);
    if (now && !drain_locked()) {
      return 0;
    }
    return count;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
      return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  int sync() override { return drain() == 0 ? 0 : -1; }

 public:
  // See append_from_file(). Under the lock, so that no other write comes
  // between what was buffered and the file's bytes.
  std::uint64_t append_from_file(int source, std::uint64_t offset, std::uint64_t size) {
    const std::lock_guard lock(mutex_);
    if (!drain_locked()) {
      return size;
    }
    std::uint64_t moved = 0;
#if defined(__linux__)
    // Between regular files the kernel copies, or shares the blocks; into a
    // pipe, a device or a socket it splices from the page cache. Either
    // refuses at once where it does not apply, and the caller writes.
    bool whole_files = true;
    while (moved < size) {
      constexpr std::uint64_t kMostAtOnce = std::uint64_t{1} << 30;
      const auto want = static_cast<std::size_t>(std::min(size - moved, kMostAtOnce));
      auto from = static_cast<off_t>(offset + moved);
      const ssize_t n = whole_files ? ::copy_file_range(source, &from, fd_, nullptr, want, 0)
                                    : ::sendfile(fd_, source, &from, want);
      if (n > 0) {
        moved += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && whole_files && moved == 0) {
        whole_files = false;
        continue;
      }
      if (n < 0 && moved == 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        return 0;
      }
      if (n < 0) {
        error_ = errno;
        return size;
      }
      break;  // the source ends early: the caller's own read says so
    }
#else
    (void)source;
    (void)offset;
#endif
    return moved;
  }

 private:
  bool drain_locked() {
    if (error_ != 0) {
      return false;
    }
    const bool written = write_locked(std::string_view(pending_.data(), pending_.size()));
    pending_.clear();
    return written;
  }

  bool write_locked(std::string_view bytes) {
#ifdef _WIN32
    if (console_ != nullptr) {
      return write_console_locked(bytes);
    }
#endif
    if (const int error_number = write_all(fd_, bytes)) {
      error_ = error_number;
      return false;
    }
    return true;
  }

#ifdef _WIN32
  // A console takes bytes in its own code page, not UTF-8, and a character
  // split across two writes would show as two wrong ones: whole UTF-16 text
  // goes through WriteConsoleW, and a sequence cut at the end of `bytes`
  // waits for the rest.
  bool write_console_locked(std::string_view bytes) {
    carry_.append(bytes);
    std::size_t complete = carry_.size();
    for (std::size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
      const auto byte = static_cast<unsigned char>(carry_[carry_.size() - back]);
      if ((byte & 0xC0) == 0x80) {
        continue;
      }
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) {
        complete = carry_.size() - back;
      }
      break;
    }
    const std::wstring wide = to_wide(std::string_view(carry_).substr(0, complete));
    carry_.erase(0, complete);
    std::size_t done = 0;
    while (done < wide.size()) {
      DWORD written = 0;
      const auto piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 16384));
      if (WriteConsoleW(console_, wide.data() + done, piece, &written, nullptr) == 0 ||
          written == 0) {
        error_ = EIO;
        return false;
      }
      done += written;
    }
    return true;
  }

  HANDLE console_ = nullptr;
  std::string carry_;
#endif

  const int fd_;
  const Flush flush_;
  mutable std::mutex mutex_;
  std::vector<char> pending_;
  int error_ = 0;
};

#ifndef _WIN32
// Temporary files not yet renamed into place, for the signal handler. A slot
// holds a directory descriptor and a short name inside it, so the handler
// needs no path of unbounded length and nothing but async-signal-safe calls.
// This is the module's one piece of global state: a signal handler can reach
// nothing else.
constexpr std::size_t kTemporarySlots = 16;
constexpr std::size_t kTemporaryNameSize = 32;

struct TemporarySlot {
  std::atomic<int> folder{-1};
  char name[kTemporaryNameSize] = {};
};

std::array<TemporarySlot, kTemporarySlots> g_temporaries;
std::atomic<bool> g_in_use[kTemporarySlots];
std::once_flag g_handlers_installed;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporaries_and_die(int signal_number) {
  const int saved = errno;
  for (auto& slot : g_temporaries) {
    const int folder = slot.folder.load(std::memory_order_acquire);
    if (folder >= 0) {
      ::unlinkat(folder, slot.name, 0);
    }
  }
  // The default action then ends the process as the signal would have, so
  // the parent sees the real cause.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
  errno = saved;
}

void install_cleanup_handlers() {
  for (const int signal_number : kCleanupSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) {
      continue;
    }
    // A signal the parent ignores (nohup, a background job) stays ignored,
    // and a handler someone else installed stays theirs.
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction cleanup {};
    cleanup.sa_handler = &remove_temporaries_and_die;
    ::sigemptyset(&cleanup.sa_mask);
    for (const int other : kCleanupSignals) {
      ::sigaddset(&cleanup.sa_mask, other);
    }
    ::sigaction(signal_number, &cleanup, nullptr);
  }
}

// Registers a temporary file for removal on a fatal signal; returns its slot,
// or -1 when every slot is taken (the file is then only removed by the
// object that owns it).
int register_temporary(int folder, const std::string& name) {
  std::call_once(g_handlers_installed, install_cleanup_handlers);
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    bool expected = false;
    if (g_in_use[i].compare_exchange_strong(expected, true)) {
      std::snprintf(g_temporaries[i].name, kTemporaryNameSize, "%s", name.c_str());
      g_temporaries[i].folder.store(folder, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) {
    return;
  }
  const auto index = static_cast<std::size_t>(slot);
  g_temporaries[index].folder.store(-1, std::memory_order_release);
  g_in_use[index].store(false);
}

// Splits `path` into its folder and its last component. A path that ends in
// "/" has no last component to put a file at; nor do "." and "..".
bool split_path(const std::string& path, std::string& folder, std::string& base) {
  const auto slash = path.find_last_of('/');
  base = slash == std::string::npos ? path : path.substr(slash + 1);
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return !base.empty() && base != "." && base != "..";
}

bool same_node(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// open(path, flags, 0666), except where the last component is a symbolic
// link in a folder with the sticky bit that others may write to (/tmp): the
// link is followed only when it belongs to the folder's owner or to this
// process's user, and is otherwise refused with EACCES. That is the kernel's
// fs.protected_symlinks rule, kept whatever the host's setting: without it, a
// link another user planted there sends a privileged write anywhere. Returns
// the descriptor, or -1 with errno set.
int open_for_writing(const std::string& path, int flags) {
  std::string folder_path;
  std::string base;
  if (!split_path(path, folder_path, base)) {
    return ::open(path.c_str(), flags, 0666);
  }
#ifdef O_PATH
  // Searching the folder is enough; it need not be readable.
  constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  const int folder = ::open(folder_path.c_str(), kFolderFlags);
  if (folder < 0) {
    return -1;
  }
  struct stat shared {};
  int opened = -1;
  if (::fstat(folder, &shared) != 0) {
    opened = -1;
  } else if ((shared.st_mode & S_ISVTX) == 0 || (shared.st_mode & S_IWOTH) == 0) {
    opened = ::openat(folder, base.c_str(), flags, 0666);
  } else {
    opened = ::openat(folder, base.c_str(), flags | O_NOFOLLOW, 0666);
    struct stat link {};
    if (opened < 0 && errno == ELOOP &&
        ::fstatat(folder, base.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      // In a sticky folder no one else can replace a link of these two
      // owners, so the link checked is the one followed.
      if (link.st_uid == shared.st_uid || link.st_uid == ::geteuid()) {
        opened = ::openat(folder, base.c_str(), flags, 0666);
      } else {
        errno = EACCES;
      }
    }
  }
  const int saved = errno;
  ::close(folder);
  errno = saved;
  return opened;
}

// Which standard descriptor (1 or 2) is the node `info`; 0 for neither.
int standard_descriptor_of(const struct stat& info) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat standard {};
    if (::fstat(fd, &standard) == 0 && same_node(info, standard)) {
      return fd;
    }
  }
  return 0;
}

#else

// Temporary files not yet renamed into place, for the console's control
// handler (Ctrl+C, Ctrl+Break, the window closed), which runs on a thread of
// its own. The files are opened with FILE_SHARE_DELETE, so deleting one that
// is still open works: it goes when the ending process closes its handle.
// This is the module's one piece of global state: the handler can reach
// nothing else.
constexpr std::size_t kTemporarySlots = 16;
constexpr std::size_t kTemporaryNameSize = 32;

std::mutex g_temporaries_mutex;
std::array<std::wstring, kTemporarySlots> g_temporaries;
std::once_flag g_handlers_installed;

BOOL WINAPI remove_temporaries(DWORD) {
  const std::lock_guard lock(g_temporaries_mutex);
  for (const auto& path : g_temporaries) {
    if (!path.empty()) {
      DeleteFileW(path.c_str());
    }
  }
  // Not handled: the default handler then ends the process as it would have.
  return FALSE;
}

int register_temporary(const std::wstring& path) {
  std::call_once(g_handlers_installed, [] { SetConsoleCtrlHandler(remove_temporaries, TRUE); });
  const std::lock_guard lock(g_temporaries_mutex);
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporaries[i].empty()) {
      g_temporaries[i] = path;
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_temporary(int slot) {
  if (slot < 0) {
    return;
  }
  const std::lock_guard lock(g_temporaries_mutex);
  g_temporaries[static_cast<std::size_t>(slot)].clear();
}

// The common failures in the C runtime's words, which are the POSIX hosts'
// words too: the same failure reads the same on every host.
Error windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return os_error(ENOENT);
    case ERROR_ACCESS_DENIED:
      return os_error(EACCES);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return os_error(ENOSPC);
    default:
      return Error(describe_windows_error(code));
  }
}

// Splits `path` into its folder, separator included (empty for the working
// folder, "C:" for a drive's), and its last component.
bool split_path(const std::string& path, std::string& folder, std::string& base) {
  auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') {
    cut = 1;
  }
  folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  base = cut == std::string::npos ? path : path.substr(cut + 1);
  return !base.empty() && base != "." && base != "..";
}

HANDLE os_handle(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{};
  BY_HANDLE_FILE_INFORMATION y{};
  return GetFileInformationByHandle(a, &x) != 0 && GetFileInformationByHandle(b, &y) != 0 &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Which standard descriptor (1 or 2) is the file open as `handle`; 0 for
// neither.
int standard_descriptor_of(HANDLE handle) {
  for (const int fd : {1, 2}) {
    const HANDLE standard = os_handle(fd);
    if (standard != INVALID_HANDLE_VALUE && GetFileType(standard) == FILE_TYPE_DISK &&
        same_file(handle, standard)) {
      return fd;
    }
  }
  return 0;
}

#endif

std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  // Short whatever the target's name: beside a name of 255 bytes (the usual
  // limit) it must still fit.
  const auto mix = static_cast<std::uint64_t>(
                       std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   (process_id() << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  char name[kTemporaryNameSize];
  std::snprintf(name, sizeof name, ".qm%08llx.tmp",
                static_cast<unsigned long long>(mix & 0xFFFFFFFFULL) ^
                    static_cast<unsigned long long>(mix >> 32));
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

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

#ifdef _WIN32
int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto piece =
        static_cast<unsigned>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
    const int n = ::_write(fd, bytes.data() + written, piece);
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return EIO;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}
#else
int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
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
#endif

std::uint64_t append_from_file(std::ostream& stream, int source, std::uint64_t offset,
                               std::uint64_t size) {
  auto* buffer = dynamic_cast<DescriptorBuffer*>(stream.rdbuf());
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  const std::uint64_t moved = buffer->append_from_file(source, offset, size);
  if (buffer->error() != 0) {
    stream.setstate(std::ios::badbit);
  }
  return moved;
}

// ---------------------------------------------------------------------------

class StandardStream::Buffer : public DescriptorBuffer {
 public:
  using DescriptorBuffer::DescriptorBuffer;
};

StandardStream::StandardStream(Which which) : std::ostream(nullptr) {
  const int fd = which == Which::kOutput ? 1 : 2;
#ifdef _WIN32
  // A character device is not necessarily a console (NUL is one too), so the
  // console is recognised by its mode.
  const bool terminal = is_console(os_handle(fd));
#else
  const bool terminal = ::isatty(fd) != 0;
#endif
  // As the C library does: standard error is not buffered, standard output is
  // by lines on a terminal (a person watches it) and in blocks elsewhere.
  const auto flush = which == Which::kError ? DescriptorBuffer::Flush::kEachWrite
                     : terminal             ? DescriptorBuffer::Flush::kEachLine
                                            : DescriptorBuffer::Flush::kWhenFull;
  buffer_ = std::make_unique<Buffer>(fd, flush);
#ifdef _WIN32
  if (terminal) {
    buffer_->show_in_console(os_handle(fd));
  }
#endif
  rdbuf(buffer_.get());
}

StandardStream::~StandardStream() {
  buffer_->drain();
}

int stream_error(const std::ostream& stream) {
  if (const auto* buffer = dynamic_cast<const DescriptorBuffer*>(stream.rdbuf())) {
    if (const int error_number = buffer->error()) {
      return error_number;
    }
  }
  return stream.good() ? 0 : EIO;
}

bool is_terminal(const std::ostream& stream) {
  const auto* buffer = dynamic_cast<const DescriptorBuffer*>(stream.rdbuf());
#ifdef _WIN32
  return buffer != nullptr && is_console(os_handle(buffer->fd()));
#else
  return buffer != nullptr && ::isatty(buffer->fd()) != 0;
#endif
}

#ifndef _WIN32
struct OutputFile::State {
  std::string path;
  std::string name;
  StandardStreams standard;
  OutputOptions options;

  // Where the bytes go once open: a stream that already exists, or a file
  // descriptor behind `buffer`.
  std::ostream* borrowed = nullptr;
  int fd = -1;
  std::unique_ptr<DescriptorBuffer> buffer;
  std::ostream stream{nullptr};

  // Set while writing to a temporary file that commit() renames over `base`
  // in `folder`.
  int folder = -1;
  std::string base;
  std::string temporary;
  bool replaces_existing = false;
  int slot = -1;
  bool committed = false;

  void attach(int descriptor) {
    fd = descriptor;
    buffer = std::make_unique<DescriptorBuffer>(fd, DescriptorBuffer::Flush::kWhenFull);
    stream.rdbuf(buffer.get());
  }

  void discard_temporary() {
    if (!temporary.empty()) {
      ::unlinkat(folder, temporary.c_str(), 0);
      unregister_temporary(slot);
      slot = -1;
      temporary.clear();
    }
  }

  void close_all() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (folder >= 0) {
      ::close(folder);
      folder = -1;
    }
  }

  // Tries to write through a temporary file in `folder_path`; false when the
  // target is better written in place (the folder refuses new files, or the
  // copy could not take the existing file's group and mode).
  bool open_temporary(const std::string& folder_path, const struct stat* existing) {
    folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      return false;
    }
    // A file whose mode is still to be set starts readable by its owner
    // alone: another user who opened it before fchmod would keep a
    // descriptor to everything written after, a private file's new content
    // included.
    const mode_t initial = existing != nullptr || options.permissions ? 0600 : 0666;
    int created = -1;
    std::string candidate;
    for (int attempt = 0; attempt < 64 && created < 0; ++attempt) {
      candidate = temporary_name();
      created = ::openat(folder, candidate.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, initial);
      if (created < 0 && errno != EEXIST) {
        break;
      }
    }
    if (created < 0) {
      ::close(folder);
      folder = -1;
      return false;
    }
    temporary = candidate;
    slot = register_temporary(folder, temporary);
    attach(created);
    bool faithful = true;
    if (existing != nullptr) {
      // Group first: changing it may clear the set-id bits set afterwards.
      struct stat made {};
      faithful = ::fstat(fd, &made) == 0 &&
                 (made.st_gid == existing->st_gid || ::fchown(fd, static_cast<uid_t>(-1),
                                                              existing->st_gid) == 0) &&
                 ::fchmod(fd, existing->st_mode & 07777) == 0 && ::fstat(fd, &made) == 0 &&
                 made.st_gid == existing->st_gid &&
                 (made.st_mode & 07777) == (existing->st_mode & 07777);
    } else if (options.permissions) {
      faithful = ::fchmod(fd, static_cast<mode_t>(*options.permissions & 07777)) == 0;
    }
    if (!faithful) {
      stream.rdbuf(nullptr);
      buffer.reset();
      ::close(fd);
      fd = -1;
      discard_temporary();
      ::close(folder);
      folder = -1;
      return false;
    }
    replaces_existing = existing != nullptr;
    return true;
  }

  Result<void> open_in_place() {
    // No O_TRUNC yet: the target may turn out to be this process's own
    // standard output or error (/dev/stderr into an appended log), which is
    // written through its stream and never emptied.
    const int opened = open_for_writing(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) {
      return os_error(errno);
    }
    struct stat info {};
    if (::fstat(opened, &info) != 0) {
      const int error_number = errno;
      ::close(opened);
      return os_error(error_number);
    }
    if (const int standard_fd = standard_descriptor_of(info)) {
      std::ostream* same = standard_fd == STDOUT_FILENO ? standard.out : standard.err;
      if (same != nullptr) {
        ::close(opened);
        borrowed = same;
        return {};
      }
      // No stream stands for it: a copy of the descriptor shares its offset
      // and its append mode.
      ::close(opened);
      const int copy = ::fcntl(standard_fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) {
        return os_error(errno);
      }
      attach(copy);
      return {};
    }
    if (S_ISREG(info.st_mode) && ::ftruncate(opened, 0) != 0) {
      const int error_number = errno;
      ::close(opened);
      return os_error(error_number);
    }
    attach(opened);
    return {};
  }
};

#else

struct OutputFile::State {
  std::string path;
  std::string name;
  StandardStreams standard;
  OutputOptions options;

  // Where the bytes go once open: a stream that already exists, or a C
  // runtime descriptor behind `buffer`.
  std::ostream* borrowed = nullptr;
  int fd = -1;
  std::unique_ptr<DescriptorBuffer> buffer;
  std::ostream stream{nullptr};

  // Set while writing to the temporary file at `temporary` that commit()
  // moves onto `path`.
  std::string temporary;
  bool replaces_existing = false;
  int slot = -1;
  bool committed = false;

  void attach(int descriptor) {
    fd = descriptor;
    buffer = std::make_unique<DescriptorBuffer>(fd, DescriptorBuffer::Flush::kWhenFull);
    // CON, or a path that reaches this console another way.
    if (const HANDLE handle = os_handle(fd); is_console(handle)) {
      buffer->show_in_console(handle);
    }
    stream.rdbuf(buffer.get());
  }

  void discard_temporary() {
    if (!temporary.empty()) {
      DeleteFileW(to_wide(temporary).c_str());
      unregister_temporary(slot);
      slot = -1;
      temporary.clear();
    }
  }

  void close_all() {
    if (fd >= 0) {
      ::_close(fd);
      fd = -1;
    }
  }

  // Tries to write through a temporary file in `folder` (a prefix of the
  // target's path); false when the target is better written in place.
  // Windows files take their rights from the folder, so there are no
  // permission bits to carry over.
  bool open_temporary(const std::string& folder, bool replacing) {
    HANDLE created = INVALID_HANDLE_VALUE;
    std::string candidate;
    for (int attempt = 0; attempt < 64 && created == INVALID_HANDLE_VALUE; ++attempt) {
      candidate = folder + temporary_name();
      created = CreateFileW(to_wide(candidate).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
      if (created == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        return false;
      }
    }
    if (created == INVALID_HANDLE_VALUE) {
      return false;
    }
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(created), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
      CloseHandle(created);
      DeleteFileW(to_wide(candidate).c_str());
      return false;
    }
    temporary = candidate;
    slot = register_temporary(to_wide(temporary));
    attach(descriptor);
    replaces_existing = replacing;
    return true;
  }

  Result<void> open_in_place() {
    // Not truncated yet: the target may turn out to be this process's own
    // standard output or error, which is written through its stream and
    // never emptied.
    const HANDLE opened =
        CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      return windows_error(GetLastError());
    }
    if (const int standard_fd = standard_descriptor_of(opened)) {
      CloseHandle(opened);
      std::ostream* same = standard_fd == 1 ? standard.out : standard.err;
      if (same != nullptr) {
        borrowed = same;
        return {};
      }
      const int copy = ::_dup(standard_fd);
      if (copy < 0) {
        return os_error(errno);
      }
      attach(copy);
      return {};
    }
    if (GetFileType(opened) == FILE_TYPE_DISK && SetEndOfFile(opened) == 0) {
      const DWORD code = GetLastError();
      CloseHandle(opened);
      return windows_error(code);
    }
    const int descriptor =
        ::_open_osfhandle(reinterpret_cast<intptr_t>(opened), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
      const int error_number = errno;
      CloseHandle(opened);
      return os_error(error_number);
    }
    attach(descriptor);
    return {};
  }
};

#endif

OutputFile::OutputFile(std::string path, StandardStreams standard, OutputOptions options)
    : state_(std::make_unique<State>()) {
  state_->name = path;
  state_->path = std::move(path);
  state_->standard = standard;
  state_->options = options;
}

OutputFile::OutputFile(std::ostream& stream, std::string name)
    : state_(std::make_unique<State>()) {
  state_->name = std::move(name);
  state_->borrowed = &stream;
}

OutputFile::~OutputFile() {
  State& s = *state_;
  s.stream.rdbuf(nullptr);
  s.buffer.reset();
  s.discard_temporary();
  s.close_all();
}

const std::string& OutputFile::name() const {
  return state_->name;
}

const std::string& OutputFile::path() const {
  return state_->path;
}

bool OutputFile::is_open() const {
  return state_->borrowed != nullptr || state_->fd >= 0;
}

std::ostream& OutputFile::stream() {
  return state_->borrowed != nullptr ? *state_->borrowed : state_->stream;
}

#ifndef _WIN32
Result<void> OutputFile::open() {
  State& s = *state_;
  if (is_open() || s.committed) {
    return {};
  }
  if (s.path.empty()) {
    return os_error(ENOENT);
  }
  std::string folder;
  std::string base;
  if (split_path(s.path, folder, base)) {
    struct stat existing {};
    if (::lstat(s.path.c_str(), &existing) != 0) {
      if (errno == ENOENT && s.open_temporary(folder, nullptr)) {
        s.base = base;
        return {};
      }
    } else if (S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
               existing.st_uid == ::geteuid() && standard_descriptor_of(existing) == 0 &&
               ::faccessat(AT_FDCWD, s.path.c_str(), W_OK, AT_EACCESS) == 0 &&
               s.open_temporary(folder, &existing)) {
      s.base = base;
      return {};
    }
  }
  return s.open_in_place();
}

Result<void> OutputFile::commit() {
  State& s = *state_;
  if (s.committed || !is_open()) {
    return {};
  }
  s.committed = true;
  if (s.borrowed != nullptr) {
    s.borrowed->flush();
    const int error_number = stream_error(*s.borrowed);
    s.borrowed = nullptr;
    return error_number != 0 ? os_error(error_number) : Result<void>();
  }
  const auto fail = [&s](int error_number) -> Result<void> {
    s.stream.rdbuf(nullptr);
    s.buffer.reset();
    s.discard_temporary();
    s.close_all();
    return os_error(error_number);
  };
  if (const int error_number = s.buffer->drain()) {
    return fail(error_number);
  }
  if (!s.temporary.empty() && s.options.durable && ::fsync(s.fd) != 0) {
    return fail(errno);
  }
  s.stream.rdbuf(nullptr);
  s.buffer.reset();
  // Closing can report a deferred write error (NFS, quota), so it is checked.
  const int closed = ::close(s.fd);
  s.fd = -1;
  if (closed != 0) {
    return fail(errno);
  }
  if (s.temporary.empty()) {
    return {};
  }
  int renamed = 0;
  bool linked = false;
  if (s.replaces_existing) {
    renamed = ::renameat(s.folder, s.temporary.c_str(), s.folder, s.base.c_str());
  } else {
    // The name held nothing when the run began; whatever appeared there since
    // (a link planted in a shared folder) is not replaced.
    renamed = ::renameat2(s.folder, s.temporary.c_str(), s.folder, s.base.c_str(),
                          RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace; link() can, on its own.
      renamed = ::linkat(s.folder, s.temporary.c_str(), s.folder, s.base.c_str(), 0);
      linked = renamed == 0;
    }
  }
  if (renamed != 0) {
    return fail(errno);
  }
  if (!linked) {
    // The temporary name is gone; another file may take it from now on.
    unregister_temporary(s.slot);
    s.slot = -1;
    s.temporary.clear();
  }
  s.discard_temporary();
  s.close_all();
  return {};
}

#else

Result<void> OutputFile::open() {
  State& s = *state_;
  if (is_open() || s.committed) {
    return {};
  }
  if (s.path.empty()) {
    return os_error(ENOENT);
  }
  std::string folder;
  std::string base;
  if (split_path(s.path, folder, base)) {
    // Only a plain file on a disk is replaced through a temporary: devices
    // (NUL, CON), folders, links and read-only files are opened as given, so
    // that they keep what they are and a refusal comes from the system.
    const HANDLE existing = CreateFileW(
        to_wide(s.path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND && s.open_temporary(folder, false)) {
        return {};
      }
    } else {
      FILE_BASIC_INFO basic{};
      if (GetFileInformationByHandleEx(existing, FileBasicInfo, &basic, sizeof basic) != 0 &&
          (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(existing);
        return os_error(EISDIR);
      }
      constexpr DWORD kKeptInPlace = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY |
                                     FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM;
      BY_HANDLE_FILE_INFORMATION info{};
      const bool on_disk = GetFileType(existing) == FILE_TYPE_DISK &&
                           GetFileInformationByHandle(existing, &info) != 0;
      // Windows refuses to open a read-only file for writing, administrators
      // included. Said here too, so that the answer is the same on every file
      // system (Wine's maps the flag to Unix mode bits, which root passes).
      if (on_disk && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(existing);
        return windows_error(ERROR_ACCESS_DENIED);
      }
      const bool plain = on_disk &&
                         (info.dwFileAttributes & kKeptInPlace) == 0 &&
                         info.nNumberOfLinks == 1 && standard_descriptor_of(existing) == 0;
      CloseHandle(existing);
      if (plain && s.open_temporary(folder, true)) {
        return {};
      }
    }
  }
  return s.open_in_place();
}

Result<void> OutputFile::commit() {
  State& s = *state_;
  if (s.committed || !is_open()) {
    return {};
  }
  s.committed = true;
  if (s.borrowed != nullptr) {
    s.borrowed->flush();
    const int error_number = stream_error(*s.borrowed);
    s.borrowed = nullptr;
    return error_number != 0 ? os_error(error_number) : Result<void>();
  }
  const auto fail = [&s](Error error) -> Result<void> {
    s.stream.rdbuf(nullptr);
    s.buffer.reset();
    s.close_all();
    s.discard_temporary();
    return error;
  };
  if (const int error_number = s.buffer->drain()) {
    return fail(os_error(error_number));
  }
  if (!s.temporary.empty() && s.options.durable && ::_commit(s.fd) != 0) {
    return fail(os_error(errno));
  }
  s.stream.rdbuf(nullptr);
  s.buffer.reset();
  const int closed = ::_close(s.fd);
  s.fd = -1;
  if (closed != 0) {
    return fail(os_error(errno));
  }
  if (s.temporary.empty()) {
    return {};
  }
  // A name that held nothing when the run began is not replaced if something
  // appeared there since. WRITE_THROUGH: the file is under its name on disk
  // when the call returns.
  const DWORD flags =
      MOVEFILE_WRITE_THROUGH | (s.replaces_existing ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(to_wide(s.temporary).c_str(), to_wide(s.path).c_str(), flags) == 0) {
    return fail(windows_error(GetLastError()));
  }
  unregister_temporary(s.slot);
  s.slot = -1;
  s.temporary.clear();
  return {};
}

#endif

Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  StandardStreams standard) {
  OutputFile file(path, standard);
  QM_TRY(file.open());
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.commit();
}

#ifndef _WIN32
Result<void> write_new_file_durably(const std::string& path, std::string_view bytes,
                                   unsigned permissions) {
  const auto os_error = [](int error_number) { return Error(describe_os_error(error_number)); };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return os_error(errno);
  }
  int error_number = write_all(fd, bytes);
  if (error_number == 0 && (::fchmod(fd, permissions & 0777) != 0 || ::fsync(fd) != 0)) {
    error_number = errno;
  }
  if (::close(fd) != 0 && error_number == 0) {
    error_number = errno;
  }
  if (error_number != 0) {
    return os_error(error_number);
  }
  return {};
}
#else

Result<void> write_new_file_durably(const std::string& path, std::string_view bytes,
                                   unsigned) {
  const std::wstring wide = to_wide(path);
  if (DeleteFileW(wide.c_str()) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return windows_error(GetLastError());
  }
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return windows_error(GetLastError());
  }
  DWORD code = ERROR_SUCCESS;
  std::size_t written = 0;
  while (code == ERROR_SUCCESS && written < bytes.size()) {
    DWORD done = 0;
    const auto piece =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1U << 30));
    if (WriteFile(file, bytes.data() + written, piece, &done, nullptr) == 0) {
      code = GetLastError();
    }
    written += done;
  }
  if (code == ERROR_SUCCESS && FlushFileBuffers(file) == 0) {
    code = GetLastError();
  }
  if (CloseHandle(file) == 0 && code == ERROR_SUCCESS) {
    code = GetLastError();
  }
  if (code != ERROR_SUCCESS) {
    return windows_error(code);
  }
  return {};
}

#endif

}  // namespace common
