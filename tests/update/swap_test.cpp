#include "update/swap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;

// The real file operations, with any one of them made to fail on request.
class ScriptedFiles : public update::SwapFileSystem {
 public:
  explicit ScriptedFiles(std::string executable) : executable_(std::move(executable)) {}

  common::Result<std::string> executable_path() override {
    ++path_calls;
    if (fail_path) {
      return common::Error("No such file or directory (os error 2)");
    }
    return executable_;
  }
  common::Result<void> write_staging_file(const std::string& path, std::string_view bytes,
                                          const std::string& permissions_from) override {
    if (fail_write) {
      return common::Error("No space left on device (os error 28)");
    }
    return SwapFileSystem::write_staging_file(path, bytes, permissions_from);
  }
  common::Result<void> rename_replacing(const std::string& from, const std::string& to) override {
    if (++renames == fail_rename) {
      return common::Error("Permission denied (os error 13)");
    }
    return SwapFileSystem::rename_replacing(from, to);
  }

  std::string executable_;
  bool fail_path = false;
  bool fail_write = false;
  int fail_rename = 0;  // 1: the first rename fails, 2: the second
  int renames = 0;
  int path_calls = 0;
};

std::map<std::string, std::string> folder_content(const fs::path& folder) {
  std::map<std::string, std::string> content;
  for (const auto& entry : fs::directory_iterator(folder)) {
    content[entry.path().filename().string()] =
        entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                           : read_bytes(entry.path());
  }
  return content;
}

class ApplyBinarySwap : public ::testing::Test {
 protected:
  ApplyBinarySwap() {
    write_bytes(executable_, "running build");
    fs::permissions(executable_, fs::perms(0751));
  }

  update::UpdaterContext& context() { return *updater_.context; }

  common::Result<void> swap_in(std::string_view bytes) {
    return update::apply_binary_swap(context(), bytes, common::sha256_hex(bytes));
  }

  std::string staging_name() const { return update::staging_file_name(); }

  testing_support::ScopedTempDir folder_;
  fs::path executable_ = folder_.path() / "quillmere";
  std::shared_ptr<ScriptedFiles> files_ = std::make_shared<ScriptedFiles>(executable_.string());
  asio::io_context io_;
  update_testing::TestUpdater updater_{io_.get_executor(), {"0.1.0", "", {}, files_}};
};

TEST_F(ApplyBinarySwap, MovesTheNewBuildInAndKeepsTheOldOne) {
  const std::string build = "new build";
  ASSERT_TRUE(update::apply_binary_swap(context(), build,
                                        common::to_upper(common::sha256_hex(build))));
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "new build"},
                                                {"quillmere.old", "running build"}}));
  // Created afresh, the new file still starts as the old one did.
  struct stat info {};
  ASSERT_EQ(::stat(executable_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751U);
  EXPECT_EQ(updater_.out.str(),
            "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
                executable_.string() + "\n");
}

TEST_F(ApplyBinarySwap, ReplacesAnEarlierPreviousBuild) {
  write_bytes(folder_.path() / "quillmere.old", "build before the running one");
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "new build"},
                                                {"quillmere.old", "running build"}}));
}

TEST_F(ApplyBinarySwap, LeavesEverythingInPlaceWhenAnEarlyStepFails) {
  write_bytes(folder_.path() / "quillmere.old", "earlier");
  const std::string bytes = "new build";
  const std::string digest = common::sha256_hex(bytes);
  const std::string other = common::sha256_hex("another build");
  const struct {
    const char* name;
    std::function<void(ScriptedFiles&)> arrange;
    std::string announced;
    std::string error;
  } cases[] = {
      {"digest re-check", [](ScriptedFiles&) {}, other,
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + other + ", Got: " + digest},
      // The download's digest check trims; this one does not.
      {"digest with a trailing space", [](ScriptedFiles&) {}, digest + " ",
       "Binary swap aborted: SHA-256 digest mismatch. Expected: " + digest + " , Got: " + digest},
      {"executable path", [](ScriptedFiles& f) { f.fail_path = true; }, digest,
       "Failed to resolve current running executable path"},
      {"staging write", [](ScriptedFiles& f) { f.fail_write = true; }, digest,
       "Failed to write new binary to staging path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_->fail_path = files_->fail_write = false;
    c.arrange(*files_);
    const auto swapped = update::apply_binary_swap(context(), bytes, c.announced);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, c.error);
    EXPECT_EQ(folder_content(folder_.path()),
              (std::map<std::string, std::string>{{"quillmere", "running build"},
                                                  {"quillmere.old", "earlier"}}));
  }
  EXPECT_EQ(updater_.out.str(), "");
}

TEST_F(ApplyBinarySwap, KeepsTheStagedFileWhenTheFirstRenameFails) {
  write_bytes(folder_.path() / "quillmere.old", "earlier");
  files_->fail_rename = 1;
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to rename currently running executable to .old");
  EXPECT_EQ(swapped.error().causes, std::vector<std::string>{"Permission denied (os error 13)"});
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "running build"},
                                                {staging_name(), "new build"}}));
}

TEST_F(ApplyBinarySwap, RollsBackWhenTheSecondRenameFails) {
  files_->fail_rename = 2;
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message,
            "Failed to swap new binary into place, rolled back: Permission denied (os error 13)");
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "running build"}}));
  EXPECT_EQ(updater_.out.str(), "");
}

TEST_F(ApplyBinarySwap, NeedsAFolderAroundTheExecutable) {
  files_->executable_ = "quillmere";
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Cannot determine parent directory of current executable");
}

TEST_F(ApplyBinarySwap, FailsAtTheStagingWriteInAFolderItCannotWrite) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permission bits do not stop the superuser";
  }
  fs::permissions(folder_.path(), fs::perms(0555));
  const auto swapped = swap_in("new build");
  fs::permissions(folder_.path(), fs::perms(0755));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Failed to write new binary to staging path");
  EXPECT_EQ(swapped.error().causes, std::vector<std::string>{"Permission denied (os error 13)"});
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "running build"}}));
}

TEST_F(ApplyBinarySwap, NeverWritesThroughALinkPlantedAtTheStagingName) {
  write_bytes(folder_.path() / "victim", "someone else's file");
  fs::create_symlink(folder_.path() / "victim", folder_.path() / staging_name());
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "new build"},
                                                {"quillmere.old", "running build"},
                                                {"victim", "someone else's file"}}));
  EXPECT_FALSE(fs::is_symlink(executable_));
}

TEST_F(ApplyBinarySwap, NamesThePreviousBuildAppOldWhenTheNameIsNotText) {
  const fs::path odd = folder_.path() / "\xff\xfe";
  fs::rename(executable_, odd);
  files_->executable_ = odd.string();
  ASSERT_TRUE(swap_in("new build"));
  EXPECT_EQ(read_bytes(odd), "new build");
  EXPECT_EQ(read_bytes(folder_.path() / "app.old"), "running build");
}

TEST_F(ApplyBinarySwap, LaterSwapsOfARunTargetTheSameExecutable) {
  // After the first swap the platform names the running image by its .old
  // name, as /proc/self/exe does.
  class FollowingFiles : public ScriptedFiles {
   public:
    using ScriptedFiles::ScriptedFiles;
    common::Result<std::string> executable_path() override {
      return executable_ + (++path_calls > 1 ? ".old" : "");
    }
  };
  auto files = std::make_shared<FollowingFiles>(executable_.string());
  update_testing::TestUpdater updater(io_.get_executor(), {"0.1.0", "", {}, files});
  for (const std::string build : {"build two", "build three"}) {
    ASSERT_TRUE(update::apply_binary_swap(*updater.context, build, common::sha256_hex(build)));
  }
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "build three"},
                                                {"quillmere.old", "build two"}}));
  EXPECT_EQ(files->path_calls, 1);
}

TEST_F(ApplyBinarySwap, RefusesToStartOnceQuiesced) {
  context().quiesce();
  const auto swapped = swap_in("new build");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, "Binary swap abandoned: the program is ending");
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "running build"}}));
}

TEST_F(ApplyBinarySwap, QuiesceWaitsForASwapInProgress) {
  // The first rename holds the swap halfway until the test lets it go on.
  class PausingFiles : public ScriptedFiles {
   public:
    using ScriptedFiles::ScriptedFiles;
    common::Result<void> rename_replacing(const std::string& from,
                                          const std::string& to) override {
      if (renames == 0) {
        halfway.set_value();
        go_on.get_future().wait();
      }
      return ScriptedFiles::rename_replacing(from, to);
    }
    std::promise<void> halfway;
    std::promise<void> go_on;
  };
  auto files = std::make_shared<PausingFiles>(executable_.string());
  update_testing::TestUpdater updater(io_.get_executor(), {"0.1.0", "", {}, files});
  std::thread task([&] {
    EXPECT_TRUE(update::apply_binary_swap(*updater.context, "new build",
                                          common::sha256_hex("new build")));
  });
  files->halfway.get_future().wait();
  // What quiesce() finds when it returns: the swap must be whole by then.
  std::string installed_when_quiesced;
  std::string printed_when_quiesced;
  std::thread ending([&] {
    updater.context->quiesce();
    installed_when_quiesced = read_bytes(executable_);
    printed_when_quiesced = updater.out.str();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  files->go_on.set_value();
  task.join();
  ending.join();
  EXPECT_EQ(installed_when_quiesced, "new build");
  EXPECT_NE(printed_when_quiesced, "");
}

TEST(SwapNames, FollowTheExecutableAndTheProcess) {
  EXPECT_EQ(update::staging_file_name(), ".update_new_" + std::to_string(::getpid()) + ".tmp");
  const struct {
    const char* executable;
    const char* previous;
  } cases[] = {
      {"/opt/q/quillmere", "quillmere.old"},
      {"/opt/q/X.exe", "X.exe.old"},
      {"/opt/q/", "app.old"},
      {"/opt/q/\xc3\x28", "app.old"},
      {"/opt/q/caf\xc3\xa9", "caf\xc3\xa9.old"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::previous_build_name(c.executable), c.previous) << c.executable;
  }
}

}  // namespace
