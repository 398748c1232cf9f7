#pragma once

#include <ostream>

namespace cli {

// The startup banner, printed first on every run.
void print_banner(std::ostream& out);

// The usage text listing the mode options.
void print_usage(std::ostream& out);

}  // namespace cli
