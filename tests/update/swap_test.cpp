#include "update/swap.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "platform/installer.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update/task.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;
using Files = std::map<std::string, std::string>;

// Windows keeps rights in access lists, not in mode bits, and cannot replace
// a running executable: its swap moves the running build aside first.
constexpr bool kModeBits = platform::kCanReplaceRunningExecutable;

// The step of the swap at which the running build gets its ".old" name.
constexpr const char* kPreviousStep = platform::kCanReplaceRunningExecutable ? "link" : "rename";

// The real file operations, each one logged, preceded by a hook, and made to
// fail on request.
class ScriptedFiles : public update::SwapFileSystem {
 public:
  explicit ScriptedFiles(std::string executable) : executable_(std::move(executable)) {}

  base::Result<std::string> executable_path() override {
    QM_TRY(step("path"));
    return executable_;
  }
  base::Result<platform::FileStatus> status(const std::string& path) override {
    QM_TRY(step("status"));
    return SwapFileSystem::status(path);
  }
  base::Result<std::optional<platform::FileIdentity>> identity(const std::string& path) override {
    QM_TRY(step("identity"));
    return SwapFileSystem::identity(path);
  }
  base::Result<std::optional<platform::FolderLock>> lock_folder(
      const std::string& folder) override {
    QM_TRY(step("lock"));
    return SwapFileSystem::lock_folder(folder);
  }
  std::vector<std::string> list_folder(const std::string& folder) override {
    (void)step("list");
    return SwapFileSystem::list_folder(folder);
  }
  base::Result<platform::NewFile> create_staging_file(const std::string& folder) override {
    QM_TRY(step("stage"));
    return SwapFileSystem::create_staging_file(folder);
  }
  base::Result<void> remove_unless_in_use(const std::string& path) override {
    QM_TRY(step("sweep"));
    return SwapFileSystem::remove_unless_in_use(path);
  }
  base::Result<void> remove(const std::string& path) override {
    QM_TRY(step("remove"));
    return SwapFileSystem::remove(path);
  }
  base::Result<void> link(const std::string& from, const std::string& to) override {
    QM_TRY(step("link"));
    return SwapFileSystem::link(from, to);
  }
  base::Result<void> rename_replacing(const std::string& from, const std::string& to) override {
    QM_TRY(step("rename"));
    return SwapFileSystem::rename_replacing(from, to);
  }
  base::Result<void> sync_folder(const std::string& folder) override {
    QM_TRY(step("sync"));
    return SwapFileSystem::sync_folder(folder);
  }
  base::Result<void> set_mode(const std::string& path, std::uint32_t mode) override {
    QM_TRY(step("chmod"));
    return SwapFileSystem::set_mode(path, mode);
  }

  // The steps that change or pin something, in the order they ran.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& s : steps) {
      if (s != "status" && s != "list" && s != "path" && s != "identity") {
        out.push_back(s);
      }
    }
    return out;
  }

  std::string executable_;
  std::string fail;  // the first call of this step fails ("rename 2": the second)
  std::function<void(const std::string&)> before;
  std::vector<std::string> steps;

 private:
  base::Result<void> step(const std::string& name) {
    steps.push_back(name);
    if (before) {
      before(name);
    }
    const auto calls = std::count(steps.begin(), steps.end(), name);
    if (name == fail || fail == name + " " + std::to_string(calls)) {
      fail.clear();
      return base::Error(name == "stage" ? "No space left on device (os error 28)"
                                           : "Permission denied (os error 13)");
    }
    return {};
  }
};

// The files in `folder` by UTF-8 name, without the lock file that stays; a
// folder shows as "(folder)".
Files folder_content(const fs::path& folder) {
  Files content;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    if (name != platform::kFolderLockName) {
      content[name] = entry.is_directory() ? "(folder)" : read_bytes(entry.path());
    }
  }
  return content;
}

std::uint32_t mode_of(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return 0;
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777;
#endif
}

update::UpdateMetadata announcement_of(std::string_view bytes, std::string version = "0.2.0") {
  return {std::move(version), "https://x/q", common::sha256_hex(bytes), std::nullopt, false};
}

class ApplyBinarySwap : public ::testing::Test {
 protected:
  ApplyBinarySwap() {
    write_bytes(executable_, "running build");
    fs::permissions(executable_, fs::perms(0751));
    fs::permissions(folder_.path(), fs::perms(0755));
  }

  update::UpdaterContext& context() { return *updater_.context; }

  base::Result<void> swap_in(std::string_view bytes, std::string version = "0.2.0") {
    return update::apply_binary_swap(context(), bytes, announcement_of(bytes, std::move(version)));
  }

  testing_support::ScopedTempDir folder_;
  fs::path executable_ = folder_.path() / "quillmere";
  std::shared_ptr<ScriptedFiles> files_ = std::make_shared<ScriptedFiles>(executable_.string());
  asio::io_context io_;
  update_testing::TestUpdater updater_{io_.get_executor(), {"0.1.0", "", {}, files_}};
};

TEST_F(ApplyBinarySwap, MovesTheNewBuildInAndKeepsTheOldOne) {
  const std::string build = "new build";
  auto metadata = announcement_of(build);
  metadata.sha256 = common::to_upper(metadata.sha256);
  ASSERT_TRUE(update::apply_binary_swap(context(), build, metadata));
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "new build"}, {"quillmere.old", "running build"}}));
  // Created afresh, the new file still starts as the old one did.
  if (kModeBits) {
    EXPECT_EQ(mode_of(executable_), 0751U);
  }
  EXPECT_EQ(updater_.out.str(),
            "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                executable_.string() + "\n");
  // The running build gets its second name before the new one takes the
  // first (on Windows it is moved there), and the folder is synced once the
  // rename is done.
  EXPECT_EQ(files_->changes(),
            (std::vector<std::string>{"stage", "lock", "sweep", "remove", kPreviousStep, "rename",
                                      "sync"}));
}

TEST_F(ApplyBinarySwap, ReplacesAnEarlierPreviousBuild) {
  write_bytes(folder_.path() / "quillmere.old", "build before the running one");
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "new build"}, {"quillmere.old", "running build"}}));
}

TEST_F(ApplyBinarySwap, NeverLeavesTheNameMissingNorAStagingFileWhenAStepFails) {
  const std::string bytes = "new build";
  const std::string digest = common::sha256_hex(bytes);
  const std::string other = common::sha256_hex("another build");
  const Files untouched{{"quillmere", "running build"}, {"quillmere.old", "earlier"}};
  const struct {
    const char* name;
    std::string fail;
    std::string announced;
    std::string error;
    Files after;
  } cases[] = {
      {"digest re-check", "", other,
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + other + ", Got: " + digest,
       untouched},
      // The download's digest check trims; this one does not.
      {"digest with a trailing space", "", digest + " ",
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest + " , Got: " + digest,
       untouched},
      {"executable path", "path", digest, "Failed to resolve current running executable path",
       untouched},
      {"folder lock", "lock", digest,
       "Failed to lock the executable's folder for the swap: Permission denied (os error 13)",
       untouched},
      {"staging write", "stage", digest, "Failed to write new binary to staging path", untouched},
      {"second name for the running build", kPreviousStep, digest,
       "Failed to rename currently running executable to .old: Permission denied (os error 13)",
       {{"quillmere", "running build"}}},
      // On Windows the running build went to ".old" by the first rename and
      // comes back from there.
      {"rename into place", kModeBits ? "rename" : "rename 2", digest,
       "Failed to swap new binary into place, rolled back: Permission denied (os error 13)",
       kModeBits ? Files{{"quillmere", "running build"}, {"quillmere.old", "running build"}}
                 : Files{{"quillmere", "running build"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(folder_.path() / "quillmere.old", "earlier");
    files_->steps.clear();
    files_->fail = c.fail;
    update::UpdaterSettings settings{"0.1.0", "", {}, files_};
    update_testing::TestUpdater updater(io_.get_executor(), std::move(settings));
    auto metadata = announcement_of(bytes);
    metadata.sha256 = c.announced;
    const auto swapped = update::apply_binary_swap(*updater.context, bytes, metadata);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, c.error);
    EXPECT_EQ(folder_content(folder_.path()), c.after);
    EXPECT_EQ(updater.out.str(), "");
  }
}

TEST_F(ApplyBinarySwap, NeedsAFolderAroundTheExecutable) {
  files_->executable_ = "quillmere";
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Cannot determine parent directory of current executable");
}

TEST_F(ApplyBinarySwap, FailsAtTheStagingWriteInAFolderItCannotWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows ignores permission bits on a folder; its rights are in access lists";
#else
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not stop the superuser";
  }
#endif
  fs::permissions(folder_.path(), fs::perms(0555));
  const auto swapped = swap_in("new build");
  fs::permissions(folder_.path(), fs::perms(0755));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to write new binary to staging path");
  EXPECT_EQ(swapped.error().causes, std::vector<std::string>{"Permission denied (os error 13)"});
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
}

// Finding 7: where others may write, they could rename their file over the
// staged build or plant names that block every swap.
TEST_F(ApplyBinarySwap, RefusesALocationOthersCanWrite) {
  if (!kModeBits) {
    GTEST_SKIP() << "Windows keeps rights in access lists: see the access-list case table";
  }
  const struct {
    unsigned folder_mode;
    unsigned executable_mode;
    bool folder_named;
  } cases[] = {
      {0777, 0755, true},
      {01777, 0755, true},  // sticky, like /tmp
      {0775, 0755, true},
      {0755, 0757, false},
      {0755, 0775, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.folder_mode) + " " + std::to_string(c.executable_mode));
    fs::permissions(folder_.path(), fs::perms(c.folder_mode));
    fs::permissions(executable_, fs::perms(c.executable_mode));
    const auto swapped = swap_in("new build");
    fs::permissions(folder_.path(), fs::perms(0755));
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message,
              "Update refused: " + (c.folder_named ? folder_.path() : executable_).string() +
                  " is writable by users other than its owner");
    EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
  }
}

#ifdef _WIN32
// Adds an entry to the access list of `path` that allows `sid` `rights`;
// false when the file system did not keep it.
bool allow(const fs::path& path, const wchar_t* sid, DWORD rights) {
  PSID trustee = nullptr;
  EXPECT_TRUE(ConvertStringSidToSidW(sid, &trustee));
  const auto access_list = [&path](PACL& list, PSECURITY_DESCRIPTOR& descriptor) {
    return GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, &list, nullptr, &descriptor) == ERROR_SUCCESS;
  };
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(access_list(current, descriptor));
  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(trustee);
  PACL changed = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, &entry, current, &changed), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring name = path.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, changed, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(changed);
  LocalFree(descriptor);
  bool kept = false;
  PACL stored = nullptr;
  EXPECT_TRUE(access_list(stored, descriptor));
  for (DWORD i = 0; stored != nullptr && i < stored->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(stored, i, &ace) &&
        static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, trustee)) {
      kept = true;
    }
  }
  LocalFree(descriptor);
  LocalFree(trustee);
  return kept;
}

TEST_F(ApplyBinarySwap, RefusesALocationOthersCanWriteByItsAccessList) {
  const struct {
    const char* name;
    bool on_folder;
    const wchar_t* sid;
    DWORD rights;
    bool refused;
  } cases[] = {
      {"everyone adds files", true, L"S-1-1-0", FILE_ADD_FILE, true},
      {"everyone writes the program", false, L"S-1-1-0", FILE_WRITE_DATA, true},
      {"users delete names", true, L"S-1-5-32-545", FILE_DELETE_CHILD, true},
      {"signed-in users write", false, L"S-1-5-11", FILE_WRITE_DATA, true},
      {"another user deletes", false, L"S-1-5-21-1-2-3-1001", DELETE, true},
      {"another user writes generically", false, L"S-1-5-21-1-2-3-1001", GENERIC_WRITE, true},
      {"administrators own everything", true, L"S-1-5-32-544", GENERIC_ALL, false},
      {"the system writes", false, L"S-1-5-18", FILE_ALL_ACCESS, false},
      {"everyone reads and runs", true, L"S-1-1-0", FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
       false},
  };
  // Wine keeps only the entries its Unix mode bits can say (the owner and
  // everyone); Windows keeps them all.
  std::vector<std::string> not_kept;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_.path() / ("case" + std::to_string(index++));
    fs::create_directory(folder);
    const fs::path executable = folder / "quillmere";
    write_bytes(executable, "running build");
    if (!allow(c.on_folder ? folder : executable, c.sid, c.rights)) {
      not_kept.emplace_back(c.name);
      continue;
    }
    auto files = std::make_shared<ScriptedFiles>(executable.string());
    update_testing::TestUpdater updater{io_.get_executor(), {"0.1.0", "", {}, files}};
    const auto swapped =
        update::apply_binary_swap(*updater.context, "new build", announcement_of("new build"));
    if (!c.refused) {
      EXPECT_TRUE(swapped) << (swapped ? "" : swapped.error().message);
      continue;
    }
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message,
              "Update refused: " + (c.on_folder ? folder : executable).string() +
                  " is writable by users other than its owner");
    EXPECT_EQ(folder_content(folder), (Files{{"quillmere", "running build"}}));
  }
  for (const auto& name : not_kept) {
    std::cout << "not run, the file system did not keep its entry: " << name << "\n";
  }
  EXPECT_LT(not_kept.size(), std::size(cases)) << "no case ran";
}
#endif

TEST_F(ApplyBinarySwap, NeverInstallsAFileRenamedOverTheStagedBuild) {
  files_->before = [&](const std::string& step) {
    if (step != "rename") {
      return;
    }
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().filename().string().rfind(".update_new_", 0) == 0) {
        write_bytes(folder_.path() / "planted", "someone else's build");
        fs::rename(folder_.path() / "planted", entry.path());
      }
    }
    files_->before = nullptr;
  };
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message,
            "Failed to swap new binary into place, rolled back: the staged file was replaced "
            "before it was moved into place");
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
}

TEST_F(ApplyBinarySwap, SweepsStagingFilesThatCrashedSwapsLeft) {
  write_bytes(folder_.path() / ".update_new_4242.tmp", std::string(1000, 'x'));
  write_bytes(folder_.path() / ".update_new_Ab3xYz.tmp", "half a build");
  write_bytes(folder_.path() / ".update_notes", "not ours");
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "new build"},
                                                   {"quillmere.old", "running build"},
                                                   {".update_notes", "not ours"}}));
}

// Finding 8: the old rule named every non-UTF-8 executable's backup
// "app.old", replacing whatever program of that name shared the folder. On
// Windows, names are UTF-16 and reach the swap as UTF-8.
TEST_F(ApplyBinarySwap, NamesThePreviousBuildAfterTheExecutableWhateverItsBytes) {
  std::vector<std::string> names = {"caf\xc3\xa9 \xe2\x9c\x93"};
  if (kModeBits) {
    names.push_back("\xff\xfe");  // no UTF-16 name gives these bytes
  }
  write_bytes(folder_.path() / "app.old", "another program's backup");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path odd = folder_.path() / platform::path_from_utf8(name);
    write_bytes(odd, "running build");
    files_->executable_ = platform::path_to_utf8(odd);
    update::UpdaterSettings settings{"0.1.0", "", {}, files_};
    update_testing::TestUpdater updater(io_.get_executor(), std::move(settings));
    ASSERT_TRUE(update::apply_binary_swap(*updater.context, "new build",
                                          announcement_of("new build")));
    EXPECT_EQ(read_bytes(odd), "new build");
    EXPECT_EQ(read_bytes(folder_.path() / platform::path_from_utf8(name + ".old")),
              "running build");
    EXPECT_EQ(read_bytes(folder_.path() / "app.old"), "another program's backup");
  }
}

// Finding 5: a setuid build kept as ".old" stays a privileged program.
TEST_F(ApplyBinarySwap, ClearsSetuidAndSetgidBitsOnThePreviousBuild) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no setuid or setgid bits";
#else
  ASSERT_EQ(::chmod(executable_.c_str(), 06755), 0);
  ASSERT_EQ(mode_of(executable_), 06755U);
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(mode_of(folder_.path() / "quillmere.old"), 0755U);
  EXPECT_EQ(mode_of(executable_), 0755U);
#endif
}

// Finding 2: the build that ran stays the previous build for the whole run,
// and a version not newer than one installed in this run is never swapped in.
TEST_F(ApplyBinarySwap, LaterSwapsOfARunKeepTheBuildThatRanAndOnlyGoForward) {
  // After the first swap the platform names the running image by its .old
  // name, as /proc/self/exe does.
  class FollowingFiles : public ScriptedFiles {
   public:
    using ScriptedFiles::ScriptedFiles;
    base::Result<std::string> executable_path() override {
      return executable_ + (++path_calls > 1 ? ".old" : "");
    }
    int path_calls = 0;
  };
  auto files = std::make_shared<FollowingFiles>(executable_.string());
  update_testing::TestUpdater updater(io_.get_executor(), {"0.1.0", "", {}, files});
  const auto swap = [&](std::string_view build, const char* version) {
    return update::apply_binary_swap(*updater.context, build, announcement_of(build, version));
  };
  ASSERT_TRUE(swap("build 0.2.0", "0.2.0"));
  ASSERT_TRUE(swap("build 0.4.0", "0.4.0"));
  const auto older = swap("build 0.3.0", "0.3.0");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message,
            "Available version '0.3.0' is not newer than '0.4.0', installed in this run");
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "build 0.4.0"}, {"quillmere.old", "running build"}}));
  EXPECT_EQ(files->path_calls, 1);
}

TEST_F(ApplyBinarySwap, RefusesToStartOnceQuiesced) {
  context().quiesce();
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Binary swap abandoned: the program is ending");
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
}

TEST_F(ApplyBinarySwap, QuiesceWaitsForASwapInProgress) {
  std::promise<void> halfway;
  std::promise<void> go_on;
  auto go_on_future = go_on.get_future();
  bool paused = false;
  files_->before = [&](const std::string& step) {
    if (step == kPreviousStep && !paused) {
      paused = true;
      halfway.set_value();
      go_on_future.wait();
    }
  };
  std::thread task([&] { EXPECT_TRUE(swap_in("new build")); });
  halfway.get_future().wait();
  // What quiesce() finds when it returns: the swap must be whole by then.
  std::string installed_when_quiesced;
  std::string printed_when_quiesced;
  std::thread ending([&] {
    context().quiesce();
    installed_when_quiesced = read_bytes(executable_);
    printed_when_quiesced = updater_.out.str();
  });
  go_on.set_value();
  task.join();
  ending.join();
  EXPECT_EQ(installed_when_quiesced, "new build");
  EXPECT_NE(printed_when_quiesced, "");
}

// Started by hand under its ".old" name (the obvious rollback), a build used
// to replace ".old" with the new build and keep itself as ".old.old".
TEST_F(ApplyBinarySwap, ABuildRunningAsItsPreviousBuildDoesNotUpdate) {
  const fs::path previous = folder_.path() / "quillmere.old";
  fs::rename(executable_, previous);
  write_bytes(executable_, "installed build");
  files_->executable_ = previous.string();
  update_testing::TestUpdater updater(io_.get_executor(), {"0.1.0", "", {}, files_});
  const auto swapped =
      update::apply_binary_swap(*updater.context, "new build", announcement_of("new build"));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message,
            "Update refused: the program runs as its previous build " + previous.string() +
                "; only a program started by its own name updates itself");
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "installed build"}, {"quillmere.old", "running build"}}));
}

// A folder at the ".old" name blocks every update; the message used to say
// only that the rename failed.
TEST_F(ApplyBinarySwap, SaysWhyAFolderAtThePreviousBuildsNameBlocksTheSwap) {
  const fs::path previous = folder_.path() / "quillmere.old";
  fs::create_directory(previous);
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message,
            "Failed to rename currently running executable to .old: " + previous.string() +
                " is not a regular file (a directory or other special file); move it away so "
                "that the running build can be kept there");
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "running build"}, {"quillmere.old", "(folder)"}}));
}

// Holds a lock on something in `folder` until reset.
class LockHolder {
 public:
  virtual ~LockHolder() = default;
};

#ifndef _WIN32
// What anyone who may read a folder can do: a shared lock on the folder
// itself, where the swap used to wait for an exclusive one.
class SharedFolderLock : public LockHolder {
 public:
  explicit SharedFolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~SharedFolderLock() override { ::close(fd_); }

 private:
  int fd_;
};
#endif

// The lock of another process of the same user, in the middle of its swap.
class HeldFolderLock : public LockHolder {
 public:
  explicit HeldFolderLock(const fs::path& folder) {
    auto lock = platform::try_lock_folder(folder.string());
    EXPECT_TRUE(lock && *lock);
    if (lock && *lock) {
      lock_.emplace(std::move(**lock));
    }
  }

 private:
  std::optional<platform::FolderLock> lock_;
};

// Runs `work` while `holder` keeps its lock. Work still running after a
// minute counts as hung: the lock is then let go, so that the test ends with
// a failure rather than hanging. Returns whether the work ended by itself.
template <typename T>
bool ends_while_held(std::unique_ptr<LockHolder> holder, std::future<T>& work) {
  const bool ended = work.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  holder.reset();
  work.wait();
  return ended;
}

// Anyone who could read the folder used to hang every swap, and every run at
// start-up, with a lock held for as long as they liked. A lock of another
// process of this program is waited for a while, never for ever.
TEST_F(ApplyBinarySwap, ALockHeldElsewhereNeverHoldsTheSwapForLong) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<LockHolder>(const fs::path&)> hold;
    std::string error;  // empty: the swap goes ahead
  } cases[] = {
#ifndef _WIN32
      {"reader of the folder", [](const fs::path& f) { return std::make_unique<SharedFolderLock>(f); },
       ""},
#endif
      {"another swap", [](const fs::path& f) { return std::make_unique<HeldFolderLock>(f); },
       "Failed to lock the executable's folder for the swap: another process held it for 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(executable_, "running build");
    fs::remove(folder_.path() / "quillmere.old");
    update::UpdaterSettings settings{"0.1.0", "", {}, files_};
    settings.lock_patience = std::chrono::milliseconds(300);
    update_testing::TestUpdater updater(io_.get_executor(), std::move(settings));
    auto holder = c.hold(folder_.path());
    auto swap = std::async(std::launch::async, [&] {
      return update::apply_binary_swap(*updater.context, "new build",
                                       announcement_of("new build"));
    });
    ASSERT_TRUE(ends_while_held(std::move(holder), swap));
    const auto swapped = swap.get();
    if (c.error.empty()) {
      EXPECT_TRUE(swapped) << swapped.error().message;
      continue;
    }
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, c.error);
    EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
  }
}

// The lock is a file only its owner may open (the folder, which anyone who
// may read it can lock, used to be locked itself): whatever else is at its
// name is refused, never followed and never waited on.
TEST_F(ApplyBinarySwap, TakesItsLockOnAPrivateFileOnly) {
  if (!kModeBits) {
    GTEST_SKIP() << "Windows keeps rights in access lists; links and FIFOs differ there";
  }
#ifndef _WIN32
  const fs::path lock = folder_.path() / platform::kFolderLockName;
  const std::string refused =
      "Failed to lock the executable's folder for the swap: " + lock.string();
  const struct {
    const char* name;
    std::function<void()> plant;
    bool swaps;
  } cases[] = {
      {"none yet", [] {}, true},
      {"left open to others",
       [&] {
         write_bytes(lock, "");
         fs::permissions(lock, fs::perms(0666));
       },
       true},
      {"link to a file of ours",
       [&] {
         write_bytes(folder_.path() / "elsewhere", "");
         fs::create_symlink(folder_.path() / "elsewhere", lock);
       },
       false},
      {"folder", [&] { fs::create_directory(lock); }, false},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    fs::remove(folder_.path() / "elsewhere");
    fs::remove(folder_.path() / "quillmere.old");
    write_bytes(executable_, "running build");
    c.plant();
    update_testing::TestUpdater updater(io_.get_executor(), {"0.1.0", "", {}, files_});
    const auto swapped =
        update::apply_binary_swap(*updater.context, "new build", announcement_of("new build"));
    if (c.swaps) {
      ASSERT_TRUE(swapped) << swapped.error().message;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
      EXPECT_EQ(mode_of(lock), 0600U);
      continue;
    }
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message.rfind(refused, 0), 0U) << swapped.error().message;
    EXPECT_EQ(read_bytes(executable_), "running build");
  }
#endif
}

// The end of the process waits for a swap under way, never for a swap still
// waiting for the folder's lock.
TEST_F(ApplyBinarySwap, QuiesceDoesNotWaitForASwapWaitingForTheLock) {
  update::UpdaterSettings settings{"0.1.0", "", {}, files_};
  settings.lock_patience = std::chrono::hours(1);
  update_testing::TestUpdater updater(io_.get_executor(), std::move(settings));
  auto holder = std::make_unique<HeldFolderLock>(folder_.path());
  std::promise<void> trying;
  bool signalled = false;
  files_->before = [&](const std::string& step) {
    if (step == "lock" && !signalled) {
      signalled = true;
      trying.set_value();
    }
  };
  auto swap = std::async(std::launch::async, [&] {
    return update::apply_binary_swap(*updater.context, "new build", announcement_of("new build"));
  });
  trying.get_future().wait();
  auto ending = std::async(std::launch::async, [&] { updater.context->quiesce(); });
  ASSERT_TRUE(ends_while_held(std::move(holder), ending));
  const auto swapped = swap.get();
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Binary swap abandoned: the program is ending");
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
}

// A staging file that an update is still writing (its download runs without
// the folder's lock) is no leftover of a crash.
TEST_F(ApplyBinarySwap, LeavesAStagingFileStillBeingWritten) {
  ASSERT_TRUE(common::sha256_ready());
  auto downloading = update::StagedBuild::create(*files_, folder_.path().string());
  ASSERT_TRUE(downloading);
  ASSERT_TRUE(downloading->append("half a bu"));
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(read_bytes(downloading->file().path()), "half a bu");
}

TEST_F(ApplyBinarySwap, RestoresANameThatAnInterruptedSwapLeftMissing) {
  fs::rename(executable_, folder_.path() / "quillmere.old");
  // Started by its backup name, or by the missing one: either way the name
  // comes back, as a second link to the build.
  for (const fs::path& started_as : {folder_.path() / "quillmere.old", executable_}) {
    SCOPED_TRACE(started_as);
    fs::remove(executable_);
    EXPECT_TRUE(update::restore_executable_name(*files_, started_as.string()));
    EXPECT_EQ(folder_content(folder_.path()),
              (Files{{"quillmere", "running build"}, {"quillmere.old", "running build"}}));
    EXPECT_FALSE(update::restore_executable_name(*files_, started_as.string()));
  }
  fs::remove(executable_);
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "new build"}, {"quillmere.old", "running build"}}));
}

TEST(SwapNames, FollowTheExecutableByteForByte) {
  const struct {
    const char* executable;
    const char* previous;
  } cases[] = {
      {"/opt/q/quillmere", "quillmere.old"},
      {"/opt/q/X.exe", "X.exe.old"},
      {"/opt/q/", "app.old"},
      {"/opt/q/\xc3\x28", "\xc3\x28.old"},
      {"/opt/q/caf\xc3\xa9", "caf\xc3\xa9.old"},
#ifdef _WIN32
      {"C:\\Program Files\\Q\\q.exe", "q.exe.old"},
      {"C:\\Q/mixed\\q.exe", "q.exe.old"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::previous_build_name(c.executable), c.previous) << c.executable;
  }
}

TEST(SwapNames, FindTheExecutablesFolder) {
  const struct {
    const char* executable;
    const char* folder;
  } cases[] = {
      {"/opt/q/quillmere", "/opt/q"},
      {"/quillmere", "/"},
      {"quillmere", ""},
      {"/opt/caf\xc3\xa9/q", "/opt/caf\xc3\xa9"},
#ifdef _WIN32
      {"C:\\Program Files\\Q\\q.exe", "C:\\Program Files\\Q"},
      {"C:\\q.exe", "C:\\"},
      {"\\\\server\\share\\q.exe", "\\\\server\\share"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::executable_folder(c.executable), c.folder) << c.executable;
  }
}

// --- Several processes and crashes -------------------------------------

constexpr const char* kRunningScript = "#!/bin/sh\necho running build\n";

std::string script_printing(const std::string& text) {
  return "#!/bin/sh\necho " + text + "\n";
}

// What the build at `path` prints. Windows runs no shell script: there the
// build's bytes must be one of the scripts, whole.
std::string what_build(const fs::path& path) {
#ifdef _WIN32
  const std::string bytes = read_bytes(path);
  const std::string head = script_printing("");
  const std::string_view shebang = std::string_view(head).substr(0, head.size() - 1);
  if (bytes.rfind(shebang, 0) != 0 || bytes.back() != '\n') {
    return "(not a whole build: \"" + bytes + "\")";
  }
  return bytes.substr(shebang.size());
#else
  const auto run = testing_support::run_process({path.string()});
  return run.status == 0 ? run.out : "(exit status " + std::to_string(run.status) + ")";
#endif
}

// How a child that killed itself ends: SIGKILL on POSIX; on Windows an exit
// that runs no clean-up, as TerminateProcess would.
constexpr int kKilledStatus = 128 + 9;

// Runs one swap of the build in QM_SWAP_CHILD_BUILD over QM_SWAP_CHILD_EXE in
// a process of its own, for the tests below; skipped in a normal run. With
// QM_SWAP_CHILD_KILL_AT=N the process kills itself with SIGKILL before its
// N-th file-system step; with QM_SWAP_CHILD_BARRIER=FOLDER it waits there
// for a second child before it takes the folder's lock.
TEST(SwapChild, RunsOneSwap) {
  const char* executable = std::getenv("QM_SWAP_CHILD_EXE");
  if (executable == nullptr) {
    GTEST_SKIP() << "runs only as a child of the crash and race tests";
  }
  const std::string build = std::getenv("QM_SWAP_CHILD_BUILD");
  const char* kill_at = std::getenv("QM_SWAP_CHILD_KILL_AT");
  const char* barrier = std::getenv("QM_SWAP_CHILD_BARRIER");
  auto files = std::make_shared<ScriptedFiles>(executable);
  int steps = 0;
  files->before = [&](const std::string& step) {
    if (kill_at != nullptr && ++steps == std::atoi(kill_at)) {
#ifdef _WIN32
      std::_Exit(kKilledStatus);
#else
      std::raise(SIGKILL);
#endif
    }
    if (barrier != nullptr && step == "lock") {
      write_bytes(fs::path(barrier) / std::to_string(platform::process_id()), "");
      for (int waited = 0; waited < 2000; ++waited) {
        if (std::distance(fs::directory_iterator(barrier), fs::directory_iterator()) >= 2) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };
  asio::io_context io;
  update_testing::TestUpdater updater(io.get_executor(), {"0.1.0", "", {}, files});
  const auto swapped = update::apply_binary_swap(*updater.context, build, announcement_of(build));
  ASSERT_TRUE(swapped) << swapped.error().message;
}

testing_support::ProcessResult run_swap_child(const fs::path& executable, const std::string& build,
                                              std::map<std::string, std::string> env = {}) {
  testing_support::ProcessOptions options;
  options.env_set = std::move(env);
  options.env_set["QM_SWAP_CHILD_EXE"] = executable.string();
  options.env_set["QM_SWAP_CHILD_BUILD"] = build;
  return testing_support::run_process(
      {*platform::executable_path(), "--gtest_filter=SwapChild.RunsOneSwap"},
      options);
}

std::vector<std::string> staging_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".update_new_", 0) == 0) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// Kills a swap in a child process before its first step, then before its
// second, and so on until a child completes; after each kill, runs
// `check_after_kill` and then a whole swap in another child.
void kill_at_every_step(unsigned running_mode,
                        const std::function<void(const fs::path& folder)>& check_after_kill) {
  const std::string next = script_printing("next build");
  int completed_at = 0;
  for (int kill_at = 1; kill_at < 40 && completed_at == 0; ++kill_at) {
    SCOPED_TRACE("killed before step " + std::to_string(kill_at));
    testing_support::ScopedTempDir folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path executable = folder.path() / "quillmere";
    write_bytes(executable, kRunningScript);
    fs::permissions(executable, fs::perms(running_mode));

    const auto child =
        run_swap_child(executable, next, {{"QM_SWAP_CHILD_KILL_AT", std::to_string(kill_at)}});
    if (child.status == 0) {
      completed_at = kill_at;
    } else {
      ASSERT_EQ(child.status, kKilledStatus) << child.out << child.err;
    }
    check_after_kill(folder.path());

    // The next swap, in a process of its own, finds nothing in its way.
    const auto again = run_swap_child(executable, script_printing("build after the crash"));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(what_build(executable), "build after the crash\n");
    EXPECT_EQ(staging_files(folder.path()), std::vector<std::string>{});
  }
  EXPECT_GT(completed_at, 5) << "the child should have run several steps before completing";
}

// Finding 3: a swap killed at any step leaves a runnable program under its
// name, and the next swap cleans up after it.
TEST(CrashSafeSwap, KilledAtEveryStepTheProgramStillRuns) {
  kill_at_every_step(0755, [](const fs::path& folder) {
    const fs::path executable = folder / "quillmere";
    const fs::path previous = folder / "quillmere.old";
    if (!platform::kCanReplaceRunningExecutable && !fs::exists(executable)) {
      // Killed between moving the running build aside and moving the new
      // one in: the running build waits under ".old", and the next start
      // (here the next swap) gives it its name back.
      EXPECT_EQ(what_build(previous), "running build\n");
    } else {
      const std::string build = what_build(executable);
      EXPECT_TRUE(build == "running build\n" || build == "next build\n") << build;
    }
    if (fs::exists(previous)) {
      EXPECT_EQ(what_build(previous), "running build\n");
    }
  });
}

// The setuid and setgid bits used to be cleared on ".old" after it was made:
// a kill in between left a privileged previous build for good.
TEST(CrashSafeSwap, KilledAtEveryStepLeavesNoPrivilegedPreviousBuild) {
  if (!kModeBits) {
    GTEST_SKIP() << "Windows has no setuid or setgid bits";
  }
  kill_at_every_step(06755, [](const fs::path& folder) {
    const std::string build = what_build(folder / "quillmere");
    EXPECT_TRUE(build == "running build\n" || build == "next build\n") << build;
    if (fs::exists(folder / "quillmere.old")) {
      EXPECT_EQ(mode_of(folder / "quillmere.old") & 06000, 0U);
    }
  });
}

// Finding 4, and a downgrade across processes: two processes (or two
// contexts) swapping one executable at once must not install each other's
// staging file, and the one that comes second finds the build it started
// from gone and leaves the other's in place, with the build that ran as
// ".old".
TEST(ConcurrentSwaps, OfTwoProcessesTheSecondLeavesTheFirstOnesBuild) {
  testing_support::ScopedTempDir folder;
  testing_support::ScopedTempDir barrier;
  fs::permissions(folder.path(), fs::perms(0755));
  const fs::path executable = folder.path() / "quillmere";
  write_bytes(executable, kRunningScript);
  fs::permissions(executable, fs::perms(0755));

  const std::map<std::string, std::string> env{{"QM_SWAP_CHILD_BARRIER", barrier.path().string()}};
  auto first = std::async(std::launch::async, [&] {
    return run_swap_child(executable, script_printing("first racer"), env);
  });
  auto second = std::async(std::launch::async, [&] {
    return run_swap_child(executable, script_printing("second racer"), env);
  });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_NE(a.status == 0, b.status == 0) << a.out << a.err << b.out << b.err;
  const auto& left = a.status == 0 ? b : a;
  EXPECT_NE(left.out.find("no longer holds the build this process started from"),
            std::string::npos)
      << left.out;

  const std::string installed = what_build(executable);
  EXPECT_EQ(installed, a.status == 0 ? "first racer\n" : "second racer\n");
  if (kModeBits) {
    EXPECT_EQ(mode_of(executable), 0755U);
  }
  EXPECT_EQ(what_build(folder.path() / "quillmere.old"), "running build\n");
  EXPECT_EQ(staging_files(folder.path()), std::vector<std::string>{});
}

TEST(ConcurrentSwaps, TwoContextsOfOneProcessTakeTurns) {
  // One process id for both: staging names built from it would collide.
  testing_support::ScopedTempDir folder;
  fs::permissions(folder.path(), fs::perms(0755));
  const fs::path executable = folder.path() / "quillmere";
  write_bytes(executable, "running build");
  fs::permissions(executable, fs::perms(0755));
  // A mutex and a condition rather than std::latch: the latch of the mingw
  // build's C++ library can miss its wake-up and leave both racers waiting.
  std::mutex at_the_lock_mutex;
  std::condition_variable at_the_lock_changed;
  int at_the_lock = 0;
  asio::io_context io;
  const auto racer = [&](std::string build) {
    auto files = std::make_shared<ScriptedFiles>(executable.string());
    bool arrived = false;
    files->before = [&](const std::string& step) {
      if (step == "lock" && !arrived) {
        arrived = true;
        std::unique_lock<std::mutex> hold(at_the_lock_mutex);
        ++at_the_lock;
        at_the_lock_changed.notify_all();
        at_the_lock_changed.wait(hold, [&] { return at_the_lock == 2; });
      }
    };
    update_testing::TestUpdater updater(io.get_executor(), {"0.1.0", "", {}, files});
    const auto swapped =
        update::apply_binary_swap(*updater.context, build, announcement_of(build));
    return swapped ? std::string("ok") : swapped.error().message;
  };
  auto first = std::async(std::launch::async, racer, "first racer");
  auto second = std::async(std::launch::async, racer, "second racer");
  const std::string a = first.get();
  const std::string b = second.get();
  const std::string left = "Binary swap abandoned: " + executable.string() +
                           " no longer holds the build this process started from; another "
                           "update has replaced it";
  EXPECT_TRUE((a == "ok" && b == left) || (a == left && b == "ok")) << a << "\n" << b;
  EXPECT_EQ(folder_content(folder.path()),
            (Files{{"quillmere", a == "ok" ? "first racer" : "second racer"},
                   {"quillmere.old", "running build"}}));
  if (kModeBits) {
    EXPECT_EQ(mode_of(executable), 0755U);
  }
}

// Process B took 0.2.0 from the feed (a slow download); process A then
// installed 0.3.0. B's swap used to put 0.2.0 over 0.3.0 and make 0.3.0 the
// previous build, losing the build that ran.
TEST(ConcurrentSwaps, ASlowProcessNeverUndoesAnotherProcesssUpdate) {
  testing_support::ScopedTempDir folder;
  fs::permissions(folder.path(), fs::perms(0755));
  const fs::path executable = folder.path() / "quillmere";
  write_bytes(executable, "build 0.1.0");
  fs::permissions(executable, fs::perms(0755));
  asio::io_context io;
  const auto process = [&] {
    auto files = std::make_shared<ScriptedFiles>(executable.string());
    auto updater = std::make_unique<update_testing::TestUpdater>(
        io.get_executor(), update::UpdaterSettings{"0.1.0", "", {}, files});
    // What the program does at start-up: note which file it runs.
    const auto exclusive = updater->context->begin_swap();
    EXPECT_TRUE(updater->context->swap_target_path());
    return updater;
  };
  const auto b = process();
  const auto a = process();
  ASSERT_TRUE(update::apply_binary_swap(*a->context, "build 0.3.0",
                                        announcement_of("build 0.3.0", "0.3.0")));
  const auto late = update::apply_binary_swap(*b->context, "build 0.2.0",
                                              announcement_of("build 0.2.0", "0.2.0"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message,
            "Binary swap abandoned: " + executable.string() +
                " no longer holds the build this process started from; another update has "
                "replaced it");
  EXPECT_EQ(folder_content(folder.path()),
            (Files{{"quillmere", "build 0.3.0"}, {"quillmere.old", "build 0.1.0"}}));
}

}  // namespace
