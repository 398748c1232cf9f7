/*
 * Runs the dictation demo once the product is opened; without a product the demo gets a null
 * stream.
 */
#include "dictation/dictation.hpp"
#include "main/modes.hpp"

namespace cli {

base::Result<void> run_dictate_mode(const ArgumentList&, std::size_t, Console& console) {
  QM_TRY(open_product(console));
  dictation::run_dictation_demo(
      console.out, console.product != nullptr ? &console.product->stream() : nullptr);
  return {};
}

}  // namespace cli
