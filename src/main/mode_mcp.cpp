#include "dictation/dictation.hpp"
#include "main/modes.hpp"

namespace cli {

common::Result<void> run_mcp_mode(const ArgumentList&, std::size_t, Console& console) {
  return dictation::run_voice_payload_demo(console.out);
}

}  // namespace cli
