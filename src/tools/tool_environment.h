// The environment of every child process a tool starts, so that shell commands, workspace Python tools and the AWS
// command-line interface act with the program's AWS identity and region.
#pragma once

#include <string>
#include <vector>

#include "model/config.h"

namespace skarnolith::tools {

// The program's own environment ("NAME=value" entries), adjusted for the configuration.
std::vector<std::string> ToolEnvironment(const model::Config& cfg);
// The same adjustment applied to a given environment: with a profile, its keys removed and AWS_PROFILE set; with
// static keys, the profile variables removed and the keys set; then the region. Entries removed are those that
// begin with the exact name and "="; entries set are appended at the end.
std::vector<std::string> ToolEnvironmentFrom(std::vector<std::string> env, const model::Config& cfg);

}  // namespace skarnolith::tools
