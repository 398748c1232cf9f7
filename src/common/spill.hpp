#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

// Bounded memory for data that must be kept whole before any of it can be
// used (a product whose summary is printed first, an input read twice): the
// first part stays in memory, the rest goes to a temporary file that never
// has a name, so that nothing is left behind however the process ends.
namespace common {

// Where a product goes piece by piece. Implementations say which threads may
// call them.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Result<void> write(std::string_view bytes) = 0;
};

// Called with consecutive pieces of some bytes; an error stops the walk.
using PieceConsumer = std::function<base::Result<void>(std::string_view)>;

// A file in the platform's temporary folder (TMPDIR, else /tmp), removed from
// the folder before it is used: its space is given back when it is closed,
// whether the process exits, fails or is killed. One thread at a time.
class TemporaryFile {
 public:
  static base::Result<TemporaryFile> create();

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // Appends `bytes`; fails as the platform does (no space left, quota).
  base::Result<void> append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // Hands everything appended so far to `consume`, in order, in pieces of at
  // most `piece_size` bytes.
  base::Result<void> replay(const PieceConsumer& consume, std::size_t piece_size) const;
  // The same for the `size` bytes from `offset` on (which must have been
  // appended).
  base::Result<void> replay_range(std::uint64_t offset, std::uint64_t size,
                            const PieceConsumer& consume, std::size_t piece_size) const;
  // Copies up to `size` bytes from `offset` into `buffer` and returns how
  // many: fewer than `size` only at the end of what was appended.
  base::Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
  // Writes everything appended so far to `to`, after what `to` holds: by
  // the kernel where append_from_file() can, else read and written in pieces.
  // Fails when the file cannot be read; a failed write shows on `to`.
  base::Result<void> copy_to(std::ostream& to) const;

 private:
  explicit TemporaryFile(int handle) : handle_(handle) {}
  int handle_ = -1;
  std::uint64_t size_ = 0;
};

// Bytes kept in order: the first `memory_budget` in memory, the rest in a
// TemporaryFile made when they first overflow. One thread at a time.
class SpillBuffer final : public ByteSink {
 public:
  explicit SpillBuffer(std::size_t memory_budget) : budget_(memory_budget) {}

  base::Result<void> write(std::string_view bytes) override;
  std::uint64_t size() const {
    return memory_.size() + (file_ ? file_->size() : 0) + tail_.size();
  }
  bool spilled() const { return file_.has_value(); }
  // Hands every byte written so far to `consume`, in order.
  base::Result<void> replay(const PieceConsumer& consume) const;
  // Writes every byte written so far to `to`, in order, after what `to`
  // holds (see TemporaryFile::copy_to).
  base::Result<void> copy_to(std::ostream& to) const;
  // Copies up to `size` bytes from `offset` into `buffer` and returns how
  // many: fewer than `size` only at the end of what was written.
  base::Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;

 private:
  std::size_t budget_;
  std::string memory_;
  std::optional<TemporaryFile> file_;
  // Bytes bound for the file, gathered so that small writes cost no system
  // call each.
  std::string tail_;
};

}  // namespace common
