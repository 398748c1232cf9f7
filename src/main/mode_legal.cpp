#include <string>
#include <vector>

#include "legal/legal.hpp"
#include "main/modes.hpp"

namespace cli {

common::Result<void> run_legal_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string case_number =
      option_value(args, "--case-no").value_or(std::string(kDefaultCaseNumber));
  // A statement file may be hundreds of megabytes: it is moved into its
  // segment, copied once into the record, and the record is written in one
  // call.
  std::vector<legal::TestimonySegment> segments;
  segments.reserve(2);
  segments.push_back({std::string(kMagistrateRole), std::string(kMagistrateStatement),
                      kMagistrateOffsetMs});
  segments.push_back({std::string(kWitnessRole),
                      resolve_input_text(args, "--legal", kLegalDemoText), kWitnessOffsetMs});
  const std::string record = legal::render_testimony_record(case_number, segments);
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream().write(record.data(), static_cast<std::streamsize>(record.size()));
    return {};
  }
  console.out.write(record.data(), static_cast<std::streamsize>(record.size()));
  console.out.put('\n');
  return {};
}

}  // namespace cli
