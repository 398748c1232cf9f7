#include "main/modes.hpp"

namespace cli {

common::Result<void> run_dictate_mode(const ArgumentList&, std::size_t, Console&) {
  return mode_not_available("--dictate");
}

}  // namespace cli
