// The stand-in Git controller and an identity it knows, for the controller client and command tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base64.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::gitremote::testing {

// An unencrypted OpenSSH Ed25519 key made by ssh-keygen, and its public key in Base64.
inline std::string MakeKey(const skarnolith::testing::TempDir& tmp, const std::string& name,
                           const std::vector<std::string>& extra = {"-t", "ed25519", "-N", ""}) {
  std::string path = tmp.Join(name);
  std::vector<std::string> argv{"ssh-keygen", "-q", "-f", path, "-C", "test"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto r = skarnolith::testing::RunCommand(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

// The raw public key that ssh-keygen reports for a private key file, in Base64.
inline std::string PublicKeyOf(const std::string& keyFile) {
  auto r = skarnolith::testing::RunCommand({"ssh-keygen", "-y", "-f", keyFile});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string blob;
  size_t sp = r.out.find(' ');
  std::string b64 = r.out.substr(sp + 1, r.out.find(' ', sp + 1) - sp - 1);
  platform::Base64DecodePrefix(b64, blob);
  return platform::Base64Encode(blob.substr(blob.size() - 32));
}

struct Controller {
  skarnolith::testing::TempDir tmp;
  std::string key;
  std::string cert;
  std::unique_ptr<skarnolith::testing::FixtureProcess> proc;

  // Starts the controller knowing one identity as valdra-user-007, who owns valdra/valdra-user-007/demo.
  explicit Controller(const std::vector<std::string>& extra = {}) {
    key = MakeKey(tmp, "id_ed25519");
    std::string users = tmp.Write("users.json", "{\"" + PublicKeyOf(key) + "\": \"valdra-user-007\"}");
    std::vector<std::string> argv{"python3", skarnolith::testing::FixturePath("git_controller.py"), "--tls",
                                  tmp.Join("tls"), "--users", users, "--repo", "valdra/valdra-user-007/demo",
                                  "--stop-with-stdin", "--lifetime", "600"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = skarnolith::testing::FixtureProcess::Start(argv);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (p) proc = std::move(*p);
    cert = tmp.Join("tls/cert.pem");
  }
  std::string Endpoint(const std::string& path = "/git/api") const {
    return "https://127.0.0.1:" + std::to_string(proc ? proc->port() : 0) + path;
  }
  // The environment for the program: this controller, this key, its certificate.
  std::vector<std::string> Env() const {
    return {"SKARNOLITH_GIT_ENDPOINT=" + Endpoint(), "SKARNOLITH_GIT_KEY=" + key, "SSL_CERT_FILE=" + cert};
  }
};

}  // namespace skarnolith::gitremote::testing
