// The redaction mode's two ways with a file, run in process: a large file
// is read twice and only what the redaction replaces is kept in between,
// which must print exactly what the whole sanitized text kept aside does.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/file_io.hpp"
#include "main/arguments.hpp"
#include "main/defaults.hpp"
#include "main/front_end.hpp"
#include "main/modes.hpp"
#include "main/text_source.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

// What one run leaves behind. The product stays empty when the run printed to the console or
// failed.
struct Printed {
  base::Result<void> result;
  std::string out;
  std::string product;
};

// Runs the same input both ways, once to the console and once to an output file, and asks for
// identical bytes.
TEST(RedactInPlace, PrintsWhatTheWholeTextKeptAsideGives) {
  // The growing line number changes the line length, so piece boundaries fall at varying places in
  // the card numbers, the other identifiers and the multi-byte characters.
  std::string mixed;
  for (int i = 0; mixed.size() < (std::size_t{3} << 20); ++i) {
    mixed += "Line " + std::to_string(i) +
             ": card 4111 1111 1111 1111, CVV is 123, Aadhaar 1234 5678 9012, PAN ABCDE1234F, "
             "caf\xC3\xA9 \xE0\xA4\xA8\xE0\xA4\xAE.\n";
  }
  std::string chain = "pin";  // no place to cut for megabytes
  while (chain.size() < (std::size_t{3} << 20)) {
    chain += "1234 cvv ";
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"nothing to replace", "plain words, no numbers at all\n"},
      {"replaced at both ends", "4111111111111111 and ABCDE1234F"},
      {"mixed, many pieces", mixed},
      {"a chain without a cut", chain + ".\nthen 4111111111111111"},
  };
  testing_support::ScopedTempDir dir;
  const std::string path = (dir.path() / "input.txt").string();
  for (const auto& c : cases) {
    testing_support::write_bytes(path, c.text);
    for (const bool to_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (to_file ? ", --out FILE" : ""));
      // Each run gets its own streams and OutputFile. Both use the same product path, so the
      // product is read back before the next run replaces it.
      const auto run = [&](bool in_place) {
        Printed r;
        std::ostringstream out;
        std::ostringstream err;
        const std::string product_path = (dir.path() / "product.txt").string();
        common::OutputFile product(product_path);
        cli::Console console{out, err, to_file ? &product : nullptr};
        const cli::ArgumentList args{"prog", "--redact", path};
        if (in_place) {
          auto source = cli::TextSource::resolve(args, "--redact", "DEMO");
          // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns
          // a Printed.
          EXPECT_TRUE(source.rereads_in_place());
          // Asked for before the first read, which happens inside run_redact_in_place.
          EXPECT_TRUE(source.check_reread());
          r.result = cli::run_redact_in_place(source, console);
        } else {
          r.result = cli::run_redact_mode(args, 3, console);
        }
        if (to_file && r.result) {
          // The product must be committed before it is read back from its path.
          EXPECT_TRUE(product.commit());
          r.product = testing_support::read_bytes(product_path);
        }
        r.out = out.str();
        return r;
      };
      const Printed kept_aside = run(false);
      const Printed in_place = run(true);
      ASSERT_TRUE(kept_aside.result);
      ASSERT_TRUE(in_place.result);
      // Compares inside EXPECT_TRUE and reports just the sizes, since a plain comparison would
      // print megabytes on failure.
      EXPECT_TRUE(in_place.out == kept_aside.out) << in_place.out.size() << " bytes, want "
                                                  << kept_aside.out.size();
      // Tells something only for the output file; on the console both products are empty.
      EXPECT_TRUE(in_place.product == kept_aside.product);
    }
  }
}

}  // namespace
