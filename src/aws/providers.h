// The credential sources of the default chain beyond static keys and STS: an external credential process, single
// sign-on, the container credentials endpoint and the EC2 instance metadata service.
#pragma once

#include <memory>
#include <string>

#include "aws/credentials.h"

namespace skarnolith::platform {
class HttpClient;
}

namespace skarnolith::aws {

// Runs the profile's credential_process command with /bin/sh and reads its JSON (Version 1, AccessKeyId,
// SecretAccessKey, optional SessionToken and Expiration). Errors name the command and never repeat its output.
class ProcessCredentialsProvider : public CredentialsProvider {
 public:
  explicit ProcessCredentialsProvider(std::string command) : command_(std::move(command)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;
  static constexpr std::chrono::seconds kTimeout{60};

 private:
  std::string command_;
};

struct SsoSettings {
  std::string Profile;      // for messages: what to log in with
  std::string Session;      // the sso_session name; empty for the legacy keys in the profile
  std::string StartURL;
  std::string SSORegion;
  std::string AccountID;
  std::string RoleName;
};

// Role credentials from the single sign-on portal, with the access token that `aws sso login` cached under
// ~/.aws/sso/cache/<SHA-1 of the session name, or of the start URL>.json.
class SsoCredentialsProvider : public CredentialsProvider {
 public:
  SsoCredentialsProvider(SsoSettings s, std::shared_ptr<platform::HttpClient> client)
      : s_(std::move(s)), client_(std::move(client)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;
  // The cache file of the token.
  std::string TokenCachePath() const;

 private:
  std::string LoginHint() const;
  SsoSettings s_;
  std::shared_ptr<platform::HttpClient> client_;
};

// The container credentials endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI below http://169.254.170.2, or
// AWS_CONTAINER_CREDENTIALS_FULL_URI (plain HTTP only to a loopback or the container hosts), with the
// authorization token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN.
class ContainerCredentialsProvider : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;
  // True when either variable is set.
  static bool Configured();
};

// The role credentials of an EC2 instance (IMDSv2 session token, falling back to IMDSv1 when tokens are not
// offered). AWS_EC2_METADATA_SERVICE_ENDPOINT moves it; AWS_EC2_METADATA_DISABLED=true turns it off. Each call is
// bounded by a short time-out so that a machine without metadata fails fast.
class InstanceMetadataProvider : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context& ctx) override;
  static bool Disabled();
};

}  // namespace skarnolith::aws
