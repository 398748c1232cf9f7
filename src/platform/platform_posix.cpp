// The POSIX half of the platform layer (platform.hpp, installer.hpp,
// process.hpp, https.hpp); CMake builds it on every host but Windows.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ctime>
#include <span>
#include <thread>
#include <utility>

#include "platform/https.hpp"
#include "platform/installer.hpp"
#include "platform/internal.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {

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

namespace detail {

bool to_local_time(std::time_t seconds, std::tm& civil) {
  // localtime_r need not look at TZ again after the first conversion of the
  // process; tzset makes a changed setting count.
  tzset();
  return localtime_r(&seconds, &civil) != nullptr;
}

std::string error_number_text(int error_number) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return message != nullptr ? message : "Unknown error";
}

}  // namespace detail

const char* null_device_path() noexcept {
  return "/dev/null";
}

std::string path_for_narrow_library(const std::string& path) {
  return path;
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

std::string_view operating_system_name() noexcept {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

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

base::Result<std::string> executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return base::Error(describe_os_error(errno));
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

base::Result<void> rename_replacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return base::Error(describe_os_error(errno));
  }
  return {};
}

base::Result<void> random_bytes(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
#if defined(__linux__)
    // getrandom blocks only until the pool is first seeded at boot; a signal
    // may end it early or after part of the request.
    const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return base::Error("the system's random generator failed: " + describe_os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(got));
#else
    const std::size_t part = std::min<std::size_t>(bytes.size(), 256);
    if (::getentropy(bytes.data(), part) != 0) {
      return base::Error("the system's random generator failed: " + describe_os_error(errno));
    }
    bytes = bytes.subspan(part);
#endif
  }
  return {};
}

base::Result<void*> load_library(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    return base::Error(reason != nullptr ? reason : "cannot load " + name);
  }
  return library;
}

base::Result<void*> library_symbol(void* library, const char* symbol) {
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    return base::Error(reason != nullptr ? reason : std::string(symbol) + " not found");
  }
  return address;
}

namespace {

base::Error os_error(int error_number) {
  return base::Error(describe_os_error(error_number));
}

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

bool runs_with_elevated_privileges() {
  return ::getauxval(AT_SECURE) != 0;
}

base::Result<FileStatus> file_status(const std::string& path) {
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

base::Result<void> set_permissions(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return os_error(errno);
  }
  return {};
}

base::Result<void> hard_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return os_error(errno);
  }
  return {};
}

base::Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  return {};
}

base::Result<void> sync_directory(const std::string& folder) {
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

base::Result<std::optional<FileIdentity>> file_identity(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return std::optional<FileIdentity>();
    }
    return os_error(errno);
  }
  return std::optional<FileIdentity>(identity_of(info));
}

FolderLock::FolderLock(FolderLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FolderLock::~FolderLock() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));  // releases the lock
  }
}

base::Result<std::optional<FolderLock>> try_lock_folder(const std::string& folder) {
  // Not the folder itself: anyone who may read a folder may open it and hold
  // a lock on it for as long as they like. No link is followed and nothing
  // but a regular file is kept open (O_NONBLOCK: opening a FIFO planted there
  // does not wait for a writer). flock belongs to the open file description:
  // two opens in one process exclude each other as two processes do.
  const std::string path = folder + "/" + std::string(kFolderLockName);
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Error(path + ": " + describe_os_error(errno));
  }
  FolderLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return base::Error(path + ": " + describe_os_error(errno));
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return base::Error(path + " is not a regular file of this user");
  }
  // Left open to others by someone or something else: private from now on.
  // A descriptor opened before stays usable; it is given up with its process.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return base::Error(path + ": " + describe_os_error(errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::optional<FolderLock>();
    }
    if (errno != EINTR) {
      return base::Error(path + ": " + describe_os_error(errno));
    }
  }
  return std::optional<FolderLock>(std::move(lock));
}

base::Result<void> remove_unless_in_use(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A link at the name (ELOOP) is no file of an update in progress.
    return errno == ELOOP ? remove_file(path)
                          : (errno == ENOENT ? base::Result<void>() : os_error(errno));
  }
  base::Result<void> removed;
  // A NewFile holds its lock from creation to destruction.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = remove_file(path);
  } else if (errno != EWOULDBLOCK) {
    removed = os_error(errno);
  }
  ::close(fd);
  return removed;
}

base::Result<CreatedFile> create_exclusive(const std::string& folder, std::string_view prefix,
                                     std::string_view suffix, const ExclusiveCreate& how) {
  const int at = how.folder_handle >= 0 ? static_cast<int>(how.folder_handle) : AT_FDCWD;
  const int access = how.read ? O_RDWR : O_WRONLY;
  for (int attempt = 0; attempt < detail::kCreateAttempts; ++attempt) {
    QM_TRY_ASSIGN(const std::string random_part, detail::random_name_part());
    CreatedFile created;
    created.name = std::string(prefix) + random_part + std::string(suffix);
    created.path = folder.empty() || folder.back() == '/' ? folder + created.name
                                                         : folder + "/" + created.name;
    const char* name = at == AT_FDCWD ? created.path.c_str() : created.name.c_str();
    // O_EXCL opens nothing already at the name, a link included.
    const int fd = ::openat(at, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(how.mode));
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return os_error(errno);
    }
    created.handle = fd;
    // Marks it as in use for remove_unless_in_use(), which another process's
    // clean-up may run while this file is being written.
    if (how.lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error_number = errno;
      ::unlinkat(at, name, 0);
      ::close(fd);
      return os_error(error_number);
    }
    if (how.unnamed) {
      ::unlinkat(at, name, 0);
    }
    return created;
  }
  return base::Error("no free name for a new file in " + folder);
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
  }
}

base::Result<void> NewFile::write(std::string_view bytes) {
  if (const int error_number = write_all(static_cast<int>(handle_), bytes)) {
    return os_error(error_number);
  }
  return {};
}

base::Result<void> NewFile::sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) {
    return os_error(errno);
  }
  return {};
}

FileIdentity NewFile::identity() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) {
    return {};
  }
  return identity_of(info);
}

base::Result<void> NewFile::finish(std::uint32_t mode) {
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

base::Result<ChildOutput> ChildOutput::start(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return base::Error("no program to run");
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return base::Error(describe_os_error(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, null_device_path(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, null_device_path(), O_WRONLY, 0);
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (failed != 0) {
    close(ends[0]);
    return base::Error(describe_os_error(failed));
  }
  return ChildOutput(ends[0], pid);
}

base::Result<std::size_t> ChildOutput::read_some(void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(pipe_, buffer, size);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      return base::Error(describe_os_error(errno));
    }
  }
}

base::Result<int> ChildOutput::wait() {
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (process_ < 0) {
    return base::Error("no program is running");
  }
  int status = 0;
  pid_t done = -1;
  do {
    done = waitpid(static_cast<pid_t>(process_), &status, 0);
  } while (done < 0 && errno == EINTR);
  process_ = -1;
  if (done < 0) {
    return base::Error(describe_os_error(errno));
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ---------------------------------------------------------------------------
// Open files.

using detail::errno_error;
using detail::errno_of;
using detail::errno_result;

base::Result<int> open_for_reading(const std::string& path) {
  return errno_result<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

base::Result<std::size_t> read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return errno_error(errno);
    }
  }
}

base::Result<std::size_t> read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return errno_error(errno);
    }
  }
}

base::Result<void> seek_to(int fd, std::uint64_t offset) {
  QM_TRY(errno_result<off_t>(::lseek(fd, static_cast<off_t>(offset), SEEK_SET)));
  return {};
}

base::Result<std::uint64_t> file_position(int fd) {
  return errno_result<std::uint64_t>(::lseek(fd, 0, SEEK_CUR));
}


int close_file(int fd) { return errno_of(::close(fd)); }

base::Result<int> duplicate_descriptor(int fd) {
  return errno_result<int>(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

std::optional<OpenFileStatus> open_file_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::nullopt;
  }
  const bool regular = S_ISREG(info.st_mode);
  return OpenFileStatus{regular, S_ISDIR(info.st_mode),
                        regular ? static_cast<std::uint64_t>(info.st_size) : 0};
}

base::Result<int> create_unnamed_temporary() {
  // The usual convention of the platform, as every tool that spills honours.
  const std::string folder = detail::setting_or("TMPDIR", "/tmp");
#if defined(O_TMPFILE)
  // Never named at all where the file system allows it.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    return unnamed;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno_error(errno);
  }
#endif
  ExclusiveCreate how;
  how.read = true;
  how.unnamed = true;
  QM_TRY_ASSIGN(const CreatedFile created, create_exclusive(folder, ".quillmere-", "", how));
  return static_cast<int>(created.handle);
}

bool is_terminal(int fd) {
  return ::isatty(fd) != 0;
}

bool is_text_console(int) {
  return false;
}

int write_console_text(int fd, std::string_view text) {
  return write_all(fd, text);
}

std::uint64_t copy_by_kernel(int source, std::uint64_t offset, std::uint64_t size, int target,
                             int& error) {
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
    const ssize_t n = whole_files ? ::copy_file_range(source, &from, target, nullptr, want, 0)
                                  : ::sendfile(target, source, &from, want);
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
      error = errno;
      return size;
    }
    break;  // the source ends early: the caller's own read says so
  }
#else
  (void)source;
  (void)offset;
  (void)size;
  (void)target;
  (void)error;
#endif
  return moved;
}

// ---------------------------------------------------------------------------
// Files written through a temporary beside them.

namespace {

// Temporary files not yet renamed into place, for the signal handler. A slot
// holds a directory descriptor and a short name inside it, so the handler
// needs no path of unbounded length and nothing but async-signal-safe calls.
// This is the layer's one piece of global state: a signal handler can reach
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

}  // namespace

base::Result<WriteTarget> examine_write_target(const std::string& path) {
  WriteTarget how;
  std::string folder;
  std::string base;
  if (!split_path(path, folder, base)) {
    return how;
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0) {
    how.through_temporary = errno == ENOENT;
  } else if (S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
             existing.st_uid == ::geteuid() && standard_descriptor_of(existing) == 0 &&
             ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) {
    how.through_temporary = true;
    how.replaces = true;
    how.mode = static_cast<std::uint32_t>(existing.st_mode & 07777);
    how.group = static_cast<std::uint64_t>(existing.st_gid);
  }
  return how;
}

base::Result<OpenedInPlace> open_in_place(const std::string& path) {
  // No O_TRUNC yet: the target may turn out to be this process's own
  // standard output or error (/dev/stderr into an appended log), which is
  // written through its stream and never emptied.
  const int opened = open_for_writing(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) {
    return errno_error(errno);
  }
  struct stat info {};
  if (::fstat(opened, &info) != 0) {
    const int error_number = errno;
    ::close(opened);
    return errno_error(error_number);
  }
  OpenedInPlace result;
  if (const int standard_fd = standard_descriptor_of(info)) {
    ::close(opened);
    result.standard = standard_fd;
    return result;
  }
  if (S_ISREG(info.st_mode) && ::ftruncate(opened, 0) != 0) {
    const int error_number = errno;
    ::close(opened);
    return errno_error(error_number);
  }
  result.fd = opened;
  return result;
}

std::optional<TemporaryBeside> TemporaryBeside::create(const std::string& target,
                                                       const WriteTarget& how,
                                                       std::optional<std::uint32_t> permissions) {
  std::string folder_path;
  std::string base;
  if (!split_path(target, folder_path, base)) {
    return std::nullopt;
  }
  const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return std::nullopt;
  }
  // A file whose mode is still to be set starts readable by its owner
  // alone: another user who opened it before fchmod would keep a
  // descriptor to everything written after, a private file's new content
  // included.
  const mode_t initial = how.replaces || permissions ? 0600 : 0666;
  ExclusiveCreate exclusive;
  exclusive.folder_handle = folder;
  exclusive.mode = initial;
  auto file = create_exclusive(folder_path, ".qm", ".tmp", exclusive);
  if (!file) {
    ::close(folder);
    return std::nullopt;
  }
  const int created = static_cast<int>(file->handle);
  const std::string& candidate = file->name;
  TemporaryBeside temporary;
  temporary.fd_ = created;
  temporary.folder_ = folder;
  temporary.target_ = base;
  temporary.name_ = candidate;
  temporary.slot_ = register_temporary(folder, candidate);
  temporary.replaces_ = how.replaces;
  bool faithful = true;
  if (how.replaces) {
    // Group first: changing it may clear the set-id bits set afterwards.
    const auto group = static_cast<gid_t>(how.group);
    struct stat made {};
    faithful = ::fstat(created, &made) == 0 &&
               (made.st_gid == group || ::fchown(created, static_cast<uid_t>(-1), group) == 0) &&
               ::fchmod(created, static_cast<mode_t>(how.mode)) == 0 &&
               ::fstat(created, &made) == 0 && made.st_gid == group &&
               (made.st_mode & 07777) == how.mode;
  } else if (permissions) {
    faithful = ::fchmod(created, static_cast<mode_t>(*permissions & 07777)) == 0;
  }
  if (!faithful) {
    ::close(created);
    return std::nullopt;  // the destructor removes the file
  }
  return temporary;
}

TemporaryBeside::~TemporaryBeside() {
  discard();
  if (folder_ >= 0) {
    ::close(static_cast<int>(folder_));
  }
}

void TemporaryBeside::discard() {
  if (!name_.empty()) {
    ::unlinkat(static_cast<int>(folder_), name_.c_str(), 0);
    unregister_temporary(slot_);
    slot_ = -1;
    name_.clear();
  }
}

base::Result<void> TemporaryBeside::put_in_place() {
  const int folder = static_cast<int>(folder_);
  int renamed = 0;
  bool linked = false;
  if (replaces_) {
    renamed = ::renameat(folder, name_.c_str(), folder, target_.c_str());
  } else {
    // The name held nothing when the run began; whatever appeared there since
    // (a link planted in a shared folder) is not replaced.
    renamed = ::renameat2(folder, name_.c_str(), folder, target_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace; link() can, on its own.
      renamed = ::linkat(folder, name_.c_str(), folder, target_.c_str(), 0);
      linked = renamed == 0;
    }
  }
  if (renamed != 0) {
    return errno_error(errno);
  }
  if (!linked) {
    // The temporary name is gone; another file may take it from now on.
    unregister_temporary(slot_);
    slot_ = -1;
    name_.clear();
  }
  discard();
  return {};
}

// POSIX systems have no HTTPS client of their own: the updater uses
// libcurl there.
base::Result<void> system_https_get(const std::string& url, const HttpsClientOptions&,
                                    ResponseSink&) {
  return base::Error("Failed to send update download request",
                     {"this system has no HTTPS client of its own for " + url});
}

}  // namespace platform
