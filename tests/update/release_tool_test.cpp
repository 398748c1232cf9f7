// The publisher's release tool, run as a program: its announcement must be
// accepted by a build that carries the matching public key, and by no other.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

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
  common::Result<std::string> executable_path() override { return executable_.string(); }

 private:
  fs::path executable_;
};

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
        {"--expires", update_testing::kFarFuture},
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

TEST_F(ReleaseTool, RefusesToPublishWhatTheInstallerWouldRefuse) {
  write_bytes(folder_.path() / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  const std::string not_a_key = (folder_.path() / "not-a-key.pem").string();
  const struct {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string error;  // the start of the error line
  } cases[] = {
      {"expired", {{"--expires", update_testing::kLongPast}},
       "error: the written announcement does not verify with the public key"},
      {"expiry of another form", {{"--expires", "tomorrow"}},
       "error: \"tomorrow\" is not a UTC time"},
      {"plain http", {{"--url", "http://updates.example.com/q"}},
       "error: the download URL must be https"},
      {"no key file", {{"--key", ""}}, "error: missing --key"},
      {"not a key", {{"--key", not_a_key}}, "error: " + not_a_key + " holds no PEM private key"},
      {"target outside the alphabet", {{"--target", "Linux x86"}}, "error: \"target\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = release(c.changes);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.error, 0), 0U) << run.err;
  }
}

}  // namespace
