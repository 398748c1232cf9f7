#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

// The keyword test of the document formatters: the text is lower-cased with
// the default full mapping, and a keyword occurs when its bytes appear
// anywhere in that copy, inside longer words included ("bp" in "subpoena").
// Keywords are lower-case ASCII letters and spaces, at most 64 to a list, and
// the list must outlive what is built from it.
namespace common {

// Which keywords of a list occur in a text. Immutable; safe to share.
class KeywordHits {
 public:
  KeywordHits(std::span<const std::string_view> keywords, std::uint64_t found)
      : keywords_(keywords), found_(found) {}

  // `keyword` must be on the list.
  bool contains(std::string_view keyword) const;
  bool contains_any(std::initializer_list<std::string_view> keywords) const;

 private:
  std::span<const std::string_view> keywords_;
  std::uint64_t found_;
};

// The keywords of `keywords` that occur in `text`, which is lower-cased whole.
KeywordHits find_keywords(std::string_view text, std::span<const std::string_view> keywords);

// The same test over a text that arrives in pieces, in memory independent of
// its length: gives what find_keywords gives for the pieces joined. Pieces
// must be UTF-8 that ends on character boundaries. One thread at a time.
class KeywordScanner {
 public:
  explicit KeywordScanner(std::span<const std::string_view> keywords);

  void feed(std::string_view piece);
  // True once every keyword has occurred: the rest of the text cannot change
  // the hits.
  bool all_found() const { return found_ == all_; }
  KeywordHits hits() const { return KeywordHits(keywords_, found_); }

 private:
  void step(std::uint8_t symbol);

  std::span<const std::string_view> keywords_;
  // Aho-Corasick automaton over symbol classes (each keyword letter, the
  // space, and one class for everything else); states with a non-empty match
  // set are numbered last, so that one comparison tells whether to look.
  std::vector<std::uint16_t> next_;  // state * kSymbols + symbol -> state
  std::vector<std::uint64_t> matches_;
  std::uint16_t first_matching_ = 0;
  std::uint16_t state_ = 0;
  std::uint64_t found_ = 0;
  std::uint64_t all_ = 0;
};

}  // namespace common
