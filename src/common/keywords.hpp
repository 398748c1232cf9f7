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
// must end on character boundaries; bytes that are not UTF-8 are scanned
// without harm (they match nothing). One thread at a time.
class KeywordScanner {
 public:
  explicit KeywordScanner(std::span<const std::string_view> keywords);

  void feed(std::string_view piece);
  // What feed does on processors without AVX2: the automaton alone, byte by
  // byte. Public so that tests compare both paths on every machine.
  void feed_bytewise(std::string_view piece);
  // True once every keyword has occurred: the rest of the text cannot change
  // the hits.
  bool all_found() const { return found_ == all_; }
  KeywordHits hits() const { return KeywordHits(keywords_, found_); }

 private:
  // What the vector filter compares at each position for one keyword of two
  // bytes or more, case folded and repeated across a vector: its first two
  // bytes and its last, `last_offset` bytes on.
  struct alignas(32) Probe {
    std::uint8_t first[32];
    std::uint8_t second[32];
    std::uint8_t last[32];
    std::size_t last_offset;
  };

  // Runs the automaton from s[at] on; stops at n, once every keyword is
  // found, or at the first position at or after `until` where it is back at
  // its root. Returns where it stopped.
  std::size_t run(const unsigned char* s, std::size_t at, std::size_t n, std::size_t until);
  void feed_filtered(const unsigned char* s, std::size_t n);

  std::span<const std::string_view> keywords_;
  // Aho-Corasick automaton over symbol classes (each keyword letter, the
  // space, and one class for everything else). A state is stored as its row
  // offset in `next_` (kStride entries a row), and states with a non-empty
  // match set are numbered last, so that one comparison tells whether to
  // look.
  std::vector<std::uint32_t> next_;  // state + symbol -> state
  std::vector<std::uint64_t> matches_;  // by state / kStride
  std::uint32_t first_matching_ = 0;
  std::uint32_t state_ = 0;
  std::uint64_t found_ = 0;
  std::uint64_t all_ = 0;
  std::vector<Probe> probes_;
  std::vector<std::uint8_t> single_letters_;  // keywords of one byte
  std::size_t longest_ = 0;  // bytes of the longest keyword
  bool escape_i_ = false;    // some keyword holds an i (U+0130 may give it)
  bool escape_k_ = false;    // some keyword holds a k (U+212A gives it)
};

}  // namespace common
