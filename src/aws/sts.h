// The STS client (query protocol, XML answers): AssumeRole and AssumeRoleWithWebIdentity, and the providers built
// on them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"

namespace skarnolith::platform {
class HttpClient;
}

namespace skarnolith::aws {

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::optional<int> DurationSeconds;  // none: the service's default (one hour)
  std::string ExternalId;
  std::string SerialNumber;  // MFA device (with TokenCode)
  std::string TokenCode;
};

class StsClient {
 public:
  // credentials signs AssumeRole; it may be null for AssumeRoleWithWebIdentity only. client null = default.
  StsClient(std::string region, ProviderPtr credentials, std::shared_ptr<platform::HttpClient> client = nullptr);

  Result<Credentials> AssumeRole(const Context& ctx, const AssumeRoleInput& in) const;
  Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const std::string& role_arn,
                                                const std::string& session_name, const std::string& token) const;
  const std::string& region() const { return region_; }

 private:
  Result<std::string> Call(const Context& ctx, const std::string& action, const std::string& form,
                           bool sign) const;
  std::string region_;
  ProviderPtr credentials_;
  std::shared_ptr<platform::HttpClient> client_;
};

// Credentials of an assumed role; wrap it in a CredentialsCache so that the role is assumed only when needed.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<const StsClient> sts, AssumeRoleInput in)
      : sts_(std::move(sts)), in_(std::move(in)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<const StsClient> sts_;
  AssumeRoleInput in_;
};

// Credentials for a role assumed with an OpenID Connect token read from a file at every retrieval.
class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<const StsClient> sts, std::string token_file, std::string role_arn,
                      std::string session_name)
      : sts_(std::move(sts)),
        token_file_(std::move(token_file)),
        role_arn_(std::move(role_arn)),
        session_name_(std::move(session_name)) {}
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  std::shared_ptr<const StsClient> sts_;
  std::string token_file_, role_arn_, session_name_;
};

}  // namespace skarnolith::aws
