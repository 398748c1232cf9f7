/*
 * Checks sha256_hex against NIST response files kept in the test data folder. One test hashes
 * listed messages; the other follows a chain in which digests feed later inputs. Hex from the
 * files is turned into raw bytes before hashing, because the function takes bytes and returns hex
 * text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/digest.hpp"
#include "support/process.hpp"

namespace {

// Two digits make one byte, so "616263" gives "abc"; an odd last digit is ignored.
std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Checks every "Len/Msg/MD" record of a NIST CAVP response file.
void check_response_file(const std::string& name) {
  std::ifstream in(testing_support::testdata_dir() / "sha256" / name);
  ASSERT_TRUE(in) << name;
  std::string line;
  long long length = -1;
  std::string message;
  int checked = 0;
  while (std::getline(in, line)) {
    // getline removes the line feed but not a carriage return, which would spoil the digest
    // comparison.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.rfind("Len = ", 0) == 0) {
      length = std::stoll(line.substr(6));
    } else if (line.rfind("Msg = ", 0) == 0) {
      message = hex_to_bytes(line.substr(6));
    } else if (line.rfind("MD = ", 0) == 0) {
      // Len counts bits, hence the division by 8. The empty message is listed as Len = 0 with a
      // filler byte, which this cut removes.
      const std::string input = message.substr(0, static_cast<std::size_t>(length / 8));
      EXPECT_EQ(common::sha256_hex(input), line.substr(5)) << name << " Len=" << length;
      ++checked;
    }
  }
  // A file without a single record must fail, not pass unchecked.
  EXPECT_GT(checked, 0);
}

TEST(Sha256Hex, MatchesNistShortAndLongMessages) {
  check_response_file("SHA256ShortMsg.rsp");
  check_response_file("SHA256LongMsg.rsp");
}

TEST(Sha256Hex, MatchesNistMonteCarloChain) {
  std::ifstream in(testing_support::testdata_dir() / "sha256" / "SHA256Monte.rsp");
  ASSERT_TRUE(in);
  std::string line;
  std::string seed;
  std::vector<std::string> expected;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.rfind("Seed = ", 0) == 0) {
      seed = hex_to_bytes(line.substr(7));
    } else if (line.rfind("MD = ", 0) == 0) {
      expected.push_back(line.substr(5));
    }
  }
  ASSERT_FALSE(expected.empty());
  std::string md = seed;
  for (const auto& want : expected) {
    std::string m0 = md;
    std::string m1 = md;
    std::string m2 = md;
    // Each round hashes the last three digests joined, 96 bytes in all. After 1000 rounds the
    // newest digest is the checkpoint and fills all three places for the next one.
    for (int i = 0; i < 1000; ++i) {
      const std::string digest = hex_to_bytes(common::sha256_hex(m0 + m1 + m2));
      m0 = m1;
      m1 = m2;
      m2 = digest;
    }
    md = m2;
    // Stops at the first mismatch, since the later checkpoints build on this one.
    ASSERT_EQ(md, hex_to_bytes(want));
  }
}

}  // namespace
