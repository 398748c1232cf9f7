#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/digest.hpp"

// Verbatim testimony records sealed with the SHA-256 digest of their own
// testimony part. Nothing here prints or fails. The functions may run on any
// thread; a streamed record is one object per record, used by one thread at a
// time.
namespace legal {

struct TestimonySegment {
  std::string role;       // printed upper-cased
  std::string statement;  // printed verbatim, nothing escaped
  std::uint64_t offset_ms = 0;
};

// The record for `case_number` (printed unchanged) and `segments`, numbered
// by their position from 1. The digest on its hash line covers every byte
// from the start of the record through the line feed that ends the last
// testimony line, so `sha256sum` of that prefix reproduces it. The record is
// built in one buffer of its exact size; each statement is copied once.
std::string render_testimony_record(std::string_view case_number,
                                    std::span<const TestimonySegment> segments);

// The record of render_testimony_record built for a last statement that
// arrives in pieces, in memory independent of its length: opening(), then the
// statement's pieces, then closing() give the same bytes as
// render_testimony_record with that statement. One thread at a time.
class StreamedTestimonyRecord {
 public:
  // `segments` must not be empty; the last one's statement is not used.
  StreamedTestimonyRecord(std::string_view case_number,
                          std::span<const TestimonySegment> segments);

  // Everything before the last statement.
  const std::string& opening() const { return opening_; }
  // Seals the next piece of the last statement.
  void add_statement(std::string_view piece) { seal_.update(piece); }
  // Everything after the last statement, the seal included. Call once, after
  // the last piece.
  std::string closing();

 private:
  std::string opening_;
  common::Sha256 seal_;
};

}  // namespace legal
