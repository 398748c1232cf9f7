// Whole update tasks against a local server: what they print, what they
// fetch, and what is on disk afterwards.

#include "update/task.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/cli_expect.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "platform/installer.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::write_bytes;
using update::UpdateMetadata;
using update_testing::resigned;
using update_testing::signed_announcement;
using Files = std::map<std::string, std::string>;

// Leads the error line of a refusal before or during the download. A failure in the swap has a
// different prefix, so the expected text also tells which stage stopped the update.
const std::string kDownloadFailed = "[OTA UPDATER] Background download failed: ";
// Carries no newline, so each case adds its own. The space after \x94 ends the hex escape; a hex
// digit directly behind it would be read as part of the escape.
const std::string kSignatureFailed =
    "[OTA SECURITY] Ed25519 signature verification FAILED \xE2\x80\x94 binary rejected and "
    "discarded. Possible supply-chain tampering detected.";

// The real disk, with the executable's path pointing at a stand-in.
class StandInFiles : public update::SwapFileSystem {
 public:
  explicit StandInFiles(fs::path executable) : executable_(std::move(executable)) {}
  // The only override: the swap is pointed at this path, while locking, staging and renaming stay
  // the inherited ones and act on real files.
  base::Result<std::string> executable_path() override { return executable_.string(); }

 private:
  fs::path executable_;
};

// Serves the builds a test registers under /build/NAME and counts the
// requests; a build may wait for a condition of the test before it answers.
class BuildServer {
 public:
  // The handler captures this and runs on the server's side while the test thread waits in an
  // update, so what both touch is either atomic or guarded by mutex_.
  BuildServer() {
    server_.routes().Get(R"(/build/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      // Counted before the lookup, so a request answered with 404 counts as well.
      ++requests;
      std::string bytes;
      std::function<void()> gate;
      {
        // The build is copied out and the lock released before the gate runs. A gate may wait
        // until another build has been served, and that request needs the same mutex; holding it
        // here would stall both until the gate gives up.
        const std::lock_guard lock(mutex_);
        const auto build = builds_.find(req.matches[1]);
        if (build == builds_.end()) {
          res.status = 404;
          return;
        }
        bytes = build->second.bytes;
        gate = build->second.gate;
      }
      if (gate) {
        gate();
      }
      res.set_content(bytes, "application/octet-stream");
    });
  }
  // Registers a build, or replaces the bytes and gate of one with the same name, and returns the
  // URL to announce. Without a gate the build is answered at once.
  std::string serve(const std::string& name, std::string bytes,
                    std::function<void()> gate = nullptr) {
    const std::lock_guard lock(mutex_);
    builds_[name] = {std::move(bytes), std::move(gate)};
    return server_.url("/build/" + name);
  }

  std::atomic<int> requests{0};

 private:
  struct Build {
    std::string bytes;
    std::function<void()> gate;
  };
  std::mutex mutex_;
  std::map<std::string, Build> builds_;
  // Declared last so that it is destroyed first, while the mutex, the map and the counter its
  // handler uses still exist.
  update_testing::LocalServer server_;
};

// The files in `folder` by UTF-8 name, without the lock file that stays.
Files folder_content(const fs::path& folder) {
  // A map keyed by name makes the comparison independent of the order in which the directory is
  // listed. A staging file left behind shows up as an extra entry and fails the test.
  Files content;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    if (name != platform::kFolderLockName) {
      content[name] = read_bytes(entry.path());
    }
  }
  return content;
}

// Each test gets its own key, folder and server. The folder starts with one file, the running
// build, and mode 0755, because an install into a folder others can write is refused.
class UpdateTask : public ::testing::Test {
 protected:
  UpdateTask() {
    write_bytes(executable_, "running build");
    fs::permissions(folder_.path(), fs::perms(0755));
  }

  // The baseline of the tests: version 0.1.0 is running, so 0.2.0 counts as newer, and
  // announcements signed with key_ verify. Tests change single fields of the result or pass their
  // own file system.
  update::UpdaterSettings settings(std::shared_ptr<update::SwapFileSystem> files = nullptr) {
    update::UpdaterSettings s;
    s.running_version = "0.1.0";
    s.public_key_hex = key_.public_key_hex();
    s.file_system = files ? std::move(files) : std::make_shared<StandInFiles>(executable_);
    return s;
  }

  // Expected before the fetch starts, so this line also appears when the server then answers with
  // an error or the bytes turn out wrong.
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
  // Initialised from folder_, so it has to stay declared after it.
  fs::path executable_ = folder_.path() / "quillmere";
  BuildServer server_;
  // Supplies an executor only and is never run: the tests using it call run_update_task directly,
  // which has finished when it returns.
  asio::io_context io_;
};

TEST_F(UpdateTask, ChecksTheSignedStatementBeforeAndTheDigestAfterTheDownload) {
  const std::string build = "the next build";
  const std::string other_build = "a tampered build";
  // The outcome decides all expectations below: a refusal before the download means no output and
  // no request, one after it means the downloading line and one request, and an install adds the
  // verified and swapped lines.
  enum Outcome { kInstalls, kRefusedBeforeDownload, kRefusedAfterDownload };
  const struct {
    const char* name;
    // A function rather than a finished announcement, because the URL it is signed for is known
    // only once the build is registered with the server.
    std::function<UpdateMetadata(const std::string& url)> make;
    Outcome outcome;
    std::string error_line;
    std::string bytes = "the next build";  // served
  } cases[] = {
      {"as signed", [&](const std::string& url) { return signed_announcement(key_, "0.2.0", url, build); },
       kInstalls, ""},
      {"upper-case digest",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // Changed after signing and still installed: the case of the hex digits matters neither
         // to the signature check nor to the comparison of digests.
         m.sha256 = common::to_upper(m.sha256);
         return m;
       },
       kInstalls, ""},
      {"empty build",
       [&](const std::string& url) { return signed_announcement(key_, "0.2.0", url, ""); },
       kInstalls, "", ""},
      // Finding 1: the digest and v1 signature of a signed build, announced
      // under any version, used to be installed.
      {"v1 signature only",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // A valid signature over the digest alone does not count. With signature_v2_hex unset the
         // update is reported as unsigned, not as wrongly signed.
         m.signature_hex = key_.sign_hex(m.sha256);
         m.signature_v2_hex.reset();
         return m;
       },
       kRefusedBeforeDownload,
       kDownloadFailed +
           "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \xE2\x80\x94 Ed25519 signature "
           "absent. All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned "
           "binary discarded.\n"},
      {"another key",
       [&](const std::string& url) {
         return signed_announcement(update_testing::SigningKey(), "0.2.0", url, build);
       },
       kRefusedBeforeDownload, kDownloadFailed + kSignatureFailed + "\n"},
      {"S not canonical",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // Ed25519 requires S to be below the group order. S plus the order satisfies the same
         // curve equation, so only an explicit range check turns this signature down.
         m.signature_v2_hex = update_testing::with_s_plus_order(*m.signature_v2_hex);
         return m;
       },
       kRefusedBeforeDownload, kDownloadFailed + kSignatureFailed + "\n"},
      {"127 hex characters",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // A 64-byte signature takes 128 hex digits; dropping the first leaves 127, which cannot
         // be whole bytes.
         m.signature_v2_hex = m.signature_v2_hex->substr(1);
         return m;
       },
       kRefusedBeforeDownload, kDownloadFailed + kSignatureFailed + "\n"},
      {"trailing space in the digest",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // Unlike upper case, extra characters are not tolerated: the digest is not trimmed before
         // the signature is checked.
         m.sha256 += " ";
         return m;
       },
       kRefusedBeforeDownload, kDownloadFailed + kSignatureFailed + "\n"},
      {"expired",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         m.expires = update_testing::kLongPast;
         // Signed again after the change, so the signature holds and the expiry alone can be the
         // reason for the refusal.
         return resigned(m, key_);
       },
       kRefusedBeforeDownload,
       kDownloadFailed + "[OTA SECURITY] Update v0.2.0 rejected: its announcement expired at " +
           update_testing::kLongPast + "\n"},
      {"digest of other bytes",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // The statement is validly signed but names the digest of other bytes, which can only be
         // noticed once the served build has been hashed.
         m.sha256 = common::sha256_hex(other_build);
         return resigned(m, key_);
       },
       kRefusedAfterDownload,
       kDownloadFailed + "Cryptographic integrity mismatch! Expected SHA-256: " +
           common::sha256_hex(other_build) + ", Computed: " + common::sha256_hex(build) + "\n"},
      {"signed length shorter than the build",
       [&](const std::string& url) {
         auto m = signed_announcement(key_, "0.2.0", url, build);
         // The digest still matches the served build, so only the length check can refuse it: "the
         // next build" has 14 bytes and 13 are signed.
         m.length = build.size() - 1;
         return resigned(m, key_);
       },
       kRefusedAfterDownload,
       kDownloadFailed + "Update payload of 14 bytes differs from its signed length of 13 bytes\n"},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An installing case leaves the new build in place and an ".old" beside it; both are undone
    // here so that every case starts from the same folder.
    write_bytes(executable_, "running build");
    fs::remove(folder_.path() / "quillmere.old");
    server_.requests = 0;
    // All cases announce 0.2.0 and the context remembers the versions it has started, so each case
    // needs a new updater.
    update_testing::TestUpdater updater(io_.get_executor(), settings());
    const std::string url = server_.serve(std::to_string(++served), c.bytes);
    update::run_update_task(updater.context, c.make(url));

    std::string out;
    if (c.outcome != kRefusedBeforeDownload) {
      out += downloading("0.2.0", url);
    }
    if (c.outcome == kInstalls) {
      out += verified("0.2.0", c.bytes.size()) + swapped();
    }
    EXPECT_EQ(updater.out.str(), out);
    EXPECT_EQ(updater.err.str(), c.error_line);
    EXPECT_EQ(server_.requests, c.outcome == kRefusedBeforeDownload ? 0 : 1);
    // After a refusal the folder must hold the running build and nothing else: no staging file and
    // no ".old".
    const Files expected =
        c.outcome == kInstalls
            ? Files{{"quillmere", c.bytes}, {"quillmere.old", "running build"}}
            : Files{{"quillmere", "running build"}};
    EXPECT_EQ(folder_content(folder_.path()), expected);
  }
}

// Findings 1, 5, 7 and 10: whatever is refused is refused before a single
// byte of the build is fetched.
TEST_F(UpdateTask, RefusesWithoutDownloadingAnything) {
  const std::string build = "the next build";
  const std::string url = server_.serve("served", build);
  const UpdateMetadata old_build = signed_announcement(key_, "0.0.5", url, "an old build");
  UpdateMetadata downgrade = old_build;
  // Changed without signing again. The version is part of the signed statement, so a signature
  // made for 0.0.5 does not carry over to 99.0.0.
  downgrade.version_available = "99.0.0";

  struct Case {
    const char* name;
    UpdateMetadata metadata;
    std::function<void(update::UpdaterSettings&)> arrange;
    std::string err;
  };
  std::vector<Case> cases = {
      {"not newer", signed_announcement(key_, "0.1.0", url, build), nullptr,
       kDownloadFailed + "Available version '0.1.0' is not newer than current '0.1.0'\n"},
      {"old build under a new version", downgrade, nullptr,
       kDownloadFailed + kSignatureFailed + "\n"},
      {"insecure", signed_announcement(key_, "0.2.0", "http://example.com/q", build), nullptr,
       kDownloadFailed +
           "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
           "http://example.com/q\n"},
      {"no key in this build", signed_announcement(key_, "0.2.0", url, build),
       [](update::UpdaterSettings& s) { s.public_key_hex.clear(); },
       kDownloadFailed + kSignatureFailed + "\n"},
      {"setuid process", signed_announcement(key_, "0.2.0", url, build),
       [](update::UpdaterSettings& s) { s.elevated = true; },
       kDownloadFailed +
           "Update refused: the program runs setuid or setgid, with an environment it cannot "
           "trust\n"},
  };
  // Windows keeps rights in access lists, not mode bits: the install check
  // reading them has its own case table beside the swap.
  if (platform::kCanReplaceRunningExecutable) {
    cases.push_back(
        {"folder others can write", signed_announcement(key_, "0.2.0", url, build),
         [&](update::UpdaterSettings&) { fs::permissions(folder_.path(), fs::perms(0777)); },
         kDownloadFailed + "Update refused: " + folder_.path().string() +
             " is writable by users other than its owner\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each case and again after its run, since a case may open the folder to everyone
    // and the next one must not inherit that.
    fs::permissions(folder_.path(), fs::perms(0755));
    server_.requests = 0;
    auto s = settings();
    if (c.arrange) {
      c.arrange(s);
    }
    update_testing::TestUpdater updater(io_.get_executor(), std::move(s));
    update::run_update_task(updater.context, c.metadata);
    fs::permissions(folder_.path(), fs::perms(0755));
    EXPECT_EQ(updater.out.str(), "");
    EXPECT_EQ(updater.err.str(), c.err);
    EXPECT_EQ(server_.requests, 0);
    // A refused version still counts as started.
    EXPECT_TRUE(updater.context->has_started_version(c.metadata.version_available));
    // The parentheses around the braced map are needed: the preprocessor would otherwise split the
    // macro's arguments at the commas inside the braces.
    EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
  }
}

TEST_F(UpdateTask, ReportsAServerErrorOnOneLine) {
  // Only "x" is registered, so the path "/build/x-missing" finds no build and gets the 404.
  const std::string missing = server_.serve("x", "") + "-missing";
  update_testing::TestUpdater updater(io_.get_executor(), settings());
  update::run_update_task(updater.context, signed_announcement(key_, "0.2.0", missing, "b"));
  EXPECT_EQ(updater.out.str(), downloading("0.2.0", missing));
  EXPECT_EQ(updater.err.str(), kDownloadFailed + "Update server returned HTTP error: 404 Not Found\n");
}

TEST_F(UpdateTask, AnExceptionInTheSwapIsReportedAsASwapFailure) {
  class ThrowingFiles : public StandInFiles {
   public:
    using StandInFiles::StandInFiles;
    // Throws instead of returning an error Result. The lock is taken after the download, so the
    // digest is already reported as verified, and the exception must still end as one error line
    // with the staged build removed.
    base::Result<std::optional<platform::FolderLock>> lock_folder(const std::string&) override {
      throw std::runtime_error("folder lock threw");
    }
  };
  const std::string build = "the next build";
  update_testing::TestUpdater updater(io_.get_executor(),
                                      settings(std::make_shared<ThrowingFiles>(executable_)));
  const std::string url = server_.serve("thrown", build);
  update::run_update_task(updater.context, signed_announcement(key_, "0.2.0", url, build));

  EXPECT_EQ(updater.out.str(), downloading("0.2.0", url) + verified("0.2.0", build.size()));
  EXPECT_EQ(updater.err.str(), "[OTA UPDATER] Failed to apply binary swap: folder lock threw\n");
  EXPECT_EQ(folder_content(folder_.path()), (Files{{"quillmere", "running build"}}));
}

// Finding 2: 0.3.0 and 0.2.0 in one feed, the 0.2.0 server slower. The
// executable must end at 0.3.0 with the build that ran kept as ".old".
TEST_F(UpdateTask, ASlowerOlderVersionNeverUndoesANewerOne) {
  // Two threads let the tasks overlap: one can wait for the slow server while the other downloads
  // and installs 0.3.0.
  asio::thread_pool pool(2);
  update_testing::TestUpdater updater(pool.get_executor(), settings());
  // 0.2.0 answers only once 0.3.0 is in place. Told by the size, without
  // opening the file: on Windows a file open for reading cannot be renamed,
  // and the poll would make the swap of 0.3.0 fail.
  const auto newer_installed = [&] {
    std::error_code missing;  // between the two renames on Windows
    // The new build has 11 bytes (12 in the literal with its terminating NUL, less one) and the
    // running one 13, so the size tells them apart. A failed file_size returns the largest value
    // and the poll goes on. It gives up after 2000 rounds of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && fs::file_size(executable_, missing) != std::size("build 0.3.0") - 1;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  const std::string slow = server_.serve("0.2.0", "build 0.2.0", newer_installed);
  const std::string fast = server_.serve("0.3.0", "build 0.3.0");
  update::handle_update_announcement(updater.context,
                                     signed_announcement(key_, "0.3.0", fast, "build 0.3.0"));
  update::handle_update_announcement(updater.context,
                                     signed_announcement(key_, "0.2.0", slow, "build 0.2.0"));
  // Waits for both tasks; before this the folder and the error stream may still change.
  pool.join();

  // The ".old" content shows that only one swap took place: a second would have put 0.3.0 there.
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", "build 0.3.0"}, {"quillmere.old", "running build"}}));
  // 0.2.0 was newer than the running 0.1.0 and so was downloaded; it is stopped at the swap, where
  // it is compared with what this run has installed.
  EXPECT_EQ(updater.err.str(),
            "[OTA UPDATER] Failed to apply binary swap: Available version '0.2.0' is not newer "
            "than '0.3.0', installed in this run\n");
}

// The build goes to its staging file as it arrives; it used to be held
// whole in memory (up to 150 MiB) until the swap wrote it out.
TEST_F(UpdateTask, WritesTheBuildToDiskAsItArrives) {
  const std::string first(64 * 1024, 'a');
  const std::string rest(64 * 1024, 'b');
  const std::string build = first + rest;
  const auto first_part_staged = [&] {
    // Any of it on disk before the rest is sent will do: WinHTTP keeps the
    // end of a chunk back until more of the body arrives.
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      // The file may be renamed or removed between the listing and this call, so the overload that
      // does not throw is used and a failure counts as not staged yet.
      std::error_code changing;
      const auto size = fs::file_size(entry.path(), changing);
      if (entry.path().filename().string().rfind(".update_new_", 0) == 0 && !changing &&
          size > 0) {
        return true;
      }
    }
    return false;
  };
  // Written by the server's handler and read by the test thread.
  std::atomic<bool> staged_before_the_rest{false};
  update_testing::LocalServer server;
  server.routes().Get("/build", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          // The provider is called again with the offset moved on by what was written, so the
          // first call sends the 'a' half and the next one, at 65536, waits and sends the rest.
          if (offset == 0) {
            return sink.write(first.data(), first.size());
          }
          // Bounded to 1000 rounds of 10 ms, about 10 seconds. If nothing is staged by then the
          // rest is sent anyway, and the test fails at its expectation instead of hanging.
          for (int i = 0; i < 1000 && !staged_before_the_rest; ++i) {
            staged_before_the_rest = first_part_staged();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          sink.write(rest.data(), rest.size());
          // Ends the chunked body, whose length the client is not told in advance.
          sink.done();
          return true;
        });
  });
  update_testing::TestUpdater updater(io_.get_executor(), settings());
  const std::string url = server.url("/build");
  update::run_update_task(updater.context, signed_announcement(key_, "0.2.0", url, build));
  EXPECT_TRUE(staged_before_the_rest);
  EXPECT_EQ(updater.err.str(), "");
  EXPECT_EQ(folder_content(folder_.path()),
            (Files{{"quillmere", build}, {"quillmere.old", "running build"}}));
}

TEST_F(UpdateTask, InstalledBuildStartsAndRuns) {
  // A stand-in for the installed program, executable like the real one.
  write_bytes(executable_, "#!/bin/sh\necho previous build\n");
  fs::permissions(executable_, fs::perms(0755));
  const std::string program = read_bytes(testing_support::executable());
  // Guards against a vacuous pass: an empty file would be served, installed and compared as equal.
  ASSERT_GT(program.size(), 0U);

  asio::thread_pool pool(2);
  update_testing::TestUpdater updater(pool.get_executor(), settings());
  auto metadata = signed_announcement(key_, "0.2.0", server_.serve("program", program), program);
  metadata.mandatory = true;
  update::handle_update_announcement(updater.context, metadata);
  pool.join();

  EXPECT_EQ(updater.err.str(), "");
  // Stops the test here on a mismatch, so that nothing but the expected program is started below.
  ASSERT_EQ(read_bytes(executable_), program);
  EXPECT_EQ(read_bytes(folder_.path() / "quillmere.old"), "#!/bin/sh\necho previous build\n");
  // The build travels as plain bytes without a file mode, so starting it also shows that the swap
  // left it executable.
  const auto run = testing_support::run_process({executable_.string(), "--help"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(testing_support::kBanner, 0), 0U) << run.out;
}

}  // namespace
