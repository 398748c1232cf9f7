// Differential test: seeded random texts through redact_text and through
// redact.pl, which runs the four patterns as written (with \b, \s and \d) on
// Perl's engine. Reports and counts must agree byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "pci_redactor/blocks.hpp"
#include "pci_redactor/pci_redactor.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

constexpr const char* kPerl = "/usr/bin/perl";

std::string report(const pci_redactor::RedactionResult& r) {
  return "\xF0\x9F\x9B\xA1\xEF\xB8\x8F [RC8.7] Executing PCI-DSS & Data Redaction Scan...\n"
         "   \xE2\x94\x9C\xE2\x94\x80 Cards Redacted:    " + std::to_string(r.cards_redacted) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 CVVs Redacted:     " + std::to_string(r.cvvs_redacted) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 Aadhaars Redacted: " +
         std::to_string(r.aadhaars_redacted) +
         "\n   \xE2\x94\x9C\xE2\x94\x80 PANs Redacted:     " + std::to_string(r.pans_redacted) +
         "\n\n\xF0\x9F\x93\x84 Sanitized Text Output:\n" + r.sanitized_text + "\n\n";
}

// Random texts dense in near-misses of the four patterns. Built from the
// engine's raw output only, so a seed gives the same texts everywhere.
// U+1E99 and U+0130 are left out: Perl's case-insensitive matching folds them
// to two characters, which simple case folding does not.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : engine_(seed) {}

  std::string text(std::size_t tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens; ++i) {
      if (i > 0) {
        out += pick({" ", " ", " ", " ", "", "\n", "\xC2\xA0", "\xE3\x80\x80", "\t", ", "});
      }
      token(out);
    }
    return out;
  }

 private:
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }
  bool chance(std::uint64_t in) { return below(in) == 0; }

  template <std::size_t N>
  const char* pick(const char* const (&choices)[N]) {
    return choices[below(N)];
  }

  void token(std::string& out) {
    switch (below(10)) {
      case 0:
      case 1:
        out += pick({"My", "card", "is", "and", "the", "total", "Zo\xC3\xAB", "na\xC3\xAFve",
                     "caf\xC3\xA9", "e\xCC\x81", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D"
                     "\xE0\xA4\xA4\xE0\xA5\x87", "x", "_", "id", "IS", "PAN", "Aadhaar",
                     "\xC5\xBF", "spin", "cvs", "secure", "\xCE\xA3\xCE\xB9\xCF\x83"});
        break;
      case 2:
        keyword(out);
        out += pick({"", " ", "  ", " is ", "is", ":", " : ", "=", " = ", "\xC2\xA0",
                     "\xE3\x80\x80", " IS ", "is:", "\xE1\xA0\x8E", "\xC2\x85"});
        digits(out, 2 + below(4));
        break;
      case 3:
      case 4:
        grouped(out);
        break;
      case 5:
      case 6:
        digits(out, 1 + below(21));
        break;
      case 7:
        pan(out);
        break;
      case 8:
        out += pick({"\xC2\xB2", "\xCC\x81", "\xE2\x80\x8D", "\xE2\x80\x8C", "\xE1\xA0\x8E", "_",
                     "\xC3\xA9", "\xC3\xB1", "\xE0\xA5\xA6", "\xEF\xBC\x91", "\xC2\x85",
                     "\xE2\x80\xA8", "\xE2\x85\xA0", "\xE2\x84\xAA"});
        break;
      default:
        out += pick({".", ",", ";", "(", ")", "'", "\"", "/", "-", "#", "$", "+", "--"});
        break;
    }
  }

  void keyword(std::string& out) {
    const std::string word = pick({"cvv", "cvc", "security code", "pin"});
    for (const char c : word) {
      if (c == 's' && chance(6)) {
        out += "\xC5\xBF";  // long s, case-folds to s
      } else {
        out += chance(2) ? static_cast<char>(c - ('a' <= c && c <= 'z' ? 'a' - 'A' : 0)) : c;
      }
    }
  }

  // One digit; now and then from another script (fullwidth, Devanagari,
  // Arabic-Indic).
  void digit(std::string& out, int value) {
    switch (below(12)) {
      case 0:
        out += "\xEF\xBC";
        out += static_cast<char>(0x90 + value);
        break;
      case 1:
        out += "\xE0\xA5";
        out += static_cast<char>(0xA6 + value);
        break;
      case 2:
        out += "\xD9";
        out += static_cast<char>(0xA0 + value);
        break;
      default:
        out += static_cast<char>('0' + value);
        break;
    }
  }

  // `count` digits whose Luhn sum is zero half of the time.
  std::vector<int> digit_values(std::size_t count) {
    std::vector<int> values(count);
    for (auto& v : values) {
      v = static_cast<int>(below(10));
    }
    if (count >= 2 && chance(2)) {
      int sum = 0;
      for (std::size_t i = 0; i + 1 < count; ++i) {
        int v = values[count - 2 - i];
        if (i % 2 == 0) {
          v = v * 2 > 9 ? v * 2 - 9 : v * 2;
        }
        sum += v;
      }
      values.back() = (10 - sum % 10) % 10;
    }
    return values;
  }

  void digits(std::string& out, std::size_t count) {
    for (const int v : digit_values(count)) {
      digit(out, v);
    }
  }

  void grouped(std::string& out) {
    const std::size_t groups = 3 + below(3);
    const auto values = digit_values(groups * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0 && i % 4 == 0) {
        out += pick({" ", " ", "-", "-", "\xC2\xA0", "\xE3\x80\x80", "", "  ", "--", "\xE1\xA0\x8E",
                     "\t", "\n", " -"});
      }
      digit(out, values[i]);
    }
  }

  void pan(std::string& out) {
    const bool lower = chance(4);
    const std::size_t letters = chance(5) ? 4 + below(3) : 5;
    for (std::size_t i = 0; i < letters; ++i) {
      out += static_cast<char>((lower ? 'a' : 'A') + below(26));
    }
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>('0' + below(10));
    }
    out += static_cast<char>('A' + below(26));
  }

  std::mt19937_64 engine_;
};

// Fixed texts worth checking beside the random ones: the published test
// numbers in every printed form, inside sentences.
std::vector<std::string> published_texts() {
  std::vector<std::string> texts;
  const auto folder = testing_support::testdata_dir() / "redaction";
  std::ifstream cards_in(folder / "test_card_numbers.json");
  std::ifstream ids_in(folder / "india_id_test_values.json");
  if (!cards_in || !ids_in) {
    ADD_FAILURE() << "test data missing in " << folder;
    return texts;
  }
  const auto cards = nlohmann::json::parse(cards_in);
  for (const auto& entry : cards["entries"]) {
    const std::string text = entry["text"];
    texts.push_back("Card " + text + ", CVV " + text.substr(0, 3) + ".");
  }
  const auto ids = nlohmann::json::parse(ids_in);
  for (const auto& entry : ids["aadhaar"]["entries"]) {
    texts.push_back("Aadhaar: " + entry["text"].get<std::string>());
  }
  for (const auto& entry : ids["pan"]["entries"]) {
    texts.push_back("PAN " + entry["text"].get<std::string>() + ".");
  }
  return texts;
}

TEST(PerlDifferential, RandomAndPublishedTextsAgree) {
  ASSERT_TRUE(std::filesystem::exists(testing_support::host_path(kPerl)))
      << "the differential test needs " << kPerl;
  constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;
  constexpr int kRandomTexts = 400;
  TextGenerator generator(kSeed);
  std::vector<std::string> texts = published_texts();
  texts.push_back("");
  for (int i = 0; i < kRandomTexts; ++i) {
    texts.push_back(generator.text(1 + i % 97));
  }
  texts.push_back(generator.text(5000));  // long enough for every block path

  // The texts go through files: a pipe could not take them all before the
  // peer starts writing its answer. Their names are given relative to the
  // folder, which keeps the command line within Windows' 32,767 characters.
  testing_support::ScopedTempDir dir;
  std::vector<std::string> argv{
      kPerl, (testing_support::source_dir() / "tests/pci_redactor/redact.pl").string()};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto path = dir.path() / ("text-" + std::to_string(i) + ".txt");
    testing_support::write_bytes(path, texts[i]);
    argv.push_back(path.filename().string());
  }
  const auto perl = testing_support::run_process(argv, testing_support::in_dir(dir.path()));
  ASSERT_EQ(perl.status, 0) << perl.err;
  ASSERT_EQ(perl.err, "");

  std::vector<std::string> answers;
  std::size_t start = 0;
  for (std::size_t end; (end = perl.out.find('\0', start)) != std::string::npos; start = end + 1) {
    answers.push_back(perl.out.substr(start, end - start));
  }
  ASSERT_EQ(answers.size(), texts.size());

  int differences = 0;
  std::uint64_t replaced = 0;
  for (std::size_t i = 0; i < texts.size() && differences < 5; ++i) {
    const auto ours = pci_redactor::redact_text(texts[i]);
    replaced += ours.cards_redacted + ours.cvvs_redacted + ours.aadhaars_redacted +
                ours.pans_redacted;
    // The same text cut into small blocks must give the same answer.
    const std::size_t target = i % 8;
    const auto in_blocks = pci_redactor::redact_text(texts[i], pci_redactor::BlockSizes{target});
    for (const auto* got : {&ours, &in_blocks}) {
      if (report(*got) != answers[i]) {
        ++differences;
        ADD_FAILURE() << "text " << i << (got == &ours ? "" : " in small blocks") << ": "
                      << texts[i] << "\nours:\n"
                      << report(*got) << "\nperl:\n"
                      << answers[i];
      }
    }
  }
  // The generator must keep producing real matches, not only near-misses.
  EXPECT_GT(replaced, texts.size());
}

}  // namespace
