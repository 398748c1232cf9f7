#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::read_bytes;
using testing_support::ScopedTempDir;
using testing_support::write_bytes;

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

// Accepts a few bytes, then fails as a full disk would.
ssize_t write_then_fail(int fd, const void* data, std::size_t size) {
  static thread_local std::size_t calls = 0;
  if (++calls % 2 == 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size < 7 ? size : 7);
}

TEST(WriteFileReplacing, FailureMidWriteLeavesTheExistingFileUntouched) {
  ScopedTempDir dir;
  const auto path = dir.path() / "subtitles.srt";
  write_bytes(path, "previous content");
  auto result = common::write_file_replacing(path.string(), std::string(100, 'n'),
                                             &write_then_fail);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(read_bytes(path), "previous content");
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left
}

TEST(WriteFileReplacing, FailureMidWriteCreatesNoFile) {
  ScopedTempDir dir;
  const auto path = dir.path() / "new.vtt";
  ASSERT_FALSE(common::write_file_replacing(path.string(), "0123456789abcdef", &write_then_fail));
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(WriteFileReplacing, WritesEmptyAndLargeContent) {
  ScopedTempDir dir;
  const auto path = dir.path() / "f";
  ASSERT_TRUE(common::write_file_replacing(path.string(), ""));
  EXPECT_EQ(read_bytes(path), "");
  const std::string big(3 << 20, 'z');
  ASSERT_TRUE(common::write_file_replacing(path.string(), big));
  EXPECT_EQ(read_bytes(path), big);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileReplacing, FollowsChainsOfLinksAndRefusesLoops) {
  ScopedTempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  std::filesystem::create_symlink("sub/real", dir.path() / "first");
  std::filesystem::create_symlink("../first", dir.path() / "sub" / "second");
  ASSERT_TRUE(common::write_file_replacing((dir.path() / "sub" / "second").string(), "data"));
  EXPECT_EQ(read_bytes(dir.path() / "sub" / "real"), "data");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "first"));

  std::filesystem::create_symlink("loop_b", dir.path() / "loop_a");
  std::filesystem::create_symlink("loop_a", dir.path() / "loop_b");
  auto looped = common::write_file_replacing((dir.path() / "loop_a").string(), "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");
}

TEST(ReadFile, ReportsWhyAFileCannotBeRead) {
  ScopedTempDir dir;
  auto missing = common::read_file((dir.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  auto folder = common::read_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}

}  // namespace
