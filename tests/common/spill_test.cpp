#include "common/spill.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/file_io.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using testing_support::read_bytes;
using testing_support::ScopedTempDir;

// Bytes enough to spill, in a pattern that shows any piece out of place.
std::string pattern(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    bytes += std::to_string(i) + ',';
  }
  bytes.resize(size);
  return bytes;
}

TEST(SpillBuffer, CopiesOutInOrderAfterWhatTheStreamHolds) {
  const std::string bytes = pattern(std::size_t{3} << 20);
  const struct {
    const char* name;
    std::size_t budget;
  } cases[] = {{"all in memory", bytes.size()}, {"spilled", 1000}, {"all spilled", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::SpillBuffer spill(c.budget);
    ASSERT_TRUE(spill.write(bytes.substr(0, 5)));
    ASSERT_TRUE(spill.write(bytes.substr(5)));
    EXPECT_EQ(spill.spilled(), c.budget < bytes.size());
    const std::string want = "head:" + bytes + ":tail";

    // A file of the writer, where the kernel copies the spilled part.
    ScopedTempDir dir;
    common::OutputFile file((dir.path() / "out.txt").string());
    ASSERT_TRUE(file.open());
    file.stream() << "head:";
    ASSERT_TRUE(spill.copy_to(file.stream()));
    file.stream() << ":tail";
    ASSERT_TRUE(file.commit());
    EXPECT_TRUE(read_bytes(dir.path() / "out.txt") == want);

    // Any other stream gets the bytes written.
    std::ostringstream other;
    other << "head:";
    ASSERT_TRUE(spill.copy_to(other));
    other << ":tail";
    EXPECT_TRUE(other.str() == want);
  }
}

TEST(TemporaryFile, ReadsBackRangesBetweenAppends) {
  // Ranges are read back while more is still appended, as a queue: a read
  // must not move where the next append goes.
  const std::string bytes = pattern(std::size_t{1} << 20);
  auto file = common::TemporaryFile::create();
  ASSERT_TRUE(file);
  std::string read;
  const auto collect = [&](std::string_view piece) -> base::Result<void> {
    read.append(piece);
    return {};
  };
  std::size_t appended = 0;
  std::size_t consumed = 0;
  for (const std::size_t step : {7, 1000, 4096, 65537, 300000}) {
    ASSERT_TRUE(file->append(std::string_view(bytes).substr(appended, step)));
    appended += step;
    const std::size_t take = step / 2 + 1;
    ASSERT_TRUE(file->replay_range(consumed, take, collect, 4096));
    consumed += take;
  }
  ASSERT_TRUE(file->replay_range(consumed, appended - consumed, collect, 4096));
  EXPECT_EQ(file->size(), appended);
  EXPECT_TRUE(read == bytes.substr(0, appended));
}

}  // namespace
