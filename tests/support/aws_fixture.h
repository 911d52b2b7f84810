// AWS for tests, on loopback only: an environment that keeps the user's own AWS settings (and the network) out,
// and the fixture service with moto's STS and a signature-checking HTTPS server (tests/fixtures/aws_fixture.py).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/config.h"
#include "platform/error.h"
#include "platform/json.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::testing {

// For its scope: HOME, AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE point into a fresh directory; every other
// AWS variable that would change the credential chain or the endpoints is unset, and instance metadata is off.
class IsolatedAwsEnv {
 public:
  IsolatedAwsEnv();
  ~IsolatedAwsEnv();
  IsolatedAwsEnv(const IsolatedAwsEnv&) = delete;
  IsolatedAwsEnv& operator=(const IsolatedAwsEnv&) = delete;
  const TempDir& dir() const { return dir_; }
  // Writes ~/.aws/config or ~/.aws/credentials of this environment.
  void WriteConfig(const std::string& text) const;
  void WriteCredentials(const std::string& text) const;
  // Sets a variable for the rest of the scope.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

class AwsFixture {
 public:
  // Keys the HTTPS side accepts, as "AKID:SECRET[:TOKEN]".
  static platform::Result<std::unique_ptr<AwsFixture>> Start(const std::vector<std::string>& keys,
                                                             const std::vector<std::string>& extra_args = {});
  std::string HttpsURL() const;  // https://127.0.0.1:<port>
  std::string StsURL() const;    // http://127.0.0.1:<port>
  std::string CertFile() const { return dir_.Join("cert.pem"); }
  // "NAME=value" entries that send Bedrock, STS and the generic requests here and trust the certificate.
  std::vector<std::string> Env() const;
  // Applies Env() to an isolated environment.
  void Apply(IsolatedAwsEnv& env) const;

  platform::Json Requests() const;  // the recorded HTTPS requests
  platform::Json StsCalls() const;  // {"calls": [...]}
  void Reset() const;

 private:
  platform::Json Get(const std::string& path, const std::string& method = "GET") const;
  TempDir dir_;
  std::unique_ptr<FixtureProcess> proc_;
  int sts_port_ = 0;
};

// One fixture per test process, started on first use and stopped when the process ends. It knows the keys
// "AKIDBASE:base-secret", "AKIDSTATIC:static-secret", "AKIDPROFILE:profile-secret" and "AKIDCLI:cli-secret".
// Null (with the reason in *error) when it cannot start.
AwsFixture* SharedAwsFixture(std::string* error);

// The fixture's static and profile access keys, and a configuration with the static keys.
inline constexpr const char* kStaticKey = "AKIDSTATIC";
inline constexpr const char* kProfileKey = "AKIDPROFILE";
inline model::Config StaticKeysConfig() {
  model::Config cfg;
  cfg.AWSAccessKeyID = kStaticKey;
  cfg.AWSSecretAccessKey = "static-secret";
  return cfg;
}

// A test against the shared fixture: an isolated environment that sends AWS there, with the fixture's records
// cleared first.
class AwsFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    fixture_ = SharedAwsFixture(&error);
    ASSERT_NE(fixture_, nullptr) << error;
    fixture_->Apply(env_);
    fixture_->Reset();
  }
  // The fixture's HTTPS server with path.
  std::string URL(const std::string& path) const { return fixture_->HttpsURL() + path; }
  // The last request the HTTPS server recorded; an empty object when there is none.
  platform::Json LastRequest() const {
    auto all = fixture_->Requests();
    return all.empty() ? platform::Json::object() : all.back();
  }

  AwsFixture* fixture_ = nullptr;
  IsolatedAwsEnv env_;
};

}  // namespace skarnolith::testing
