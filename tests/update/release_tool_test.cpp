// The publisher's release tool, run as a program: its announcement must be
// accepted by a build that carries the matching public key, and by no other.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update/task.hpp"
#include "update/verify.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;

class StandInFiles : public update::SwapFileSystem {
 public:
  explicit StandInFiles(fs::path executable) : executable_(std::move(executable)) {}
  base::Result<std::string> executable_path() override { return executable_.string(); }

 private:
  fs::path executable_;
};

// `days` from now as the tool's expiry text.
std::string utc_in_days(int days) {
  using namespace std::chrono;
  const auto at = floor<seconds>(system_clock::now() + hours(24 * days));
  const auto day = floor<std::chrono::days>(at);
  const year_month_day date(day);
  const hh_mm_ss time(at - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

class ReleaseTool : public ::testing::Test {
 protected:
  ReleaseTool() {
    fs::permissions(folder_.path(), fs::perms(0755));
    fs::create_directory(installed_);
    fs::permissions(installed_, fs::perms(0755));
    write_bytes(installed_ / "quillmere", "running build");
    write_bytes(build_, "the release build");
    key_.write_private_key(key_file_);
    server_.routes().Get("/release", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(read_bytes(build_), "application/octet-stream");
    });
  }

  testing_support::ProcessResult release(std::map<std::string, std::string> changes = {}) {
    std::map<std::string, std::string> options{
        {"--build", build_.string()},
        {"--version", "0.2.0"},
        {"--target", std::string(update::build_target())},
        {"--url", server_.url("/release")},
        {"--expires", utc_in_days(30)},
        {"--key", key_file_.string()},
        {"--out", announcement_.string()},
    };
    std::vector<std::string> argv{testing_support::host_path(QUILLMERE_RELEASE_TOOL)};
    for (auto& [name, value] : changes) {
      options[name] = value;
    }
    for (const auto& [name, value] : options) {
      if (!value.empty()) {
        argv.push_back(name);
        argv.push_back(value);
      }
    }
    return testing_support::run_process(argv);
  }

  // Runs the whole update task on the announcement with `public_key` built in.
  std::string install_with(const std::string& public_key) {
    asio::io_context io;
    update::UpdaterSettings settings;
    settings.running_version = "0.1.0";
    settings.public_key_hex = public_key;
    settings.file_system = std::make_shared<StandInFiles>(installed_ / "quillmere");
    update_testing::TestUpdater updater(io.get_executor(), std::move(settings));
    const auto metadata = update::parse_update_metadata(read_bytes(announcement_));
    EXPECT_TRUE(metadata) << metadata.error().message;
    update::run_update_task(updater.context, *metadata);
    return updater.err.str();
  }

  testing_support::ScopedTempDir folder_;
  fs::path installed_ = folder_.path() / "installed";
  fs::path build_ = folder_.path() / "build";
  fs::path key_file_ = folder_.path() / "signer.pem";
  fs::path announcement_ = folder_.path() / "announcement.json";
  update_testing::SigningKey key_;
  update_testing::LocalServer server_;
};

TEST_F(ReleaseTool, ItsAnnouncementIsAcceptedWithTheMatchingKeyOnly) {
  const auto run = release();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + announcement_.string() + ", verified with the public key " +
                         key_.public_key_hex() + "\n");
  const auto metadata = update::parse_update_metadata(read_bytes(announcement_));
  ASSERT_TRUE(metadata) << metadata.error().message;
  // Builds that predate the statement check the digest signature.
  EXPECT_EQ(metadata->sha256, common::sha256_hex("the release build"));
  EXPECT_TRUE(update::verify_ed25519_hex(key_.public_key_hex(), metadata->sha256,
                                         *metadata->signature_hex));
  EXPECT_EQ(metadata->length, 17U);

  EXPECT_NE(install_with(update_testing::SigningKey().public_key_hex()), "");
  EXPECT_EQ(read_bytes(installed_ / "quillmere"), "running build");
  EXPECT_EQ(install_with(key_.public_key_hex()), "");
  EXPECT_EQ(read_bytes(installed_ / "quillmere"), "the release build");
}

// Whatever it refuses, it refuses before writing: no announcement appears,
// and the key is never overwritten.
TEST_F(ReleaseTool, RefusesWeakInputBeforeWritingAnything) {
  write_bytes(folder_.path() / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  const std::string not_a_key = (folder_.path() / "not-a-key.pem").string();
  const std::string key_text = read_bytes(key_file_);
#ifndef _WIN32
  fs::create_hard_link(key_file_, folder_.path() / "key-link.json");
  fs::create_symlink(key_file_, folder_.path() / "key-symlink.json");
#endif
  const std::string past = update_testing::kLongPast;
  const std::string too_far = utc_in_days(91);
  const struct {
    const char* name;
    std::map<std::string, std::string> changes;
    int status;
    std::string error;  // the start of the error output
  } cases[] = {
      {"expired", {{"--expires", past}}, 1,
       "error: the expiry " + past + " is not in the future"},
      {"91 days ahead", {{"--expires", too_far}}, 1,
       "error: the expiry " + too_far + " is more than 90 days ahead"},
      {"year 2999", {{"--expires", update_testing::kFarFuture}}, 1,
       "error: the expiry 2999-12-31T23:59:59Z is more than 90 days ahead"},
      {"expiry of another form", {{"--expires", "tomorrow"}}, 1,
       "error: \"tomorrow\" is not a UTC time"},
      {"no version", {{"--version", ""}}, 1, "error: missing --version"},
      {"not a version", {{"--version", "not a version"}}, 1,
       "error: the version \"not a version\" is not of the form MAJOR.MINOR.PATCH"},
      {"release candidate", {{"--version", "0.1.0-rc.5"}}, 1,
       "error: the version \"0.1.0-rc.5\" is not of the form"},
      {"overflowing piece", {{"--version", "0.18446744073709551616.5"}}, 1,
       "error: the version \"0.18446744073709551616.5\" is not of the form"},
      {"leading v", {{"--version", "v0.2.0"}}, 1, "error: the version \"v0.2.0\""},
      {"target with a dash for the underscore", {{"--target", "linux-x86-64"}}, 1,
       "error: the target \"linux-x86-64\" is no build's"},
      {"target outside the alphabet", {{"--target", "Linux x86"}}, 1,
       "error: the target \"Linux x86\" is no build's"},
      {"plain http", {{"--url", "http://updates.example.com/q"}}, 1,
       "error: the download URL must be https"},
      {"URL with a line feed", {{"--url", "https://x/\nq"}}, 1,
       "error: the download URL holds a control character"},
#ifndef _WIN32  // Windows hands arguments over as UTF-16, so they arrive as UTF-8
      {"URL not UTF-8", {{"--url", "https://x/\xFFq"}}, 1,
       "error: the download URL holds a control character or is not UTF-8"},
#endif
      {"no key file", {{"--key", ""}}, 1, "error: missing --key"},
      {"not a key", {{"--key", not_a_key}}, 1,
       "error: " + not_a_key + " holds no PEM private key"},
      {"unknown option", {{"--expiry", "2027-01-01T00:00:00Z"}}, 2,
       "error: unknown option --expiry\nusage: "},
      {"out is the key", {{"--out", key_file_.string()}}, 1,
       "error: --out " + key_file_.string() + " is the same file as " + key_file_.string()},
#ifndef _WIN32  // links need rights Wine's test runs lack
      {"out is a hard link to the key",
       {{"--out", (folder_.path() / "key-link.json").string()}}, 1, "error: --out "},
      {"out is a symbolic link to the key",
       {{"--out", (folder_.path() / "key-symlink.json").string()}}, 1, "error: --out "},
#endif
      {"out is the build", {{"--out", build_.string()}}, 1, "error: --out "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = release(c.changes);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.error, 0), 0U) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(announcement_));
    EXPECT_EQ(read_bytes(key_file_), key_text);
    EXPECT_EQ(read_bytes(build_), "the release build");
  }
}

TEST_F(ReleaseTool, RefusesARepeatedOptionOrAMissingValue) {
  const std::string tool = testing_support::host_path(QUILLMERE_RELEASE_TOOL);
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--mandatory", "--mandatory"}, "error: --mandatory is given more than once\n"},
      {{"--out", "a.json", "--out", "b.json"}, "error: --out is given more than once\n"},
      {{"--version"}, "error: --version needs a value\n"},
      {{"0.2.0"}, "error: unexpected argument 0.2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = testing_support::run_process(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.error, 0), 0U) << run.err;
  }
}

}  // namespace
