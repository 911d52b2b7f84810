// The user's identity for the Git controller: an Ed25519 key read from an OpenSSH or PEM private key file.
#pragma once
#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::gitremote {

using platform::Result;
using platform::Status;

// An Ed25519 private key. The seed never leaves this value except into the signer.
class Ed25519Key {
 public:
  Ed25519Key() = default;
  Ed25519Key(std::string seed, std::string publicKey) : seed_(std::move(seed)), public_(std::move(publicKey)) {}
  Ed25519Key(const Ed25519Key&) = default;
  Ed25519Key& operator=(const Ed25519Key&) = default;
  ~Ed25519Key();
  const std::string& PublicKey() const { return public_; }  // 32 raw bytes
  // The 64-byte signature of message.
  Result<std::string> Sign(std::string_view message) const;

 private:
  std::string seed_;
  std::string public_;
};

// Parses an unencrypted OpenSSH ("openssh-key-v1") or PEM private key. A passphrase-protected key fails with
// "ssh: this private key is passphrase protected"; a key of another type with "Git requires the lab Ed25519
// identity".
Result<Ed25519Key> ParsePrivateKey(std::string_view text);

struct Identity {
  std::string Endpoint;
  Ed25519Key Key;
};

// The controller endpoint (SKARNOLITH_GIT_ENDPOINT or the default) and the key file (SKARNOLITH_GIT_KEY or
// ~/.ssh/id_ed25519).
Result<Identity> Load();

}  // namespace skarnolith::gitremote
