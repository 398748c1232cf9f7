#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pci_redactor/pci_redactor.hpp"

// The redactor works through a text in blocks cut where no match can span;
// these overloads take the block sizes, so that tests can put cuts
// everywhere. Same contract as the public functions otherwise.
namespace pci_redactor {

struct BlockSizes {
  std::size_t target;  // a block ends at the first possible cut after this many bytes
  std::size_t limit;   // with no possible cut within this many, the rest is one block
};

inline constexpr BlockSizes kDefaultBlockSizes{std::size_t{128} << 10, std::size_t{4} << 20};

RedactionResult redact_text(std::string_view text, BlockSizes sizes);
RedactionResult redact_owned_text(std::string text, BlockSizes sizes);

}  // namespace pci_redactor
