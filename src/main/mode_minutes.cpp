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
    common::Progress progress(console.err, common::ProgressUnit::kBytes);
    QM_TRY(source.read(source.reporting(
        progress, [&](std::string_view piece) -> common::Result<void> {
          scanner.feed(piece);
          return {};
        })));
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
