/*
 * Feeds every piece to one OpenSSL digest context, kept from constructor to destructor, so memory
 * use does not grow with the input.
 */
#include "morrowfen/transport/sha1.h"

#include <openssl/evp.h>

namespace morrowfen::transport {

Sha1Hasher::Sha1Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
}
Sha1Hasher::~Sha1Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha1Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha1Hasher::Final() {
  std::string out(20, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), reinterpret_cast<unsigned char*>(out.data()), &n);
  // A finalised context takes no more updates until it is initialised again.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
  return out;
}

}  // namespace morrowfen::transport
