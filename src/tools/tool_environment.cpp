#include "tools/tool_environment.h"

#include <algorithm>
#include <string_view>

#include "platform/strings.h"

extern char** environ;

namespace skarnolith::tools {

namespace {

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

std::vector<std::string> toolEnvironment(std::vector<std::string> env, const model::Config& cfg) {
  const std::string profile = cfg.aws_profile ? platform::TrimSpaceCopy(*cfg.aws_profile) : "";
  if (!profile.empty()) {
    for (std::string_view name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_DEFAULT_PROFILE"}) {
      Remove(env, name);
    }
    Set(env, "AWS_PROFILE", profile);
  } else if (cfg.aws_access_key_id && cfg.aws_secret_access_key) {
    Remove(env, "AWS_PROFILE");
    Remove(env, "AWS_DEFAULT_PROFILE");
    Remove(env, "AWS_ACCESS_KEY_ID");
    if (!cfg.aws_access_key_id->empty()) Append(env, "AWS_ACCESS_KEY_ID", *cfg.aws_access_key_id);
    Remove(env, "AWS_SECRET_ACCESS_KEY");
    if (!cfg.aws_secret_access_key->empty()) Append(env, "AWS_SECRET_ACCESS_KEY", *cfg.aws_secret_access_key);
    Remove(env, "AWS_SESSION_TOKEN");
    Remove(env, "AWS_SECURITY_TOKEN");
    if (cfg.aws_session_token && !cfg.aws_session_token->empty()) {
      Append(env, "AWS_SESSION_TOKEN", *cfg.aws_session_token);
    }
  }
  if (cfg.aws_region && !cfg.aws_region->empty()) {
    Set(env, "AWS_REGION", *cfg.aws_region);
    Set(env, "AWS_DEFAULT_REGION", *cfg.aws_region);
  }
  return env;
}

std::vector<std::string> ToolEnvironment(const model::Config& cfg) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return toolEnvironment(std::move(env), cfg);
}

}  // namespace skarnolith::tools
