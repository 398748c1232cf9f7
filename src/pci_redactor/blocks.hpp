#pragma once

#include <cstddef>
#include <string_view>

#include "pci_redactor/pci_redactor.hpp"

// The redactor works through a text in blocks cut where no match can span;
// these overloads take the block size, so that tests can put cuts
// everywhere. Same contract as the public functions otherwise.
namespace pci_redactor {

struct BlockSizes {
  // A block ends at the first possible cut after this many bytes; with no
  // possible cut in the rest of the text, the rest is one block.
  std::size_t target;
  // Cuts after punctuation are looked for this far beyond the target before
  // the slower search for cuts of other kinds begins.
  std::size_t punctuation_window = std::size_t{64} << 10;
  // A stream holding this much text without a cut redacts it pass by pass
  // as it arrives, up to the next cut after punctuation.
  std::size_t longest_wait = std::size_t{2} << 20;
  // Redacted so, a security-code match left open over a blank run this long
  // has the run squeezed to its ends, the rest kept on disk until decided.
  std::size_t longest_undecided = 4096;
};

inline constexpr BlockSizes kDefaultBlockSizes{std::size_t{128} << 10};

RedactionResult redact_text(std::string_view text, BlockSizes sizes);

}  // namespace pci_redactor
