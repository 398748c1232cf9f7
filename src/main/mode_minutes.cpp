#include <string>

#include "main/modes.hpp"
#include "minutes/minutes.hpp"

namespace cli {

common::Result<void> run_minutes_mode(const ArgumentList& args, std::size_t, Console& console) {
  const std::string title = option_value(args, "--title").value_or(std::string(kDefaultTitle));
  const std::string discussion = resolve_input_text(args, "--minutes", kMinutesDemoText);
  const auto minutes = minutes::build_board_minutes(title, discussion);
  if (console.product != nullptr) {
    QM_TRY(open_product(console));
    console.product->stream() << minutes::render_board_minutes(minutes);
    return {};
  }
  console.out << minutes::render_board_minutes(minutes) << "\n";
  return {};
}

}  // namespace cli
