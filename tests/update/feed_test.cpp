#include "update/feed.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

#include "common/build_settings.hpp"
#include "update/update.hpp"
#include "update_test_support.hpp"

namespace {

class UpdateFeed : public ::testing::Test {
 protected:
  UpdateFeed() {
    server_.routes().Get("/feed/array", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"([{"version_available": "0.0.9", "download_url": "https://x/old", "sha256": "a"},
              {"version_available": "0.3.0", "download_url": "ftp://x/new", "sha256": "b",
               "mandatory": true}])",
          "application/json");
    });
    server_.routes().Get("/feed/object", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version_available": "0.2.0", "download_url": "ftp://x/q",
                          "sha256": "c", "signature_hex": null})",
                      "application/json");
    });
    server_.routes().Get("/feed/duplicate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version_available": "0.2.0", "download_url": "https://x/a",
                          "download_url": "https://y/b", "sha256": "c"})",
                      "application/json");
    });
    server_.routes().Get("/feed/huge", [](const httplib::Request&, httplib::Response& res) {
      update_testing::serve_pattern(res, update::kMaxFeedBytes + 1, false);
    });
  }

  std::size_t run_started_tasks() {
    io_.restart();
    return io_.run();
  }

  update_testing::LocalServer server_;
  asio::io_context io_;
  update_testing::TestUpdater updater_{io_.get_executor()};
};

TEST_F(UpdateFeed, HandsEveryAnnouncementToTheHandler) {
  update::deliver_update_feed(updater_.context, server_.url("/feed/array"));
  update::deliver_update_feed(updater_.context, server_.url("/feed/object"));
  EXPECT_EQ(updater_.out.str(),
            "[OTA UPDATER] New version available: v0.3.0 (Current: v0.1.0) | Mandatory: true\n"
            "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false\n");
  EXPECT_EQ(run_started_tasks(), 2U);
  EXPECT_FALSE(updater_.context->has_started_version("0.0.9"));
}

TEST_F(UpdateFeed, ReportsAFeedItCannotUseOnOneLine) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {server_.url("/feed/missing"), "Update server returned HTTP error: 404 Not Found"},
      {server_.url("/feed/duplicate"), "update feed has the key \"download_url\" more than once"},
      {server_.url("/feed/huge"), "Update payload exceeds maximum allowed limit (1 MB)"},
      {"http://updates.example.com/feed",
       "Insecure feed URL rejected. Update announcements must be fetched over HTTPS: "
       "http://updates.example.com/feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    updater_.err.str("");
    update::deliver_update_feed(updater_.context, c.url);
    EXPECT_EQ(updater_.err.str(), "[OTA UPDATER] Update feed unavailable: " + c.error + "\n");
  }
  EXPECT_EQ(updater_.out.str(), "");
  EXPECT_EQ(run_started_tasks(), 0U);
}

TEST_F(UpdateFeed, StartsInTheBackground) {
  update::start_update_feed(updater_.context, server_.url("/feed/object"));
  EXPECT_EQ(updater_.out.str(), "");
  EXPECT_EQ(run_started_tasks(), 2U);  // the feed, then the update it announced
  EXPECT_NE(updater_.out.str(), "");
}

TEST(StartConfiguredUpdates, CreatesNothingWithoutAFeed) {
  if (common::update_feed_url().empty()) {
    asio::io_context io;
    EXPECT_EQ(update::start_configured_updates(io.get_executor()), nullptr);
    EXPECT_EQ(io.run(), 0U);
    update::quiesce(nullptr);
  }
}

}  // namespace
