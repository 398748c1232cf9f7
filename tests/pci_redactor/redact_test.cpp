#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include "common/spill.hpp"
#include "common/utf8.hpp"
#include "pci_redactor/blocks.hpp"
#include "pci_redactor/edits.hpp"
#include "pci_redactor/pci_redactor.hpp"
#include "support/process.hpp"

namespace {

using pci_redactor::luhn_valid;
using pci_redactor::redact_text;
using pci_redactor::RedactionResult;

constexpr const char* kCard = "[REDACTED-PCI-DSS-CARD]";
constexpr const char* kCvv = "CVV: [REDACTED-CVV]";
constexpr const char* kAadhaar = "[REDACTED-AADHAAR]";
constexpr const char* kPan = "[REDACTED-PAN]";

struct Want {
  std::string text;
  std::uint64_t cards = 0;
  std::uint64_t cvvs = 0;
  std::uint64_t aadhaars = 0;
  std::uint64_t pans = 0;
};

void expect_result(const RedactionResult& got, const Want& want) {
  EXPECT_EQ(got.sanitized_text, want.text);
  EXPECT_EQ(got.cards_redacted, want.cards);
  EXPECT_EQ(got.cvvs_redacted, want.cvvs);
  EXPECT_EQ(got.aadhaars_redacted, want.aadhaars);
  EXPECT_EQ(got.pans_redacted, want.pans);
}

// Collects what a stream writes.
struct StringSink final : common::ByteSink {
  std::string text;
  base::Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
};

// The streaming path: the text fed in pieces of `piece` bytes, the product
// collected from the sink. A well-formed text goes in as the mode hands on a
// checked file, with no second check. The same text is also streamed into
// an edit log, which, replayed over the text, must give the same product.
RedactionResult redact_streamed(std::string_view text, pci_redactor::BlockSizes sizes,
                                std::size_t piece) {
  using Pieces = pci_redactor::RedactionStream::Pieces;
  const Pieces pieces = common::is_valid_utf8(text) ? Pieces::kValidUtf8 : Pieces::kAnyBytes;
  const auto stream_into = [&](auto& sink) {
    pci_redactor::RedactionStream stream(sink, sizes, pieces);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      EXPECT_TRUE(stream.push(text.substr(at, piece)));
    }
    EXPECT_TRUE(stream.finish());
    return stream.counts();
  };
  StringSink sink;
  RedactionResult result = stream_into(sink);
  result.sanitized_text = std::move(sink.text);

  pci_redactor::EditLog edits(1000);  // spilled beyond a few replacements
  const RedactionResult counted = stream_into(edits);
  EXPECT_TRUE(edits.close());
  EXPECT_EQ(edits.input_size(), text.size());
  StringSink edited;
  pci_redactor::EditLog::Replay replay(edits, edited);
  for (std::size_t at = 0; at < text.size(); at += piece + 1) {
    EXPECT_TRUE(replay.feed(text.substr(at, piece + 1)));
  }
  EXPECT_TRUE(replay.finish());
  EXPECT_TRUE(edited.text == result.sanitized_text) << "edited text differs";
  EXPECT_EQ(counted.cards_redacted, result.cards_redacted);
  EXPECT_EQ(counted.cvvs_redacted, result.cvvs_redacted);
  EXPECT_EQ(counted.aadhaars_redacted, result.aadhaars_redacted);
  EXPECT_EQ(counted.pans_redacted, result.pans_redacted);
  return result;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    out += part;
  }
  return out;
}

nlohmann::json load_json(const std::string& name) {
  std::ifstream in(testing_support::testdata_dir() / "redaction" / name);
  if (!in) {
    ADD_FAILURE() << "cannot open " << name;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

TEST(RedactText, DemonstrationText) {
  const auto got = redact_text(
      "My card is 49927398716 and CVV is 921. My Aadhaar is 1234 5678 9012 and PAN is "
      "ABCDE1234F.");
  expect_result(got, {cat({"My card is ", kCard, " and ", kCvv, ". My Aadhaar is ", kAadhaar,
                           " and PAN is ", kPan, "."}),
                      1, 1, 1, 1});
}

TEST(RedactText, EdgeCases) {
  // Code points used below: U+00A0 no-break space, U+3000 ideographic space,
  // U+180E (not white space), U+00B2 superscript two (no word character),
  // U+0301 combining acute and U+200D joiner (word characters), U+017F long s,
  // U+FF11.. fullwidth digits, U+0966.. Devanagari digits.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string mongolian = "\xE1\xA0\x8E";
  const std::string fullwidth_card =
      "\xEF\xBC\x94\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91"
      "\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x91"
      "\xEF\xBC\x91\xEF\xBC\x91";
  const std::string devanagari_aadhaar =
      "\xE0\xA5\xA7\xE0\xA5\xA8\xE0\xA5\xA9\xE0\xA5\xAA \xE0\xA5\xAB\xE0\xA5\xAC\xE0\xA5\xAD"
      "\xE0\xA5\xAE \xE0\xA5\xAF\xE0\xA5\xA6\xE0\xA5\xA7\xE0\xA5\xA8";
  const struct {
    const char* name;
    std::string text;
    Want want;
  } cases[] = {
      {"empty", "", {""}},
      {"nothing to find", "Nothing to see here, 12:30 on 2024-01-05.",
       {"Nothing to see here, 12:30 on 2024-01-05."}},
      // Card pass.
      {"spaces", "4111 1111 1111 1111", {kCard, 1}},
      {"hyphens", "4111-1111-1111-1111", {kCard, 1}},
      {"mixed separators", "4111 1111-1111 1111", {kCard, 1}},
      {"no separators", "4111111111111111", {kCard, 1}},
      {"unicode spaces", "4111" + nbsp + "1111" + ideographic + "1111 1111", {kCard, 1}},
      {"several", "cards 4111111111111111, 5555555555554444 and 49927398717.",
       {cat({"cards ", kCard, ", ", kCard, " and 49927398717."}), 2}},
      {"11 digits", "49927398716", {kCard, 1}},
      {"19 digits", "6205500000000000004", {kCard, 1}},
      {"luhn fails", "49927398717", {"49927398717"}},
      {"10 digits", "4992739871", {"4992739871"}},
      {"20 digits, luhn-valid", "41111111111111111115", {"41111111111111111115"}},
      // Failing the Luhn test, the grouped number is left to the Aadhaar pass.
      {"grouped, luhn fails", "4111 1111 1111 1112", {cat({kAadhaar, " 1112"}), 0, 0, 1}},
      {"two spaces", "pay 4111  1111 1111 1111 now",
       {cat({"pay 4111  ", kAadhaar, " now"}), 0, 0, 1}},
      {"two hyphens", "4111--1111-1111-1111", {cat({"4111--", kAadhaar}), 0, 0, 1}},
      {"U+180E is no separator", "4111" + mongolian + "1111 1111 1111",
       {"4111" + mongolian + kAadhaar, 0, 0, 1}},
      // Word boundaries.
      {"letter before", "x4111111111111111", {"x4111111111111111"}},
      {"letter after", "4111111111111111x", {"4111111111111111x"}},
      {"underscore before", "_4111111111111111", {"_4111111111111111"}},
      {"underscore after", "4111111111111111_", {"4111111111111111_"}},
      {"accented letter before", "\xC3\xA9" "4111111111111111",
       {"\xC3\xA9" "4111111111111111"}},
      {"combining mark after", "4111111111111111\xCC\x81", {"4111111111111111\xCC\x81"}},
      {"joiner after", "4111111111111111\xE2\x80\x8D", {"4111111111111111\xE2\x80\x8D"}},
      {"superscript two before", "\xC2\xB2" "4111111111111111", {"\xC2\xB2" + std::string(kCard), 1}},
      {"U+180E after", "4111111111111111" + mongolian, {kCard + mongolian, 1}},
      {"aadhaar, letter before", "x1234 5678 9012", {"x1234 5678 9012"}},
      {"aadhaar, underscore after", "1234 5678 9012_", {"1234 5678 9012_"}},
      // Security-code pass.
      {"cvv is", "CVV is 921.", {cat({kCvv, "."}), 0, 1}},
      {"cvc colon", "My CVC: 1234.", {cat({"My ", kCvv, "."}), 0, 1}},
      {"security code equals", "security code=123", {kCvv, 0, 1}},
      {"spaced equals", "Security Code = 123", {kCvv, 0, 1}},
      {"pin colon", "pin:1234", {kCvv, 0, 1}},
      {"PIN glued", "PIN1234", {kCvv, 0, 1}},
      {"is glued", "cvvis123", {kCvv, 0, 1}},
      {"IS in capitals", "pin IS 123", {kCvv, 0, 1}},
      {"long s", "\xC5\xBF" "ecurity code 123", {kCvv, 0, 1}},
      {"unicode spaces", "cvv" + ideographic + " is " + nbsp + "9876", {kCvv, 0, 1}},
      {"fullwidth digits", "cvv \xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", {kCvv, 0, 1}},
      {"five digits", "cvv 12345", {"cvv 12345"}},
      {"two digits", "cvv 12", {"cvv 12"}},
      {"is and colon", "cvv is: 123", {"cvv is: 123"}},
      {"word before", "mycvv 123", {"mycvv 123"}},
      {"letters after", "cvv 123abc", {"cvv 123abc"}},
      {"two spaces inside keyword", "security  code 123", {"security  code 123"}},
      {"U+180E is no space", "pin" + mongolian + "123", {"pin" + mongolian + "123"}},
      // A four-digit code takes the first group before the Aadhaar pass runs.
      {"pass order", "pin 1234 5678 9012", {cat({kCvv, " 5678 9012"}), 0, 1}},
      // PAN pass.
      {"pan", "PAN is ABCDE1234F.", {cat({"PAN is ", kPan, "."}), 0, 0, 0, 1}},
      {"pan lower case", "abcde1234f", {"abcde1234f"}},
      {"pan letter after", "ABCDE1234FG", {"ABCDE1234FG"}},
      {"pan letter before", "XABCDE1234F", {"XABCDE1234F"}},
      {"pan accented letter before", "\xC3\x89" "ABCDE1234F", {"\xC3\x89" "ABCDE1234F"}},
      {"pan combining mark after", "ABCDE1234F\xCC\x81", {"ABCDE1234F\xCC\x81"}},
      // Digits of other scripts.
      {"fullwidth card", fullwidth_card, {fullwidth_card}},
      {"devanagari aadhaar", devanagari_aadhaar, {kAadhaar, 0, 0, 1}},
  };
  // Blocks of no target size are cut after every character where a cut may
  // go. The streaming path gets the text in pieces: of one byte, so that a
  // piece ends at and around every cut, and of a few sizes that cut
  // characters and matches in other places.
  // With no punctuation window, cuts of the other kinds (inside blank runs,
  // between characters no match can hold) are taken wherever they may go.
  // Streams that give up waiting for a cut at once redact pass by pass, with
  // blank runs squeezed as soon as they can be.
  const pci_redactor::BlockSizes block_sizes[] = {{0},       {1},          {3},
                                                  {1000},    {0, 0},       {2, 0},
                                                  {0, 0, 0, 0}, {1000, 64 << 10, 5, 2}};
  const std::size_t pieces[] = {1, 2, 3, 7, 1000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_result(redact_text(c.text), c.want);
    for (const auto sizes : block_sizes) {
      SCOPED_TRACE(testing::Message() << "blocks of " << sizes.target);
      expect_result(redact_text(c.text, sizes), c.want);
      for (const std::size_t piece : pieces) {
        if (sizes.target % 2 == 0) {
          SCOPED_TRACE(testing::Message() << "pieces of " << piece);
          expect_result(redact_streamed(c.text, sizes, piece), c.want);
        }
      }
    }
  }
}

TEST(RedactText, LongBlankRunAfterKeywordEndsInTime) {
  // Without possessive blank runs this took time quadratic in the run length
  // and ran into the matcher's limits.
  std::string text = "cvv" + std::string(200'000, ' ') + "x";
  expect_result(redact_text(text), {text});
  text.back() = '7';
  text += "123";
  expect_result(redact_text(text), {kCvv, 0, 1});
}

TEST(RedactText, MalformedUtf8IsCopiedAndTheRestStillRedacted) {
  const std::string text = "\xFF card 4111111111111111 \xC3 cvv 123 \xE2\x82";
  expect_result(redact_text(text), {cat({"\xFF card ", kCard, " \xC3 ", kCvv, " \xE2\x82"}),
                                    1, 1});
}

TEST(RedactText, LargeTextMatchesItsPieces) {
  // Many pieces joined by new lines give the pieces' results joined the same
  // way, whole and streamed. At about 48 MiB the text spans hundreds of
  // blocks.
  const std::string piece = "a 4111111111111111, b pin 1234; c 1234-5678-9012 (d ABCDE1234F).\n";
  const auto one = redact_text(piece);
  std::string text;
  std::string want;
  constexpr int kPieces = 800'000;
  for (int i = 0; i < kPieces; ++i) {
    text += piece;
    want += one.sanitized_text;
  }
  for (const auto& got : {redact_text(text),
                          redact_streamed(text, pci_redactor::kDefaultBlockSizes, 1 << 19)}) {
    EXPECT_TRUE(got.sanitized_text == want);  // not printed: 60 MiB
    EXPECT_EQ(got.cards_redacted, kPieces);
    EXPECT_EQ(got.cvvs_redacted, kPieces);
    EXPECT_EQ(got.aadhaars_redacted, kPieces);
    EXPECT_EQ(got.pans_redacted, kPieces);
  }
}

TEST(RedactText, LongStretchWithoutCutAfterBlocks) {
  // Some blocks of prose, then megabytes of text where no block can end: the
  // stream holds it back until the end, where the rest is one block.
  std::string prose;
  while (prose.size() < (std::size_t{512} << 10)) {
    prose += "Paid with 4111 1111 1111 1111, thanks. ";
  }
  std::string filler;
  while (filler.size() < (std::size_t{5} << 20)) {
    filler += "lorem ipsum dolor sit amet\n";
  }
  const std::string tail = " pin 1234 and ABCDE1234F";
  const auto one = redact_text(prose);
  ASSERT_GT(one.cards_redacted, 0u);
  const std::string text = prose + filler + tail;
  for (const auto& got : {redact_text(text),
                          redact_streamed(text, pci_redactor::kDefaultBlockSizes, 1 << 19)}) {
    EXPECT_TRUE(got.sanitized_text ==
                one.sanitized_text + filler + " " + kCvv + " and " + kPan);
    EXPECT_EQ(got.cards_redacted, one.cards_redacted);
    EXPECT_EQ(got.cvvs_redacted, 1u);
    EXPECT_EQ(got.pans_redacted, 1u);
  }
}

TEST(LuhnValid, Rules) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"49927398716", true},
      {"49927398717", false},
      {"", false},
      {"no digits", false},
      {"0000000000", false},    // 10 digits
      {"00000000000", true},    // 11 digits, sum 0
      {"4111111111111111", true},
      {"4111-1111 1111x1111", true},  // other characters are skipped
      {"6205500000000000004", true},  // 19 digits
      {"41111111111111111115", false},  // 20 digits, although the sum is right
      {"\xEF\xBC\x94\xEF\xBC\x99\xEF\xBC\x99\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x93\xEF\xBC\x99"
       "\xEF\xBC\x98\xEF\xBC\x97\xEF\xBC\x91\xEF\xBC\x96",
       false},  // 49927398716 in fullwidth digits: no ASCII digit at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(luhn_valid(c.text), c.want);
  }
}

TEST(LuhnValid, PublishedTestCardNumbers) {
  const auto data = load_json("test_card_numbers.json");
  ASSERT_FALSE(data["entries"].empty());
  for (const auto& entry : data["entries"]) {
    const std::string text = entry["text"];
    const std::string digits = entry["digits"];
    SCOPED_TRACE(text);
    EXPECT_EQ(luhn_valid(digits), entry["luhn_valid"].get<bool>());
    EXPECT_EQ(luhn_valid(text), entry["luhn_valid"].get<bool>());
  }
}

TEST(RedactText, PublishedTestCardNumbers) {
  // The printed forms that are neither one run nor four groups of four
  // (4-6-5, 4-4-4-4-3, ...) are covered by the differential test.
  const std::regex four_groups(R"(\d{4}([ -]\d{4}){3})");
  const auto data = load_json("test_card_numbers.json");
  for (const auto& entry : data["entries"]) {
    const std::string text = entry["text"];
    const std::string digits = entry["digits"];
    const bool valid = entry["luhn_valid"];
    SCOPED_TRACE(text);
    const auto plain = redact_text("Paid with " + digits + " today.");
    if (valid && digits.size() >= 11 && digits.size() <= 19) {
      expect_result(plain, {cat({"Paid with ", kCard, " today."}), 1});
    } else {
      expect_result(plain, {"Paid with " + digits + " today."});
    }
    if (std::regex_match(text, four_groups)) {
      const auto grouped = redact_text("(" + text + ")");
      if (valid) {
        expect_result(grouped, {cat({"(", kCard, ")"}), 1});
      } else {
        expect_result(grouped, {cat({"(", kAadhaar, text.substr(14), ")"}), 0, 0, 1});
      }
    }
  }
}

TEST(RedactText, PublishedIndianIdValues) {
  const auto data = load_json("india_id_test_values.json");
  const std::regex grouped(R"(\d{4}([ -])\d{4}\1\d{4})");
  for (const auto& entry : data["aadhaar"]["entries"]) {
    const std::string text = entry["text"];
    const std::string digits = entry["digits"];
    SCOPED_TRACE(text);
    const auto got = redact_text(text);
    const auto at = text.find(digits);
    if (std::regex_match(text, grouped)) {
      expect_result(got, {kAadhaar, 0, 0, 1});
    } else if (at != std::string::npos && luhn_valid(digits)) {
      // Twelve digits in one run are the card pass's, when the Luhn test
      // passes; the Aadhaar pattern needs its separators.
      expect_result(got, {text.substr(0, at) + kCard + text.substr(at + digits.size()), 1});
    } else {
      expect_result(got, {text});  // colons separate nothing
    }
  }
  const std::regex pan(R"([A-Z]{5}[0-9]{4}[A-Z])");
  for (const auto& entry : data["pan"]["entries"]) {
    const std::string text = entry["text"];
    SCOPED_TRACE(text);
    const auto got = redact_text(text);
    if (entry["shape_AAAAA9999A"].get<bool>()) {
      expect_result(got, {std::regex_replace(text, pan, kPan), 0, 0, 0, 1});
    } else {
      expect_result(got, {text});
    }
  }
}


// One block for the whole text: no cut at all, the reference for the cuts.
constexpr pci_redactor::BlockSizes kOneBlock{std::numeric_limits<std::size_t>::max()};

// Seeded texts without any punctuation where a plain cut could go, made of
// pieces of matches, near-misses and the characters around them, some in
// long runs.
std::string text_without_punctuation(std::mt19937& random, std::size_t size) {
  static const char* const kTokens[] = {
      "4111", "1111", "4111111111111111", "49927398716", "1234 5678 9012", "0",
      " ", "  ", "\n", "\t", "-", ":", "=", "cvv", "CVV", "pin", "Pin", "is", "security code",
      "code", "ABCDE", "1234F", "ABCDE1234F", "a", "x", "_", "se", "\xE4\xB8\xAD\xE6\x96\x87",
      "\xE3\x81\x82", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", "\xE0\xA5\xA7\xE0\xA5\xA8",
      "\xE3\x80\x80", "\xC2\xA0", "\xC5\xBF", "\xE2\x80\x8D", "\xCC\x81", "\xC3\xA9"};
  constexpr std::size_t kCount = sizeof kTokens / sizeof kTokens[0];
  std::uniform_int_distribution<std::size_t> pick(0, kCount - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  std::string text;
  while (text.size() < size) {
    const std::string_view token = kTokens[pick(random)];
    const int repeat = roll(random) < 3 ? 100 + roll(random) * 5 : 1;
    for (int i = 0; i < repeat; ++i) {
      text += token;
    }
  }
  return text;
}

TEST(RedactText, CutsWithoutPunctuationKeepTheResult) {
  std::mt19937 random(12);
  const pci_redactor::BlockSizes block_sizes[] = {
      {1, 0}, {7, 0}, {100, 0}, {1000, 64}, {1, 0, 0, 0}, {100, 0, 700, 1}, {7, 0, 3, 300}};
  for (int round = 0; round < 60; ++round) {
    const std::string text = text_without_punctuation(random, 4000 + 200 * round);
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto whole = redact_text(text, kOneBlock);
    const Want want{whole.sanitized_text, whole.cards_redacted, whole.cvvs_redacted,
                    whole.aadhaars_redacted, whole.pans_redacted};
    expect_result(redact_text(text), want);
    for (const auto sizes : block_sizes) {
      SCOPED_TRACE(testing::Message() << "blocks of " << sizes.target);
      expect_result(redact_text(text, sizes), want);
      expect_result(redact_streamed(text, sizes, 1 + round * 37 % 500), want);
    }
  }
}

TEST(RedactionStream, HoldsLittleOfLongTextWithoutPunctuation) {
  const std::string ideographic_space = "\xE3\x80\x80";
  const struct {
    const char* name;
    std::string_view head;
    std::string stretch;  // repeated to make the text
    std::string tail;
  } cases[] = {
      {"chinese", "", "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE5\xAD\x97", " pin 1234"},
      {"chinese with digits", "", "\xE4\xB8\xAD 4111111111111111 \xE6\x96\x87", ""},
      {"kana with ideographic spaces", "", "\xE3\x81\x82\xE3\x80\x80\xE3\x81\x84", ""},
      {"digits", "", "1", " 4111111111111111"},
      {"devanagari digits", "", "\xE0\xA5\xA7", ""},
      {"letters", "", "a", ""},
      {"capitals", "", "ABCDE", " ABCDE1234F"},
      {"blanks", "", " ", "cvv 123"},
      {"lines after words", "", "the\n\n\n\n", ""},
      {"words", "", "the customer called about an order\n", " PIN 1234"},
      {"single digits", "", "1 ", ""},
      {"mixed", "", "ab 12 CD:34=ef-56\t", ""},
      // Chains of would-be matches, each overlapping the next: no cut at all.
      {"digit groups", "", "1234 ", ""},
      {"card groups", "", "4111 1111 1111 1111 ", "1234"},
      {"dashed groups", "", "1234-5678-", "9012"},
      {"keywords", "", "cvv ", "123"},
      {"keywords and numbers", "", "pin 1234 cvv ", "12"},
      {"pans", "", "ABCDE1234F ", ""},
      {"keyword before blanks, a code after", "cvv", " ", "123"},
      {"keyword before blanks, no code after", "security code is", "\t " + ideographic_space,
       "12"},
      {"keyword before two blank runs", "pin  ", "\n", ":" + std::string(70'000, ' ') + "1234"},
  };
  constexpr std::size_t kSize = std::size_t{8} << 20;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kMostHeld = std::size_t{1} << 20;
  pci_redactor::BlockSizes sizes = pci_redactor::kDefaultBlockSizes;
  sizes.longest_wait = kMostHeld - kPiece;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    text.reserve(kSize + c.head.size() + c.stretch.size() + c.tail.size());
    text += c.head;
    while (text.size() < kSize) {
      text += c.stretch;
    }
    text += c.tail;
    StringSink sink;
    pci_redactor::RedactionStream stream(sink, sizes);
    std::size_t most_held = 0;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      ASSERT_TRUE(stream.push(std::string_view(text).substr(at, kPiece)));
      most_held = std::max(most_held, stream.held());
    }
    ASSERT_TRUE(stream.finish());
    EXPECT_LE(most_held, kMostHeld);
    const auto whole = redact_text(text, kOneBlock);
    EXPECT_TRUE(sink.text == whole.sanitized_text);  // not printed: megabytes
    EXPECT_EQ(stream.counts().cards_redacted, whole.cards_redacted);
    EXPECT_EQ(stream.counts().cvvs_redacted, whole.cvvs_redacted);
    EXPECT_EQ(stream.counts().aadhaars_redacted, whole.aadhaars_redacted);
    EXPECT_EQ(stream.counts().pans_redacted, whole.pans_redacted);
  }
}

}  // namespace
