#pragma once

#include <cstddef>
#include <memory>

#include "base/result.hpp"
#include "common/spill.hpp"

namespace cli {

class PieceBuffers;

// A consumer of a text's pieces that works on a helper thread, one to a few
// pieces behind TextSource::read, which reads and checks the text on the
// calling thread: the two overlap on two cores. The pieces pass through a few
// buffers of its own, so memory stays bounded whatever the text's length, and
// the consumer sees exactly what TextSource::read would hand it, in the same
// order: only pieces already checked. Where the process may use one core
// only, or no thread can be started, each piece is consumed on the calling
// thread as soon as it is read. One calling thread.
class BackgroundConsumer {
 public:
  enum class Helper {
    kIfTwoCores,  // a helper thread where the process may use two cores
    kAlways,      // one even on a single core (tests: every machine runs both paths)
    kNever,
  };

  // `consume` may run on the helper thread: while pieces are being handed to
  // it, it must touch nothing the calling thread uses.
  explicit BackgroundConsumer(common::PieceConsumer consume,
                              Helper helper = Helper::kIfTwoCores);
  BackgroundConsumer(const BackgroundConsumer&) = delete;
  BackgroundConsumer& operator=(const BackgroundConsumer&) = delete;
  // Pieces not yet consumed are dropped.
  ~BackgroundConsumer();

  // Waits until every piece handed over has been consumed; the consumer's
  // error if it failed, or what it threw, thrown again here. Once it has
  // returned, nothing more is handed over.
  base::Result<void> finish();

 private:
  friend class TextSource;
  struct State;
  // For TextSource: where it reads to, and the consumer it may wrap before
  // the first piece.
  PieceBuffers& buffers();
  common::PieceConsumer& consumer();
  std::unique_ptr<State> state_;
};

}  // namespace cli
