/*
 * Checks the output writer and the file reader on real files, links, devices and folders. A writer
 * is opened, written through its stream and then committed; dropping it before the commit must
 * leave the old file as it was. On POSIX hosts most writes run in a forked child, so a changed
 * user, umask or size limit ends with it, and the outcome comes back through a pipe as text. An
 * openat defined here also records the mode with which files are created. Windows has its own set
 * of writer tests, while the reader test at the end serves both.
 */
#include "common/file_io.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <optional>
#include <thread>

#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#ifndef _WIN32
namespace {
// The mode of each file created exclusively (O_CREAT | O_EXCL) while
// `g_watch_creation` is set, as it was the moment the file appeared under its
// name: what another user who opened it then would have been allowed.
std::atomic<bool> g_watch_creation{false};
// -1 means that no exclusive creation has been seen. The watching is done in a forked child, so
// the parent's copy stays at -1 and each case starts afresh.
std::atomic<int> g_created_mode{-1};
}  // namespace

// Stands in for the C library's openat in this test program, and passes
// every call on to it.
extern "C" int openat(int folder, const char* path, int flags, ...) {
  // The caller passes a mode only when the flags can create a file; reading the argument in other
  // calls would be undefined. O_TMPFILE is made of several bits, so all of them have to be
  // compared.
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list more;
    va_start(more, flags);
    // Arguments passed through the ellipsis are promoted to at least int, so the mode is read as
    // an int and converted back.
    mode = static_cast<mode_t>(va_arg(more, int));
    va_end(more);
  }
  using Openat = int (*)(int, const char*, int, ...);
  // RTLD_NEXT finds the next definition after this one, which is the C library's; calling openat
  // by name would come straight back here. The lookup is done once.
  static const auto real = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
  const int fd = real(folder, path, flags, mode);
  struct stat made {};
  // Both flags are required, because with O_CREAT alone the call may have opened a file that
  // already existed. Asking the descriptor, not the path, describes the very file just made, even
  // if the name changes hands.
  if (fd >= 0 && g_watch_creation.load() && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) &&
      ::fstat(fd, &made) == 0) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    g_created_mode.store(static_cast<int>(made.st_mode & 07777));
  }
  return fd;
}
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

const std::string kText = "new content\n";

// Counts the direct entries, hidden names included, so a forgotten temporary file raises the
// number.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Turns the result into plain text, which can cross the pipe from a child process and be compared
// with the expected error.
std::string write_text(const fs::path& path) {
  const auto written = common::write_file_replacing(platform::path_to_utf8(path), kText);
  return written ? "ok" : written.error().message;
}

#ifndef _WIN32
constexpr uid_t kOtherUser = 65534;  // nobody

// Uses lstat, so a symbolic link is described itself and not the file it points to. If the call
// fails, the test is marked as failed and the caller gets a zeroed structure.
struct stat node(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Runs `body` in a child process, as `uid` when given (the test runs as
// root) and with the file size limited when asked, and returns what it
// returned: "ok" or the error message.
std::string in_child(const std::function<std::string()>& body, bool as_other_user,
                     rlim_t file_size_limit = RLIM_INFINITY) {
  // The child writes its outcome to channel[1] and the parent reads it from channel[0]; each
  // closes the end it does not use.
  int channel[2];
  if (::pipe(channel) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The order matters: once the user has been changed, the process may no longer change its
    // groups. A run that is not root skips this, being unprivileged already. If a step fails, the
    // child leaves without writing, so the outcome is empty and matches no expected text.
    if (as_other_user && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 ||
         ::setuid(kOtherUser) != 0)) {
      ::_exit(2);
    }
    // By default SIGXFSZ kills a process that writes past the limit. With the signal ignored, the
    // write fails with "File too large" instead, which is the error the writer has to report.
    if (file_size_limit != RLIM_INFINITY) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Objects local to the body are destroyed before it returns, so a dropped OutputFile cleans up
    // here. The _exit that follows skips exit handlers and the flushing of output buffers copied
    // from the parent, which could otherwise be printed twice.
    const std::string outcome = body();
    (void)!::write(channel[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string outcome;
  char buffer[512];
  ssize_t n = 0;
  // Reads until end of file, which comes once no write end is open. That is why the parent closes
  // its own copy first; otherwise this loop would wait forever.
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) {
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  // The wait reaps the child. Its exit status is not looked at, as a failure already shows in the
  // text.
  int status = 0;
  ::waitpid(child, &status, 0);
  return outcome;
}

// The writer against the kinds of target users pass: what it does must be
// what the kernel's create-or-truncate would do, leaving the node's kind,
// owner, mode and links as they were.
TEST(OutputFile, RespectsEveryKindOfTarget) {
  // Without root, the cases that need nodes of another owner or a device node are passed over, and
  // the others run as the current user.
  const bool root = ::geteuid() == 0;
  const struct Case {
    const char* what;
    bool needs_root;
    bool as_other_user;  // the writer runs unprivileged
    // Builds the target in `dir` (owned by the writer) and returns the path
    // to write; `owner` is the writer's user.
    std::function<fs::path(const fs::path& dir)> setup;
    std::string error;  // "" for success
    // Runs in the test process after the child has ended, so it sees what is left on disk.
    std::function<void(const fs::path& dir)> check;
  } cases[] = {
      {"new file", false, false, [](const fs::path& d) { return d / "new.txt"; }, "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "new.txt"), kText);
         EXPECT_EQ(entries(d), 1u);  // no temporary file left
       }},
      {"existing longer file", false, false,
       [](const fs::path& d) {
         // Far longer than the new text, so an old tail left behind would show up in the
         // comparison.
         write_bytes(d / "f", std::string(5000, 'x'));
         ::chmod((d / "f").c_str(), 0640);
         return d / "f";
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "f"), kText);
         EXPECT_EQ(node(d / "f").st_mode & 07777, 0640u);
         EXPECT_EQ(entries(d), 1u);
       }},
      {"symbolic link", false, false,
       [](const fs::path& d) {
         write_bytes(d / "real", "old");
         // The relative target is resolved from the folder holding the link, not from the working
         // directory.
         fs::create_symlink("real", d / "link");
         return d / "link";
       },
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(read_bytes(d / "real"), kText);
       }},
      {"dangling link", false, false,
       [](const fs::path& d) {
         // Nothing named "made" exists yet, so the write has to create it through the link and
         // leave the link in place.
         fs::create_symlink("made", d / "link");
         return d / "link";
       },
       "",
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link"));
         EXPECT_EQ(read_bytes(d / "made"), kText);
       }},
      // Whatever fs.protected_symlinks says: the writer keeps its rule.
      {"another user's link in a sticky folder", true, false,
       [](const fs::path& d) {
         // A link in a sticky folder that others can write to is followed when its owner is the
         // writer or the folder's owner. Here it belongs to neither: root owns the folder and
         // writes, and the link is another user's, so the write is refused. The next cases change
         // one of these conditions at a time.
         fs::create_directory(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         write_bytes(d / "target", "secret");
         ::chmod((d / "target").c_str(), 0600);
         fs::create_symlink(d / "target", d / "shared" / "out");
         ::lchown((d / "shared" / "out").c_str(), kOtherUser, kOtherUser);
         return d / "shared" / "out";
       },
       "Permission denied (os error 13)",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "target"), "secret");
         EXPECT_TRUE(fs::is_symlink(d / "shared" / "out"));
         EXPECT_EQ(entries(d / "shared"), 1u);
       }},
      {"another user's dangling link in a sticky folder", true, false,
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         // The refusal must come before anything is created at the far end of the link.
         fs::create_symlink(d / "made", d / "shared" / "out");
         ::lchown((d / "shared" / "out").c_str(), kOtherUser, kOtherUser);
         return d / "shared" / "out";
       },
       "Permission denied (os error 13)",
       [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "made")); }},
      {"the sticky folder owner's link", true, false,
       [](const fs::path& d) {
         // Folder and link now have the same owner, so the link is followed although the writer is
         // someone else.
         fs::create_directory(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         ::chown((d / "shared").c_str(), kOtherUser, kOtherUser);
         write_bytes(d / "target", "old");
         fs::create_symlink(d / "target", d / "shared" / "out");
         ::lchown((d / "shared" / "out").c_str(), kOtherUser, kOtherUser);
         return d / "shared" / "out";
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "target"), kText);
         EXPECT_TRUE(fs::is_symlink(d / "shared" / "out"));
       }},
      {"another user's link in a sticky folder others cannot write", true, false,
       [](const fs::path& d) {
         // Mode 01775 has the sticky bit but no write permission for others, so the rule does not
         // apply and the link is followed.
         fs::create_directory(d / "shared");
         ::chmod((d / "shared").c_str(), 01775);
         write_bytes(d / "target", "old");
         fs::create_symlink(d / "target", d / "shared" / "out");
         ::lchown((d / "shared" / "out").c_str(), kOtherUser, kOtherUser);
         return d / "shared" / "out";
       },
       "",
       [](const fs::path& d) { EXPECT_EQ(read_bytes(d / "target"), kText); }},
      {"the writer's own link in another user's sticky folder", true, false,
       [](const fs::path& d) {
         // The folder is given away but the link stays root's, and a writer may follow a link of
         // its own.
         fs::create_directory(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         ::chown((d / "shared").c_str(), kOtherUser, kOtherUser);
         write_bytes(d / "target", "old");
         fs::create_symlink(d / "target", d / "shared" / "out");
         return d / "shared" / "out";
       },
       "",
       [](const fs::path& d) { EXPECT_EQ(read_bytes(d / "target"), kText); }},
      {"read-only file", false, true,
       [](const fs::path& d) {
         // The folder itself is writable, so a temporary could be created and renamed over the
         // file; the refusal has to come from the file's own mode. The writer is unprivileged
         // because root would pass the permission check.
         write_bytes(d / "ro", "kept");
         ::chmod((d / "ro").c_str(), 0444);
         return d / "ro";
       },
       "Permission denied (os error 13)",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "ro"), "kept");
         EXPECT_EQ(entries(d), 1u);
       }},
      {"setuid file of another owner", true, false,
       [](const fs::path& d) {
         // The owner is set before the mode, since Linux clears the set-user-id bit of an
         // executable when its owner changes.
         write_bytes(d / "tool", "old");
         ::chown((d / "tool").c_str(), kOtherUser, kOtherUser);
         ::chmod((d / "tool").c_str(), 04755);
         return d / "tool";
       },
       "",
       [](const fs::path& d) {
         // A replacement made by root would belong to root, and with mode 04755 it would run as
         // root; keeping the owner prevents that.
         const auto info = node(d / "tool");
         EXPECT_EQ(info.st_uid, kOtherUser);  // not a set-user-id file of root's
         EXPECT_EQ(read_bytes(d / "tool"), kText);
       }},
      {"file with two hard links", false, false,
       [](const fs::path& d) {
         // Renaming a temporary over "a" would leave "b" with the old content. Reading through "b"
         // and counting two links shows that the file was written in place.
         write_bytes(d / "a", "old");
         fs::create_hard_link(d / "a", d / "b");
         return d / "a";
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "b"), kText);
         EXPECT_EQ(node(d / "a").st_nlink, 2u);
       }},
      {"writable file in a read-only folder", false, true,
       [](const fs::path& d) {
         // The loop below makes this folder 0555 before the write. No temporary can be created
         // there, so the file, still writable, has to be written directly.
         fs::create_directory(d / "ro");
         write_bytes(d / "ro" / "f", "old");
         return d / "ro" / "f";
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "ro" / "f"), kText);
         EXPECT_EQ(entries(d / "ro"), 1u);
       }},
      {"character device in a private folder", true, false,
       [](const fs::path& d) {
         ::mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
         // Device 1,3 is the Linux null device. It must still be a character device afterwards,
         // not a regular file put in its place.
         return d / "null";
       },
       "",
       [](const fs::path& d) { EXPECT_TRUE(S_ISCHR(node(d / "null").st_mode)); }},
      {"a 255-byte name", false, false,
       [](const fs::path& d) {
         // 255 bytes is the usual longest file name on Linux, so a temporary named by adding
         // something to the target's name would not fit.
         write_bytes(d / std::string(255, 'n'), "old");
         return d / std::string(255, 'n');
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / std::string(255, 'n')), kText);
         EXPECT_EQ(entries(d), 1u);
       }},
      {"a new 255-byte name", false, false,
       [](const fs::path& d) { return d / std::string(255, 'm'); }, "",
       [](const fs::path& d) { EXPECT_EQ(read_bytes(d / std::string(255, 'm')), kText); }},
      {"missing folder", false, false, [](const fs::path& d) { return d / "no" / "f"; },
       "No such file or directory (os error 2)",
       [](const fs::path& d) { EXPECT_EQ(entries(d), 0u); }},
      {"a folder", false, false, [](const fs::path& d) { return d; },
       "Is a directory (os error 21)", [](const fs::path& d) { EXPECT_EQ(entries(d), 0u); }},
      {"/dev/full", false, false, [](const fs::path&) { return fs::path("/dev/full"); },
       "No space left on device (os error 28)",
       [](const fs::path&) { EXPECT_TRUE(S_ISCHR(node("/dev/full").st_mode)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) {
      continue;
    }
    ScopedTempDir dir;
    const fs::path target = c.setup(dir.path());
    if (c.as_other_user && root) {
      // Ownership is handed over after the setup, so the unprivileged writer owns what it finds.
      // lchown changes links themselves and leaves their targets alone.
      for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        ::lchown(entry.path().c_str(), kOtherUser, kOtherUser);
      }
      ::chown(dir.path().c_str(), kOtherUser, kOtherUser);
    }
    // The write permission goes last, since the setup still had to fill the folder. Another case
    // uses "ro" for a plain file, hence the check that it is a folder.
    if (fs::exists(dir.path() / "ro") && fs::is_directory(dir.path() / "ro")) {
      ::chmod((dir.path() / "ro").c_str(), 0555);
    }
    const std::string outcome = in_child([&] { return write_text(target); }, c.as_other_user);
    EXPECT_EQ(outcome, c.error.empty() ? "ok" : c.error);
    c.check(dir.path());
    // Without write permission on the folder, a run that is not root could not delete the file
    // inside it.
    if (fs::is_directory(dir.path() / "ro")) {
      ::chmod((dir.path() / "ro").c_str(), 0755);
    }
  }
}

// A file that ends up private is private from the moment it exists: with a
// permissive umask, the temporary for a 0600 file must not start readable
// by others and be restricted only after its creation, since a descriptor
// opened in between keeps reading what is written.
TEST(OutputFile, ATemporaryIsNeverMoreOpenThanTheFileItBecomes) {
  const struct {
    const char* what;
    std::optional<mode_t> existing;  // the mode of the file replaced, if any
    std::optional<std::uint32_t> permissions;
    // The mode expected in the end. An existing file passes on its own mode; a new one takes the
    // requested permissions, or 0666 when none are given, since the umask is 0.
    mode_t want;
  } cases[] = {
      {"replacing a private file", 0600, std::nullopt, 0600},
      {"replacing a file its group may read", 0640, std::nullopt, 0640},
      {"a new file asked to be private", std::nullopt, 0600, 0600},
      {"a new file", std::nullopt, std::nullopt, 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const fs::path path = dir.path() / "report.txt";
    if (c.existing) {
      write_bytes(path, "old");
      ::chmod(path.c_str(), *c.existing);
    }
    const std::string outcome = in_child(
        [&] {
          ::umask(0);
          // Watching covers just the call to open, so the mode recorded is that of a file created
          // there and not of one made during the setup.
          g_watch_creation = true;
          common::OutputFile file(path.string(), {}, common::OutputOptions{c.permissions});
          if (!file.open()) {
            return std::string("open failed");
          }
          g_watch_creation = false;
          // Read before the commit, when the temporary has not yet taken the target's name.
          const int created = g_created_mode.load();
          file.stream() << kText;
          if (!file.commit()) {
            return std::string("commit failed");
          }
          // The mode travels as a decimal number: 0600 is sent as "created 384". The parent cuts
          // off the eight characters of "created " and converts the rest.
          return "created " + std::to_string(created);
        },
        false);
    const mode_t final_mode = node(path).st_mode & 07777;
    EXPECT_EQ(final_mode, c.want);
    ASSERT_TRUE(outcome.starts_with("created ")) << outcome;
    const int created = std::stoi(outcome.substr(8));
    // Guards the next check: if no exclusive creation had been recorded, the comparison would say
    // nothing about a temporary.
    ASSERT_GE(created, 0) << "no temporary file was created";
    // Picks out the group and other bits that were set at creation but are gone in the end.
    // Created as 0666 and ending as 0600 leaves 066 and fails; created as 0600 and ending as 0640
    // leaves 0 and passes, since being stricter at first does no harm.
    EXPECT_EQ(static_cast<mode_t>(created) & ~final_mode & 077, 0u)
        << "created as " << std::oct << created << ", becomes " << final_mode;
    EXPECT_EQ(read_bytes(path), kText);
  }
}

TEST(OutputFile, WritesToAFifoWithAReader) {
  ScopedTempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a FIFO waits until the other end is opened too, so the reader needs a thread of its
  // own; in a single thread the two opens would block each other.
  std::thread reader([&] { received = read_bytes(fifo); });
  EXPECT_EQ(write_text(fifo), "ok");
  // The join has to come before the comparison, because until then the thread may still be
  // changing the string.
  reader.join();
  EXPECT_EQ(received, kText);
  // The node must still be a FIFO; a temporary renamed over it would have left a regular file.
  EXPECT_TRUE(S_ISFIFO(node(fifo).st_mode));
}

TEST(OutputFile, AFailedOrAbandonedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const struct {
    const char* what;
    std::function<std::string(const fs::path&)> body;
    rlim_t file_size_limit;
    const char* outcome;
  } cases[] = {
      {"write fails part-way",
       [](const fs::path& p) {
         common::OutputFile file(p.string());
         if (!file.open()) {
           return std::string("open failed");
         }
         // 1 << 17 is 131072 bytes against a limit of 100, so the write is bound to fail. The
         // stream is not checked here, and the error has to surface from the commit.
         file.stream() << std::string(1 << 17, 'n');
         auto committed = file.commit();
         return committed ? std::string("ok") : committed.error().message;
       },
       100, "File too large (os error 27)"},
      {"never committed",
       [](const fs::path& p) {
         // The writer goes out of scope without a commit, so its destructor has to remove whatever
         // open created.
         common::OutputFile file(p.string());
         (void)file.open();
         file.stream() << std::string(1 << 17, 'n');
         return std::string("dropped");
       },
       RLIM_INFINITY, "dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const auto path = dir.path() / "kept.txt";
    write_bytes(path, "previous content");
    EXPECT_EQ(in_child([&] { return c.body(path); }, false, c.file_size_limit), c.outcome);
    EXPECT_EQ(read_bytes(path), "previous content");
    // One entry means that the old file is alone, with no partly written temporary beside it.
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(OutputFile, ATerminatingSignalRemovesTheTemporaryFile) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ScopedTempDir dir;
    write_bytes(dir.path() / "kept.txt", "previous content");
    // The signal is meant to kill the process that receives it, so it is raised in a child.
    const pid_t child = ::fork();
    if (child == 0) {
      // Two files are open at once, one replacing an existing file and one new, so the clean-up
      // has to cover more than a single temporary.
      for (const auto* name : {"kept.txt", "new.txt"}) {
        // Allocated and not deleted, so no destructor runs and the removal is left to the signal
        // handling alone.
        auto* file = new common::OutputFile((dir.path() / name).string());
        if (!file->open()) {
          ::_exit(3);
        }
        file->stream() << "partial";
      }
      ::raise(signal_number);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The process must still die from the signal, so a parent such as a shell sees why it ended.
    // An ordinary exit fails here: status 3 if a file could not be opened, 4 if the signal did not
    // end the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(read_bytes(dir.path() / "kept.txt"), "previous content");
    // Neither the temporaries nor "new.txt" may be there; the old file is the one entry left.
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

#else

// The writer against the kinds of target found on Windows: plain files are
// replaced whole through a temporary, everything else is opened as given,
// and a refusal reads as it does on POSIX hosts.
TEST(OutputFile, RespectsEveryKindOfTarget) {
  const struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> setup;
    // The texts and numbers are the POSIX ones, so callers see the same message on either
    // platform.
    std::string error;  // "" for success
    std::function<void(const fs::path& dir)> check;
  } cases[] = {
      {"new file", [](const fs::path& d) { return d / "new.txt"; }, "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "new.txt"), kText);
         EXPECT_EQ(entries(d), 1u);  // no temporary file left
       }},
      {"existing longer file",
       [](const fs::path& d) {
         write_bytes(d / "f", std::string(5000, 'x'));
         return d / "f";
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "f"), kText);
         EXPECT_EQ(entries(d), 1u);
       }},
      {"name given with backslashes",
       [](const fs::path& d) {
         write_bytes(d / "b.txt", "old");
         std::string path = (d / "b.txt").string();
         // Turns the remaining forward slashes around, so that backslashes are the sole separators
         // in the path.
         std::replace(path.begin(), path.end(), '/', '\\');
         return fs::path(path);
       },
       "",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "b.txt"), kText);
         EXPECT_EQ(entries(d), 1u);
       }},
      {"read-only file",
       [](const fs::path& d) {
         write_bytes(d / "ro", "kept");
         // On Windows, taking away the write permissions sets the file's read-only attribute.
         fs::permissions(d / "ro", fs::perms::owner_write | fs::perms::group_write |
                                       fs::perms::others_write,
                         fs::perm_options::remove);
         return d / "ro";
       },
       "Permission denied (os error 13)",
       [](const fs::path& d) {
         EXPECT_EQ(read_bytes(d / "ro"), "kept");
         EXPECT_EQ(entries(d), 1u);
         // Windows refuses to delete a read-only file, so the attribute is cleared to let the
         // folder be removed.
         fs::permissions(d / "ro", fs::perms::owner_write, fs::perm_options::add);
       }},
      {"file with two hard links",
       [](const fs::path& d) {
         // The check reads through the second name, which would keep the old text if the first
         // were replaced by a new file.
         write_bytes(d / "a", "old");
         fs::create_hard_link(d / "a", d / "b");
         return d / "a";
       },
       "", [](const fs::path& d) { EXPECT_EQ(read_bytes(d / "b"), kText); }},
      {"the NUL device", [](const fs::path&) { return fs::path("NUL"); }, "",
       [](const fs::path& d) { EXPECT_EQ(entries(d), 0u); }},
      {"missing folder", [](const fs::path& d) { return d / "no" / "f"; },
       "No such file or directory (os error 2)",
       [](const fs::path& d) { EXPECT_EQ(entries(d), 0u); }},
      {"a folder", [](const fs::path& d) { return d; }, "Is a directory (os error 21)",
       [](const fs::path& d) { EXPECT_EQ(entries(d), 0u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const fs::path target = c.setup(dir.path());
    // Written in the test process itself, since there is no fork here and no change of user.
    const std::string outcome = write_text(target);
    EXPECT_EQ(outcome, c.error.empty() ? "ok" : c.error);
    c.check(dir.path());
  }
}

TEST(OutputFile, AnAbandonedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  ScopedTempDir dir;
  const auto path = dir.path() / "kept.txt";
  write_bytes(path, "previous content");
  {
    // The inner block ends the writer's life without a commit, so its destructor has run before
    // the folder is checked.
    common::OutputFile file(path.string());
    ASSERT_TRUE(file.open());
    file.stream() << std::string(1 << 17, 'n');
  }
  EXPECT_EQ(read_bytes(path), "previous content");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(OutputFile, ATerminatingSignalRemovesTheTemporaryFile) {
  GTEST_SKIP() << "Windows ends a console program with a control event (Ctrl+C), which "
                  "needs a real console to deliver; Wine's test runs have none";
}

#endif

TEST(ReadFile, ReportsWhyAFileCannotBeRead) {
  // Both errors carry the same text on Windows and on POSIX hosts, so this test stands outside the
  // platform branches.
  ScopedTempDir dir;
  auto missing = common::read_file((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // Some systems let a folder be opened and fail at the first read, others refuse the open; the
  // message must be the same.
  auto folder = common::read_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}

}  // namespace
