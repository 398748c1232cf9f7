#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"

// How a text is read in pieces: shared by the text source, which reads and
// checks them, and the background consumer, which takes them on another
// thread.
namespace cli {

// Pieces are large enough to keep system calls few and small enough to stay
// in the processor's cache while the mode works on them.
inline constexpr std::size_t kPieceSize = std::size_t{512} << 10;
// The longest UTF-8 sequence, less the byte that begins it.
inline constexpr std::size_t kMaxCarry = 3;
inline constexpr std::size_t kBufferSize = kPieceSize + kMaxCarry;

// Where the text source puts what it reads.
class PieceBuffers {
 public:
  virtual ~PieceBuffers() = default;
  // A buffer of kBufferSize bytes to read into. The same one again when
  // nothing was handed over since it was given.
  virtual char* next() = 0;
  // Hands on a piece that lies at the start of the buffer next() gave last.
  virtual base::Result<void> hand_over(std::string_view piece) = 0;
};

}  // namespace cli
