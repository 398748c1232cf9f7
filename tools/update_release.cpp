// Writes the update announcement of a release build, signed for every build
// in the field: "signature_hex" over the digest text for builds that predate
// the release statement, "signature_v2_hex" over the statement for the rest.
// Then reads the file back and verifies it as the installer would, with the
// public half of the key, so that a broken announcement is never published.
//
//   quillmere_update_release --build FILE --version TEXT --target OS-ARCH
//       --url URL --expires YYYY-MM-DDTHH:MM:SSZ --key SIGNER.pem --out FILE.json
//       [--mandatory]
//
// The private key is read from a PEM file only, never from the command line,
// where other users could read it.

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/file_io.hpp"
#include "common/platform.hpp"
#include "common/result.hpp"
#include "update/announcement.hpp"
#include "update/statement.hpp"
#include "update/verify.hpp"

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr const char* kUsage =
    "usage: quillmere_update_release --build FILE --version TEXT --target OS-ARCH --url URL\n"
    "         --expires YYYY-MM-DDTHH:MM:SSZ --key SIGNER.pem --out ANNOUNCEMENT.json "
    "[--mandatory]\n";

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

common::Result<Pkey> read_private_key(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!file) {
    return common::Error("cannot open the key file " + path);
  }
  Pkey key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return common::Error(path + " holds no PEM private key");
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return common::Error(path + " is not an Ed25519 key");
  }
  return key;
}

common::Result<std::string> public_key_hex(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    return common::Error("cannot derive the public key");
  }
  return to_hex(raw, length);
}

common::Result<std::string> sign_hex(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return common::Error("signing failed");
  }
  return to_hex(signature, length);
}

std::string announcement_json(const update::UpdateMetadata& metadata) {
  const nlohmann::ordered_json json = {
      {"version_available", metadata.version_available},
      {"download_url", metadata.download_url},
      {"sha256", metadata.sha256},
      {"signature_hex", *metadata.signature_hex},
      {"mandatory", metadata.mandatory},
      {"length", *metadata.length},
      {"target", *metadata.target},
      {"expires", *metadata.expires},
      {"signature_v2_hex", *metadata.signature_v2_hex},
  };
  return json.dump(2) + "\n";
}

// What the installer checks, with the public key: both signatures, the
// target and the expiry, on the announcement as written to disk.
common::Result<void> verify_written(const std::string& path, const std::string& public_key,
                                    const std::string& target) {
  QM_TRY_ASSIGN(const std::string text, common::read_file(path));
  QM_TRY_ASSIGN(const auto metadata, update::parse_update_metadata(text));
  QM_TRY(update::check_release_statement(metadata, public_key, target,
                                         std::chrono::system_clock::now()));
  QM_TRY(update::verify_ed25519_hex(public_key, metadata.sha256, *metadata.signature_hex));
  return {};
}

common::Result<std::string> release(const std::map<std::string, std::string>& options,
                                    bool mandatory) {
  for (const char* name : {"--build", "--version", "--target", "--url", "--expires", "--key",
                           "--out"}) {
    if (options.count(name) == 0) {
      return common::Error(std::string("missing ") + name);
    }
  }
  if (!update::is_secure_download_url(options.at("--url"))) {
    return common::Error("the download URL must be https: " + options.at("--url"));
  }
  QM_TRY_ASSIGN(const Pkey key, read_private_key(options.at("--key")));
  QM_TRY_ASSIGN(const std::string build, common::read_file(options.at("--build")));

  update::UpdateMetadata metadata{options.at("--version"), options.at("--url"),
                                  common::sha256_hex(build), std::nullopt, mandatory};
  metadata.length = build.size();
  metadata.target = options.at("--target");
  metadata.expires = options.at("--expires");
  QM_TRY_ASSIGN(const std::string statement, update::release_statement(metadata));
  QM_TRY_ASSIGN(metadata.signature_hex, sign_hex(key.get(), metadata.sha256));
  QM_TRY_ASSIGN(metadata.signature_v2_hex, sign_hex(key.get(), statement));

  QM_TRY(common::write_file_replacing(options.at("--out"), announcement_json(metadata)));
  QM_TRY_ASSIGN(const std::string public_key, public_key_hex(key.get()));
  if (auto verified = verify_written(options.at("--out"), public_key, *metadata.target);
      !verified) {
    return std::move(verified.error())
        .context("the written announcement does not verify with the public key");
  }
  return public_key;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows: bytes out as written ("\n" stays "\n") and UTF-8 arguments.
  common::prepare_process();
  const std::vector<std::string> args = common::process_arguments(argc, argv);
  const int count = static_cast<int>(args.size());
  std::map<std::string, std::string> options;
  bool mandatory = false;
  for (int i = 1; i < count; ++i) {
    const std::string& option = args[i];
    if (option == "--mandatory") {
      mandatory = true;
    } else if (option.rfind("--", 0) == 0 && i + 1 < count) {
      options[option] = args[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  const auto public_key = release(options, mandatory);
  if (!public_key) {
    std::cerr << "error: " << common::render_error_report(public_key.error()) << "\n";
    return 1;
  }
  std::cout << "wrote " << options.at("--out") << ", verified with the public key "
            << *public_key << "\n";
  return 0;
}
