#pragma once

// Builds WAV files byte by byte, so that tests can make any header, valid or
// not, without a fixture file.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wav_test {

inline std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v & 0xFFFF)) +
         le16(static_cast<std::uint16_t>(v >> 16));
}

// A chunk: identifier, declared length (the body's size unless given), body.
// No pad byte is added after an odd length.
inline std::string chunk(std::string_view id, std::string_view body,
                         std::optional<std::uint32_t> declared = std::nullopt) {
  return std::string(id) +
         le32(declared.value_or(static_cast<std::uint32_t>(body.size()))) +
         std::string(body);
}

// The whole file around `chunks`.
inline std::string riff(std::string_view chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" +
         std::string(chunks);
}

// The first 16 bytes of a format chunk; block align and byte rate follow from
// the other fields unless set. Built by chained calls, e.g.
// Format().tag(3).bits(32).
class Format {
 public:
  Format& tag(std::uint16_t v) { return set(tag_, v); }
  Format& channels(std::uint16_t v) { return set(channels_, v); }
  Format& rate(std::uint32_t v) { return set(rate_, v); }
  Format& bits(std::uint16_t v) { return set(bits_, v); }
  Format& block_align(std::uint16_t v) { return set(block_align_, v); }
  Format& byte_rate(std::uint32_t v) { return set(byte_rate_, v); }

  std::string body() const {
    const std::uint16_t align = block_align_.value_or(
        static_cast<std::uint16_t>(channels_ * ((bits_ + 7) / 8)));
    const std::uint32_t byte_rate = byte_rate_.value_or(align * rate_);
    return le16(tag_) + le16(channels_) + le32(rate_) + le32(byte_rate) +
           le16(align) + le16(bits_);
  }

 private:
  template <typename T, typename V>
  Format& set(T& field, V value) {
    field = value;
    return *this;
  }

  std::uint16_t tag_ = 1;
  std::uint16_t channels_ = 1;
  std::uint32_t rate_ = 16000;
  std::uint16_t bits_ = 16;
  std::optional<std::uint16_t> block_align_;
  std::optional<std::uint32_t> byte_rate_;
};

// KSDATAFORMAT_SUBTYPE_PCM (code 1) or _IEEE_FLOAT (code 3) as stored.
inline std::string sub_format_bytes(std::uint8_t code) {
  std::string guid = {static_cast<char>(code), 0, 0, 0, 0, 0, 0x10, 0};
  const unsigned char tail[] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  guid.append(reinterpret_cast<const char*>(tail), sizeof tail);
  return guid;
}

// A 40-byte extensible format chunk body (tag 0xFFFE) around `f`.
inline std::string extensible_body(Format f, std::uint16_t valid_bits,
                                   std::uint8_t sub_code,
                                   std::uint16_t extension_size = 22) {
  return f.tag(0xFFFE).body() + le16(extension_size) + le16(valid_bits) +
         le32(0) + sub_format_bytes(sub_code);
}

inline std::string int16_samples(const std::vector<std::int16_t>& values) {
  std::string out;
  for (const auto v : values) {
    out += le16(static_cast<std::uint16_t>(v));
  }
  return out;
}

inline std::string float_samples(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &values[i], 4);
    out.replace(4 * i, 4, le32(bits));
  }
  return out;
}

// A whole 32-bit float file (tag 3) holding `values`.
inline std::string float_file(std::uint32_t rate, std::uint16_t channels,
                              const std::vector<float>& values) {
  return riff(
      chunk("fmt ",
            Format().tag(3).channels(channels).rate(rate).bits(32).body()) +
      chunk("data", float_samples(values)));
}

// A whole 16-bit PCM file holding `values`.
inline std::string pcm16_file(std::uint32_t rate, std::uint16_t channels,
                              const std::vector<std::int16_t>& values) {
  return riff(chunk("fmt ", Format().channels(channels).rate(rate).body()) +
              chunk("data", int16_samples(values)));
}

}  // namespace wav_test
