#pragma once

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/announcement.hpp"
#include "update/context.hpp"

namespace update {

// A feed is a handful of announcements; anything larger is not one.
inline constexpr std::uint64_t kMaxFeedBytes = 1024 * 1024;
// One announcement per target and version still on offer fits many times
// over; each announcement can cost a line and a task.
inline constexpr std::size_t kMaxFeedAnnouncements = 64;

// The announcements of a feed's body, as parse_update_announcements reads
// them; a feed of more than kMaxFeedAnnouncements fails whole. Pure.
base::Result<std::vector<UpdateMetadata>> read_update_feed(std::string_view body);

// Fetches the announcement feed at `feed_url` (https, or http to this
// machine) with the context's client, reads it with read_update_feed and
// hands each announcement in it to handle_update_announcement. A failure prints one "[OTA UPDATER] Update feed
// unavailable: ..." line on standard error. Blocks the calling worker thread.
void deliver_update_feed(const std::shared_ptr<UpdaterContext>& context,
                         const std::string& feed_url);

// Runs deliver_update_feed as a detached task on the context's runtime and
// returns at once.
void start_update_feed(const std::shared_ptr<UpdaterContext>& context, std::string feed_url);

// What start_configured_updates does with this build's settings: with a
// feed URL, creates the context, notes which file the running build is, and
// starts, in the background, the restoring of an executable name that an
// interrupted swap left missing and then the feed. Returns null, having
// started nothing, without a feed URL, when the process runs setuid or setgid,
// and when the public key is unusable (which it reports on one line).
std::shared_ptr<UpdaterContext> start_updates(const asio::any_io_executor& runtime,
                                              UpdaterSettings settings,
                                              const std::string& feed_url);

}  // namespace update
