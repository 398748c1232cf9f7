#include <string>
#include <vector>

#include "common/digest.hpp"
#include "legal/legal.hpp"
#include "main/modes.hpp"

namespace cli {

base::Result<void> run_legal_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string case_number =
      option_value(args, "--case-no").value_or(std::string(kDefaultCaseNumber));
  // Without its library no seal can be made: fail before the statement is
  // read or any of the record printed.
  QM_TRY(common::sha256_ready());
  const std::vector<legal::TestimonySegment> segments = {
      {std::string(kMagistrateRole), std::string(kMagistrateStatement), kMagistrateOffsetMs},
      {std::string(kWitnessRole), std::string(), kWitnessOffsetMs},
  };
  // The seal follows the statement but covers it: the statement is read
  // once to seal it (and to check it is text) and once more to print it. The
  // sealing runs beside the first reading, and goes on beside the second
  // while the statement, by then known to be text, is printed.
  legal::StreamedTestimonyRecord record(case_number, segments);
  TextSource source = resolve_text_input(args, "--legal", kLegalDemoText, console);
  // The seal is of the first reading and the record prints the second: a
  // file changed in between, even to the same size, must stop the run before
  // any changed piece is printed, or the record would not match its seal.
  // (Standard input or a pipe is read again from a copy of the first.)
  if (source.rereads_in_place()) {
    QM_TRY(source.check_reread());
  }
  BackgroundConsumer seal([&](std::string_view piece) -> base::Result<void> {
    record.add_statement(piece);
    return {};
  });
  {
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(seal, /*keep_for_reread=*/true, &progress));
  }
  std::ostream* to = &console.out;
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    to = &console.product->stream();
  }
  *to << record.opening();
  QM_TRY(source.reread([&](std::string_view piece) -> base::Result<void> {
    to->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return {};
  }));
  QM_TRY(seal.finish());
  *to << record.closing();
  if (console.product == nullptr) {
    console.out.put('\n');
  }
  return {};
}

}  // namespace cli
