/*
 * Exercises the hexadecimal decoder, the curve point check and the Ed25519 verification through
 * their results and exact error texts. Inputs come from three places: encodings written out here,
 * signatures made by a fresh SigningKey, and JSON vectors from the test data folder. The
 * small-order keys are shared by the point check and the forgery test, so a key refused on its own
 * is also shown to be refused during verification. Error texts are compared as well as outcomes,
 * because an input refused at the wrong step would otherwise pass unnoticed.
 */
#include "update/verify.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "support/process.hpp"
#include "update_test_support.hpp"

namespace {

using update::verify_ed25519_hex;
using update_testing::to_hex;

// Throws when the file cannot be opened, and the parser throws on malformed JSON, so a vector test
// fails instead of passing over an empty list.
nlohmann::json read_vectors(const char* name) {
  std::ifstream in(testing_support::testdata_dir() / "ed25519" / name);
  if (!in) {
    throw std::runtime_error(std::string("missing test data ") + name);
  }
  return nlohmann::json::parse(in);
}

// Meant for test data that must be valid hex: a typo there surfaces as its own exception and not
// as a verification result.
std::string bytes_of(const std::string& hex) {
  auto bytes = update::decode_hex(hex);
  if (!bytes) {
    throw std::runtime_error("bad hex in test data");
  }
  return *bytes;
}

// y in little-endian order with the sign bit of x on top.
std::string point_encoding(unsigned char low_byte, unsigned char middle_bytes,
                           unsigned char top_byte) {
  // The fill comes first and both ends are overwritten after it, so bytes 1 to 30 keep the middle
  // value. For example, 0xed, 0xff, 0x7f gives 2^255 - 19, the field prime itself.
  std::string encoded(32, static_cast<char>(middle_bytes));
  encoded.front() = static_cast<char>(low_byte);
  encoded.back() = static_cast<char>(top_byte);
  return encoded;
}

TEST(DecodeHex, AcceptsPairsOfEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(*update::decode_hex(""), "");
  // The explicit length 3 matters: built from the literal alone, the expected string would end at
  // its leading zero byte and be empty.
  EXPECT_EQ(*update::decode_hex("00fFA0"), std::string("\x00\xff\xa0", 3));
  // The length is judged before the characters: " 00" has three of them and is reported as odd,
  // although its space is invalid too. "+0" has an even length, so it reaches the character check,
  // which must refuse a sign that number parsers often accept.
  const struct {
    const char* hex;
    const char* error;
  } errors[] = {
      {"abc", "odd number of hexadecimal digits (3)"},
      {"0g", "invalid hexadecimal character at position 1"},
      {" 00", "odd number of hexadecimal digits (3)"},
      {"+0", "invalid hexadecimal character at position 0"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.hex);
    const auto decoded = update::decode_hex(e.hex);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, e.error);
  }
}

TEST(CheckEd25519Point, DecodesAsRfc8032Section513) {
  // With the sign bit masked off, the first two encode y = 1 and y = p - 1, where x can only be 0
  // and a set sign bit is a contradiction. The two range cases are y = p, the smallest value out
  // of range, and y = 2^255 - 1, the largest that 255 bits hold.
  const struct {
    std::string encoded;
    const char* error;  // nullptr: a curve point
  } cases[] = {
      {point_encoding(0x01, 0x00, 0x80), "x coordinate is zero but its sign bit is set"},
      {point_encoding(0xec, 0xff, 0xff), "x coordinate is zero but its sign bit is set"},
      {point_encoding(0x02, 0x00, 0x00),
       "no x coordinate satisfies the curve equation for this y"},
      {point_encoding(0x07, 0x00, 0x80),
       "no x coordinate satisfies the curve equation for this y"},
      {point_encoding(0xed, 0xff, 0x7f), "y coordinate is not below the field prime 2^255 - 19"},
      {point_encoding(0xff, 0xff, 0xff), "y coordinate is not below the field prime 2^255 - 19"},
      {bytes_of("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_hex(c.encoded));
    const auto checked = update::check_ed25519_point(c.encoded);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// The eight points of order 1, 2, 4 and 8 (each checked with an
// independent Edwards-curve computation: 8 P is the neutral point).
const char* const kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

TEST(CheckEd25519Point, RefusesTheEightPointsOfSmallOrder) {
  // Entries that differ only by 0x80 in the last byte share y and have opposite x. The first two
  // have x = 0 and hence no such partner.
  for (const char* key : kSmallOrderKeys) {
    SCOPED_TRACE(key);
    const auto checked = update::check_ed25519_point(bytes_of(key));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message,
              "the point has small order: signatures checked with it prove nothing");
    // The hex entry point has to apply the same small-order rule as the check on raw bytes.
    EXPECT_FALSE(update::check_public_key_hex(key));
  }
  // A point of large order next to them passes.
  EXPECT_TRUE(update::check_public_key_hex(update_testing::SigningKey().public_key_hex()));
}

TEST(VerifyEd25519Hex, RefusesTheForgeryASmallOrderKeyWouldAccept) {
  // With the neutral point as key, R = the neutral point and S = 0 satisfy
  // the verification equation for every message.
  const std::string neutral = kSmallOrderKeys[0];
  // R takes the first 64 digits and S the last 64, so the forgery has the full 64 bytes and the
  // length check cannot be what refuses it.
  const std::string forged = neutral + std::string(64, '0');
  for (const char* message : {"", "anything at all", kSmallOrderKeys[1]}) {
    SCOPED_TRACE(message);
    const auto verified = verify_ed25519_hex(neutral, message, forged);
    ASSERT_FALSE(verified);
    // rfind with position 0 can match only at the start: it returns 0 when the message begins with
    // this text and npos otherwise.
    EXPECT_EQ(verified.error().message.rfind("Invalid Ed25519 verifying key point: the point has "
                                             "small order",
                                             0),
              0U)
        << verified.error().message;
  }
}

TEST(VerifyEd25519Hex, ReportsTheFirstFailingStep) {
  const update_testing::SigningKey key;
  const std::string message = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const std::string good_key = key.public_key_hex();
  const std::string good_signature = key.sign_hex(message);
  std::string altered_signature = good_signature;
  // Digit 10 lies in R. Swapping it for '0' or '1' always changes it and keeps it valid hex, so
  // this signature passes the decoding and length checks and fails only in the cryptographic step.
  altered_signature[10] = altered_signature[10] == '0' ? '1' : '0';
  const std::string off_curve_key = to_hex(point_encoding(0x02, 0x00, 0x00));

  // Dropping one digit of the key leaves 63, an odd count; dropping two leaves 62, which decode to
  // 31 bytes and fail on length instead. The signature cases follow the same pattern around 128
  // digits.
  const struct {
    std::string key;
    std::string signature;
    const char* error;  // a prefix of the message; nullptr: verifies
  } cases[] = {
      {good_key, good_signature, nullptr},
      {"zz" + good_key.substr(2), good_signature,
       "Invalid public key hex: invalid hexadecimal character at position 0"},
      {good_key.substr(1), good_signature, "Invalid public key hex: odd number"},
      {good_key.substr(2), good_signature, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {good_key + "00", good_signature, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {"", good_signature, "Invalid Ed25519 public key length (must be 32 bytes)"},
      {off_curve_key, good_signature,
       "Invalid Ed25519 verifying key point: no x coordinate satisfies"},
      // The key is judged before the signature.
      {off_curve_key, "xyz", "Invalid Ed25519 verifying key point: "},
      {good_key, good_signature.substr(1), "Invalid signature hex: odd number"},
      {good_key, good_signature + "0", "Invalid signature hex: odd number"},
      {good_key, "q" + good_signature.substr(1), "Invalid signature hex: invalid hexadecimal"},
      {good_key, good_signature + "00", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {good_key, good_signature.substr(2), "Invalid Ed25519 signature length (must be 64 bytes)"},
      {good_key, "", "Invalid Ed25519 signature length (must be 64 bytes)"},
      {good_key, altered_signature, "Ed25519 cryptographic signature mismatch: "},
      {update_testing::SigningKey().public_key_hex(), good_signature,
       "Ed25519 cryptographic signature mismatch: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.signature);
    // The message goes in as its 64 characters of text, exactly as it was signed, and is not
    // decoded from hex.
    const auto verified = verify_ed25519_hex(c.key, message, c.signature);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message;
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message.rfind(c.error, 0), 0U) << verified.error().message;
    }
  }
  // The signed text is taken as it is: another letter case is another message.
  EXPECT_FALSE(verify_ed25519_hex(good_key, "9F86" + message.substr(4), good_signature));
}

// L times the base point is the neutral point, so S + L still satisfies the verification equation
// and only a range check on S can refuse it. The signature stays 64 bytes long, which is why a
// mismatch is expected and not a length error.
TEST(VerifyEd25519Hex, RefusesAnSThatIsNotBelowTheGroupOrder) {
  const update_testing::SigningKey key;
  const std::string message = "digest text";
  const auto verified = verify_ed25519_hex(key.public_key_hex(), message,
                                           update_testing::with_s_plus_order(key.sign_hex(message)));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message.rfind("Ed25519 cryptographic signature mismatch: ", 0), 0U);
}

TEST(VerifyEd25519Hex, AgreesWithTheWycheproofVectors) {
  const auto vectors = read_vectors("wycheproof_ed25519_test.json");
  int checked = 0;
  for (const auto& group : vectors.at("testGroups")) {
    // Key and signature stay in hex as the file gives them, so signatures of a wrong length reach
    // the verifier unchanged; only the message is decoded to bytes.
    const std::string key = group.at("publicKey").at("pk");
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()));
      const auto verified =
          verify_ed25519_hex(key, bytes_of(test.at("msg")), test.at("sig").get<std::string>());
      // Any result other than "valid" must be refused.
      if (test.at("result") == "valid") {
        EXPECT_TRUE(verified) << verified.error().message;
      } else {
        ASSERT_FALSE(verified);
        // Every key in the file is sound; only the signatures are bad.
        const std::string& why = verified.error().message;
        EXPECT_TRUE(why.rfind("Ed25519 cryptographic signature mismatch: ", 0) == 0 ||
                    why == "Invalid Ed25519 signature length (must be 64 bytes)")
            << why;
      }
      ++checked;
    }
  }
  // Comparing with the file's own total catches a loop that skipped groups or tests.
  EXPECT_EQ(checked, vectors.at("numberOfTests").get<int>());
}

TEST(VerifyEd25519Hex, AcceptsTheRfc8032Vectors) {
  const auto vectors = read_vectors("rfc8032_ed25519.json");
  for (const auto& test : vectors.at("tests")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const std::string message = bytes_of(test.at("message"));
    const std::string signature = test.at("signature");
    const auto verified = verify_ed25519_hex(test.at("public_key").get<std::string>(), message,
                                             signature);
    EXPECT_TRUE(verified) << verified.error().message;
    // One bit flipped anywhere in the message makes it fail.
    std::string altered = message.empty() ? std::string(1, '\0') : message;
    // Flips the lowest bit of the middle byte: index 0 for one byte, index 1 for two or three. An
    // empty message has no bit to flip, so a single zero byte takes its place and becomes 0x01.
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
    EXPECT_FALSE(verify_ed25519_hex(test.at("public_key").get<std::string>(), altered, signature));
  }
}

}  // namespace
