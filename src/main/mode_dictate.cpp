#include "dictation/dictation.hpp"
#include "main/modes.hpp"

namespace cli {

common::Result<void> run_dictate_mode(const ArgumentList&, std::size_t, Console& console) {
  dictation::run_dictation_demo(console.out);
  return {};
}

}  // namespace cli
