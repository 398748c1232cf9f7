/*
 * Checks an edit log that turns an input into a product through keep, skip and write steps. Each
 * test records steps into a log, closes it, then replays the log over the input fed in pieces,
 * collecting the product in a string. Keeps and skips together must span the whole input, while
 * writes consume none of it. Products must not depend on the log's budget or on where the input is
 * cut.
 */
#include "pci_redactor/edits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct StringSink final : common::ByteSink {
  std::string text;
  std::size_t writes = 0;
  base::Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    ++writes;
    return {};
  }
};

// Keeps and skips use only `size`, writes only `bytes`, so the tables fill the other with 0 or {}.
struct Edit {
  char kind;  // 'k'eep, 's'kip, 'w'rite
  std::uint64_t size = 0;
  std::string bytes;
};

// Closes the log too, so a log is recorded once. A failed ASSERT returns from this helper only;
// the calling test carries on.
void record(pci_redactor::EditLog& log, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    switch (e.kind) {
      case 'k':
        ASSERT_TRUE(log.keep(e.size));
        break;
      case 's':
        ASSERT_TRUE(log.skip(e.size));
        break;
      default:
        ASSERT_TRUE(log.write(e.bytes));
    }
  }
  ASSERT_TRUE(log.close());
}

// `piece` must not be zero, or the loop would never advance. Empty input feeds nothing and goes
// straight to finish().
base::Result<std::string> replay(const pci_redactor::EditLog& log, std::string_view input,
                                   std::size_t piece) {
  StringSink made;
  pci_redactor::EditLog::Replay replay(log, made);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    QM_TRY(replay.feed(input.substr(at, piece)));
  }
  QM_TRY(replay.finish());
  return made.text;
}

TEST(EditLog, MakesTheProductFromTheInputCutAnywhere) {
  const std::string long_input(std::size_t{3} << 20, 'x');
  const std::string long_write(std::size_t{1} << 20 | 77, 'y');  // past every buffer
  const struct {
    const char* name;
    std::string input;
    std::vector<Edit> edits;
    std::string want;
  } cases[] = {
      {"kept whole in steps", "abcdef", {{'k', 2, {}}, {'k', 0, {}}, {'k', 4, {}}}, "abcdef"},
      {"replaced in the middle", "card 4111 end", {{'k', 5, {}}, {'s', 4, {}}, {'w', 0, "[X]"}, {'k', 4, {}}},
       "card [X] end"},
      {"written before the skip", "a1234b", {{'k', 1, {}}, {'w', 0, "[X]"}, {'s', 4, {}}, {'k', 1, {}}},
       "a[X]b"},
      {"at both ends", "12ab34", {{'s', 2, {}}, {'w', 0, "<"}, {'k', 2, {}}, {'s', 2, {}}, {'w', 0, ">"}},
       "<ab>"},
      {"written after the last byte", "ab", {{'k', 2, {}}, {'w', 0, "!"}, {'w', 0, "?"}}, "ab!?"},
      {"all replaced", "12345", {{'w', 0, "A"}, {'w', 0, "B"}, {'s', 2, {}}, {'s', 3, {}}}, "AB"},
      {"nothing at all", "", {}, ""},
      {"long kept and written", long_input,
       {{'k', 10, {}}, {'w', 0, long_write}, {'s', 5, {}}, {'k', long_input.size() - 15, {}}},
       long_input.substr(0, 10) + long_write + long_input.substr(15)},
  };
  for (const auto& c : cases) {
    for (const std::size_t budget : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 24}) {
      pci_redactor::EditLog log(budget);
      record(log, c.edits);
      // Input size is keeps plus skips, product size keeps plus writes: "card 4111 end" gives
      // 5+4+4 = 13 and 5+3+4 = 12.
      EXPECT_EQ(log.input_size(), c.input.size()) << c.name;
      EXPECT_EQ(log.product_size(), c.want.size()) << c.name;
      for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 22}) {
        // Single bytes would take over three million feeds for the long input, at each budget.
        if (piece == 1 && c.input.size() > 100'000) {
          continue;
        }
        SCOPED_TRACE(std::string(c.name) + ", budget " + std::to_string(budget) + ", pieces of " +
                     std::to_string(piece));
        const auto made = replay(log, c.input, piece);
        ASSERT_TRUE(made);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(*made == c.want);
      }
    }
  }
}

TEST(EditLog, WritesTheProductInLargePieces) {
  pci_redactor::EditLog log(1 << 20);
  std::string input;
  for (int i = 0; i < 100'000; ++i) {
    input += "card 4111 ok\n";
    ASSERT_TRUE(log.keep(5));
    ASSERT_TRUE(log.skip(4));
    ASSERT_TRUE(log.write("[X]"));
    ASSERT_TRUE(log.keep(4));
  }
  ASSERT_TRUE(log.close());
  StringSink made;
  pci_redactor::EditLog::Replay replay(log, made);
  ASSERT_TRUE(replay.feed(input));
  ASSERT_TRUE(replay.finish());
  EXPECT_EQ(made.text.size(), std::size_t{100'000} * 12);
  // 400,000 edits yield 1,200,000 bytes, so small edits must be gathered before reaching the sink.
  EXPECT_LE(made.writes, 2U);
}

TEST(EditLog, InputOfAnotherLengthIsRefused) {
  pci_redactor::EditLog log(0);
  // The steps span 3+2+1 = 6 input bytes; the written "X" does not count.
  record(log, {{'k', 3, {}}, {'s', 2, {}}, {'w', 0, "X"}, {'k', 1, {}}});
  EXPECT_TRUE(replay(log, "abcdef", 2));
  EXPECT_FALSE(replay(log, "abcdefg", 2));  // longer
  EXPECT_FALSE(replay(log, "abcde", 2));    // shorter
  EXPECT_FALSE(replay(log, "", 2));
}

}  // namespace
