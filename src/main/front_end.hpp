#pragma once

#include <ostream>

#include "common/result.hpp"
#include "main/input.hpp"

namespace cli {

// Where a run writes: standard output and standard error in the program,
// string streams in tests.
struct Console {
  std::ostream& out;
  std::ostream& err;
};

// With `--version` or `-V` and neither help nor a mode option, prints only
// "quillmere_transcriber VERSION\n". Otherwise prints the banner, checks that
// every argument is UTF-8 text and runs the one mode the arguments choose (or
// prints the usage text). Returns the mode's error; argument mistakes are
// reported on `console.err` and are no error. Runs on the calling thread only.
common::Result<void> run_front_end(const ArgumentList& args, Console& console);

// Picks the mode by the fixed order of tests (help first, then each mode
// option by its first occurrence) and runs it.
common::Result<void> dispatch_mode(const ArgumentList& args, Console& console);

}  // namespace cli
