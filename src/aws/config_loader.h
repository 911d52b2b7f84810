// The AWS configuration loader: a region and a credentials provider, from explicit options, the environment and
// the shared configuration and credentials files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "platform/context.h"
#include "platform/error.h"

namespace skarnolith::platform {
class HttpClient;
}

namespace skarnolith::aws {

struct AwsConfig {
  std::string Region;
  ProviderPtr Credentials;  // never null after a successful load
  std::shared_ptr<platform::HttpClient> Client;  // for the calls of the chain (STS, SSO, metadata); null = default
};

struct LoadOptions {
  // Used as given; a region in the shared files or the environment does not apply when this is set.
  std::optional<std::string> Region;
  // A shared-configuration profile chosen explicitly: environment keys are then not consulted.
  std::optional<std::string> Profile;
  // Replaces the whole credential chain.
  ProviderPtr Credentials;
  std::shared_ptr<platform::HttpClient> Client;
};

// Resolves the credential source without contacting any service. An unknown explicit profile, a malformed shared
// file or a profile whose settings contradict each other is an error here; missing or expired credentials show
// when the provider is asked. The provider caches temporary credentials.
Result<AwsConfig> LoadDefaultConfig(const Context& ctx, const LoadOptions& opts);

}  // namespace skarnolith::aws
