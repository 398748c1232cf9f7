#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>

// The self-update installer as the entry point sees it. Announcements reach
// it from the feed this build names; each newer version is downloaded,
// verified and swapped in by a detached task on the runtime.
namespace update {

class UpdaterContext;

// When this build names an announcement feed, creates the installer's context
// and starts fetching the feed on `runtime`, without waiting; returns null
// (and costs nothing) when it names none. Call once, at start-up.
std::shared_ptr<UpdaterContext> start_configured_updates(const asio::any_io_executor& runtime);

// Waits for a swap in progress to finish and refuses every later one, so that
// ending the process right after cannot cut a swap between its two renames.
// Does nothing for a null context.
void quiesce(const std::shared_ptr<UpdaterContext>& context);

}  // namespace update
