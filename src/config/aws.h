// The AWS configuration a configuration file asks for, shared by the Bedrock path and the signed requests of the
// tools; the region is config::Region.
#pragma once

#include "aws/config_loader.h"
#include "model/config.h"
#include "platform/context.h"
#include "platform/error.h"

namespace skarnolith::config {

// Region, then the profile (when aws_profile is non-blank), else static keys (when both key fields are set, even
// empty), else the default chain. A loader error is returned unchanged.
platform::Result<aws::AwsConfig> AWSConfig(const platform::Context& ctx, const model::Config& cfg);

}  // namespace skarnolith::config
