// The update task's cost for a build at the size limit: peak memory of the
// download (with its digest and signature checks, written to its staging file
// as it arrives) and of the whole update with its swap, and the time to
// verify a build.
//
//   cmake --preset bench -B build/bench && cmake --build build/bench --target update_bench
//   build/bench/bench/update_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include "common/digest.hpp"
#include "update/context.hpp"
#include "update/download.hpp"
#include "update/statement.hpp"
#include "update/swap.hpp"
#include "update/task.hpp"
#include "update/verify.hpp"

namespace {

constexpr std::uint64_t kBuildBytes = update::kMaxUpdateBytes;

// The repeating content of the served build; its digest is computed once.
const std::string& pattern_block() {
  static const std::string block = [] {
    std::string b(1 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
      b[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    return b;
  }();
  return block;
}

std::string build_digest() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::uint64_t sent = 0; sent < kBuildBytes; sent += pattern_block().size()) {
    EVP_DigestUpdate(ctx.get(), pattern_block().data(),
                     std::min<std::uint64_t>(pattern_block().size(), kBuildBytes - sent));
  }
  unsigned char hash[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), hash, &length);
  std::string hex;
  for (const unsigned char byte : hash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0x0F];
  }
  return hex;
}

// An update service's key: signs the digest text it announces.
struct Signer {
  Signer() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string public_key_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
    return to_hex(raw, length);
  }
  std::string sign_hex(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), signature, &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return to_hex(signature, length);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
};

// Answers every connection on 127.0.0.1 with the build and a Content-Length,
// streamed from one 1 MiB block.
class BuildServer {
 public:
  BuildServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BuildServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/build"; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) {
        continue;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(kBuildBytes) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(head.size());
      for (std::uint64_t sent = 0; ok && sent < kBuildBytes;) {
        const auto chunk = std::min<std::uint64_t>(pattern_block().size(), kBuildBytes - sent);
        const ssize_t n = ::send(client, pattern_block().data(), chunk, MSG_NOSIGNAL);
        ok = n > 0;
        sent += ok ? static_cast<std::uint64_t>(n) : 0;
      }
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// VmRSS or VmHWM (the peak) of this process, in MiB.
double memory_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
  }
  return 0;
}

// Starts a new peak: the kernel sets VmHWM back to the current VmRSS.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// The real disk, with the executable's path pointing at a stand-in in a
// folder of its own (under TMPDIR, or /tmp), which goes with the object.
class StandInFiles : public update::SwapFileSystem {
 public:
  StandInFiles() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/update_bench_XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    folder_ = folder;
    executable_ = folder_ + "/quillmere";
    reset();
  }
  ~StandInFiles() override { std::filesystem::remove_all(folder_); }

  // A running build of a few bytes, and no previous one.
  void reset() {
    std::ofstream(executable_, std::ios::binary | std::ios::trunc) << "running build";
    std::filesystem::remove(executable_ + ".old");
  }
  base::Result<std::string> executable_path() override { return executable_; }

 private:
  std::string folder_;
  std::string executable_;
};

update::UpdateMetadata limit_sized_announcement(const Signer& signer, const BuildServer& server) {
  static const std::string digest = build_digest();
  update::UpdateMetadata metadata{"0.2.0", server.url(), digest, std::nullopt, false};
  metadata.length = kBuildBytes;
  metadata.target = std::string(update::build_target());
  metadata.expires = "2999-12-31T23:59:59Z";
  metadata.signature_v2_hex = signer.sign_hex(*update::release_statement(metadata));
  return metadata;
}

// Acceptance, signed statement, download over loopback into the staging file
// and digest check of a 150 MiB build: the download half of an update task.
// With `swap`, the swap too: the whole task.
void run_limit_sized_update(benchmark::State& state, bool swap) {
  static const Signer signer;
  static BuildServer server;
  const auto files = std::make_shared<StandInFiles>();
  NullBuffer null_buffer;
  std::ostream quiet(&null_buffer);
  asio::io_context io;
  update::UpdaterSettings settings;
  settings.running_version = "0.1.0";
  settings.public_key_hex = signer.public_key_hex();
  settings.file_system = files;
  settings.out = &quiet;
  settings.err = &quiet;
  const update::UpdateMetadata metadata = limit_sized_announcement(signer, server);

  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    files->reset();
    state.ResumeTiming();
    // A fresh context per run: the acceptance test does not mind a version
    // already started.
    update::UpdaterContext context(io.get_executor(), settings);
    before = memory_mib("VmRSS:");
    reset_peak_memory();
    auto staged = update::download_and_verify(context, metadata);
    if (!staged || staged->size() != kBuildBytes) {
      state.SkipWithError(staged ? "short download" : staged.error().message.c_str());
      break;
    }
    if (swap) {
      if (auto swapped = update::apply_binary_swap(context, *staged, metadata); !swapped) {
        state.SkipWithError(swapped.error().message.c_str());
        break;
      }
    }
    peak = std::max(peak, memory_mib("VmHWM:"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuildBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["build_MiB"] = static_cast<double>(kBuildBytes) / (1 << 20);
}

void BM_DownloadAndVerifyLimitSizedBuild(benchmark::State& state) {
  run_limit_sized_update(state, false);
}
BENCHMARK(BM_DownloadAndVerifyLimitSizedBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WholeUpdateOfALimitSizedBuild(benchmark::State& state) {
  run_limit_sized_update(state, true);
}
BENCHMARK(BM_WholeUpdateOfALimitSizedBuild)->Unit(benchmark::kMillisecond)->Iterations(5);

// The checks alone on a downloaded build: digest (SHA-256 over 150 MiB),
// comparison with the announced text and Ed25519 verification of that text.
void BM_VerifyLimitSizedBuild(benchmark::State& state) {
  static const Signer signer;
  std::string build;
  build.reserve(kBuildBytes);
  while (build.size() < kBuildBytes) {
    build.append(pattern_block(), 0,
                 std::min<std::size_t>(pattern_block().size(), kBuildBytes - build.size()));
  }
  const std::string announced = common::sha256_hex(build);
  const std::string signature = signer.sign_hex(announced);
  const std::string key = signer.public_key_hex();
  for (auto _ : state) {
    const std::string computed = common::sha256_hex(build);
    const bool ok = update::digest_text_matches(computed, announced) &&
                    update::verify_ed25519_hex(key, announced, signature).has_value();
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuildBytes));
}
BENCHMARK(BM_VerifyLimitSizedBuild)->Unit(benchmark::kMillisecond);

// The signature check alone (the digest text is the whole signed message).
void BM_VerifyEd25519Signature(benchmark::State& state) {
  const Signer signer;
  const std::string digest = common::sha256_hex("build");
  const std::string signature = signer.sign_hex(digest);
  const std::string key = signer.public_key_hex();
  for (auto _ : state) {
    benchmark::DoNotOptimize(update::verify_ed25519_hex(key, digest, signature).has_value());
  }
}
BENCHMARK(BM_VerifyEd25519Signature)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
