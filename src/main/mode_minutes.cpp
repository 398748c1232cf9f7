#include <chrono>
#include <string>

#include "common/keywords.hpp"
#include "main/modes.hpp"
#include "minutes/minutes.hpp"

namespace cli {

common::Result<void> run_minutes_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string title = option_value(args, "--title").value_or(std::string(kDefaultTitle));
  TextSource source = TextSource::resolve(args, "--minutes", kMinutesDemoText);
  common::KeywordScanner scanner(minutes::minutes_keywords());
  {
    // The scan runs beside the reading and checking of the input.
    BackgroundConsumer scan([&](std::string_view piece) -> common::Result<void> {
      scanner.feed(piece);
      return {};
    });
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(scan, /*keep_for_reread=*/false, &progress));
    QM_TRY(scan.finish());
  }
  const auto minutes = minutes::build_board_minutes(
      title, scanner.hits(), std::chrono::system_clock::now());
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << minutes::render_board_minutes(minutes);
    return {};
  }
  console.out << minutes::render_board_minutes(minutes) << "\n";
  return {};
}

}  // namespace cli
