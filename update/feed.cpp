#include "update/feed.hpp"

#include <asio/post.hpp>

#include <exception>
#include <string>
#include <utility>

#include "common/build_settings.hpp"
#include "update/build_settings.hpp"
#include "update/task.hpp"
#include "update/update.hpp"
#include "update/verify.hpp"

namespace update {
namespace {

void report_feed_failure(const UpdaterContext& context, const std::string& message) {
  context.print_err("[OTA UPDATER] Update feed unavailable: " + message + "\n");
}

// The start-up half of the crash-safe swap: a name that an interrupted swap
// left missing is given back. On a worker thread, like everything that takes
// the folder's lock: the mode never waits for it. A lock that stays taken
// leaves the name to the next swap or the next start.
void restore_after_interrupted_swap(UpdaterContext& context) {
  SwapFileSystem& files = context.file_system();
  const auto executable = files.executable_path();
  if (!executable) {
    return;
  }
  const std::string folder = executable_folder(*executable);
  if (folder.empty()) {
    return;
  }
  if (const auto lock = lock_folder_within(files, folder, context.lock_patience,
                                           [&context] { return context.ending(); })) {
    restore_executable_name(files, *executable);
  }
}

}  // namespace

base::Result<std::vector<UpdateMetadata>> read_update_feed(std::string_view body) {
  QM_TRY_ASSIGN(auto announcements, parse_update_announcements(body));
  if (announcements.size() > kMaxFeedAnnouncements) {
    return base::Error("update feed holds " + std::to_string(announcements.size()) +
                         " announcements, more than " + std::to_string(kMaxFeedAnnouncements));
  }
  return announcements;
}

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
    auto announcements = read_update_feed(body->view());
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

std::shared_ptr<UpdaterContext> start_updates(const asio::any_io_executor& runtime,
                                              UpdaterSettings settings,
                                              const std::string& feed_url) {
  if (feed_url.empty()) {
    return nullptr;
  }
  auto context = std::make_shared<UpdaterContext>(runtime, std::move(settings));
  if (context->elevated) {
    return nullptr;
  }
  if (auto key = check_public_key_hex(context->public_key_hex); !key) {
    report_feed_failure(*context, "this build's update public key is unusable: " +
                                      key.error().message);
    return nullptr;
  }
  // The build this process runs, known by its identity before another
  // process's update can rename anything: a later swap goes ahead only over
  // this very file.
  if (const auto exclusive = context->begin_swap()) {
    (void)context->swap_target_path();
  }
  asio::post(context->runtime(), [context, url = feed_url]() {
    restore_after_interrupted_swap(*context);
    deliver_update_feed(context, url);
  });
  return context;
}

std::shared_ptr<UpdaterContext> start_configured_updates(const asio::any_io_executor& runtime) {
  UpdaterSettings settings;
  settings.running_version = common::build_version();
  settings.public_key_hex = configured_public_key_hex();
  return start_updates(runtime, std::move(settings), std::string(configured_feed_url()));
}

void quiesce(const std::shared_ptr<UpdaterContext>& context) {
  if (context) {
    context->quiesce();
  }
}

}  // namespace update
