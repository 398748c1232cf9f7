/*
 * Parses a WAV header and hands out the raw bytes of its data chunk, in one forward pass over a
 * byte source. The header functions pull small pieces through a shared buffer, walking the chunks
 * until the data chunk, whose declared length becomes a sample count. The format chunk has to come
 * before it, since that count is derived from the sample size. Sample reading then starts with
 * whatever the header left in the buffer and goes on directly from the source, so the buffer
 * positions and the count of consumed bytes must stay in step across both phases.
 */
#include "audio/wav_reader.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/input_file.hpp"
#include "platform/platform.hpp"

namespace audio {
namespace {

constexpr std::string_view kShortRead = "Failed to read enough bytes.";
constexpr std::string_view kUnsupported =
    "The wave format of the file is not supported.";

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT as stored in a file: the first
// three fields little-endian, the rest as bytes.
constexpr std::array<unsigned char, 16> kSubFormatPcm = {
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::array<unsigned char, 16> kSubFormatFloat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

base::Error ill_formed(std::string_view detail) {
  return base::Error("Ill-formed WAVE file: " + std::string(detail));
}

base::Error short_read() { return base::Error(std::string(kShortRead)); }

// The fields every format chunk starts with.
struct FormatFields {
  // These three serve the consistency checks and the choice of branch in read_format; just
  // `format` is kept once the chunk is parsed.
  std::uint16_t tag = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  WavFormat format;
};

// Reads the 16 bytes common to all tags. `bytes_per_sample` and `floating_point` stay at their
// defaults here: the first is derived in check_format_fields, the second is set by the reader of
// the particular tag.
FormatFields parse_format_fields(const unsigned char* body) {
  FormatFields fields;
  fields.tag = le16(body);
  fields.format.channels = le16(body + 2);
  fields.format.sample_rate = le32(body + 4);
  fields.byte_rate = le32(body + 8);
  fields.block_align = le16(body + 12);
  fields.format.bits_per_sample = le16(body + 14);
  return fields;
}

// The tests every tag shares, in the order their failures are reported.
base::Result<void> check_format_fields(FormatFields& fields) {
  WavFormat& format = fields.format;
  if (format.channels == 0) {
    return ill_formed("file contains zero channels");
  }
  // The size of a sample in the file comes from the block, not from the bit count: a block of 8
  // bytes with 2 channels gives 4 bytes, even where 24 bits are declared. The zero test above must
  // precede this division.
  format.bytes_per_sample =
      static_cast<std::uint16_t>(fields.block_align / format.channels);
  // 8 * 8191 = 65528 is the last such product that fits in 16 bits. Together with the test for 0
  // bits below, the comparison also guarantees at least one byte per sample, which the divisions
  // in begin_data and samples_available rely on.
  if (format.bytes_per_sample > 8191 ||
      format.bits_per_sample > 8 * format.bytes_per_sample) {
    return ill_formed("sample bits exceeds size of sample");
  }
  // Widened to 64 bits because a 16-bit block times a 32-bit rate can exceed 32 bits. For example,
  // 4 bytes at 44100 Hz must declare 176400 bytes per second.
  if (static_cast<std::uint64_t>(fields.block_align) * format.sample_rate !=
      fields.byte_rate) {
    return ill_formed("inconsistent fmt chunk");
  }
  if (format.bits_per_sample % 8 != 0) {
    return ill_formed("bits per sample is not a multiple of 8");
  }
  if (format.bits_per_sample == 0) {
    return ill_formed("bits per sample is 0");
  }
  return {};
}

}  // namespace

base::Result<std::size_t> ByteSource::read_at(std::uint64_t /*offset*/,
                                                unsigned char* /*buffer*/,
                                                std::size_t /*size*/) const {
  return base::Error("positional reads are not supported by this input");
}

// The start position is asked for only when the size is known. If there is no size, or the
// position cannot be had, `start_` stays empty and positional() is false.
FileSource::FileSource(common::InputFile& input)
    : input_(input), left_(input_.regular_file_size()) {
  if (left_) {
    if (auto at = input_.position()) {
      start_ = *at;
    }
  }
}

// Requires positional(), as `start_` is dereferenced unchecked. Adding it makes offset 0 the first
// byte read() handed out, even if the file was opened part of the way through.
base::Result<std::size_t> FileSource::read_at(std::uint64_t offset,
                                                unsigned char* buffer,
                                                std::size_t size) const {
  return input_.read_at(*start_ + offset, buffer, size);
}

base::Result<std::size_t> MemorySource::read_at(std::uint64_t offset,
                                                  unsigned char* buffer,
                                                  std::size_t size) const {
  // Reading at or past the end is not an error but yields 0 bytes; returning here also keeps the
  // subtraction below from wrapping around.
  if (offset >= whole_.size()) {
    return std::size_t{0};
  }
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(size, whole_.size() - offset));
  std::memcpy(buffer, whole_.data() + offset, n);
  return n;
}

base::Result<std::size_t> FileSource::read(unsigned char* buffer,
                                             std::size_t size) {
  QM_TRY_ASSIGN(const std::size_t got, input_.read_some(buffer, size));
  // Clamped at zero, so that a file that delivers more than its size at opening does not wrap the
  // unsigned count.
  if (left_) {
    *left_ -= std::min<std::uint64_t>(*left_, got);
  }
  return got;
}

base::Result<std::size_t> MemorySource::read(unsigned char* buffer,
                                               std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size());
  std::memcpy(buffer, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

// Container size and bit depth must both match a known layout: 8 bits in a 2-byte sample gives
// kNone. That is no header error; read_data then returns no samples.
Conversion conversion_for(const WavFormat& format) {
  const auto bytes = format.bytes_per_sample;
  const auto bits = format.bits_per_sample;
  if (format.floating_point) {
    return bytes == 4 && bits == 32 ? Conversion::kFloat32 : Conversion::kNone;
  }
  if (bytes == 1 && bits == 8) {
    return Conversion::kInt8;
  }
  if (bytes == 2 && bits == 16) {
    return Conversion::kInt16;
  }
  if (bytes == 3 && bits == 24) {
    return Conversion::kInt24;
  }
  // Kept apart from packed 24-bit samples because the stride differs: the decoder takes the value
  // from the first three bytes and steps over the fourth.
  if (bytes == 4 && bits == 24) {
    return Conversion::kInt24In32;
  }
  if (bytes == 4 && bits == 32) {
    return Conversion::kInt32;
  }
  return Conversion::kNone;
}

// Tops the buffer up after moving the unread bytes to its front. Returns how
// many bytes were added: 0 at the end of the source.
base::Result<std::size_t> WavReader::refill() {
  // memmove, since the old and new ranges can overlap. Callers come here with room left in the
  // buffer; with a full one the source would be asked for 0 bytes, and the answer 0 would look
  // like its end.
  const std::size_t kept = end_ - begin_;
  std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
  begin_ = 0;
  end_ = kept;
  auto got = source_.read(buffer_.data() + end_, buffer_.size() - end_);
  if (got) {
    end_ += *got;
    consumed_ += *got;
  }
  return got;
}

base::Result<void> WavReader::read_exact(unsigned char* out,
                                           std::size_t size) {
  // A source may return less than asked for, so this loops until enough is buffered. `size` must
  // not exceed kBufferSize; the header's pieces are 24 bytes at most.
  while (end_ - begin_ < size) {
    QM_TRY_ASSIGN(const std::size_t got, refill());
    if (got == 0) {
      return short_read();
    }
  }
  std::memcpy(out, buffer_.data() + begin_, size);
  begin_ += size;
  return {};
}

// Drops buffered bytes first and refills only once they are used up, so a length far beyond the
// buffer size works and nothing after the skipped range is lost.
base::Result<void> WavReader::skip(std::uint64_t size) {
  for (;;) {
    const auto take = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, end_ - begin_));
    begin_ += take;
    size -= take;
    if (size == 0) {
      return {};
    }
    QM_TRY_ASSIGN(const std::size_t got, refill());
    if (got == 0) {
      return short_read();
    }
  }
}

base::Result<void> WavReader::read_riff_tags() {
  unsigned char tag[4];
  QM_TRY(read_exact(tag, 4));
  if (std::memcmp(tag, "RIFF", 4) != 0) {
    return ill_formed("no RIFF tag found");
  }
  // The RIFF length is not trusted: many writers leave it wrong.
  QM_TRY(read_exact(tag, 4));
  QM_TRY(read_exact(tag, 4));
  if (std::memcmp(tag, "WAVE", 4) != 0) {
    return ill_formed("no WAVE tag found");
  }
  return {};
}

base::Result<void> WavReader::read_header() {
  QM_TRY(read_riff_tags());
  bool have_format = false;
  for (;;) {
    unsigned char chunk[8];
    // A source that ends before a data chunk turns up fails here with the short-read error, as
    // there is no separate message for a missing one.
    QM_TRY(read_exact(chunk, 8));
    const std::uint32_t length = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      QM_TRY(read_format(length));
      have_format = true;
    } else if (std::memcmp(chunk, "fact", 4) == 0) {
      // Its sample count is of no use here, and writers disagree on the
      // chunk's length: the next header is taken right after the count.
      unsigned char ignored[4];
      QM_TRY(read_exact(ignored, 4));
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // begin_data divides by the sample size and the channel count, which are zero until a format
      // chunk has been accepted.
      if (!have_format) {
        return ill_formed("missing fmt chunk");
      }
      return begin_data(length);
    } else {
      // Chunks are skipped by their declared length alone: no pad byte.
      QM_TRY(skip(length));
    }
  }
}

// Consumes the chunk's declared length through the reader for its tag, so that the next chunk
// header is found in the right place. `format_` is assigned only after all tests pass. The shared
// tests run before the tag is looked at, so an unsupported tag with inconsistent fields is
// reported as ill-formed.
base::Result<void> WavReader::read_format(std::uint32_t length) {
  if (length < 16) {
    return ill_formed("invalid fmt chunk size");
  }
  unsigned char body[16];
  QM_TRY(read_exact(body, 16));
  FormatFields fields = parse_format_fields(body);
  QM_TRY(check_format_fields(fields));
  switch (fields.tag) {
    case kTagPcm:
      QM_TRY(read_pcm_extension(length, fields.format));
      break;
    case kTagFloat:
      QM_TRY(read_float_extension(length, fields.format));
      break;
    case kTagExtensible:
      QM_TRY(read_extensible(length, fields.format));
      break;
    default:
      return base::Error(std::string(kUnsupported));
  }
  // Windows of 1.5 s would hold no sample at all, and the clustering could
  // never move past the first one.
  if (fields.format.sample_rate == 0) {
    return ill_formed("sample rate is 0");
  }
  format_ = fields.format;
  return {};
}

base::Result<void> WavReader::read_pcm_extension(std::uint32_t length,
                                                   WavFormat& format) {
  if (length != 16 && length != 18 && length != 40) {
    return ill_formed("unexpected fmt chunk size");
  }
  if (length > 16) {
    unsigned char extension_size[2];
    QM_TRY(read_exact(extension_size, 2));
    if (format.bits_per_sample != 8 && format.bits_per_sample != 16 &&
        format.bits_per_sample != 24) {
      return ill_formed("bits per sample is not 8 or 16");
    }
    // 16 common bytes, 2 of extension size and these 22 make up the 40. The extension's contents
    // are passed over for a plain PCM tag.
    if (length == 40) {
      QM_TRY(skip(22));
    }
  }
  format.floating_point = false;
  return {};
}

base::Result<void> WavReader::read_float_extension(std::uint32_t length,
                                                     WavFormat& format) {
  if (length != 16 && length != 18) {
    return ill_formed("unexpected fmt chunk size");
  }
  if (length == 18) {
    unsigned char extension_size[2];
    QM_TRY(read_exact(extension_size, 2));
    if (le16(extension_size) != 0) {
      return ill_formed("unexpected WAVEFORMATEX size");
    }
  }
  if (format.bits_per_sample != 32) {
    return ill_formed("bits per sample is not 32");
  }
  format.floating_point = true;
  return {};
}

base::Result<void> WavReader::read_extensible(std::uint32_t length,
                                                WavFormat& format) {
  if (length < 40) {
    return ill_formed("unexpected fmt chunk size");
  }
  unsigned char extension[24];
  QM_TRY(read_exact(extension, 2));
  if (le16(extension) != 22) {
    return ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
  }
  // The extension after its size field: valid bits at offset 2, and the 16-byte sub-format at
  // offset 8, which takes the place of the tag in telling integers from floats.
  QM_TRY(read_exact(extension + 2, 22));
  const std::uint16_t valid_bits = le16(extension + 2);
  const unsigned char* sub_format = extension + 8;
  if (std::memcmp(sub_format, kSubFormatPcm.data(), 16) == 0) {
    format.floating_point = false;
  } else if (std::memcmp(sub_format, kSubFormatFloat.data(), 16) == 0) {
    format.floating_point = true;
  } else {
    return base::Error(std::string(kUnsupported));
  }
  // Replaces the container's bit count, while `bytes_per_sample` stays: 32-bit containers with 24
  // valid bits become kInt24In32. Zero keeps the declared count. The earlier bit tests are not
  // repeated, so 20 valid bits pass here and end up as Conversion::kNone.
  if (valid_bits != 0) {
    format.bits_per_sample = valid_bits;
  }
  return skip(length - 40);
}

base::Result<void> WavReader::begin_data(std::uint32_t length) {
  if (placeholder_to_end_ && !source_.remaining() &&
      (length == 0xFFFFFFFFU || length == 0x7FFFF000U) && format_.bytes_per_sample != 0 &&
      format_.channels != 0) {
    // A whole number of frames that no stream reaches; the stream's end
    // stops the reading.
    const std::uint64_t frame = std::uint64_t{format_.bytes_per_sample} * format_.channels;
    // Dividing before multiplying keeps the count a multiple of the channels and the bytes within
    // 2^62. For 16-bit stereo, a frame is 4 bytes, which gives 2^60 frames or 2^61 samples.
    sample_count_ = (std::uint64_t{1} << 62U) / frame * format_.channels;
    data_ended_ = conversion() == Conversion::kNone;
    return {};
  }
  // The count covers all channels together. With 2-byte stereo, 12 bytes are 6 samples in 3
  // frames, while 10 bytes are 5 samples and fail the channel test below.
  if (length % format_.bytes_per_sample != 0) {
    return ill_formed("data chunk length is not a multiple of sample size");
  }
  sample_count_ = length / format_.bytes_per_sample;
  if (sample_count_ % format_.channels != 0) {
    return ill_formed("invalid data chunk length");
  }
  data_ended_ = conversion() == Conversion::kNone;
  return {};
}

std::optional<std::uint64_t> WavReader::samples_available() const {
  const auto left = source_.remaining();
  if (!left) {
    return std::nullopt;
  }
  // Bytes in the buffer have already left the source's own count, so they are added back: 100 left
  // in the source and 20 buffered make 60 samples of 2 bytes. The declared samples not yet read
  // cap the result.
  return std::min<std::uint64_t>(sample_count_ - samples_read_,
                                 (*left + (end_ - begin_)) /
                                     format_.bytes_per_sample);
}

std::size_t WavReader::read_data(unsigned char* out, std::size_t max_samples) {
  if (data_ended_) {
    return 0;
  }
  const std::size_t size = format_.bytes_per_sample;
  // Capping at the declared count keeps chunks that follow the data from being read as samples.
  // `out` must have room for `max_samples` times the sample size.
  const auto wanted = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_samples, sample_count_ - samples_read_));
  const std::size_t wanted_bytes = wanted * size;
  // What the header's buffer already holds first, then straight from the
  // source into `out`: the data is copied once.
  std::size_t got = std::min(wanted_bytes, end_ - begin_);
  std::memcpy(out, buffer_.data() + begin_, got);
  begin_ += got;
  while (got < wanted_bytes) {
    auto n = source_.read(out + got, wanted_bytes - got);
    // A failed read and the end of the source are treated alike: what arrived before is still
    // returned, and the flag makes later calls return 0.
    if (!n || *n == 0) {
      data_ended_ = true;
      break;
    }
    got += *n;
    consumed_ += *n;
  }
  // Rounds down to whole samples: 7 bytes of 2-byte samples count as 3. Bytes fall short of a
  // whole sample only after the loop has broken off, so no later call would start in the middle of
  // one.
  const std::size_t samples = got / size;
  samples_read_ += samples;
  if (samples_read_ == sample_count_) {
    data_ended_ = true;
  }
  return samples;
}

}  // namespace audio
