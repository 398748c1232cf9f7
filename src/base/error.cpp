/*
 * Grows an error outward, one context at a time, and prints the resulting chain.
 */
#include <cstdio>
#include <string>

#include "base/error.hpp"

namespace base {

Error Error::context(std::string outer) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  // The current message goes ahead of the older causes: "b" over {"a"}, wrapped in "c", becomes
  // "c" over {"b", "a"}.
  chain.push_back(std::move(message));
  for (auto& cause : causes) {
    chain.push_back(std::move(cause));
  }
  causes = std::move(chain);
  message = std::move(outer);
  return std::move(*this);
}

std::string render_error_report(const Error& error) {
  std::string report = error.message;
  if (error.causes.empty()) {
    return report;
  }
  report += "\n\nCaused by:";
  if (error.causes.size() == 1) {
    report += "\n    ";
    report += error.causes.front();
    return report;
  }
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    char number[32];
    // Width 5 right-aligns the index: 0 prints as four spaces, then "0: ".
    std::snprintf(number, sizeof number, "\n%5zu: ", i);
    report += number;
    report += error.causes[i];
  }
  return report;
}

}  // namespace base
