// The AWS tools: aws_tool, a curated set of named AWS operations with normalised answers, and aws_cli, a screened
// fallback that runs any AWS command-line interface call. Both run "aws" from the search path in the workspace
// with the tools' environment; the executor's methods AWSTool and AWSCLI tie them to the policy.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::tools {

using platform::Json;
using platform::Result;

struct AwsDescriptor {
  std::string Operation;
  std::string Service;
  std::string Scope;  // "read", "write", "destructive" or "unknown"
};

// How long one aws_cli call may run unless it asks otherwise, and the longest it may ask for; aws_tool calls
// run under the default.
inline constexpr int kAWSDefaultTimeoutSec = 120;
inline constexpr int kAWSMaxTimeoutSec = 600;
inline constexpr std::string_view kAWSDefaultRegion = "us-east-1";

// The command-line arguments of an aws_tool action (after "aws"), or "missing required string argument: %s",
// "unsupported AWS action: %s".
Result<std::vector<std::string>> AWSCLIArgs(std::string_view action, const Json& args);
AwsDescriptor AWSDescriptorForAction(std::string_view action);
// The small shape an action's answer is reduced to; other actions' answers unchanged.
Json NormalizeAWSData(std::string_view action, const Json& args, const Json& data);

// Why an aws_cli argument list is refused (credential material, profile and signing overrides, credential
// files), or empty.
std::string AWSCLIArgsDenialReason(const std::vector<std::string>& args);
// The local paths an argument list makes the command-line interface read or write, in order.
std::vector<std::string> AWSLocalPathCandidates(const std::vector<std::string>& args);

// "profile", "access_keys" or "ambient".
std::string AWSCredentialSource(const model::Config* cfg);

}  // namespace skarnolith::tools
