#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "base/error.hpp"
#include "main/arguments.hpp"
#include "main/defaults.hpp"
#include "main/text_source.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using cli::ArgumentList;
using cli::option_value;

// The whole text of a text mode in one string, read through TextSource.
base::Result<std::string> resolve_input_text(const ArgumentList& args,
                                               std::string_view mode_option,
                                               std::string_view demo_text) {
  cli::TextSource source = cli::TextSource::resolve(args, mode_option, demo_text);
  std::string text;
  QM_TRY(source.read([&](std::string_view piece) -> base::Result<void> {
    text.append(piece);
    return {};
  }));
  return text;
}

TEST(OptionValue, TakesTheArgumentAfterTheFirstOccurrence) {
  const struct {
    ArgumentList args;
    const char* option;
    std::optional<std::string> want;
  } cases[] = {
      {{"prog"}, "--out", std::nullopt},
      {{"prog", "--out"}, "--out", std::nullopt},                 // option last
      {{"prog", "--out", "a.srt"}, "--out", "a.srt"},
      {{"prog", "--out", "P1", "--srt", "I", "--out", "P2"}, "--out", "P1"},
      {{"prog", "--title", ""}, "--title", ""},                    // empty value kept
      {{"prog", "--case-no", "--help"}, "--case-no", "--help"},   // option-like value
      {{"prog", "--OUT", "x"}, "--out", std::nullopt},            // case-sensitive
      {{"prog", "--out=x"}, "--out", std::nullopt},               // no equals form
      {{"--out", "zero"}, "--out", "zero"},                       // position 0 is searched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(option_value(c.args, c.option), c.want);
  }
}

TEST(LooksLikeFileName, PathsAndKnownExtensionsWithoutBlanks) {
  const struct {
    const char* argument;
    bool want;
  } cases[] = {
      {"statment.txt", true},
      {"app.lgo", true},  // a mistyped extension is still one
      {"logs/app", true},
      {"C:\\logs\\app", true},
      {"notes.MD", true},
      {"meeting.wav", true},
      {"export.json", true},
      {"table.csv", true},
      {"./statement", true},
      {"ABCDE1234F", false},
      {"4111111111111111", false},
      {"Dr.Smith", false},  // longer than an extension
      {"v1.2", false},      // a number
      {"a.b-c", false},
      {"fever.", false},
      {".txt", false},
      {"", false},
      {"see notes.txt", false},  // a sentence: blanks
      {"read\tme.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(cli::looks_like_file_name(c.argument), c.want);
  }
}

// The text, or the report of the failure, as one string.
std::string text_or_error(const base::Result<std::string>& result) {
  return result ? *result : "Error: " + base::render_error_report(result.error());
}

class ResolveInputText : public testing::Test {
 protected:
  std::string resolve(const std::string& argument) {
    return text_or_error(resolve_input_text({"prog", "--medical", argument}, "--medical", "DEMO"));
  }
  testing_support::ScopedTempDir dir_;
};

TEST_F(ResolveInputText, DemonstrationTextWhenTheOptionIsLast) {
  EXPECT_EQ(resolve_input_text({"prog", "x", "--medical"}, "--medical", "DEMO").value(), "DEMO");
}

TEST_F(ResolveInputText, ReadsAFileByteForByte) {
  const std::string content = "\xEF\xBB\xBFline one\r\nline two\r\n  \n";
  const auto path = dir_.path() / "dictation.txt";
  testing_support::write_bytes(path, content);
  EXPECT_EQ(resolve(path.string()), content);

  const auto empty = dir_.path() / "empty.txt";
  testing_support::write_bytes(empty, "");
  EXPECT_EQ(resolve(empty.string()), "");
}

TEST_F(ResolveInputText, PathsThatNameNoFileAreTheTextItself) {
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string folder = dir_.path().string();
  const std::string too_long(5000, 'x');
  for (const auto& argument : {missing, folder, too_long, std::string("Patient has fever"),
                               std::string("")}) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(resolve(argument), argument);
  }
}

TEST_F(ResolveInputText, AFileThatIsNotUtf8TextIsAnError) {
  // The bad byte sits beyond the first piece read, and after a character cut
  // by the piece boundary, so that its offset counts every piece before it.
  std::string long_text;
  while (long_text.size() < (std::size_t{3} << 20)) {
    long_text += "caf\xC3\xA9 \xE2\x80\x94 ";
  }
  const struct {
    const char* name;
    std::string content;
    std::string cause;
  } cases[] = {
      {"latin1.txt", "caf\xE9", "invalid UTF-8 at byte offset 3"},
      {"cut.txt", "ok \xE2\x80", "invalid UTF-8 at byte offset 3"},
      {"surrogate.txt", "\xED\xA0\x80", "invalid UTF-8 at byte offset 0"},
      {"long.txt", long_text + "\xFF", "invalid UTF-8 at byte offset " +
                                            std::to_string(long_text.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_.path() / c.name;
    testing_support::write_bytes(path, c.content);
    EXPECT_EQ(resolve(path.string()), "Error: cannot read '" + path.string() +
                                          "' as UTF-8 text\n\nCaused by:\n    " + c.cause);
  }
#ifndef _WIN32
  // A file nobody may read exists on POSIX only: Windows' permission bits
  // can only make a file read-only.
  if (::geteuid() != 0) {
    const auto locked = dir_.path() / "locked.txt";
    testing_support::write_bytes(locked, "text");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_EQ(resolve(locked.string()),
              "Error: cannot read '" + locked.string() +
                  "' as UTF-8 text\n\nCaused by:\n    Permission denied (os error 13)");
  }
#endif
}

TEST_F(ResolveInputText, UsesOnlyTheOneArgumentAfterTheFirstOccurrence) {
  EXPECT_EQ(text_or_error(
                resolve_input_text({"prog", "--medical", "Patient", "fever"}, "--medical", "D")),
            "Patient");
  EXPECT_EQ(text_or_error(resolve_input_text({"prog", "--medical", "--patient-id", "X"},
                                             "--medical", "D")),
            "--patient-id");
}

TEST_F(ResolveInputText, AFileIsReadAgainWhole) {
  // Several pieces long; standard input, kept instead, is tested by running
  // the program.
  std::string text;
  while (text.size() < (std::size_t{10} << 20)) {
    text += "witness line \xC3\xA9\n";
  }
  const auto path = dir_.path() / "statement.txt";
  testing_support::write_bytes(path, text);
  const auto collect = [](std::string& into) {
    return [&into](std::string_view piece) -> base::Result<void> {
      into.append(piece);
      return {};
    };
  };
  auto file = cli::TextSource::resolve({"p", "--legal", path.string()}, "--legal", "D");
  std::string first;
  std::string second;
  ASSERT_TRUE(file.read(collect(first), true));
  ASSERT_TRUE(file.reread(collect(second)));
  EXPECT_TRUE(first == text && second == text);
}

// A consumer beside the reading (a helper thread, also on a single core) or
// in it must see what a plain read hands on: the same pieces' bytes, and
// nothing of a text that turns out not to be UTF-8 beyond what a plain read
// gives before it fails.
class BackgroundRead : public testing::Test {
 protected:
  static constexpr cli::BackgroundConsumer::Helper kHelpers[] = {
      cli::BackgroundConsumer::Helper::kAlways, cli::BackgroundConsumer::Helper::kNever};
  static constexpr std::size_t kPiece = std::size_t{512} << 10;

  std::string write(const std::string& content) {
    const auto path = dir_.path() / "input.txt";
    testing_support::write_bytes(path, content);
    return path.string();
  }
  testing_support::ScopedTempDir dir_;
};

// Text of `size` bytes with a three-byte character every few bytes, so that
// piece boundaries fall inside characters.
std::string accented_text(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += "caf\xC3\xA9 \xE2\x82\xAC 12 ";
  }
  text.resize(size);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) {
    text.back() = 'x';
  }
  return text;
}

TEST_F(BackgroundRead, HandsOnWhatAPlainReadHandsOn) {
  std::vector<std::string> texts = {"", "x", accented_text(kPiece * 4 + 2),
                                    accented_text(std::size_t{10} << 20)};
  // A character cut by the first piece boundary at each of its places.
  for (std::size_t back = 0; back <= 4; ++back) {
    texts.push_back(std::string(kPiece - back, 'x') + "\xE2\x82\xAC" + std::string(5, 'y'));
  }
  for (const auto& text : texts) {
    const std::string path = write(text);
    for (const auto helper : kHelpers) {
      SCOPED_TRACE(std::to_string(text.size()) + " bytes, helper " +
                   std::to_string(static_cast<int>(helper)));
      std::string consumed;
      cli::BackgroundConsumer consumer(
          [&](std::string_view piece) -> base::Result<void> {
            consumed.append(piece);
            return {};
          },
          helper);
      auto source = cli::TextSource::resolve({"p", "--legal", path}, "--legal", "D");
      ASSERT_TRUE(source.read(consumer, true, nullptr));
      ASSERT_TRUE(consumer.finish());
      EXPECT_TRUE(consumed == text);
      std::string again;
      ASSERT_TRUE(source.reread([&](std::string_view piece) -> base::Result<void> {
        again.append(piece);
        return {};
      }));
      EXPECT_TRUE(again == text);
    }
  }
}

TEST_F(BackgroundRead, TextThatIsNotUtf8FailsAsAPlainReadDoes) {
  const std::string text = accented_text(std::size_t{9} << 20);
  const struct {
    std::size_t at;
    const char* bad;
  } cases[] = {
      {0, "\xFF"},
      {kPiece - 1, "\xC3("},           // a cut character that is no character
      {kPiece, "\xED\xA0\x80"},         // a surrogate just after the first cut
      {std::size_t{8} << 20, "\x80"},  // after many pieces
      {text.size(), "\xE2\x82"},       // cut short by the end
  };
  for (const auto& c : cases) {
    std::string content = text.substr(0, c.at) + c.bad;
    if (c.at < text.size()) {
      content += text.substr(c.at);
    }
    const std::string path = write(content);
    const std::string want =
        text_or_error(resolve_input_text({"p", "--medical", path}, "--medical", "D"));
    ASSERT_TRUE(want.starts_with("Error: "));
    for (const auto helper : kHelpers) {
      SCOPED_TRACE(std::to_string(c.at) + ", helper " + std::to_string(static_cast<int>(helper)));
      std::string consumed;
      cli::BackgroundConsumer consumer(
          [&](std::string_view piece) -> base::Result<void> {
            consumed.append(piece);
            return {};
          },
          helper);
      auto source = cli::TextSource::resolve({"p", "--medical", path}, "--medical", "D");
      const auto read = source.read(consumer, false, nullptr);
      ASSERT_FALSE(read);
      EXPECT_EQ("Error: " + base::render_error_report(read.error()), want);
      ASSERT_TRUE(consumer.finish());
      // Whole pieces before the one that holds the bad byte, at most.
      EXPECT_LE(consumed.size(), c.at);
      EXPECT_TRUE(content.compare(0, consumed.size(), consumed) == 0);
    }
  }
}

TEST_F(BackgroundRead, ACheckedRereadStopsBeforeAnyChangedPiece) {
  const std::string text = accented_text(kPiece * 3 + 1000);
  const std::size_t middle = kPiece + kPiece / 2;
  // Each change keeps the file's size, but the last two: a size alone
  // would let the first ones through.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::size_t changed_at;  // the first byte that differs
  } cases[] = {
      {"unchanged", [](const std::filesystem::path&) {}, text.size()},
      {"a byte in the second piece",
       [&](const std::filesystem::path& path) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(middle));
         file.put('#');
       },
       middle},
      {"the first byte",
       [](const std::filesystem::path& path) {
         std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
         file.put('#');
       },
       0},
      {"grown",
       [](const std::filesystem::path& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << "4111111111111111";
       },
       text.size()},
      {"cut short",
       [&](const std::filesystem::path& path) { std::filesystem::resize_file(path, middle); },
       middle},
  };
  for (const auto& c : cases) {
    for (const auto& [plain, helper] : {std::pair{true, kHelpers[0]}, std::pair{false, kHelpers[0]},
                                       std::pair{false, kHelpers[1]}}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? ", plain" : ", helper ") +
                   std::to_string(static_cast<int>(helper)));
      const std::string path = write(text);
      auto source = cli::TextSource::resolve({"p", "--redact", path}, "--redact", "D");
      ASSERT_TRUE(source.check_reread());
      ASSERT_TRUE(source.read([](std::string_view) -> base::Result<void> { return {}; }));
      c.change(path);
      std::string again;
      const common::PieceConsumer collect = [&](std::string_view piece) -> base::Result<void> {
        again.append(piece);
        return {};
      };
      base::Result<void> reread;
      if (plain) {
        reread = source.reread(collect);
      } else {
        cli::BackgroundConsumer consumer(collect, helper);
        // Found by the reading (a size) or by the consumer (a tag).
        reread = source.reread(consumer);
        if (reread) {
          reread = consumer.finish();
        }
      }
      if (std::string_view(c.name) == "unchanged") {
        ASSERT_TRUE(reread);
        EXPECT_TRUE(again == text);
        continue;
      }
      ASSERT_FALSE(reread);
      EXPECT_EQ(base::render_error_report(reread.error()),
                "cannot read '" + path +
                    "' as UTF-8 text\n\nCaused by:\n    the file changed while it was being "
                    "read");
      // Only whole pieces before the change went on.
      EXPECT_LE(again.size(), c.changed_at);
      EXPECT_GE(again.size() + kPiece + 3, std::min(c.changed_at, kPiece * 3));
      EXPECT_TRUE(text.compare(0, again.size(), again) == 0);
    }
  }
}

TEST_F(BackgroundRead, TheConsumersFailureOnAnEarlierPieceComesFirst) {
  // The reading may meet the bad byte in the second piece before the consumer
  // has failed on the first: a plain read would never have got that far.
  const std::string path = write(accented_text(kPiece + 100) + "\xFF");
  for (const auto helper : kHelpers) {
    SCOPED_TRACE(static_cast<int>(helper));
    int calls = 0;
    cli::BackgroundConsumer failing(
        [&](std::string_view) -> base::Result<void> {
          ++calls;
          return base::Error("no room for the piece");
        },
        helper);
    auto source = cli::TextSource::resolve({"p", "--legal", path}, "--legal", "D");
    const auto read = source.read(failing, false, nullptr);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "no room for the piece");
    EXPECT_EQ(calls, 1);

    cli::BackgroundConsumer throwing(
        [](std::string_view) -> base::Result<void> { throw std::bad_alloc(); }, helper);
    auto again = cli::TextSource::resolve({"p", "--legal", path}, "--legal", "D");
    EXPECT_THROW(
        {
          const auto result = again.read(throwing, false, nullptr);
          (void)throwing.finish();
        },
        std::bad_alloc);
  }
}

}  // namespace
