#include "update/feed.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/build_settings.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update/build_settings.hpp"
#include "update/update.hpp"
#include "update/verify.hpp"
#include "update_test_support.hpp"

namespace {

std::string json_of(const update::UpdateMetadata& m) {
  return nlohmann::json{{"version_available", m.version_available},
                        {"download_url", m.download_url},
                        {"sha256", m.sha256},
                        {"mandatory", m.mandatory},
                        {"length", *m.length},
                        {"target", *m.target},
                        {"expires", *m.expires},
                        {"signature_v2_hex", *m.signature_v2_hex}}
      .dump();
}

class UpdateFeed : public ::testing::Test {
 protected:
  class NoExecutable : public update::SwapFileSystem {
   public:
    base::Result<std::string> executable_path() override {
      return base::Error("no executable here");
    }
  };

  UpdateFeed() {
    auto newest = signed_announcement("0.3.0");
    newest.mandatory = true;
    const std::string array = "[" + json_of(signed_announcement("0.0.9")) + ",\n" +
                              json_of(newest) + "]";
    server_.routes().Get("/feed/array", [array](const httplib::Request&, httplib::Response& res) {
      res.set_content(array, "application/json");
    });
    const std::string object = json_of(signed_announcement("0.2.0"));
    server_.routes().Get("/feed/object", [object](const httplib::Request&, httplib::Response& res) {
      res.set_content(object, "application/json");
    });
    server_.routes().Get("/feed/duplicate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version_available": "0.2.0", "download_url": "https://x/a",
                          "download_url": "https://y/b", "sha256": "c"})",
                      "application/json");
    });
    server_.routes().Get("/feed/huge", [](const httplib::Request&, httplib::Response& res) {
      update_testing::serve_pattern(res, update::kMaxFeedBytes + 1, false);
    });
    // One announcement more than a feed may hold, each of its own version.
    std::string crowded = "[";
    for (std::size_t i = 0; i <= update::kMaxFeedAnnouncements; ++i) {
      crowded += (i == 0 ? "" : ",") +
                 json_of(signed_announcement("0.2." + std::to_string(i)));
    }
    crowded += "]";
    server_.routes().Get("/feed/crowded",
                         [crowded](const httplib::Request&, httplib::Response& res) {
                           res.set_content(crowded, "application/json");
                         });
  }

  // Signed with the fixture's key, for a build the server does not have.
  update::UpdateMetadata signed_announcement(const std::string& version) {
    return update_testing::signed_announcement(key_, version, server_.url("/missing"), "build");
  }

  update::UpdaterSettings settings_with_key() {
    update::UpdaterSettings settings;
    settings.public_key_hex = key_.public_key_hex();
    settings.file_system = std::make_shared<NoExecutable>();
    return settings;
  }

  std::size_t run_started_tasks() {
    io_.restart();
    return io_.run();
  }

  update_testing::SigningKey key_;
  update_testing::LocalServer server_;
  asio::io_context io_;
  update_testing::TestUpdater updater_{io_.get_executor(), settings_with_key()};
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
      {server_.url("/feed/crowded"), "update feed holds 65 announcements, more than 64"},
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

// The program's own settings: without a feed nothing is created; with one,
// the context carries the build's version and key.
TEST(StartConfiguredUpdates, FollowsTheBuildSettings) {
  asio::io_context io;
  const auto context = update::start_configured_updates(io.get_executor());
  if (update::configured_feed_url().empty()) {
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(io.run(), 0U);
  } else {
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->running_version, common::build_version());
    EXPECT_EQ(context->public_key_hex, update::configured_public_key_hex());
    EXPECT_TRUE(update::check_public_key_hex(context->public_key_hex));
  }
  update::quiesce(context);
}

class StartUpdates : public UpdateFeed {
 protected:
  StartUpdates() {
    testing_support::write_bytes(folder_.path() / "quillmere", "running build");
    settings_.running_version = "0.1.0";
    settings_.public_key_hex = key_.public_key_hex();
    settings_.file_system = files_;
    settings_.out = &out_;
    settings_.err = &err_;
  }

  class StandInFiles : public update::SwapFileSystem {
   public:
    explicit StandInFiles(std::string path) : executable(std::move(path)) {}
    base::Result<std::string> executable_path() override { return executable; }
    base::Result<std::optional<platform::FolderLock>> lock_folder(
        const std::string& folder) override {
      {
        const std::lock_guard lock(mutex);
        lock_threads.push_back(std::this_thread::get_id());
      }
      return SwapFileSystem::lock_folder(folder);
    }
    std::string executable;
    std::mutex mutex;
    std::vector<std::thread::id> lock_threads;  // guarded by mutex
  };

  testing_support::ScopedTempDir folder_;
  std::shared_ptr<StandInFiles> files_ =
      std::make_shared<StandInFiles>((folder_.path() / "quillmere").string());
  std::ostringstream out_;
  std::ostringstream err_;
  update::UpdaterSettings settings_;
};

TEST_F(StartUpdates, FetchesTheFeedInTheBackground) {
  const auto context = update::start_updates(io_.get_executor(), settings_,
                                             server_.url("/feed/object"));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(run_started_tasks(), 2U);  // the feed, then the update it announced
  EXPECT_EQ(out_.str(),
            "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false\n"
            "[OTA UPDATER] Securely downloading update binary v0.2.0 from " +
                server_.url("/missing") + "\n");
}

TEST_F(StartUpdates, StartsNothingItCannotTrust) {
  const std::string refused_key = "[OTA UPDATER] Update feed unavailable: this build's update "
                                  "public key is unusable: ";
  const struct {
    const char* name;
    std::function<void(update::UpdaterSettings&)> change;
    std::string err;
  } cases[] = {
      {"no feed", nullptr, ""},
      {"setuid process", [](update::UpdaterSettings& s) { s.elevated = true; }, ""},
      // Finding 6: with the neutral point as key, an all-zero signature
      // verifies over anything.
      {"small-order key",
       [](update::UpdaterSettings& s) { s.public_key_hex = "01" + std::string(62, '0'); },
       refused_key +
           "Invalid Ed25519 verifying key point: the point has small order: signatures checked "
           "with it prove nothing\n"},
      {"no key", [](update::UpdaterSettings& s) { s.public_key_hex.clear(); },
       refused_key + "Invalid Ed25519 public key length (must be 32 bytes)\n"},
      {"63 hex characters",
       [](update::UpdaterSettings& s) { s.public_key_hex = std::string(63, 'a'); },
       refused_key + "Invalid public key hex: odd number of hexadecimal digits (63)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    auto settings = settings_;
    if (c.change) {
      c.change(settings);
    }
    const std::string feed = c.change ? server_.url("/feed/object") : "";
    EXPECT_EQ(update::start_updates(io_.get_executor(), settings, feed), nullptr);
    EXPECT_EQ(run_started_tasks(), 0U);
    EXPECT_EQ(err_.str(), c.err);
  }
  EXPECT_EQ(out_.str(), "");
}

// Finding 3, at start-up: a swap cut short between its two renames (by a
// build of this program that predates the crash-safe swap) left only the
// ".old" name. It is given back in the background, where the folder's lock
// is taken: a lock held by anyone used to hang the run before its banner.
TEST_F(StartUpdates, GivesBackAnExecutableNameAnInterruptedSwapLeftMissing) {
  std::filesystem::rename(folder_.path() / "quillmere", folder_.path() / "quillmere.old");
  files_->executable = (folder_.path() / "quillmere.old").string();
  ASSERT_NE(update::start_updates(io_.get_executor(), settings_, server_.url("/feed/array")),
            nullptr);
  EXPECT_EQ(files_->lock_threads, std::vector<std::thread::id>{});
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "quillmere"));

  std::thread worker([this] { run_started_tasks(); });
  worker.join();
  EXPECT_EQ(testing_support::read_bytes(folder_.path() / "quillmere"), "running build");
  EXPECT_EQ(testing_support::read_bytes(folder_.path() / "quillmere.old"), "running build");
  ASSERT_FALSE(files_->lock_threads.empty());
  for (const auto& id : files_->lock_threads) {
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

}  // namespace
