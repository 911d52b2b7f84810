/*
 * Opens libcrypto at run time and fills a table of function pointers for hashing, signing and key
 * handling. The table is built once, inside Crypto(), and a failure leaves as an exception, so
 * callers do not see a partly filled one.
 */
#include "platform/crypto_api.h"

#include <stdexcept>
#include <string>

#include "platform/dynamic_library.h"

namespace skarnolith::platform {

namespace {

CryptoApi load() {
  auto opened = OpenLibrary("libcrypto.so.3", "libcrypto (OpenSSL 3), which hashing and signing need");
  if (!opened) throw std::runtime_error(opened.error().message());
  void* lib = *opened;
  CryptoApi api{};
  // BindSymbol records just the first absent name, so a single check after the last bind covers
  // the whole table.
  std::string missing;
  BindSymbol(lib, "SHA1", api.Sha1, missing);
  BindSymbol(lib, "SHA256", api.Sha256, missing);
  BindSymbol(lib, "HMAC", api.Hmac, missing);
  BindSymbol(lib, "EVP_sha256", api.EvpSha256, missing);
  BindSymbol(lib, "EVP_MD_fetch", api.MdFetch, missing);
  BindSymbol(lib, "EVP_MD_CTX_new", api.MdCtxNew, missing);
  BindSymbol(lib, "EVP_MD_CTX_free", api.MdCtxFree, missing);
  BindSymbol(lib, "EVP_DigestInit_ex", api.DigestInit, missing);
  BindSymbol(lib, "EVP_DigestUpdate", api.DigestUpdate, missing);
  BindSymbol(lib, "EVP_DigestFinal_ex", api.DigestFinal, missing);
  BindSymbol(lib, "EVP_DigestSignInit", api.DigestSignInit, missing);
  BindSymbol(lib, "EVP_DigestSign", api.DigestSign, missing);
  BindSymbol(lib, "EVP_PKEY_new_raw_private_key", api.PkeyNewRawPrivate, missing);
  BindSymbol(lib, "EVP_PKEY_get_raw_private_key", api.PkeyRawPrivate, missing);
  BindSymbol(lib, "EVP_PKEY_get_raw_public_key", api.PkeyRawPublic, missing);
  BindSymbol(lib, "EVP_PKEY_get_base_id", api.PkeyBaseId, missing);
  BindSymbol(lib, "EVP_PKEY_free", api.PkeyFree, missing);
  BindSymbol(lib, "BIO_new_mem_buf", api.BioNewMemBuf, missing);
  BindSymbol(lib, "BIO_free", api.BioFree, missing);
  BindSymbol(lib, "PEM_read_bio_PrivateKey", api.PemReadPrivateKey, missing);
  BindSymbol(lib, "OPENSSL_cleanse", api.Cleanse, missing);
  if (!missing.empty()) throw std::runtime_error("libcrypto.so.3 lacks " + missing);
  return api;
}

}  // namespace

const CryptoApi& Crypto() {
  // Concurrent first callers wait here for one load. When load throws, the static stays
  // uninitialised and the next call tries again; once it succeeds, the reference holds until the
  // program exits.
  static const CryptoApi api = load();
  return api;
}

}  // namespace skarnolith::platform
