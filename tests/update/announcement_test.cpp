/*
 * Follows an update announcement from JSON text to the task it starts, stopping short of a real
 * download. The first tests cover the pure steps: parsing, version comparison and the download
 * address rule. The next ones ask an updater context whether an announcement is acceptable, which
 * depends on the running version, on versions already installed in the run and on whether the
 * process is elevated. The last group hands announcements to the handler, which only queues work
 * on an io_context; the tests run that queue themselves and then compare the captured output and
 * error text. The context remembers started versions, so the order of calls within a test matters.
 */
#include "update/announcement.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "update/task.hpp"
#include "update_test_support.hpp"

namespace {

using update::UpdateMetadata;

// Fills the digest member of announcements built by hand. The tests that use it run no task, so no
// downloaded bytes are compared with it.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(ParseUpdateMetadata, ReadsTheFiveMembers) {
  // The unknown member "notes" is skipped, nested values and all. The digest keeps its capitals
  // and its two characters, so parsing neither normalises hex nor checks its length.
  const auto full = update::parse_update_metadata(
      R"({"version_available": "0.2.0", "download_url": "https://example.com/q",
          "sha256": "AB", "signature_hex": "cd", "mandatory": true, "notes": [1, {"x": 2}]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->version_available, "0.2.0");
  EXPECT_EQ(full->download_url, "https://example.com/q");
  EXPECT_EQ(full->sha256, "AB");
  EXPECT_EQ(full->signature_hex, "cd");
  EXPECT_TRUE(full->mandatory);

  // An absent signature and a null one must read the same, as no value, and an absent "mandatory"
  // means false.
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
  // The length is a count of bytes, here 150 * 1024 * 1024 = 157286400.
  EXPECT_EQ(v2->length, 157286400U);
  EXPECT_EQ(v2->target, "linux-x86_64");
  EXPECT_EQ(v2->expires, "2030-01-01T00:00:00Z");
  EXPECT_EQ(v2->signature_v2_hex, "ef");

  // Null and absent are alike for these optional members too: "length" and "signature_v2_hex" are
  // null here, while "target" is left out.
  const auto v1 = update::parse_update_metadata(
      R"({"version_available": "1", "download_url": "u", "sha256": "s", "length": null,
          "signature_v2_hex": null})");
  ASSERT_TRUE(v1) << v1.error().message;
  EXPECT_EQ(v1->length, std::nullopt);
  EXPECT_EQ(v1->target, std::nullopt);
  EXPECT_EQ(v1->signature_v2_hex, std::nullopt);
}

TEST(ParseUpdateMetadata, RefusesWhatIsNoAnnouncement) {
  // The rows cover missing required members, repeated keys, wrong types and text that is no single
  // JSON object. A repeated key is refused even inside a member the parser otherwise ignores, as
  // "extra" shows. Null is allowed for the optional strings and the length, but not for
  // "mandatory" or a required member.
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
    // The whole message is compared, so a change of wording in the parser has to be made here as
    // well.
    EXPECT_EQ(parsed.error().message, e.error);
  }
}

TEST(ParseUpdateAnnouncements, ReadsOneObjectOrAnArrayOfThem) {
  // A bare object gives a list of one, so callers can loop over the result whichever form the feed
  // takes.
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

  // An empty array is a valid feed that announces nothing; it must not be reported as an error.
  const auto none = update::parse_update_announcements("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One bad entry fails the whole feed, although the entry before it is good. Entries are counted
  // from zero, so the second is "entry 1", and the parser's own message moves into the causes.
  const auto bad_entry = update::parse_update_announcements(
      R"([{"version_available": "1", "download_url": "u", "sha256": "s"}, {"sha256": "t"}])");
  ASSERT_FALSE(bad_entry);
  EXPECT_EQ(bad_entry.error().message, "update feed entry 1 is no announcement");
  EXPECT_EQ(bad_entry.error().causes.at(0),
            "update announcement lacks the required member \"version_available\"");

  // This is valid JSON, a lone string, so the refusal is about the kind of value and not about
  // syntax.
  const auto text = update::parse_update_announcements(R"("0.2.0")");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message,
            "update feed must be an announcement object or an array of them");
}

TEST(ParseVersion, AcceptsMajorMinorPatchOnly) {
  // Each part holds one to nine digits, without a leading zero unless it is the single digit 0. So
  // 999999999 is the largest part accepted, and 1000000000 is refused for its tenth digit. Nothing
  // is trimmed: a leading space, a "v" or a final line feed makes the text no version at all.
  const struct {
    const char* text;
    std::optional<update::Version> version;
  } cases[] = {
      {"0.1.0", update::Version{0, 1, 0}},
      {"10.20.30", update::Version{10, 20, 30}},
      {"999999999.999999999.999999999", update::Version{999999999, 999999999, 999999999}},
      {"0.1.0-rc.5", std::nullopt},   // a pre-release is no version of this program
      {"0.18446744073709551616.5", std::nullopt},  // would overflow
      {"0.1000000000.0", std::nullopt},            // ten digits
      {"0.01.0", std::nullopt},
      {"00.1.0", std::nullopt},
      {"v0.2.0", std::nullopt},
      {"V0.2.0", std::nullopt},
      {" 0.2.0", std::nullopt},
      {"0.2.0\n", std::nullopt},
      {"0.2", std::nullopt},
      {"0.1.0.0", std::nullopt},
      {"0..2", std::nullopt},
      {"0.2.", std::nullopt},
      {".0.2", std::nullopt},
      {"0.+2.0", std::nullopt},
      {"0.-2.0", std::nullopt},
      {"0.\xD9\xA2.0", std::nullopt},  // ARABIC-INDIC DIGIT TWO is no ASCII digit
      {"latest", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so a refused text must compare equal to nullopt and cannot pass as
    // 0.0.0.
    EXPECT_EQ(update::parse_version(c.text), c.version);
  }
}

TEST(IsNewerVersion, ComparesVersionsOfTheOneFormOnly) {
  // Parts are compared from the left and the first difference decides: 1.0.0 beats
  // 0.999999999.999999999 because 1 > 0, whatever follows. Equal versions are not newer. A text
  // that does not parse, on either side, gives false rather than an error.
  const struct {
    const char* available;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.2.0", "0.1.0", true},
      {"0.1.0", "0.1.0", false},
      {"0.0.9", "0.1.0", false},
      {"0.10.0", "0.9.9", true},  // numbers, not characters
      {"1.0.0", "0.999999999.999999999", true},
      {"0.1.1", "0.1.0", true},
      // Texts outside the form are never newer, however they would read.
      {"0.1.0-rc.5", "0.1.0", false},
      {"0.1.5-rc.1", "0.1.0", false},
      {"0.18446744073709551616.5", "0.1.0", false},
      {"0.2.0\n\x1B]0;pwned\x07", "0.1.0", false},
      {"v0.2.0", "0.1.0", false},
      {"0.2", "0.1.0", false},
      {"1.0.0.1", "0.1.0", false},
      {"latest", "0.1.0", false},
      // Nor is anything newer than a running text outside the form.
      {"0.2.0", "0.1", false},
      {"0.2.0", "", false},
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
  // The updater runs as version 0.1.0, as the first expected message shows. The io_context is
  // never run here; the check answers directly through its return value.
  update_testing::TestUpdater updater(io.get_executor());
  auto& context = *updater.context;

  // The braces fill version, address, digest, signature and the mandatory flag, in that order; the
  // empty pair means no signature.
  const auto older = check_update_acceptable(context, {"0.1.0", "https://x/q", kDigest, {}, false});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, "Available version '0.1.0' is not newer than current '0.1.0'");
  // The version is recorded as started although it was refused. Recording therefore comes before
  // the comparison, and callers cannot take a recorded version for an accepted one.
  EXPECT_TRUE(context.has_started_version("0.1.0"));

  // The version is newer this time, so the refusal comes from the plain http address alone.
  const auto insecure =
      check_update_acceptable(context, {"0.2.0", "http://example.com/q", kDigest, {}, false});
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message,
            "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
            "http://example.com/q");

  // A text outside the version form gets a message of its own instead of being called "not newer",
  // which would suggest that it had been compared.
  const auto candidate =
      check_update_acceptable(context, {"0.2.0-rc.1", "https://x/q", kDigest, {}, false});
  ASSERT_FALSE(candidate);
  EXPECT_EQ(candidate.error().message,
            "Available version '0.2.0-rc.1' is not a version of the form MAJOR.MINOR.PATCH");

  // No signature is no reason to refuse here.
  EXPECT_TRUE(check_update_acceptable(context,
                                      {"0.2.0", "http://localhost:1/q", kDigest, {}, false}));
  // This repeats 0.2.0, already recorded by the calls above. The check accepts it again, so it
  // does not itself stop a version from being started twice.
  EXPECT_TRUE(check_update_acceptable(context, {"0.2.0", "https://x/q", kDigest, "ab", true}));
  // The check prints nothing, neither when it refuses nor when it accepts; reporting is left to
  // its caller.
  EXPECT_TRUE(updater.out.str().empty());
  EXPECT_TRUE(updater.err.str().empty());
}

TEST(CheckUpdateAcceptable, RefusesWhatAnEarlierSwapOfTheRunSupersedes) {
  asio::io_context io;
  update_testing::TestUpdater updater(io.get_executor());
  // After a swap the program still runs as 0.1.0 while 0.3.0 lies on disk. Both versions in the
  // loop are newer than the running one, so only the comparison with the installed version can
  // refuse them. The equal version is refused as well, and 0.4.0 passes because it is above both.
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
  // The announcement below is newer and uses https, so this flag is the only reason for the
  // refusal.
  settings.elevated = true;
  update_testing::TestUpdater updater(io.get_executor(), std::move(settings));
  const auto refused =
      check_update_acceptable(*updater.context, {"0.2.0", "https://x/q", kDigest, {}, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Update refused: the program runs setuid or setgid, with an environment it cannot "
            "trust");
}

TEST(UpdaterContext, WritesControlCharactersAndBrokenUtf8Escaped) {
  asio::io_context io;
  update_testing::TestUpdater updater(io.get_executor());
  // Bytes that could steer a terminal are printed as \x and two hex digits, while a line feed at
  // the very end stays a real one. The pair C2 9B is valid UTF-8 but encodes a control character,
  // so both its bytes are escaped; C2 A0, a no-break space, passes. The literals are split after
  // \x9B because the compiler would otherwise read the "31" that follows as part of the hex
  // escape. The last row gives its length, 9, since the text would otherwise end at the NUL.
  const struct {
    std::string line;
    std::string printed;
  } cases[] = {
      {"plain \xE2\x80\x94 text\n", "plain \xE2\x80\x94 text\n"},  // UTF-8 passes
      {"a\nb\rc\td\x1B[2Je\x7F\n", "a\\x0ab\\x0dc\\x09d\\x1b[2Je\\x7f\n"},
      {"csi \xC2\x9B" "31m, nbsp \xC2\xA0\n", "csi \\xc2\\x9b" "31m, nbsp \xC2\xA0\n"},
      {"lone \xFF, cut \xE2\x80\n", "lone \\xff, cut \\xe2\\x80\n"},
      {std::string("nul \0 end", 9), "nul \\x00 end"},  // no final line feed added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // One stream serves all rows, so it is emptied before each.
    updater.out.str("");
    updater.context->print_out(c.line);
    EXPECT_EQ(updater.out.str(), c.printed);
  }
}

// Tasks go to an io_context that runs only when the test says so, and count
// themselves: the program's path cannot be found, so each fails with one line
// before it would download anything.
class HandleUpdateAnnouncement : public ::testing::Test {
 protected:
  // Fails the lookup of the program's own path, which ends a task that has passed the announcement
  // checks with kTaskFailed.
  class NoExecutable : public update::SwapFileSystem {
   public:
    base::Result<std::string> executable_path() override {
      return base::Error("no executable here");
    }
  };

  HandleUpdateAnnouncement() {
    update::UpdaterSettings settings;
    // The updater gets the public half of key_, so announcements signed with key_ verify and those
    // signed with another key do not.
    settings.public_key_hex = key_.public_key_hex();
    settings.file_system = std::make_shared<NoExecutable>();
    updater_ = std::make_unique<update_testing::TestUpdater>(io_.get_executor(), settings);
  }

  // Signed whenever a statement can be made of it.
  UpdateMetadata announcement(const char* version, bool mandatory = false) {
    // The announcement is first signed as 0.2.0. Changing its version makes that signature stale,
    // so the statement is built and signed again after the changes. For a version from which no
    // statement can be made, this second signing is skipped.
    auto metadata =
        update_testing::signed_announcement(key_, "0.2.0", "https://updates.example.com/q", "b");
    metadata.version_available = version;
    metadata.mandatory = mandatory;
    if (const auto statement = update::release_statement(metadata)) {
      metadata.signature_v2_hex = key_.sign_hex(*statement);
    }
    return metadata;
  }
  std::size_t run_started_tasks() {
    // An io_context that has run out of work counts as stopped, and run() would then return 0 at
    // once even with a new task queued. restart() clears that state, so the helper can be called
    // several times in one test. The result is the number of handlers run, which is one for each
    // task here.
    io_.restart();
    return io_.run();
  }

  static constexpr const char* kTaskFailed =
      "[OTA UPDATER] Background download failed: Failed to resolve current running executable "
      "path\n";
  // The io_context is declared before the updater, which holds its executor, so the updater is
  // destroyed first.
  asio::io_context io_;
  update_testing::SigningKey key_;
  std::unique_ptr<update_testing::TestUpdater> updater_;
};

TEST_F(HandleUpdateAnnouncement, IgnoresEqualOlderAndMalformedVersionsSilently) {
  // Each version is marked mandatory to show that the flag does not override the version rule. The
  // last one carries a line feed and a forged success message, which must not reach the console.
  for (const char* version :
       {"0.1.0", "0.0.9", "v0.1", "v0.2.0", "0.1.0.0", "latest", "0.1.0-rc.5", "0.1.5-rc.1",
        "0.18446744073709551616.5", "0.2.0\n[OTA UPDATER] Atomic binary swap successful"}) {
    update::handle_update_announcement(updater_->context, announcement(version, true));
  }
  EXPECT_EQ(run_started_tasks(), 0U);
  EXPECT_EQ(updater_->out.str(), "");
  EXPECT_EQ(updater_->err.str(), "");
  // Here the handler drops the version before it is recorded, unlike a direct call of
  // check_update_acceptable, which records even a version it refuses.
  EXPECT_FALSE(updater_->context->has_started_version("0.0.9"));
}

TEST_F(HandleUpdateAnnouncement, StartsOneTaskPerVersionAndRun) {
  // The second call comes before any task has run, so the version must already be marked when the
  // first call returns. Turning the mandatory flag on does not earn it a second task.
  update::handle_update_announcement(updater_->context, announcement("0.2.0"));
  update::handle_update_announcement(updater_->context, announcement("0.2.0", true));
  EXPECT_EQ(run_started_tasks(), 1U);
  // The task failed; the version is still not tried again.
  update::handle_update_announcement(updater_->context, announcement("0.2.0"));
  EXPECT_EQ(run_started_tasks(), 0U);
  // Another newer version is another task.
  update::handle_update_announcement(updater_->context, announcement("0.3.0", true));
  EXPECT_EQ(run_started_tasks(), 1U);

  // Four calls give two lines of news, one for each version started. The "v" is added when
  // printing; the versions themselves carry none.
  EXPECT_EQ(updater_->out.str(),
            "[OTA UPDATER] New version available: v0.2.0 (Current: v0.1.0) | Mandatory: false\n"
            "[OTA UPDATER] New version available: v0.3.0 (Current: v0.1.0) | Mandatory: true\n");
  // Two tasks ran, so the failure line appears twice. The std::string is needed because two
  // character pointers cannot be added.
  EXPECT_EQ(updater_->err.str(), std::string(kTaskFailed) + kTaskFailed);
}

// A newer version the task will refuse is not announced as news; its task
// alone reports it, and whatever the announcement's text holds reaches the
// console with its control characters escaped.
TEST_F(HandleUpdateAnnouncement, AnnouncesOnlyWhatItWillDownload) {
  // Every case has a version of its own because one updater serves them all and starts a version
  // only once; a repeated version would queue no task and leave the error text empty.
  const auto forged = announcement("0.2.0");
  auto expired = announcement("0.3.0");
  // The expiry and the target are changed after signing, so these two are signed again below with
  // the right key. Their signatures then hold, and the refusal can only come from the changed
  // member.
  expired.expires = update_testing::kLongPast;
  auto elsewhere = announcement("0.4.0");
  elsewhere.target = "plan9-mips";
  auto terminal = announcement("0.5.0");
  // This one is not signed again, yet the expected message is about the address, so the scheme is
  // judged before the signature. The line feed in the address must come out as \x0a, or the rest
  // would look like a line of the updater's own.
  terminal.download_url = "ftp://x/\n[OTA UPDATER] Atomic binary swap successful\x1B]0;owned\x07";
  const struct {
    UpdateMetadata metadata;
    std::string err;
  } cases[] = {
      {update_testing::resigned(forged, update_testing::SigningKey()),
       "[OTA UPDATER] Background download failed: [OTA SECURITY] Ed25519 signature "
       "verification FAILED \xE2\x80\x94 binary rejected and discarded. Possible supply-chain "
       "tampering detected.\n"},
      {update_testing::resigned(expired, key_),
       "[OTA UPDATER] Background download failed: [OTA SECURITY] Update v0.3.0 rejected: its "
       "announcement expired at 2001-01-01T00:00:00Z\n"},
      {update_testing::resigned(elsewhere, key_),
       "[OTA UPDATER] Background download failed: [OTA SECURITY] Update v0.4.0 rejected: it is "
       "built for plan9-mips, this program runs on " +
           std::string(update::build_target()) + "\n"},
      {terminal,
       "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA updates "
       "must be downloaded over HTTPS: ftp://x/\\x0a[OTA UPDATER] Atomic binary swap "
       "successful\\x1b]0;owned\\x07\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.version_available);
    // Only the error text is emptied between cases. The normal output is left to collect, so the
    // single check after the loop covers all four announcements.
    updater_->err.str("");
    update::handle_update_announcement(updater_->context, c.metadata);
    EXPECT_EQ(run_started_tasks(), 1U);
    // None of the expected texts is kTaskFailed, so these refusals come before the task looks up
    // the program's path.
    EXPECT_EQ(updater_->err.str(), c.err);
  }
  EXPECT_EQ(updater_->out.str(), "");
}

TEST_F(HandleUpdateAnnouncement, ReturnsBeforeTheTaskRuns) {
  update::handle_update_announcement(updater_->context, announcement("0.2.0"));
  EXPECT_EQ(updater_->err.str(), "");
  // The version is marked during the call, while the error line appears only once the queue has
  // run. A caller may thus go on at once, and a repeated announcement in between starts nothing.
  EXPECT_TRUE(updater_->context->has_started_version("0.2.0"));
  EXPECT_EQ(run_started_tasks(), 1U);
  EXPECT_EQ(updater_->err.str(), kTaskFailed);
}

}  // namespace
