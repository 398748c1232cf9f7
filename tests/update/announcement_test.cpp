#include "update/announcement.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

#include "update/task.hpp"
#include "update_test_support.hpp"

namespace {

using update::UpdateMetadata;

constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseUpdateMetadata, ReadsTheFiveMembers) {
  const auto full = update::parse_update_metadata(
      R"({"version_available": "0.2.0", "download_url": "https://example.com/q",
          "sha256": "AB", "signature_hex": "cd", "mandatory": true, "notes": [1, {"x": 2}]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->version_available, "0.2.0");
  EXPECT_EQ(full->download_url, "https://example.com/q");
  EXPECT_EQ(full->sha256, "AB");
  EXPECT_EQ(full->signature_hex, "cd");
  EXPECT_TRUE(full->mandatory);

  for (const char* json :
       {R"({"version_available": "v1", "download_url": "u", "sha256": "s"})",
        R"({"version_available": "v1", "download_url": "u", "sha256": "s", "signature_hex": null})"}) {
    SCOPED_TRACE(json);
    const auto minimal = update::parse_update_metadata(json);
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(minimal->signature_hex, std::nullopt);
    EXPECT_FALSE(minimal->mandatory);
  }
}

TEST(ParseUpdateMetadata, ReadsTheReleaseStatementMembers) {
  const auto v2 = update::parse_update_metadata(
      R"({"version_available": "0.2.0", "download_url": "https://example.com/q", "sha256": "AB",
          "signature_hex": "cd", "length": 157286400, "target": "linux-x86_64",
          "expires": "2030-01-01T00:00:00Z", "signature_v2_hex": "ef"})");
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(v2->length, 157286400U);
  EXPECT_EQ(v2->target, "linux-x86_64");
  EXPECT_EQ(v2->expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(v2->signature_v2_hex, "ef");

  const auto v1 = update::parse_update_metadata(
      R"({"version_available": "1", "download_url": "u", "sha256": "s", "length": null,
          "signature_v2_hex": null})");
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(v1->length, std::nullopt);
  EXPECT_EQ(v1->target, std::nullopt);
  EXPECT_EQ(v1->signature_v2_hex, std::nullopt);
}

TEST(ParseUpdateMetadata, RefusesWhatIsNoAnnouncement) {
  const struct {
    const char* json;
    const char* error;
  } errors[] = {
      {R"({"download_url": "u", "sha256": "s"})",
       "update announcement lacks the required member \"version_available\""},
      {R"({"version_available": "1", "sha256": "s"})",
       "update announcement lacks the required member \"download_url\""},
      {R"({"version_available": "1", "download_url": "u"})",
       "update announcement lacks the required member \"sha256\""},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "sha256": "t"})",
       "update announcement has the key \"sha256\" more than once"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s",
           "extra": {"a": 1, "a": 2}})",
       "update announcement has the key \"a\" more than once"},
      {R"({"version_available": 2, "download_url": "u", "sha256": "s"})",
       "update announcement member \"version_available\" must be a string"},
      {R"({"version_available": "1", "download_url": null, "sha256": "s"})",
       "update announcement member \"download_url\" must be a string"},
      {R"({"version_available": "1", "download_url": "u", "sha256": ["s"]})",
       "update announcement member \"sha256\" must be a string"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "signature_hex": 5})",
       "update announcement member \"signature_hex\" must be a string or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "mandatory": "true"})",
       "update announcement member \"mandatory\" must be a boolean"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "mandatory": null})",
       "update announcement member \"mandatory\" must be a boolean"},
      {R"([{"version_available": "1", "download_url": "u", "sha256": "s"}])",
       "update announcement must be a JSON object"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s"} x)",
       "update announcement is not valid JSON"},
      {"{\"version_available\": \"1\xff\", \"download_url\": \"u\", \"sha256\": \"s\"}",
       "update announcement is not valid JSON"},
      {"", "update announcement is not valid JSON"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "length": -1})",
       "update announcement member \"length\" must be a whole number of bytes or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "length": 1.5})",
       "update announcement member \"length\" must be a whole number of bytes or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "length": "10"})",
       "update announcement member \"length\" must be a whole number of bytes or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "target": 1})",
       "update announcement member \"target\" must be a string or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s", "expires": 1})",
       "update announcement member \"expires\" must be a string or null"},
      {R"({"version_available": "1", "download_url": "u", "sha256": "s",
           "signature_v2_hex": false})",
       "update announcement member \"signature_v2_hex\" must be a string or null"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.json);
    const auto parsed = update::parse_update_metadata(e.json);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, e.error);
  }
}

TEST(ParseUpdateAnnouncements, ReadsOneObjectOrAnArrayOfThem) {
  const auto one = update::parse_update_announcements(
      R"({"version_available": "1", "download_url": "u", "sha256": "s"})");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->size(), 1U);

  // The same keys in two objects are no duplicate.
  const auto two = update::parse_update_announcements(
      R"([{"version_available": "1", "download_url": "u", "sha256": "s"},
          {"version_available": "2", "download_url": "v", "sha256": "t", "mandatory": true}])");
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ((*two)[1].version_available, "2");
  EXPECT_TRUE((*two)[1].mandatory);

  const auto none = update::parse_update_announcements("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const auto bad_entry = update::parse_update_announcements(
      R"([{"version_available": "1", "download_url": "u", "sha256": "s"}, {"sha256": "t"}])");
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().message, "update feed entry 1 is no announcement");
  EXPECT_EQ(bad_entry.error().causes.at(0),
            "update announcement lacks the required member \"version_available\"");

  const auto text = update::parse_update_announcements(R"("0.2.0")");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "update feed must be an announcement object or an array of them");
}

TEST(IsNewerVersion, ComparesNumbersPositionByPosition) {
  const struct {
    const char* available;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.2.0", "0.1.0", true},
      {"v0.2", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.1.0.0", "0.1.0", false},
      {"0.1.1-rc1", "0.1.0", false},  // 1-rc1 is dropped: 0, 1
      {"0.10.0", "0.9.9", true},
      {"latest", "0.1.0", false},
      {"0.0.9", "0.1.0", false},
      {"1", "0.9.9", true},
      {"vv2.0", "1.9", true},          // every leading "v" goes
      {"V2.0", "1.9", false},          // an upper-case V does not: the piece is dropped
      {"\xC2\xA0 0.2.0\t\n", "0.1.0", true},  // Unicode white space, no-break space included
      {"0.+2.0", "0.1.0", true},
      {"0.++2", "0.1.0", false},
      {"0.+", "0.1.0", false},
      {"0. 2", "0.1.0", false},
      {"1.x.3", "1.2.0", true},        // 1, 3 against 1, 2, 0
      {"0.18446744073709551615", "0.18446744073709551614", true},
      {"0.18446744073709551616", "0.1", false},  // too large: dropped
      {"", "0", false},
      {"0.1.0", "", true},
      {"0..2", "0.1", true},           // the empty piece is dropped: 0, 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.available) + " vs " + c.running);
    EXPECT_EQ(update::is_newer_version(c.available, c.running), c.newer);
  }
}

TEST(IsSecureDownloadUrl, AllowsHttpsAndPlainHttpToThisMachineOnly) {
  const struct {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://updates.example.com/q", true},
      {"https://", true},
      {"http://localhost/q", true},
      {"http://localhost:8080/q", true},
      {"http://localhost", true},
      {"http://127.0.0.1:9/q?x#y", true},
      {"http://user:pw@localhost:1/q", true},
      {"http://localhost?x", true},
      {"http://localhost.evil.com/q", false},
      {"http://localhostevil/q", false},
      {"http://localhost@evil.com/q", false},
      {"http://localhost:80@evil.com/", false},
      {"http://evil.com/localhost", false},
      {"http://127.0.0.10/q", false},
      {"http://LOCALHOST/q", false},
      {"http://[::1]/q", false},
      {"HTTPS://updates.example.com/q", false},
      {"Http://localhost/q", false},
      {" https://updates.example.com/q", false},
      {"ftp://localhost/q", false},
      {"file:///tmp/q", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(update::is_secure_download_url(c.url), c.secure);
  }
}

TEST(CheckUpdateAcceptable, RecordsTheVersionThenChecksVersionAndScheme) {
  asio::io_context io;
  update_testing::TestUpdater updater(io.get_executor());
  auto& context = *updater.context;

  const auto older = check_update_acceptable(context, {"0.1.0", "https://x/q", kDigest, {}, false});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "Available version '0.1.0' is not newer than current '0.1.0'");
  EXPECT_TRUE(context.has_started_version("0.1.0"));

  const auto insecure =
      check_update_acceptable(context, {"0.2.0", "http://example.com/q", kDigest, {}, false});
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message,
            "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
            "http://example.com/q");

  // No signature is no reason to refuse here.
  EXPECT_TRUE(check_update_acceptable(context,
                                      {"0.2.0", "http://localhost:1/q", kDigest, {}, false}));
  EXPECT_TRUE(check_update_acceptable(context, {"0.2.0", "https://x/q", kDigest, "ab", true}));
  EXPECT_TRUE(updater.out.str().empty());
  EXPECT_TRUE(updater.err.str().empty());
}

TEST(CheckUpdateAcceptable, RefusesWhatAnEarlierSwapOfTheRunSupersedes) {
  asio::io_context io;
  update_testing::TestUpdater updater(io.get_executor());
  updater.context->set_installed_version("0.3.0");
  for (const char* version : {"0.2.0", "0.3.0"}) {
    const auto refused =
        check_update_acceptable(*updater.context, {version, "https://x/q", kDigest, {}, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, std::string("Available version '") + version +
                                           "' is not newer than '0.3.0', installed in this run");
  }
  EXPECT_TRUE(check_update_acceptable(*updater.context,
                                      {"0.4.0", "https://x/q", kDigest, {}, false}));
}

TEST(CheckUpdateAcceptable, RefusesEveryUpdateInASetuidProcess) {
  asio::io_context io;
  update::UpdaterSettings settings;
  settings.elevated = true;
  update_testing::TestUpdater updater(io.get_executor(), std::move(settings));
  const auto refused =
      check_update_acceptable(*updater.context, {"0.2.0", "https://x/q", kDigest, {}, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Update refused: the program runs setuid or setgid, with an environment it cannot "
            "trust");
}

// Tasks go to an io_context that runs only when the test says so, and count
// themselves: their insecure URL makes each fail at once with one line.
class HandleUpdateAnnouncement : public ::testing::Test {
 protected:
  UpdateMetadata announcement(const char* version, bool mandatory = false) {
    return {version, "ftp://updates.example.com/q", kDigest, std::nullopt, mandatory};
  }
  std::size_t run_started_tasks() {
    io_.restart();
    return io_.run();
  }

  asio::io_context io_;
  update_testing::TestUpdater updater_{io_.get_executor()};
};

TEST_F(HandleUpdateAnnouncement, IgnoresEqualAndOlderVersionsSilently) {
  for (const char* version : {"0.1.0", "0.0.9", "v0.1", "0.1.0.0", "latest"}) {
    update::handle_update_announcement(updater_.context, announcement(version, true));
  }
  EXPECT_EQ(run_started_tasks(), 0U);
  EXPECT_EQ(updater_.out.str(), "");
  EXPECT_EQ(updater_.err.str(), "");
  EXPECT_FALSE(updater_.context->has_started_version("0.0.9"));
}

TEST_F(HandleUpdateAnnouncement, StartsOneTaskPerVersionAndRun) {
  update::handle_update_announcement(updater_.context, announcement("0.2.0"));
  update::handle_update_announcement(updater_.context, announcement("0.2.0", true));
  EXPECT_EQ(run_started_tasks(), 1U);
  // The task failed; the version is still not tried again.
  update::handle_update_announcement(updater_.context, announcement("0.2.0"));
  EXPECT_EQ(run_started_tasks(), 0U);
  // Another newer version is another task.
  update::handle_update_announcement(updater_.context, announcement("v0.3.0", true));
  EXPECT_EQ(run_started_tasks(), 1U);

  EXPECT_EQ(updater_.out.str(),
            "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false\n"
            "[OTA UPDATER] New version available: vv0.3.0 (Current: v0.1.0) | Mandatory: true\n");
  EXPECT_EQ(updater_.err.str(),
            "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA "
            "updates must be downloaded over HTTPS: ftp://updates.example.com/q\n"
            "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA "
            "updates must be downloaded over HTTPS: ftp://updates.example.com/q\n");
}

TEST_F(HandleUpdateAnnouncement, ReturnsBeforeTheTaskRuns) {
  update::handle_update_announcement(updater_.context, announcement("0.2.0"));
  EXPECT_EQ(updater_.err.str(), "");
  EXPECT_TRUE(updater_.context->has_started_version("0.2.0"));
  EXPECT_EQ(run_started_tasks(), 1U);
  EXPECT_NE(updater_.err.str(), "");
}

}  // namespace
