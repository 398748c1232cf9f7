#include <asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <optional>

#include "base/result.hpp"
#include "common/file_io.hpp"
#include "main/front_end.hpp"
#include "platform/platform.hpp"
#include "update/build_settings.hpp"
#include "update/update.hpp"

namespace {

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Out of memory before the mode's own report could be set up (a very
    // small address-space limit): still a reported failure, not an abort.
    std::fputs("Error: out of memory\n", stderr);
    std::_Exit(EXIT_FAILURE);
  }
}

namespace {

int run(int argc, char** argv) {
  platform::prepare_process();

  // Worker threads for background work (update downloads); the front end and
  // every mode run on this thread.
  std::optional<asio::thread_pool> runtime;
  try {
    // One worker: background work is a download at most, and a pool that
    // fails to start its second thread (no memory for the stack) would wait
    // for ever on its first while unwinding. A build that names no update
    // feed has no background work at all, and a thread started for nothing
    // would cost every short run its creation and stack.
    runtime.emplace(update::configured_feed_url().empty() ? 0 : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return EXIT_FAILURE;
  }

  const auto args = platform::process_arguments(argc, argv);

  // The console's streams keep the error number of a failed write, which
  // the report below needs. Other writers of the console (update lines) go
  // through the same buffers, so that lines stay in order, and with the
  // status lines to standard error when standard output carries a product.
  common::StandardStream out(common::StandardStream::Which::kOutput);
  common::StandardStream err(common::StandardStream::Which::kError);
  std::cout.rdbuf(cli::product_on_standard_output(args) ? err.rdbuf() : out.rdbuf());
  std::cerr.rdbuf(err.rdbuf());

  // Update announcements are fetched in the background, and only when this
  // build names a feed; the mode never waits for them.
  const auto updater = update::start_configured_updates(runtime->get_executor());

  base::Result<void> result;
  try {
    const common::StandardStreams streams{&out, &err};
    result = cli::run_front_end(args, streams);
  } catch (const std::bad_alloc&) {
    // A run out of memory ends like any other failed run: what was printed
    // stays (it is flushed below) and the cause is reported.
    result = base::Error("out of memory");
  }

  int status = EXIT_SUCCESS;
  if (!result) {
    err << "Error: " << base::render_error_report(result.error()) << "\n";
    status = EXIT_FAILURE;
  }
  // A report cut short (disk full, closed descriptor, closed pipe) must not
  // pass for a successful run.
  out.flush();
  if (const int error_number = common::stream_error(out); error_number != 0 &&
                                                          status == EXIT_SUCCESS) {
    err << "Error: "
        << base::render_error_report(base::Error(
               "Failed to write to standard output", {platform::describe_os_error(error_number)}))
        << "\n";
    status = EXIT_FAILURE;
  }
  err.flush();

  // A swap in progress finishes first: cut between its two renames, it would
  // leave no executable under the program's name.
  update::quiesce(updater);

  // Background tasks still running (a download) are abandoned with the
  // process: joining the pool could wait on a stalled connection for minutes.
  runtime->stop();
  std::_Exit(status);
}

}  // namespace
