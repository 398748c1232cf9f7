#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "common/platform.hpp"
#include "common/result.hpp"
#include "main/front_end.hpp"
#include "update/update.hpp"

int main(int argc, char** argv) {
  common::prepare_console();

  // Worker threads for background work (update downloads); the front end and
  // every mode run on this thread.
  std::optional<asio::thread_pool> runtime;
  try {
    runtime.emplace(std::max(1U, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return EXIT_FAILURE;
  }

  // Update announcements are fetched in the background, and only when this
  // build names a feed; the mode never waits for them.
  const auto updater = update::start_configured_updates(runtime->get_executor());

  const auto args = common::process_arguments(argc, argv);
  cli::Console console{std::cout, std::cerr};
  auto result = cli::run_front_end(args, console);

  int status = EXIT_SUCCESS;
  if (!result) {
    std::cerr << "Error: " << common::render_error_report(result.error()) << "\n";
    status = EXIT_FAILURE;
  }
  // A report cut short (disk full, closed descriptor) must not pass for a
  // successful run.
  errno = 0;
  std::cout.flush();
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout) &&
      status == EXIT_SUCCESS) {
    const int error_number = errno != 0 ? errno : EIO;
    std::cerr << "Error: "
              << common::render_error_report(
                     common::Error("Failed to write to standard output",
                                   {common::describe_os_error(error_number)}))
              << "\n";
    status = EXIT_FAILURE;
  }
  std::fflush(stderr);

  // A swap in progress finishes first: cut between its two renames, it would
  // leave no executable under the program's name.
  update::quiesce(updater);

  // Background tasks still running (a download) are abandoned with the
  // process: joining the pool could wait on a stalled connection for minutes.
  runtime->stop();
  std::_Exit(status);
}
