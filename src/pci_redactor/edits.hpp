#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/spill.hpp"

// A product that is mostly its input unchanged (a text with a few stretches
// replaced) told as edits of that input: what stays, what goes and what
// stands in its place. Kept so, it costs the size of its edits instead of
// the size of the input, and the input, read again, makes it whole.
namespace pci_redactor {

// The product, in order: write() gives bytes of it that are not the
// input's own; keep() says that the next bytes of the input follow
// unchanged; skip() that the next bytes of the input are left out.
class EditSink : public common::ByteSink {
 public:
  virtual base::Result<void> keep(std::uint64_t size) = 0;
  virtual base::Result<void> skip(std::uint64_t size) = 0;
};

// Edits kept in order, in memory up to a budget and the rest in a temporary
// file, as common::SpillBuffer keeps bytes. One thread at a time.
class EditLog final : public EditSink {
 public:
  explicit EditLog(std::size_t memory_budget) : log_(memory_budget) {}

  base::Result<void> write(std::string_view bytes) override;
  base::Result<void> keep(std::uint64_t size) override;
  base::Result<void> skip(std::uint64_t size) override;
  // After the last edit.
  base::Result<void> close();

  // How much of the input the edits cover, and how long the product is.
  std::uint64_t input_size() const { return input_size_; }
  std::uint64_t product_size() const { return product_size_; }

  // Makes the product of a closed log from the input, given again in
  // pieces cut anywhere; the product goes to `to` in pieces of up to a
  // mebibyte. Fails when the input is not as long as the edits say.
  class Replay {
   public:
    Replay(const EditLog& log, common::ByteSink& to);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    ~Replay();

    base::Result<void> feed(std::string_view input);
    // After the last piece of the input.
    base::Result<void> finish();

   private:
    base::Result<void> read_ahead();
    base::Result<bool> next_edit();
    base::Result<void> emit(std::string_view bytes);
    base::Result<void> flush();

    const EditLog& log_;
    common::ByteSink& to_;
    std::unique_ptr<char[]> read_;  // the log, read ahead
    std::size_t read_at_ = 0;
    std::size_t read_end_ = 0;
    std::uint64_t log_offset_ = 0;  // where read_ ends in the log
    char edit_ = 0;                 // the edit under way
    std::uint64_t left_ = 0;        // bytes of it not yet done
    std::string out_;
  };

 private:
  base::Result<void> record(char edit, std::uint64_t size);
  base::Result<void> record_pending(char edit, std::uint64_t& pending);

  common::SpillBuffer log_;
  std::uint64_t pending_keep_ = 0;
  std::uint64_t pending_skip_ = 0;
  std::uint64_t input_size_ = 0;
  std::uint64_t product_size_ = 0;
};

}  // namespace pci_redactor
