#pragma once

// Starting a thread costs far more under the sanitizers than redacting a
// short text, and the redaction stream starts a helper thread whenever the
// process may use two cores. Most inputs therefore run confined to one core
// (no helper), and one input in eight, chosen by its size, with every core
// the fuzzer was given, so that both ways of working stay fuzzed.

#include <sched.h>

#include <cstddef>

namespace fuzz {

class HelperThreadsSometimes {
 public:
  HelperThreadsSometimes() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) {
      return;
    }
    CPU_ZERO(&one_);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one_);
        usable_ = true;
        return;
      }
    }
  }

  void for_input(std::size_t size) {
    if (usable_) {
      const cpu_set_t& set = size % 8 == 0 ? all_ : one_;
      (void)sched_setaffinity(0, sizeof set, &set);
    }
  }

 private:
  cpu_set_t all_;
  cpu_set_t one_;
  bool usable_ = false;
};

}  // namespace fuzz
