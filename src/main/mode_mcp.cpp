#include "main/modes.hpp"

namespace cli {

common::Result<void> run_mcp_mode(const ArgumentList&, std::size_t, Console&) {
  return mode_not_available("--mcp");
}

}  // namespace cli
