/*
 * Runs the voice payload demo once the product is opened; the demo's own result decides whether
 * the run fails.
 */
#include "dictation/dictation.hpp"
#include "main/modes.hpp"

namespace cli {

base::Result<void> run_mcp_mode(const ArgumentList&, std::size_t, Console& console) {
  QM_TRY(open_product(console));
  return dictation::run_voice_payload_demo(
      console.out, console.product != nullptr ? &console.product->stream() : nullptr);
}

}  // namespace cli
