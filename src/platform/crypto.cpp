/*
 * Computes digests and HMACs through the function table returned by Crypto(), so the first hash
 * also loads the library and can throw. The one-shot functions let the library write straight into
 * a pre-sized string and return raw bytes, which the Hex variants encode. Sha256Hasher owns one
 * digest context from constructor to destructor and can hash several messages in turn.
 */
#include "platform/crypto.h"

#include <stdexcept>

#include "platform/crypto_api.h"
#include "platform/random.h"

namespace skarnolith::platform {

namespace {
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  Crypto().Sha256(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  Crypto().Sha1(bytes(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // The buffer starts at the largest digest size OpenSSL supports and is cut to the length HMAC
  // reports in len, 32 bytes for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  Crypto().Hmac(Crypto().EvpSha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(Crypto().MdCtxNew()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Crypto().DigestInit(static_cast<EVP_MD_CTX*>(ctx_), Crypto().EvpSha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { Crypto().MdCtxFree(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  Crypto().DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256Hasher::Final() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Crypto().DigestFinal(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  // A finished context accepts no more data until it is initialised again; without this, an Update
  // after Final would fail.
  Crypto().DigestInit(ctx, Crypto().EvpSha256(), nullptr);
  return out;
}

}  // namespace skarnolith::platform
