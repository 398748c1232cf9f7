// Whole update tasks against a local server: what they print, and what is on
// disk afterwards.

#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cli/cli_expect.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update/announcement.hpp"
#include "update/verify.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;
using update::UpdateMetadata;

// The real disk, with the executable's path pointing at a stand-in.
class StandInFiles : public update::SwapFileSystem {
 public:
  explicit StandInFiles(fs::path executable) : executable_(std::move(executable)) {}
  common::Result<std::string> executable_path() override { return executable_.string(); }

 private:
  fs::path executable_;
};

// Serves the builds a test registers under /build/NAME.
class BuildServer {
 public:
  BuildServer() {
    server_.routes().Get(R"(/build/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      const std::lock_guard lock(mutex_);
      const auto build = builds_.find(req.matches[1]);
      if (build == builds_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(build->second, "application/octet-stream");
    });
  }
  std::string serve(const std::string& name, std::string bytes) {
    const std::lock_guard lock(mutex_);
    builds_[name] = std::move(bytes);
    return server_.url("/build/" + name);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> builds_;
  update_testing::LocalServer server_;
};

std::map<std::string, std::string> folder_content(const fs::path& folder) {
  std::map<std::string, std::string> content;
  for (const auto& entry : fs::directory_iterator(folder)) {
    content[entry.path().filename().string()] = read_bytes(entry.path());
  }
  return content;
}

class UpdateTask : public ::testing::Test {
 protected:
  UpdateTask() { write_bytes(executable_, "running build"); }

  update::UpdaterSettings settings(std::shared_ptr<update::SwapFileSystem> files = nullptr) {
    update::UpdaterSettings s;
    s.running_version = "0.1.0";
    s.public_key_hex = key_.public_key_hex();
    s.file_system = files ? std::move(files) : std::make_shared<StandInFiles>(executable_);
    return s;
  }

  std::string downloading(const std::string& version, const std::string& url) const {
    return "[OTA UPDATER] Securely downloading update binary v" + version + " from " + url +
           "\n";
  }
  std::string verified(const std::string& version, std::size_t bytes) const {
    return "[OTA UPDATER] SHA-256 integrity verified successfully for v" + version + " (" +
           std::to_string(bytes) + " bytes)\n";
  }
  std::string swapped() const {
    return "[OTA UPDATER] Atomic binary swap successful. Updated binary in place: " +
           executable_.string() + "\n";
  }

  update_testing::SigningKey key_;
  testing_support::ScopedTempDir folder_;
  fs::path executable_ = folder_.path() / "quillmere";
  BuildServer server_;
  asio::io_context io_;
};

TEST_F(UpdateTask, VerifiesDigestAndSignatureBeforeAnythingIsWritten) {
  const std::string build = "the next build";
  const std::string digest = common::sha256_hex(build);
  const std::string empty_digest = common::sha256_hex("");
  const std::string signed_digest = key_.sign_hex(digest);
  const std::string wrong_digest = common::sha256_hex("a tampered build");
  const std::string download_failed = "[OTA UPDATER] Background download failed: ";
  const std::string signature_failed =
      download_failed +
      "[OTA SECURITY] Ed25519 signature verification FAILED \xE2\x80\x94 binary rejected and "
      "discarded. Possible supply-chain tampering detected.\n";

  const struct {
    const char* name;
    std::string bytes;
    std::string sha256;
    std::optional<std::string> signature;
    bool passes_download;
    std::string error_line;  // empty: the swap succeeds
  } cases[] = {
      {"upper-case digest", build, common::to_upper(digest),
       key_.sign_hex(common::to_upper(digest)), true, ""},
      {"trailing space, signed with it", build, digest + " ", key_.sign_hex(digest + " "), true,
       "[OTA UPDATER] Failed to apply binary swap: Binary swap aborted: SHA-256 digest "
       "mismatch. Expected: " +
           digest + " , Got: " + digest + "\n"},
      {"trailing space, signed without it", build, digest + " ", signed_digest, false,
       signature_failed},
      {"empty build", "", empty_digest, key_.sign_hex(empty_digest), true, ""},
      {"no signature", build, digest, std::nullopt, false,
       download_failed +
           "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \xE2\x80\x94 Ed25519 signature "
           "absent. All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned "
           "binary discarded.\n"},
      {"127 hex characters", build, digest, signed_digest.substr(1), false, signature_failed},
      {"130 hex characters", build, digest, signed_digest + "00", false, signature_failed},
      {"another key", build, digest, update_testing::SigningKey().sign_hex(digest), false,
       signature_failed},
      {"S not canonical", build, digest, update_testing::with_s_plus_order(signed_digest), false,
       signature_failed},
      {"digest of other bytes", build, wrong_digest, key_.sign_hex(wrong_digest), false,
       download_failed + "Cryptographic integrity mismatch! Expected SHA-256: " + wrong_digest +
           ", Computed: " + digest + "\n"},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(executable_, "running build");
    fs::remove(folder_.path() / "quillmere.old");
    update_testing::TestUpdater updater(io_.get_executor(), settings());
    const std::string url = server_.serve(std::to_string(++served), c.bytes);

    update::run_update_task(updater.context, {"0.2.0", url, c.sha256, c.signature, false});

    const bool installs = c.error_line.empty();
    EXPECT_EQ(updater.out.str(), downloading("0.2.0", url) +
                                     (c.passes_download ? verified("0.2.0", c.bytes.size()) : "") +
                                     (installs ? swapped() : ""));
    EXPECT_EQ(updater.err.str(), c.error_line);
    using Files = std::map<std::string, std::string>;
    const Files expected = installs ? Files{{"quillmere", c.bytes}, {"quillmere.old", "running build"}}
                                    : Files{{"quillmere", "running build"}};
    EXPECT_EQ(folder_content(folder_.path()), expected);
  }
}

TEST_F(UpdateTask, ReportsEachFailureOnOneLine) {
  const std::string build = "the next build";
  const std::string digest = common::sha256_hex(build);
  const std::string signature = key_.sign_hex(digest);
  const std::string served = server_.serve("served", build);
  const std::string missing = served.substr(0, served.rfind('/')) + "/missing";

  const struct {
    const char* name;
    UpdateMetadata metadata;
    std::string public_key_hex;
    std::string out;
    std::string err;
  } cases[] = {
      {"not newer", {"0.1.0", served, digest, signature, false}, key_.public_key_hex(), "",
       "[OTA UPDATER] Background download failed: Available version '0.1.0' is not newer than "
       "current '0.1.0'\n"},
      {"insecure", {"0.2.0", "http://example.com/q", digest, signature, false},
       key_.public_key_hex(), "",
       "[OTA UPDATER] Background download failed: Insecure download URL rejected. OTA updates "
       "must be downloaded over HTTPS: http://example.com/q\n"},
      {"404", {"0.2.0", missing, digest, signature, false}, key_.public_key_hex(),
       downloading("0.2.0", missing),
       "[OTA UPDATER] Background download failed: Update server returned HTTP error: 404 Not "
       "Found\n"},
      // A build without a configured key installs nothing at all.
      {"no key in this build", {"0.2.0", served, digest, signature, false}, "",
       downloading("0.2.0", served),
       "[OTA UPDATER] Background download failed: [OTA SECURITY] Ed25519 signature "
       "verification FAILED \xE2\x80\x94 binary rejected and discarded. Possible supply-chain "
       "tampering detected.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.public_key_hex = c.public_key_hex;
    update_testing::TestUpdater updater(io_.get_executor(), std::move(s));
    update::run_update_task(updater.context, c.metadata);
    EXPECT_EQ(updater.out.str(), c.out);
    EXPECT_EQ(updater.err.str(), c.err);
    EXPECT_TRUE(updater.context->has_started_version(c.metadata.version_available));
    EXPECT_EQ(folder_content(folder_.path()),
              (std::map<std::string, std::string>{{"quillmere", "running build"}}));
  }
}

TEST_F(UpdateTask, AnExceptionInTheSwapIsReportedAsASwapFailure) {
  class ThrowingFiles : public StandInFiles {
   public:
    using StandInFiles::StandInFiles;
    common::Result<void> write_staging_file(const std::string&, std::string_view,
                                            const std::string&) override {
      throw std::runtime_error("staging write threw");
    }
  };
  const std::string build = "the next build";
  const std::string digest = common::sha256_hex(build);
  update_testing::TestUpdater updater(io_.get_executor(),
                                      settings(std::make_shared<ThrowingFiles>(executable_)));
  const std::string url = server_.serve("thrown", build);
  update::run_update_task(updater.context, {"0.2.0", url, digest, key_.sign_hex(digest), false});

  EXPECT_EQ(updater.out.str(), downloading("0.2.0", url) + verified("0.2.0", build.size()));
  EXPECT_EQ(updater.err.str(), "[OTA UPDATER] Failed to apply binary swap: staging write threw\n");
  EXPECT_EQ(folder_content(folder_.path()),
            (std::map<std::string, std::string>{{"quillmere", "running build"}}));
}

TEST_F(UpdateTask, TwoNewerVersionsSwapOneAfterTheOther) {
  // Records how many swaps are inside the staging write at once; the pause
  // gives an overlapping swap every chance to show.
  class OverlapRecordingFiles : public StandInFiles {
   public:
    using StandInFiles::StandInFiles;
    common::Result<void> write_staging_file(const std::string& path, std::string_view bytes,
                                            const std::string& permissions_from) override {
      const int now = ++inside;
      most_at_once = std::max(most_at_once.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto written = StandInFiles::write_staging_file(path, bytes, permissions_from);
      --inside;
      return written;
    }
    std::atomic<int> inside{0};
    std::atomic<int> most_at_once{0};
  };
  auto files = std::make_shared<OverlapRecordingFiles>(executable_);
  asio::thread_pool pool(2);
  update_testing::TestUpdater updater(pool.get_executor(), settings(files));
  for (const std::string version : {"0.2.0", "0.3.0"}) {
    const std::string build = "build " + version;
    const std::string digest = common::sha256_hex(build);
    update::handle_update_announcement(
        updater.context,
        {version, server_.serve(version, build), digest, key_.sign_hex(digest), false});
  }
  pool.join();

  EXPECT_EQ(files->most_at_once, 1);
  EXPECT_EQ(updater.err.str(), "");
  const std::string out = updater.out.str();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8) << out;
  auto content = folder_content(folder_.path());
  ASSERT_EQ(content.size(), 2U);
  EXPECT_NE(content["quillmere"], content["quillmere.old"]);
  for (const auto& [name, bytes] : content) {
    EXPECT_TRUE(bytes == "build 0.2.0" || bytes == "build 0.3.0") << name << ": " << bytes;
  }
}

TEST_F(UpdateTask, InstalledBuildStartsAndRuns) {
  // A stand-in for the installed program, executable like the real one.
  write_bytes(executable_, "#!/bin/sh\necho previous build\n");
  fs::permissions(executable_, fs::perms(0755));
  const std::string program = read_bytes(testing_support::executable());
  ASSERT_GT(program.size(), 0U);
  const std::string digest = common::sha256_hex(program);

  asio::thread_pool pool(2);
  update_testing::TestUpdater updater(pool.get_executor(), settings());
  update::handle_update_announcement(
      updater.context,
      {"0.2.0", server_.serve("program", program), digest, key_.sign_hex(digest), true});
  pool.join();

  EXPECT_EQ(updater.err.str(), "");
  ASSERT_EQ(read_bytes(executable_), program);
  EXPECT_EQ(read_bytes(folder_.path() / "quillmere.old"), "#!/bin/sh\necho previous build\n");
  const auto run = testing_support::run_process({executable_.string(), "--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(testing_support::kBanner, 0), 0U) << run.out;
}

}  // namespace
