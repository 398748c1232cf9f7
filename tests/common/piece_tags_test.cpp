#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/piece_tags.hpp"

namespace {

using common::PieceTags;

// Bytes that are not all alike, so that a change anywhere is a real change.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Thrown out of the test when no object can be made: GoogleTest reports the
// exception, with libcrypto's reason, as the test's failure.
PieceTags make_tags() {
  auto tags = PieceTags::create();
  if (!tags) {
    throw std::runtime_error(tags.error().message);
  }
  return std::move(tags).value();
}

PieceTags::Tag tag_of(PieceTags& tags, std::uint64_t index, const std::string& bytes) {
  auto tag = tags.tag(index, bytes);
  EXPECT_TRUE(tag) << tag.error().message;
  return tag ? *tag : PieceTags::Tag{};
}

// The second read is checked piece by piece between tags of other pieces, so
// nothing of one piece may carry over into the next one's tag.
TEST(PieceTags, SamePieceAndIndexGiveTheSameTagBetweenOthers) {
  PieceTags tags = make_tags();
  const std::string first = pseudo_random_bytes(4096, 1);
  const std::string second = pseudo_random_bytes(100, 2);
  const auto first_tag = tag_of(tags, 0, first);
  const auto second_tag = tag_of(tags, 1, second);
  const auto empty_tag = tag_of(tags, 2, "");
  EXPECT_EQ(tag_of(tags, 1, second), second_tag);
  EXPECT_EQ(tag_of(tags, 0, first), first_tag);
  EXPECT_EQ(tag_of(tags, 2, ""), empty_tag);
  EXPECT_EQ(tag_of(tags, 0, first), first_tag);
}

// Whatever changed between the reads, in the bytes or in which piece they
// are, the tag must not survive it.
TEST(PieceTags, AnyChangeChangesTheTag) {
  constexpr std::uint64_t kIndex = 5;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t index;
    std::string (*change)(std::string);
  };
  const Case cases[] = {
      {"first byte, one bit", 1000, kIndex, [](std::string s) { s.front() ^= 1; return s; }},
      {"middle byte, one bit", 1000, kIndex, [](std::string s) { s[500] ^= 1; return s; }},
      {"last byte, one bit", 1000, kIndex, [](std::string s) { s.back() ^= 1; return s; }},
      {"last byte of a 512 KiB piece", 512 * 1024, kIndex,
       [](std::string s) { s.back() ^= 0x80; return s; }},
      {"byte added at the end", 1000, kIndex, [](std::string s) { return s + '\0'; }},
      {"byte added in the middle", 1000, kIndex,
       [](std::string s) { return s.insert(500, 1, 'x'); }},
      {"last byte removed", 1000, kIndex, [](std::string s) { s.pop_back(); return s; }},
      {"first byte removed", 1000, kIndex, [](std::string s) { return s.substr(1); }},
      {"two bytes swapped", 1000, kIndex,
       [](std::string s) {
         std::swap(s[10], s[11]);
         return s;
       }},
      {"next index", 1000, kIndex + 1, [](std::string s) { return s; }},
      {"index zero", 1000, 0, [](std::string s) { return s; }},
      {"index differing above 32 bits", 1000, kIndex + (std::uint64_t{1} << 32),
       [](std::string s) { return s; }},
      {"index differing in the top bit", 1000, kIndex | (std::uint64_t{1} << 63),
       [](std::string s) { return s; }},
      {"empty piece", 1000, kIndex, [](std::string) { return std::string(); }},
  };
  PieceTags tags = make_tags();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = pseudo_random_bytes(c.size, 3);
    const std::string changed = c.change(original);
    if (c.index == kIndex) {
      ASSERT_NE(changed, original);
    }
    EXPECT_NE(tag_of(tags, c.index, changed), tag_of(tags, kIndex, original));
  }
}

TEST(PieceTags, EmptyPiecesAreTaggedByIndexAndLength) {
  PieceTags tags = make_tags();
  const auto empty = tag_of(tags, 0, "");
  EXPECT_EQ(tag_of(tags, 0, ""), empty);
  EXPECT_NE(tag_of(tags, 1, ""), empty);
  // GHASH pads to 16 bytes with zeros: only the length in the tag tells
  // these apart.
  EXPECT_NE(tag_of(tags, 0, std::string(1, '\0')), empty);
  EXPECT_NE(tag_of(tags, 0, std::string(16, '\0')), tag_of(tags, 0, std::string(15, '\0')));
}

// The key is what keeps a tag from being made without the object: two
// objects must not share one.
TEST(PieceTags, EachObjectHasItsOwnKey) {
  PieceTags one = make_tags();
  PieceTags other = make_tags();
  for (const std::string& piece : {std::string(), pseudo_random_bytes(777, 4)}) {
    SCOPED_TRACE(piece.size());
    EXPECT_NE(tag_of(one, 9, piece), tag_of(other, 9, piece));
  }
}

TEST(PieceTags, PiecesOfSomeMebibytes) {
  PieceTags tags = make_tags();
  std::string piece = pseudo_random_bytes(5 * 1024 * 1024 + 3, 5);
  const auto tag = tag_of(tags, 42, piece);
  EXPECT_EQ(tag_of(tags, 42, piece), tag);
  piece[piece.size() / 2] ^= 0x10;
  EXPECT_NE(tag_of(tags, 42, piece), tag);
}

// A moved object keeps its key: tags made before the move still check out,
// and the object moved over loses its own key (and frees it once).
TEST(PieceTags, MovingKeepsTheKey) {
  const std::string piece = pseudo_random_bytes(300, 6);
  PieceTags original = make_tags();
  const auto before = tag_of(original, 3, piece);

  PieceTags moved(std::move(original));
  EXPECT_EQ(tag_of(moved, 3, piece), before);

  PieceTags target = make_tags();
  const auto target_own = tag_of(target, 3, piece);
  target = std::move(moved);
  EXPECT_EQ(tag_of(target, 3, piece), before);
  EXPECT_NE(tag_of(target, 3, piece), target_own);
}

}  // namespace
