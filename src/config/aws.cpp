/*
 * Translates a configuration record into loader options and passes them to the AWS loader; with
 * neither a profile nor a key pair, the options carry only the region.
 */
#include "config/aws.h"

#include "aws/credentials.h"
#include "config/config.h"
#include "platform/strings.h"

namespace skarnolith::config {

platform::Result<aws::AwsConfig> AWSConfig(const platform::Context& ctx, const model::Config& cfg) {
  aws::LoadOptions opts;
  opts.Region = Region(cfg);
  // A usable profile wins even when keys are also stored.
  if (cfg.AWSProfile && !platform::TrimSpace(*cfg.AWSProfile).empty()) {
    opts.Profile = platform::TrimSpaceCopy(*cfg.AWSProfile);
  } else if (cfg.AWSAccessKeyID && cfg.AWSSecretAccessKey) {
    aws::Credentials c;
    c.AccessKeyID = *cfg.AWSAccessKeyID;
    c.SecretAccessKey = *cfg.AWSSecretAccessKey;
    // Long-lived keys have no session token.
    c.SessionToken = cfg.AWSSessionToken.value_or("");
    c.Source = "configuration";
    opts.Credentials = std::make_shared<aws::StaticCredentialsProvider>(std::move(c));
  }
  return aws::LoadDefaultConfig(ctx, opts);
}

}  // namespace skarnolith::config
