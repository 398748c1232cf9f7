#pragma once

// The WAV container and sample layouts: the one reader of WAV recordings,
// for the diarizer and the transcriber alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "common/input_file.hpp"

namespace audio {

// Where the reader's bytes come from: an opened file or standard input in the
// program, memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `size` bytes into `buffer` and returns how many; 0 at the
  // end. Fails with the platform's description.
  virtual base::Result<std::size_t> read(unsigned char* buffer,
                                           std::size_t size) = 0;
  // An upper bound of the bytes still to come, when the source knows one.
  virtual std::optional<std::uint64_t> remaining() const = 0;
  // Whether read_at works: any range can be read at any time, from several
  // threads at once.
  virtual bool positional() const { return false; }
  // Copies up to `size` bytes from `offset`, counted from the first byte that
  // read() handed out, into `buffer` and returns how many: fewer only at the
  // end. Only where positional() holds; read() must not be used afterwards.
  virtual base::Result<std::size_t> read_at(std::uint64_t offset,
                                              unsigned char* buffer,
                                              std::size_t size) const;
};

// A regular file is positional; standard input redirected from one too,
// counted from where its read position stood.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(common::InputFile& input);

  base::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override;
  std::optional<std::uint64_t> remaining() const override { return left_; }
  bool positional() const override { return start_.has_value(); }
  base::Result<std::size_t> read_at(std::uint64_t offset,
                                      unsigned char* buffer,
                                      std::size_t size) const override;

 private:
  common::InputFile& input_;
  std::optional<std::uint64_t> left_;
  std::optional<std::uint64_t> start_;  // the file position of the first byte
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : whole_(bytes), bytes_(bytes) {}

  base::Result<std::size_t> read(unsigned char* buffer,
                                   std::size_t size) override;
  std::optional<std::uint64_t> remaining() const override {
    return bytes_.size();
  }
  bool positional() const override { return true; }
  base::Result<std::size_t> read_at(std::uint64_t offset,
                                      unsigned char* buffer,
                                      std::size_t size) const override;

 private:
  std::string_view whole_;
  std::string_view bytes_;  // what read() has not handed out yet
};

// How each sample of the data chunk becomes a float.
enum class Conversion {
  kNone,
  kInt8,
  kInt16,
  kInt24,
  kInt24In32,
  kInt32,
  kFloat32
};

struct WavFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t bytes_per_sample = 0;
  bool floating_point = false;
};

Conversion conversion_for(const WavFormat& format);

// One divisor for every depth but 24 bits, 8 and 32 bits included.
constexpr float kDivisor = 32768.0F;
constexpr float kDivisor24 = 8388608.0F;

inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// The sign-extended value of three little-endian bytes: they go to the top of
// a 32-bit word, and the arithmetic shift back down extends the sign.
inline std::int32_t int24(const unsigned char* p) {
  const auto word =
      static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                (static_cast<std::uint32_t>(p[1]) << 16) |
                                (static_cast<std::uint32_t>(p[2]) << 24));
  return word >> 8;
}

// How each layout turns the bytes of one sample into a float. The integer
// layouts also give the integer itself, with `kScale` the exact reciprocal
// of their divisor (a power of two), so that integer * kScale is the float
// bit for bit: the sign of a crossing can then be read off the integer.
struct DecodeInt8 {
  static constexpr std::size_t kSize = 1;
  static constexpr bool kInteger = true;
  static constexpr float kScale = 1.0F / kDivisor;
  static std::int32_t integer(const unsigned char* p) {
    return static_cast<int>(p[0]) - 128;
  }
  static float at(const unsigned char* p) {
    return static_cast<float>(integer(p)) / kDivisor;
  }
};
struct DecodeInt16 {
  static constexpr std::size_t kSize = 2;
  static constexpr bool kInteger = true;
  static constexpr float kScale = 1.0F / kDivisor;
  static std::int32_t integer(const unsigned char* p) {
    return static_cast<std::int16_t>(le16(p));
  }
  static float at(const unsigned char* p) {
    return static_cast<float>(integer(p)) / kDivisor;
  }
};
struct DecodeInt24 {
  static constexpr std::size_t kSize = 3;
  static constexpr bool kInteger = true;
  static constexpr float kScale = 1.0F / kDivisor24;
  static std::int32_t integer(const unsigned char* p) { return int24(p); }
  static float at(const unsigned char* p) {
    return static_cast<float>(integer(p)) / kDivisor24;
  }
};
struct DecodeInt24In32 {
  static constexpr std::size_t kSize = 4;
  static constexpr bool kInteger = true;
  static constexpr float kScale = 1.0F / kDivisor24;
  static std::int32_t integer(const unsigned char* p) { return int24(p); }
  static float at(const unsigned char* p) {
    return static_cast<float>(integer(p)) / kDivisor24;
  }
};
struct DecodeInt32 {
  static constexpr std::size_t kSize = 4;
  static constexpr bool kInteger = true;
  static constexpr float kScale = 1.0F / kDivisor;
  static std::int32_t integer(const unsigned char* p) {
    return static_cast<std::int32_t>(le32(p));
  }
  static float at(const unsigned char* p) {
    return static_cast<float>(integer(p)) / kDivisor;
  }
};
struct DecodeFloat32 {
  static constexpr std::size_t kSize = 4;
  static constexpr bool kInteger = false;
  static float at(const unsigned char* p) {
    const std::uint32_t bits = le32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
};

// Calls `f` with a value of the decoder type for `conversion`, so that the
// per-sample work is compiled once per layout. Not for Conversion::kNone.
template <typename F>
void with_decoder(Conversion conversion, F&& f) {
  switch (conversion) {
    case Conversion::kInt8:
      return f(DecodeInt8{});
    case Conversion::kInt16:
      return f(DecodeInt16{});
    case Conversion::kInt24:
      return f(DecodeInt24{});
    case Conversion::kInt24In32:
      return f(DecodeInt24In32{});
    case Conversion::kInt32:
      return f(DecodeInt32{});
    case Conversion::kFloat32:
      return f(DecodeFloat32{});
    case Conversion::kNone:
      return;
  }
}

// Parses the header, then hands out the data chunk's bytes, reading the source
// once, front to back.
class WavReader {
 public:
  explicit WavReader(ByteSource& source) : source_(source) {}

  // Reads up to the first sample. Fails with the texts of read_wav_samples.
  base::Result<void> read_header();

  // Before read_header: from a source of unknown length (a pipe), a data
  // chunk that declares one of the lengths writers put there when they
  // cannot go back to fill it in (0xFFFFFFFF; sox writes 0x7FFFF000, just
  // under 2 GiB) holds samples up to the end of the stream.
  void read_placeholder_length_to_end() { placeholder_to_end_ = true; }

  // Valid after read_header.
  const WavFormat& format() const { return format_; }
  Conversion conversion() const { return conversion_for(format_); }
  // The samples the data chunk declares, whether or not the file holds them.
  std::uint64_t sample_count() const { return sample_count_; }
  // Where the first sample's bytes start in the source, as ByteSource::read_at
  // counts; valid before the first read_data.
  std::uint64_t data_offset() const { return consumed_ - (end_ - begin_); }
  // An upper bound of the samples the source still holds, when it knows one.
  std::optional<std::uint64_t> samples_available() const;

  // Copies up to `max_samples` whole samples of the data chunk into `out` and
  // returns how many. Fewer only when no more can be read: the declared
  // samples are all taken, the file ends, a read fails, or the layout has no
  // conversion (no bytes are taken then); every later call returns 0. A
  // partial sample at the end is dropped.
  std::size_t read_data(unsigned char* out, std::size_t max_samples);

 private:
  base::Result<std::size_t> refill();
  base::Result<void> read_exact(unsigned char* out, std::size_t size);
  base::Result<void> skip(std::uint64_t size);
  base::Result<void> read_riff_tags();
  base::Result<void> read_format(std::uint32_t length);
  base::Result<void> read_pcm_extension(std::uint32_t length,
                                          WavFormat& format);
  base::Result<void> read_float_extension(std::uint32_t length,
                                            WavFormat& format);
  base::Result<void> read_extensible(std::uint32_t length,
                                       WavFormat& format);
  base::Result<void> begin_data(std::uint32_t length);

  static constexpr std::size_t kBufferSize = 8192;

  ByteSource& source_;
  std::array<unsigned char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;  // first unread byte in buffer_
  std::size_t end_ = 0;    // end of the bytes held in buffer_
  WavFormat format_;
  std::uint64_t sample_count_ = 0;
  std::uint64_t samples_read_ = 0;
  bool placeholder_to_end_ = false;
  std::uint64_t consumed_ = 0;  // bytes taken from the source
  bool data_ended_ = false;
};

}  // namespace audio
