#pragma once

#include <ostream>

#include "base/result.hpp"
#include "common/file_io.hpp"
#include "main/arguments.hpp"
#include "main/defaults.hpp"
#include "main/text_source.hpp"

namespace cli {

// What a mode writes to.
struct Console {
  // Banner and status lines: standard output, or standard error when the
  // product goes to standard output (--out -).
  std::ostream& out;
  // Argument errors and progress (common::Progress draws only on a terminal).
  std::ostream& err;
  // Where --out sends the mode's product (document, text, timeline,
  // transcript, payload); null without --out, when the product is printed on
  // `out` among the status lines. A handler opens it just before writing the
  // product, so that a failure found earlier leaves the target untouched, and
  // writes the product alone, without the lines that frame it on the console.
  // The front end commits it after the handler succeeds and prints the
  // completion line naming it, if the handler opened it.
  common::OutputFile* product = nullptr;
  // Set by open_product: standard output is always writable, so whether a
  // handler that stopped early (an argument error) wrote a product is told
  // by this, not by the target.
  bool product_opened = false;
};

// Opens `console.product` (a mode handler's step before writing its
// product), with the destination named in the error.
base::Result<void> open_product(Console& console);

// True when the arguments choose a mode and send its product to standard
// output (--out -); its banner and status lines then go to standard error.
bool product_on_standard_output(const ArgumentList& args);

// With `--version` or `-V` and neither help nor a mode option, prints only
// "quillmere_transcriber VERSION\n". Otherwise prints the banner, checks that
// every argument is UTF-8 text and runs the one mode the arguments choose (or
// prints the usage text). Returns the mode's error; argument mistakes are
// reported on standard error and are no error. Runs on the calling thread only.
base::Result<void> run_front_end(const ArgumentList& args,
                                   const common::StandardStreams& streams);

// Picks the mode by the fixed order of tests (help first, then each mode
// option by its first occurrence), runs it with its product sent where --out
// says, and commits the product.
base::Result<void> dispatch_mode(const ArgumentList& args,
                                   const common::StandardStreams& streams);

}  // namespace cli
