// libcrypto (OpenSSL 3), loaded on first use like libcurl (platform/curl_api.h). Linked into the program, its
// provider tables alone make start-up relocate and copy about eighty pages and query the processor, on every run;
// loaded when the first hash or signature is needed, commands that use none (version, help) skip all of that, and
// the library is the one libcurl loads anyway.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace skarnolith::platform {

struct CryptoApi {
  decltype(&::SHA1) Sha1;
  decltype(&::SHA256) Sha256;
  decltype(&::HMAC) Hmac;
  decltype(&::EVP_sha256) EvpSha256;
  decltype(&::EVP_MD_fetch) MdFetch;
  decltype(&::EVP_MD_CTX_new) MdCtxNew;
  decltype(&::EVP_MD_CTX_free) MdCtxFree;
  decltype(&::EVP_DigestInit_ex) DigestInit;
  decltype(&::EVP_DigestUpdate) DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) DigestFinal;
  decltype(&::EVP_DigestSignInit) DigestSignInit;
  decltype(&::EVP_DigestSign) DigestSign;
  decltype(&::EVP_PKEY_new_raw_private_key) PkeyNewRawPrivate;
  decltype(&::EVP_PKEY_get_raw_private_key) PkeyRawPrivate;
  decltype(&::EVP_PKEY_get_raw_public_key) PkeyRawPublic;
  decltype(&::EVP_PKEY_get_base_id) PkeyBaseId;
  decltype(&::EVP_PKEY_free) PkeyFree;
  decltype(&::BIO_new_mem_buf) BioNewMemBuf;
  decltype(&::BIO_free) BioFree;
  decltype(&::PEM_read_bio_PrivateKey) PemReadPrivateKey;
  decltype(&::OPENSSL_cleanse) Cleanse;
};

// The loaded library, loaded by the first call. A system without a usable libcrypto.so.3 (then libcurl is missing
// too, and nothing that talks to a service can work) gets a std::runtime_error that names it, which the command's
// top level reports.
const CryptoApi& Crypto();

}  // namespace skarnolith::platform
