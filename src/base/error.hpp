#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base {

// A failure: what went wrong, and the chain of underlying reasons, nearest
// first. Fallible operations return it inside a Result; only the entry point
// prints it.
struct Error {
  std::string message;
  std::vector<std::string> causes;  // nearest first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> chain)
      : message(std::move(msg)), causes(std::move(chain)) {}

  // Wraps this error: `outer` becomes the message and the current message
  // becomes the nearest cause.
  Error context(std::string outer) &&;
};

// The report printed after "Error: ": the message, then, when there are
// causes, an empty line, "Caused by:" and one indented line per cause
// (numbered from 0 when there are two or more).
std::string render_error_report(const Error& error);

}  // namespace base
