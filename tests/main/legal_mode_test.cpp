// The legal mode seals the statement as it is first read and prints it from
// a second read: a file changed in between must never give a record whose
// printed testimony is not what its seal covers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "legal/legal.hpp"
#include "main/arguments.hpp"
#include "main/defaults.hpp"
#include "main/front_end.hpp"
#include "main/modes.hpp"
#include "main/text_source.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// A console stream that runs `action` once, at the first byte written to
// it: the record's opening is written after the statement's first read and
// before its second.
class OnFirstWrite : public std::stringbuf {
 public:
  explicit OnFirstWrite(std::function<void()> action) : action_(std::move(action)) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    fire();
    return std::stringbuf::xsputn(data, count);
  }
  int_type overflow(int_type c) override {
    fire();
    return std::stringbuf::overflow(c);
  }

 private:
  void fire() {
    if (action_) {
      auto action = std::move(action_);
      action_ = nullptr;
      action();
    }
  }
  std::function<void()> action_;
};

void overwrite(const fs::path& path, std::size_t at, std::string_view bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string record_of(const std::string& statement) {
  const std::vector<legal::TestimonySegment> segments = {
      {std::string(cli::kMagistrateRole), std::string(cli::kMagistrateStatement),
       cli::kMagistrateOffsetMs},
      {std::string(cli::kWitnessRole), statement, cli::kWitnessOffsetMs},
  };
  return legal::render_testimony_record(cli::kDefaultCaseNumber, segments) + "\n";
}

TEST(LegalMode, AStatementChangedBetweenItsTwoReadsStopsTheRun) {
  std::string statement;
  for (int i = 0; statement.size() < (std::size_t{3} << 20); ++i) {
    statement += "Line " + std::to_string(i) + ": the witness saw the car at 22:40.\n";
  }
  const std::size_t middle = statement.size() / 2;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;  // none: the file stays as it was
  } cases[] = {
      {"unchanged", nullptr},
      // Same size each time: the size alone lets these through.
      {"three bytes in the middle", [&](const fs::path& p) { overwrite(p, middle, "XYZ"); }},
      {"the first byte", [](const fs::path& p) { overwrite(p, 0, "#"); }},
      {"the last byte", [&](const fs::path& p) { overwrite(p, statement.size() - 1, "#"); }},
      {"a short statement's word",
       [](const fs::path& p) { overwrite(p, 4, "was"); }},
  };
  testing_support::ScopedTempDir dir;
  const fs::path path = dir.path() / "statement.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string_view(c.name) == "a short statement's word" ? "The man saw it." : statement;
    testing_support::write_bytes(path, text);
    OnFirstWrite out_buffer([&] {
      if (c.change) {
        c.change(path);
      }
    });
    std::ostream out(&out_buffer);
    std::ostringstream err;
    cli::Console console{out, err, nullptr};
    const auto result = cli::run_legal_mode({"prog", "--legal", path.string()}, 3, console);
    if (!c.change) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(out_buffer.str() == record_of(text));
      continue;
    }
    ASSERT_FALSE(result) << "a record was printed for a changed statement; it matches "
                         << (out_buffer.str() == record_of(testing_support::read_bytes(path))
                                 ? "its seal"
                                 : "no seal");
    EXPECT_EQ(base::render_error_report(result.error()),
              "cannot read '" + path.string() +
                  "' as UTF-8 text\n\nCaused by:\n    the file changed while it was being read");
    // Nothing of the changed text was printed.
    const std::string printed = out_buffer.str();
    const std::string opening = record_of(text).substr(0, record_of(text).find(text));
    ASSERT_TRUE(printed.starts_with(opening));
    const std::string testimony = printed.substr(opening.size());
    EXPECT_TRUE(text.compare(0, testimony.size(), testimony) == 0);
  }
}

}  // namespace
