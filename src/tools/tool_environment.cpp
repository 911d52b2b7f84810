/*
 * Edits a copy of the environment so that a child sees one configured AWS identity. A profile wins
 * over static keys, and whichever applies removes the variables of the other. With no profile and
 * without both key settings, inherited credentials stay untouched. The region is set afterwards,
 * independently of the identity.
 */
#include "tools/tool_environment.h"

#include <algorithm>
#include <string_view>

#include "platform/strings.h"

extern char** environ;

namespace skarnolith::tools {

namespace {

// Removes repeated entries too. For AWS_PROFILE, "AWS_PROFILE=dev" goes while "AWS_PROFILE_X=1"
// stays, because the character after the name must be "=".
void Remove(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

void Append(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  env.push_back(std::string(name) + "=" + std::string(value));
}

void Set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  Remove(env, name);
  Append(env, name, value);
}

}  // namespace

std::vector<std::string> ToolEnvironmentFrom(std::vector<std::string> env, const model::Config& cfg) {
  // A profile of nothing but spaces trims to empty and counts as none.
  const std::string profile = cfg.AWSProfile ? platform::TrimSpaceCopy(*cfg.AWSProfile) : "";
  if (!profile.empty()) {
    for (std::string_view name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_DEFAULT_PROFILE"}) {
      Remove(env, name);
    }
    Set(env, "AWS_PROFILE", profile);
  } else if (cfg.AWSAccessKeyID && cfg.AWSSecretAccessKey) {
    Remove(env, "AWS_PROFILE");
    Remove(env, "AWS_DEFAULT_PROFILE");
    Remove(env, "AWS_ACCESS_KEY_ID");
    // A key that is configured but empty still removes the inherited one and sets nothing.
    if (!cfg.AWSAccessKeyID->empty()) Append(env, "AWS_ACCESS_KEY_ID", *cfg.AWSAccessKeyID);
    Remove(env, "AWS_SECRET_ACCESS_KEY");
    if (!cfg.AWSSecretAccessKey->empty()) Append(env, "AWS_SECRET_ACCESS_KEY", *cfg.AWSSecretAccessKey);
    // An inherited session token belongs to the inherited keys, and AWS would reject it together
    // with other keys.
    Remove(env, "AWS_SESSION_TOKEN");
    Remove(env, "AWS_SECURITY_TOKEN");
    if (cfg.AWSSessionToken && !cfg.AWSSessionToken->empty()) {
      Append(env, "AWS_SESSION_TOKEN", *cfg.AWSSessionToken);
    }
  }
  if (cfg.AWSRegion && !cfg.AWSRegion->empty()) {
    Set(env, "AWS_REGION", *cfg.AWSRegion);
    Set(env, "AWS_DEFAULT_REGION", *cfg.AWSRegion);
  }
  return env;
}

std::vector<std::string> ToolEnvironment(const model::Config& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return ToolEnvironmentFrom(std::move(env), cfg);
}

}  // namespace skarnolith::tools
