#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Verbatim testimony records sealed with the SHA-256 digest of their own
// testimony part. Pure functions: they print nothing, never fail and may run
// on any thread.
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

}  // namespace legal
