// Writes the update announcement of a release build, signed for every build
// in the field: "signature_hex" over the digest text for builds that predate
// the release statement, "signature_v2_hex" over the statement for the rest.
// Then reads the file back and verifies it as the installer would, with the
// public half of the key, so that a broken announcement is never published.
//
//   quillmere_update_release --build FILE --version MAJOR.MINOR.PATCH
//       --target OS-ARCH --url URL --expires YYYY-MM-DDTHH:MM:SSZ --key SIGNER.pem
//       --out FILE.json [--mandatory]
//
// Everything it is asked to sign is checked before the key is read or a byte
// written (tools/release_request.hpp): the version's form, a known target, an
// expiry in the future and at most 90 days ahead, an https URL; and --out
// must be neither the key file nor the build, under any name.
//
// The private key is read from a PEM file only, never from the command line,
// where other users could read it.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "platform/platform.hpp"
#include "tools/release_request.hpp"
#include "update/announcement.hpp"
#include "update/statement.hpp"
#include "update/verify.hpp"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr const char* kUsage =
    "usage: quillmere_update_release --build FILE --version MAJOR.MINOR.PATCH\n"
    "         --target OS-ARCH --url URL --expires YYYY-MM-DDTHH:MM:SSZ --key SIGNER.pem\n"
    "         --out ANNOUNCEMENT.json [--mandatory]\n"
    "  OS-ARCH: linux, windows or macos; x86_64, aarch64, x86 or riscv64\n"
    "  --expires: in the future, at most 90 days ahead\n";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

base::Result<Pkey> read_private_key(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) {
    return base::Error("cannot open the key file " + path);
  }
  Pkey key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return base::Error(path + " holds no PEM private key");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error(path + " is not an Ed25519 key");
  }
  return key;
}

base::Result<std::string> public_key_hex(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    return base::Error("cannot derive the public key");
  }
  return to_hex(raw, length);
}

base::Result<std::string> sign_hex(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return base::Error("signing failed");
  }
  return to_hex(signature, length);
}

// What the installer checks, with the public key: both signatures, the
// target and the expiry, on the announcement as written to disk.
base::Result<void> verify_written(const std::string& path, const std::string& public_key,
                                    const std::string& target) {
  QM_TRY_ASSIGN(const std::string text, common::read_file(path));
  QM_TRY_ASSIGN(const auto metadata, update::parse_update_metadata(text));
  QM_TRY(update::check_release_statement(metadata, public_key, target,
                                         std::chrono::system_clock::now()));
  QM_TRY(update::verify_ed25519_hex(public_key, metadata.sha256, *metadata.signature_hex));
  return {};
}

base::Result<std::string> publish(const release::ReleaseRequest& request) {
  QM_TRY(release::check_release_request(request, std::chrono::system_clock::now()));
  // The announcement replaces whatever --out names; under another name (a
  // link, a path of its own) that could be the private key or the build.
  for (const std::string* input : {&request.key, &request.build}) {
    if (platform::same_file(request.out, *input)) {
      return base::Error("--out " + request.out + " is the same file as " + *input +
                           ", which it would overwrite");
    }
  }
  QM_TRY_ASSIGN(const Pkey key, read_private_key(request.key));
  QM_TRY_ASSIGN(const std::string build, common::read_file(request.build));

  update::UpdateMetadata metadata{request.version, request.url, common::sha256_hex(build),
                                  std::nullopt, request.mandatory};
  metadata.length = build.size();
  metadata.target = request.target;
  metadata.expires = request.expires;
  QM_TRY_ASSIGN(const std::string statement, update::release_statement(metadata));
  QM_TRY_ASSIGN(metadata.signature_hex, sign_hex(key.get(), metadata.sha256));
  QM_TRY_ASSIGN(metadata.signature_v2_hex, sign_hex(key.get(), statement));

  QM_TRY(common::write_file_replacing(request.out, release::announcement_text(metadata)));
  QM_TRY_ASSIGN(const std::string public_key, public_key_hex(key.get()));
  if (auto verified = verify_written(request.out, public_key, *metadata.target); !verified) {
    return std::move(verified.error())
        .context("the written announcement does not verify with the public key");
  }
  return public_key;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows: bytes out as written ("\n" stays "\n") and UTF-8 arguments.
  platform::prepare_process();
  std::vector<std::string> args = platform::process_arguments(argc, argv);
  if (!args.empty()) {
    args.erase(args.begin());
  }
  const auto request = release::parse_release_arguments(args);
  if (!request) {
    std::cerr << "error: " << base::render_error_report(request.error()) << "\n" << kUsage;
    return 2;
  }
  const auto public_key = publish(*request);
  if (!public_key) {
    std::cerr << "error: " << base::render_error_report(public_key.error()) << "\n";
    return 1;
  }
  std::cout << "wrote " << request->out << ", verified with the public key " << *public_key
            << "\n";
  return 0;
}
