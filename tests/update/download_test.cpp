#include "update/download.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "support/process.hpp"
#include "update_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using update::kMaxUpdateBytes;
using update_testing::LocalServer;
using update_testing::serve_pattern;

// Keeps a response from finishing until the test ends or the client leaves.
void stall(const std::atomic<bool>& released, httplib::DataSink& sink) {
  while (!released && sink.is_writable()) {
    std::this_thread::sleep_for(10ms);
  }
}

// Records the heads the client hands over and keeps nothing else.
class RecordingSink : public update::ResponseSink {
 public:
  base::Result<void> on_head(const update::ResponseHead& head) override {
    heads.push_back(head);
    return {};
  }
  base::Result<void> on_chunk(std::string_view) override { return {}; }
  std::vector<update::ResponseHead> heads;
};

// A TCP socket on 127.0.0.1 that listens and never accepts: connections
// complete in the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    using Length = int;
#else
    using Length = socklen_t;
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Length length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
#ifdef _WIN32
    ::closesocket(socket_);
    WSACleanup();
#else
    ::close(socket_);
#endif
  }
  int port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET socket_;
#else
  int socket_;
#endif
  int port_ = 0;
};

// Records what the client hands over and refuses every response at its head.
class RefusingSink : public update::ResponseSink {
 public:
  base::Result<void> on_head(const update::ResponseHead& head) override {
    heads.push_back(head);
    return base::Error("refused");
  }
  base::Result<void> on_chunk(std::string_view chunk) override {
    body_bytes += chunk.size();
    return {};
  }
  std::vector<update::ResponseHead> heads;
  std::size_t body_bytes = 0;
};

class Download : public ::testing::Test {
 protected:
  Download() {
    auto& routes = http_.routes();
    routes.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello, update", "application/octet-stream");
    });
    routes.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("a body that must not be kept", "text/plain");
    });
    routes.Get("/length-at-limit", [](const httplib::Request&, httplib::Response& res) {
      serve_pattern(res, kMaxUpdateBytes, false);
    });
    routes.Get("/length-over-limit", [](const httplib::Request&, httplib::Response& res) {
      serve_pattern(res, kMaxUpdateBytes + 1, false);
    });
    routes.Get("/chunked-at-limit", [](const httplib::Request&, httplib::Response& res) {
      serve_pattern(res, kMaxUpdateBytes, true);
    });
    routes.Get("/chunked-over-limit", [](const httplib::Request&, httplib::Response& res) {
      serve_pattern(res, kMaxUpdateBytes + 1, true);
    });
    // Announces 1000 bytes, sends 500, then drops the connection.
    routes.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write(std::string(500, 'x').data(), 500);
                                 }
                                 return false;
                               });
    });
    routes.Get("/stall-before-head", [this](const httplib::Request&, httplib::Response& res) {
      while (!released_) {
        std::this_thread::sleep_for(10ms);
      }
      res.set_content("late", "text/plain");
    });
    routes.Get("/stall-in-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write("0123456789", 10);
                                 stall(released_, sink);
                                 return false;
                               });
    });
    routes.Get("/chunked-small", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("hello, update", 13);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    // One byte every 100 ms until the client leaves.
    routes.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(100ms);
            return !released_ && sink.write("x", 1);
          });
    });
    routes.Get("/redirect-to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(http_.url("/small"));
    });
    routes.Get("/redirect-to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(https_.url("/small"));
    });
    https_.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over TLS", "application/octet-stream");
    });
  }
  ~Download() override { released_ = true; }

  update::HttpsClient client_trusting_test_ca(std::chrono::milliseconds timeout = 120s) {
    return update::HttpsClient({timeout, certificates_.ca_file()});
  }

  // 150 MiB through a starved process (sanitizers, a loaded machine) may
  // pause longer than the low-speed window; these tests are about size.
  static update::HttpsClientOptions without_speed_limit() {
    update::HttpsClientOptions options;
    options.low_speed_bytes_per_second = 0;
    return options;
  }

  static std::string fetch_error(const update::HttpsClient& client, const std::string& url) {
    auto fetched = update::fetch_bounded(client, url, kMaxUpdateBytes);
    return fetched ? "(no error)" : fetched.error().message;
  }

  testing_support::ScopedTempDir folder_;
  update_testing::TestCertificates certificates_{folder_.path()};
  std::atomic<bool> released_{false};
  LocalServer http_;
  LocalServer https_{certificates_};
};

TEST_F(Download, ReadsTheBodyOfA2xxAnswer) {
  const update::HttpsClient client;
  const auto small = update::fetch_bounded(client, http_.url("/small"), kMaxUpdateBytes);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->view(), "hello, update");

  const auto edge = update::fetch_bounded(client, http_.url("/status/299"), kMaxUpdateBytes);
  ASSERT_TRUE(edge) << edge.error().message;
  EXPECT_EQ(edge->view(), "a body that must not be kept");
}

TEST_F(Download, RefusesOtherStatusCodesWithTheirReasonPhrase) {
  const update::HttpsClient client;
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/status/404", "Update server returned HTTP error: 404 Not Found"},
      {"/status/302", "Update server returned HTTP error: 302 Found"},  // nowhere to go
      {"/status/500", "Update server returned HTTP error: 500 Internal Server Error"},
      {"/status/599", "Update server returned HTTP error: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fetch_error(client, http_.url(c.path)), c.error);
  }
}

TEST_F(Download, JudgesTheHeadBeforeReadingAnyOfTheBody) {
  const update::HttpsClient client;
  for (const char* path : {"/status/404", "/length-over-limit", "/small"}) {
    SCOPED_TRACE(path);
    RefusingSink sink;
    const auto got = client.get(http_.url(path), sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "refused");
    EXPECT_EQ(sink.heads.size(), 1U);
    EXPECT_EQ(sink.body_bytes, 0U);
  }
  RefusingSink sink;
  ASSERT_FALSE(client.get(http_.url("/length-over-limit"), sink));
  EXPECT_EQ(sink.heads.at(0).status, 200);
  EXPECT_EQ(sink.heads.at(0).content_length, kMaxUpdateBytes + 1);
}

TEST_F(Download, AnnouncedLengthMayBeExactlyTheLimit) {
  const update::HttpsClient client(without_speed_limit());
  const auto at_limit =
      update::fetch_bounded(client, http_.url("/length-at-limit"), kMaxUpdateBytes);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), kMaxUpdateBytes);
  EXPECT_EQ(fetch_error(client, http_.url("/length-over-limit")),
            "Update payload exceeds maximum allowed limit (150 MB)");
}

TEST_F(Download, BodyWithoutLengthMayBeExactlyTheLimit) {
  const update::HttpsClient client(without_speed_limit());
  const auto at_limit =
      update::fetch_bounded(client, http_.url("/chunked-at-limit"), kMaxUpdateBytes);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), kMaxUpdateBytes);
  EXPECT_EQ(fetch_error(client, http_.url("/chunked-over-limit")),
            "Update binary download exceeded 150 MB safety threshold. Download aborted.");
}

TEST_F(Download, ReportsTransportFailuresByWhetherTheAnswerHadBegun) {
  // Each of these ends by an event (a dropped or refused connection, a URL
  // that cannot be sent), never by a clock.
  const update::HttpsClient client;
  const struct {
    std::string url;
    const char* error;
  } cases[] = {
      {http_.url("/dropped"), "Error reading response chunk"},
      {"http://127.0.0.1:1/nothing-listens-here", "Failed to send update download request"},
      {"not a url", "Failed to send update download request"},
      // Cut short at the NUL, this would be another URL than the one the
      // scheme rule judged, with another host once a "@" follows.
      {http_.url("/small") + std::string(1, '\0') + "@localhost",
       "Failed to send update download request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto fetched = update::fetch_bounded(client, c.url, kMaxUpdateBytes);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message, c.error);
    ASSERT_EQ(fetched.error().causes.size(), 1U);  // the transport's own words
  }
}

TEST_F(Download, NamesATimeOutByWhetherTheHeadHadArrived) {
  // The server holds each answer until the client leaves, so only the time
  // limit ends the request; which message it gets depends on whether the
  // head reached the sink first, which the sink records.
  for (const char* path : {"/stall-before-head", "/stall-in-body"}) {
    SCOPED_TRACE(path);
    const update::HttpsClient client({std::chrono::milliseconds(300), ""});
    RecordingSink sink;
    const auto got = client.get(http_.url(path), sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, sink.heads.empty() ? "Failed to send update download request"
                                                      : "Error reading response chunk");
    ASSERT_EQ(got.error().causes.size(), 1U);
    EXPECT_NE(got.error().causes[0].find("Timeout"), std::string::npos) << got.error().causes[0];
  }
}

TEST_F(Download, AbandonsAServerThatTricklesTheBody) {
  update::HttpsClientOptions options;
  options.low_speed_bytes_per_second = 1000;
  options.low_speed_window = std::chrono::seconds(1);
  const update::HttpsClient client(options);
  RecordingSink sink;
  const auto got = client.get(http_.url("/trickle"), sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, sink.heads.empty() ? "Failed to send update download request"
                                                    : "Error reading response chunk");
  ASSERT_EQ(got.error().causes.size(), 1U);
  EXPECT_NE(got.error().causes[0].find("too slow"), std::string::npos) << got.error().causes[0];
}

TEST_F(Download, GivesUpOnAConnectionThatNeverCompletes) {
  // The kernel completes the TCP handshake into the listen queue, but
  // nobody answers the TLS hello: only the connection limit ends this before
  // the whole-request limit.
  SilentListener silent;
  update::HttpsClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(200);
  const update::HttpsClient client(options);
  RecordingSink sink;
  const auto got = client.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to send update download request");
  ASSERT_EQ(got.error().causes.size(), 1U);
  EXPECT_NE(got.error().causes[0].find("Timeout"), std::string::npos) << got.error().causes[0];
  EXPECT_TRUE(sink.heads.empty());
}

TEST_F(Download, HoldsTheBodyToItsSignedLength) {
  const update::HttpsClient client;
  const auto exact = [&](const char* path, std::uint64_t length) {
    auto fetched = update::fetch_bounded(client, http_.url(path), kMaxUpdateBytes, length);
    return fetched ? "(" + std::string(fetched->view()) + ")" : fetched.error().message;
  };
  EXPECT_EQ(exact("/small", 13), "(hello, update)");
  EXPECT_EQ(exact("/chunked-small", 13), "(hello, update)");
  EXPECT_EQ(exact("/small", 12),
            "Update payload of 13 bytes differs from its signed length of 12 bytes");
  EXPECT_EQ(exact("/small", 14),
            "Update payload of 13 bytes differs from its signed length of 14 bytes");
  EXPECT_EQ(exact("/chunked-small", 12),
            "Update binary download exceeded its signed length of 12 bytes. Download aborted.");
  EXPECT_EQ(exact("/chunked-small", 14),
            "Update binary download ended after 13 of its signed 14 bytes");
}

TEST_F(Download, TrustsTheTestAuthorityOnlyWhenNamed) {
  const update::HttpsClient system_roots_only;
  const auto refused =
      update::fetch_bounded(system_roots_only, https_.url("/small"), kMaxUpdateBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to send update download request");
  EXPECT_NE(refused.error().causes.at(0).find("certificate"), std::string::npos)
      << refused.error().causes.at(0);
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP trusts the system's certificate store only, and the test "
                  "authority is not in it";
#endif

  const auto trusted =
      update::fetch_bounded(client_trusting_test_ca(), https_.url("/small"), kMaxUpdateBytes);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->view(), "hello over TLS");

  // The certificate names the address only: reached as localhost, the same
  // server is refused even when its authority is trusted.
  std::string other_name = https_.url("/small");
  other_name.replace(other_name.find("127.0.0.1"), 9, "localhost");
  const auto wrong_name =
      update::fetch_bounded(client_trusting_test_ca(), other_name, kMaxUpdateBytes);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().message, "Failed to send update download request");
  EXPECT_NE(wrong_name.error().causes.at(0).find("localhost"), std::string::npos)
      << wrong_name.error().causes.at(0);
}

TEST_F(Download, FollowsRedirectsToHttpsOnly) {
#ifdef _WIN32
  // WinHTTP cannot be told to trust the test authority: only the refusal is
  // observable here.
  const update::HttpsClient client;
#else
  const auto client = client_trusting_test_ca();
  const auto to_https =
      update::fetch_bounded(client, http_.url("/redirect-to-https"), kMaxUpdateBytes);
  ASSERT_TRUE(to_https) << to_https.error().message;
  EXPECT_EQ(to_https->view(), "hello over TLS");
#endif

  const auto to_http =
      update::fetch_bounded(client, http_.url("/redirect-to-http"), kMaxUpdateBytes);
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error().message, "Failed to send update download request");
}

TEST(HttpsClient, FailsCleanlyWithoutLibcurl) {
  const update::HttpsClient client({120s, "", "libcurl-missing-for-this-test.so.4"});
  RefusingSink sink;
  const auto got = client.get("https://127.0.0.1/", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Failed to send update download request");
  ASSERT_EQ(got.error().causes.size(), 1U);
  EXPECT_NE(got.error().causes[0].find("libcurl-missing-for-this-test.so.4"), std::string::npos)
      << got.error().causes[0];
}

#ifdef _WIN32
TEST(HttpsClient, NeverLoadsItsLibraryFromTheWorkingFolder) {
  // A module planted in the working folder under the name the client asks
  // for: loaded, it would fail later, at its first missing function.
  testing_support::ScopedTempDir folder;
  const char* kPlanted = "quillmere-planted-https.dll";
  std::filesystem::copy_file(platform::path_from_utf8(*platform::executable_path()),
                             folder.path() / kPlanted);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const update::HttpsClient client({120s, "", kPlanted});
  RefusingSink sink;
  const auto got = client.get("http://127.0.0.1:1/", sink);
  std::filesystem::current_path(previous);
  ASSERT_FALSE(got);
  ASSERT_EQ(got.error().causes.size(), 1U);
  EXPECT_EQ(got.error().causes[0].rfind(std::string("cannot load ") + kPlanted, 0), 0U)
      << got.error().causes[0];
}
#endif

TEST(DescribeStatus, UsesTheStandardReasonPhrases) {
  const struct {
    long status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::describe_status(c.status), c.text);
  }
}

TEST(ByteBuffer, GrowsUpToTheLimitAndKeepsItsContent) {
  update::ByteBuffer buffer;
  EXPECT_EQ(buffer.view(), "");
  ASSERT_TRUE(buffer.append("", 10));
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(buffer.append(piece, 1 << 20));
    expected += piece;
  }
  EXPECT_EQ(buffer.view(), expected);
  update::ByteBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_EQ(buffer.size(), 0U);  // a moved-from buffer is left empty
}

}  // namespace
