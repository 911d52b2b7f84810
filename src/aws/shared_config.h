// The shared AWS configuration and credentials files: where they are, and the profiles and single sign-on
// sessions they define.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/ini.h"
#include "platform/error.h"

namespace skarnolith::aws {

struct Profile {
  std::string Name;
  // Keys of the profile's section in the config file, overridden by its section in the credentials file.
  std::map<std::string, std::string> Values;
  // Non-empty value of a key, trimmed.
  std::optional<std::string> Get(std::string_view key) const;
};

struct SsoSession {
  std::string Name;
  std::map<std::string, std::string> Values;
  std::optional<std::string> Get(std::string_view key) const;
};

class SharedConfig {
 public:
  // AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/config and ~/.aws/credentials. A missing file is
  // an empty one; an unreadable or malformed one is an error naming it.
  static platform::Result<SharedConfig> Load();
  static platform::Result<SharedConfig> FromText(std::string_view config, std::string_view credentials);

  // The profile from "[profile name]" (or "[default]") of the config file and "[name]" of the credentials file;
  // none when neither has it.
  std::optional<Profile> FindProfile(std::string_view name) const;
  std::optional<SsoSession> FindSsoSession(std::string_view name) const;

  const std::string& ConfigPath() const { return config_.Path; }
  const std::string& CredentialsPath() const { return credentials_.Path; }

 private:
  IniFile config_, credentials_;
};

// "~/..." expanded with the home directory.
std::string ExpandHome(std::string_view path);

}  // namespace skarnolith::aws
