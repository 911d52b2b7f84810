/*
 * Computes SHA-1 over data that arrives in pieces; the constructor and Final both leave the
 * context initialised, so Update may follow either of them.
 */
#include "platform/sha1.h"

#include "platform/crypto_api.h"

namespace skarnolith::platform {

namespace {

const EVP_MD* fetchedSha1() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // digest is then shared by all hashers.
  static EVP_MD* md = Crypto().MdFetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

Sha1Hasher::Sha1Hasher() : ctx_(Crypto().MdCtxNew()) {
  Crypto().DigestInit(static_cast<EVP_MD_CTX*>(ctx_), fetchedSha1(), nullptr);
}

Sha1Hasher::~Sha1Hasher() { Crypto().MdCtxFree(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1Hasher::Update(std::string_view data) {
  Crypto().DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha1Hasher::Final() {
  // The digest is written straight into the string, which therefore needs its full length
  // beforehand.
  std::string out(20, '\0');
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Crypto().DigestFinal(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  Crypto().DigestInit(ctx, fetchedSha1(), nullptr);
  return out;
}

}  // namespace skarnolith::platform
