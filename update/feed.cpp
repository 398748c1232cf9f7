#include "update/feed.hpp"

#include <asio/post.hpp>

#include <exception>
#include <utility>

#include "common/build_settings.hpp"
#include "update/update.hpp"

namespace update {
namespace {

void report_feed_failure(const UpdaterContext& context, const std::string& message) {
  context.print_err("[OTA UPDATER] Update feed unavailable: " + message + "\n");
}

}  // namespace

void deliver_update_feed(const std::shared_ptr<UpdaterContext>& context,
                         const std::string& feed_url) {
  try {
    // The feed decides what is downloaded, so it travels under the same
    // scheme rule as the builds it announces.
    if (!is_secure_download_url(feed_url)) {
      report_feed_failure(*context,
                          "Insecure feed URL rejected. Update announcements must be fetched "
                          "over HTTPS: " +
                              feed_url);
      return;
    }
    auto body = fetch_bounded(context->http_client, feed_url, kMaxFeedBytes);
    if (!body) {
      report_feed_failure(*context, body.error().message);
      return;
    }
    auto announcements = parse_update_announcements(body->view());
    if (!announcements) {
      report_feed_failure(*context, announcements.error().message);
      return;
    }
    for (const auto& metadata : *announcements) {
      handle_update_announcement(context, metadata);
    }
  } catch (const std::exception& e) {
    report_feed_failure(*context, e.what());
  }
}

void start_update_feed(const std::shared_ptr<UpdaterContext>& context, std::string feed_url) {
  asio::post(context->runtime(), [context, url = std::move(feed_url)]() {
    deliver_update_feed(context, url);
  });
}

std::shared_ptr<UpdaterContext> start_configured_updates(const asio::any_io_executor& runtime) {
  const std::string_view feed_url = common::update_feed_url();
  if (feed_url.empty()) {
    return nullptr;
  }
  UpdaterSettings settings;
  settings.running_version = common::build_version();
  settings.public_key_hex = common::update_public_key_hex();
  auto context = std::make_shared<UpdaterContext>(runtime, std::move(settings));
  start_update_feed(context, std::string(feed_url));
  return context;
}

void quiesce(const std::shared_ptr<UpdaterContext>& context) {
  if (context) {
    context->quiesce();
  }
}

}  // namespace update
