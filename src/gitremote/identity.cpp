#include "gitremote/identity.h"


#include <cstdlib>
#include <memory>

#include "platform/base64.h"
#include "platform/crypto_api.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/url.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;

namespace {

constexpr std::string_view kDefaultEndpoint = "https://git.valdra.dev/git/api";
constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic = std::string_view("openssh-key-v1\0", 15);

Error passphraseProtected() { return Error("ssh: this private key is passphrase protected"); }
Error notEd25519() { return Error("Git requires the lab Ed25519 identity"); }
Error malformed() { return Error("ssh: malformed OpenSSH private key"); }

// Length-prefixed fields of the OpenSSH key format.
class Fields {
 public:
  explicit Fields(std::string_view data) : d_(data) {}
  bool U32(uint32_t& v) {
    if (d_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[static_cast<size_t>(i)]);
    d_.remove_prefix(4);
    return true;
  }
  bool Bytes(std::string_view& out) {
    uint32_t n;
    if (!U32(n) || d_.size() < n) return false;
    out = d_.substr(0, n);
    d_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view d_;
};

Result<Ed25519Key> parseOpenSSH(std::string_view text) {
  size_t b = text.find(kOpenSSHBegin);
  size_t e = text.find(kOpenSSHEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return Fail(Error("ssh: no key found"));
  std::string decoded;
  std::string body;
  for (char c : text.substr(b + kOpenSSHBegin.size(), e - b - kOpenSSHBegin.size()))
    if (!platform::IsSpace(static_cast<unsigned char>(c))) body.push_back(c);
  if (!platform::Base64DecodePrefix(body, decoded) || !decoded.starts_with(kMagic)) {
    return Fail(Error("ssh: invalid openssh private key format"));
  }
  Fields f(std::string_view(decoded).substr(kMagic.size()));
  std::string_view cipher, kdf, kdfOptions, publicBlob, privateBlob;
  uint32_t keys = 0;
  if (!f.Bytes(cipher) || !f.Bytes(kdf) || !f.Bytes(kdfOptions) || !f.U32(keys)) return Fail(malformed());
  if (cipher != "none" || kdf != "none") return Fail(passphraseProtected());
  if (keys != 1 || !f.Bytes(publicBlob) || !f.Bytes(privateBlob)) return Fail(malformed());
  Fields p(privateBlob);
  uint32_t check1 = 0, check2 = 0;
  std::string_view keyType, pub, priv;
  if (!p.U32(check1) || !p.U32(check2) || check1 != check2 || !p.Bytes(keyType)) return Fail(malformed());
  if (keyType != "ssh-ed25519") return Fail(notEd25519());
  if (!p.Bytes(pub) || !p.Bytes(priv) || pub.size() != 32 || priv.size() != 64 || priv.substr(32) != pub) {
    return Fail(malformed());
  }
  Ed25519Key key(std::string(priv.substr(0, 32)), std::string(pub));
  platform::Crypto().Cleanse(decoded.data(), decoded.size());
  return key;
}

Result<Ed25519Key> parsePEM(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return Fail(passphraseProtected());
  std::unique_ptr<BIO, decltype(platform::CryptoApi::BioFree)> bio(platform::Crypto().BioNewMemBuf(text.data(), static_cast<int>(text.size())),
                                                 platform::Crypto().BioFree);
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(platform::CryptoApi::PkeyFree)> pkey(
      platform::Crypto().PemReadPrivateKey(bio.get(), nullptr, noPassphrase, nullptr), platform::Crypto().PkeyFree);
  if (!pkey) return Fail(Error("ssh: no key found"));
  if (platform::Crypto().PkeyBaseId(pkey.get()) != EVP_PKEY_ED25519) return Fail(notEd25519());
  std::string seed(32, '\0'), pub(32, '\0');
  size_t n = seed.size(), m = pub.size();
  if (platform::Crypto().PkeyRawPrivate(pkey.get(), reinterpret_cast<unsigned char*>(seed.data()), &n) != 1 ||
      platform::Crypto().PkeyRawPublic(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &m) != 1) {
    return Fail(Error("ssh: no key found"));
  }
  return Ed25519Key(std::move(seed), std::move(pub));
}

}  // namespace

Ed25519Key::~Ed25519Key() {
  if (!seed_.empty()) platform::Crypto().Cleanse(seed_.data(), seed_.size());
}

Result<std::string> Ed25519Key::Sign(std::string_view message) const {
  std::unique_ptr<EVP_PKEY, decltype(platform::CryptoApi::PkeyFree)> pkey(
      platform::Crypto().PkeyNewRawPrivate(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()),
                                   seed_.size()),
      platform::Crypto().PkeyFree);
  std::unique_ptr<EVP_MD_CTX, decltype(platform::CryptoApi::MdCtxFree)> md(platform::Crypto().MdCtxNew(),
                                                                           platform::Crypto().MdCtxFree);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (!pkey || !md || platform::Crypto().DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      platform::Crypto().DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Fail(Error("ed25519: signing failed"));
  }
  return sig;
}

Result<Ed25519Key> ParsePrivateKey(std::string_view text) {
  if (text.find(kOpenSSHBegin) != std::string_view::npos) return parseOpenSSH(text);
  if (text.find("-----BEGIN ") != std::string_view::npos) return parsePEM(text);
  return Fail(Error("ssh: no key found"));
}

Result<Identity> Load() {
  auto home = platform::HomeDir();
  if (!home) return Fail(home.error());
  Identity id;
  const char* endpoint = std::getenv("SKARNOLITH_GIT_ENDPOINT");
  id.Endpoint = endpoint && *endpoint ? endpoint : std::string(kDefaultEndpoint);
  auto u = platform::ParseURL(id.Endpoint);
  if (!u || u->Scheme != "https" || u->Host.empty()) return Fail(Error("Git controller must be an HTTPS URL"));
  const char* keyFile = std::getenv("SKARNOLITH_GIT_KEY");
  std::string path = keyFile && *keyFile ? keyFile : platform::JoinPath(platform::JoinPath(*home, ".ssh"), "id_ed25519");
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error().Wrap("read lab SSH identity"));
  auto key = ParsePrivateKey(*text);
  platform::Crypto().Cleanse(text->data(), text->size());
  if (!key) return Fail(key.error());
  id.Key = std::move(*key);
  return id;
}

}  // namespace skarnolith::gitremote
