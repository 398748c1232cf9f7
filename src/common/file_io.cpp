#include "common/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (const int error_number = write_all(fd_, bytes)) {
      error_ = error_number;
      return false;
    }
    return true;
  }

  const int fd_;
  const Flush flush_;
  mutable std::mutex mutex_;
  std::vector<char> pending_;
  int error_ = 0;
};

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
  const int fd = which == Which::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  // As the C library does: standard error is not buffered, standard output is
  // by lines on a terminal (a person watches it) and in blocks elsewhere.
  const auto flush = which == Which::kError ? DescriptorBuffer::Flush::kEachWrite
                     : ::isatty(fd) != 0    ? DescriptorBuffer::Flush::kEachLine
                                            : DescriptorBuffer::Flush::kWhenFull;
  buffer_ = std::make_unique<Buffer>(fd, flush);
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
  return buffer != nullptr && ::isatty(buffer->fd()) != 0;
}

// ---------------------------------------------------------------------------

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
    int created = -1;
    std::string candidate;
    for (int attempt = 0; attempt < 64 && created < 0; ++attempt) {
      candidate = temporary_name();
      created = ::openat(folder, candidate.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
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

Result<void> write_file_replacing(const std::string& path, std::string_view bytes,
                                  StandardStreams standard) {
  OutputFile file(path, standard);
  QM_TRY(file.open());
  file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file.commit();
}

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

}  // namespace common
