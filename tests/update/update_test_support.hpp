#pragma once

// Keys, certificates, local servers and contexts for the update tests.

#include <asio/thread_pool.hpp>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/digest.hpp"
#include "platform/platform.hpp"

#include "update/announcement.hpp"
#include "update/context.hpp"
#include "update/statement.hpp"
#include "update/verify.hpp"

namespace update_testing {

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// S + L in place of S (little-endian, in the second half of the signature):
// the same signature under the group law, but not a canonical encoding.
inline std::string with_s_plus_order(const std::string& signature_hex) {
  std::string bytes = *update::decode_hex(signature_hex);
  const std::string order =
      *update::decode_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(bytes[32 + i]) +
                         static_cast<unsigned char>(order[i]) + carry;
    bytes[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  if (carry != 0) {
    throw std::logic_error("S + L does not fit in 32 bytes");
  }
  return to_hex(bytes);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh Ed25519 signing key, standing in for the update service's.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) {
      throw std::runtime_error("Ed25519 key generation failed");
    }
  }

  std::string public_key_hex() const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1) {
      throw std::runtime_error("cannot read the public key");
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(raw), length));
  }

  // The private key as a PKCS #8 PEM file, as `openssl genpkey` writes it.
  void write_private_key(const std::filesystem::path& path) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_file(platform::path_to_utf8(path).c_str(), "w"), &BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }

  // The signature of `message` as 128 hexadecimal characters.
  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    static const unsigned char kEmpty = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       message.empty() ? &kEmpty
                                       : reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(signature), length));
  }

 private:
  Pkey key_;
};

// An expiry no test run reaches, and one long past.
inline constexpr const char* kFarFuture = "2999-12-31T23:59:59Z";
inline constexpr const char* kLongPast = "2001-01-01T00:00:00Z";

// An announcement of `bytes` as `version` at `url`, with the release
// statement (this build's target, expiring in kFarFuture) signed by `key`.
inline update::UpdateMetadata signed_announcement(const SigningKey& key, std::string version,
                                                  std::string url, std::string_view bytes) {
  update::UpdateMetadata metadata{std::move(version), std::move(url),
                                  common::sha256_hex(bytes), std::nullopt, false};
  metadata.length = bytes.size();
  metadata.target = std::string(update::build_target());
  metadata.expires = kFarFuture;
  metadata.signature_v2_hex = key.sign_hex(*update::release_statement(metadata));
  return metadata;
}

// Signs `metadata`'s statement again, after a test changed a member.
inline update::UpdateMetadata resigned(update::UpdateMetadata metadata, const SigningKey& key) {
  metadata.signature_v2_hex = key.sign_hex(*update::release_statement(metadata));
  return metadata;
}

// A certificate authority made for one test, and a server certificate it
// issued for the address 127.0.0.1 (and no host name), as PEM files in `folder`.
class TestCertificates {
 public:
  explicit TestCertificates(const std::filesystem::path& folder)
      : ca_file_(folder / "test-ca.pem"),
        server_cert_file_(folder / "server-cert.pem"),
        server_key_file_(folder / "server-key.pem") {
    Pkey ca_key(EVP_EC_gen("P-256"));
    Pkey server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) {
      throw std::runtime_error("key generation failed");
    }
    X509Ptr ca = make_certificate(1, "Quillmere Test CA", ca_key.get(), nullptr, ca_key.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    X509Ptr server = make_certificate(
        2, "127.0.0.1", server_key.get(), ca.get(), ca_key.get(),
        {{NID_basic_constraints, "critical,CA:FALSE"},
         {NID_key_usage, "critical,digitalSignature"},
         {NID_ext_key_usage, "serverAuth"},
         {NID_subject_alt_name, "IP:127.0.0.1"},
         {NID_authority_key_identifier, "keyid"}});
    write_certificate(ca.get(), ca_file_);
    write_certificate(server.get(), server_cert_file_);
    auto bio = open_for_writing(server_key_file_);
    if (PEM_write_bio_PrivateKey(bio.get(), server_key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1) {
      throw std::runtime_error("cannot write the server key");
    }
  }

  std::string ca_file() const { return ca_file_.string(); }
  std::string server_cert_file() const { return server_cert_file_.string(); }
  std::string server_key_file() const { return server_key_file_.string(); }

 private:
  struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
  };
  using X509Ptr = std::unique_ptr<X509, X509Free>;
  struct Extension {
    int nid;
    const char* value;
  };

  static X509Ptr make_certificate(long serial, const char* common_name, EVP_PKEY* key,
                                  X509* issuer, EVP_PKEY* issuer_key,
                                  std::initializer_list<Extension> extensions) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert.get(),
                         issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    for (const auto& extension : extensions) {
      X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &ctx, extension.nid, extension.value);
      if (made == nullptr || X509_add_ext(cert.get(), made, -1) != 1) {
        throw std::runtime_error(std::string("cannot add extension ") + extension.value);
      }
      X509_EXTENSION_free(made);
    }
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
      throw std::runtime_error("cannot sign the certificate");
    }
    return cert;
  }

  static std::unique_ptr<BIO, BioFree> open_for_writing(const std::filesystem::path& path) {
    // OpenSSL takes the name as UTF-8 on every host.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(platform::path_to_utf8(path).c_str(), "w"));
    if (!bio) {
      throw std::runtime_error("cannot create " + path.string());
    }
    return bio;
  }

  static void write_certificate(X509* cert, const std::filesystem::path& path) {
    auto bio = open_for_writing(path);
    if (PEM_write_bio_X509(bio.get(), cert) != 1) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }

  std::filesystem::path ca_file_;
  std::filesystem::path server_cert_file_;
  std::filesystem::path server_key_file_;
};

// An HTTP or HTTPS server on 127.0.0.1 in this process, listening from
// construction to destruction. Register routes before the first request.
class LocalServer {
 public:
  LocalServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") { start(); }
  explicit LocalServer(const TestCertificates& certificates)
      : server_(std::make_unique<httplib::SSLServer>(certificates.server_cert_file().c_str(),
                                                      certificates.server_key_file().c_str())),
        scheme_("https") {
    if (!server_->is_valid()) {
      throw std::runtime_error("the HTTPS test server did not start");
    }
    start();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() {
    server_->stop();
    thread_.join();
  }

  httplib::Server& routes() { return *server_; }
  std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

 private:
  void start() {
    // The socket listens from here on; requests wait in its queue until the
    // thread accepts them.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      throw std::runtime_error("cannot bind a test server port");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet, which
    // then runs forever: a test that ends at once would hang in its join.
    while (!server_->is_running()) {
      std::this_thread::yield();
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

// Serves `size` bytes of a repeating pattern, with a Content-Length or
// chunked, without ever holding them all.
inline void serve_pattern(httplib::Response& response, std::size_t size, bool chunked) {
  auto provider = [size](std::size_t offset, httplib::DataSink& sink) {
    static const std::string kBlock(256 * 1024, 'q');
    if (offset >= size) {
      sink.done();
      return true;
    }
    return sink.write(kBlock.data(), std::min(kBlock.size(), size - offset));
  };
  if (chunked) {
    response.set_chunked_content_provider("application/octet-stream", provider);
  } else {
    response.set_content_provider(
        size, "application/octet-stream",
        [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          return provider(offset, sink);
        });
  }
}

// A context writing to string streams, with its own key and client options.
struct TestUpdater {
  explicit TestUpdater(asio::any_io_executor runtime, update::UpdaterSettings settings = {}) {
    if (settings.running_version.empty()) {
      settings.running_version = "0.1.0";
    }
    settings.out = &out;
    settings.err = &err;
    context = std::make_shared<update::UpdaterContext>(std::move(runtime), std::move(settings));
  }

  std::ostringstream out;
  std::ostringstream err;
  std::shared_ptr<update::UpdaterContext> context;
};

}  // namespace update_testing
