/*
 * Loads the two AWS configuration files and answers lookups of profiles and sign-on sessions from
 * them. Load and FromText return a SharedConfig only when both texts parse. The lookups then copy
 * values out of the stored sections and change nothing. A profile is pieced together from up to
 * three sections, later ones overriding earlier ones key by key.
 */
#include "aws/shared_config.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/strings.h"

namespace skarnolith::aws {

using platform::Fail;
using platform::Result;

namespace {

std::optional<std::string> nonEmpty(const std::map<std::string, std::string>& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return std::nullopt;
  std::string v = platform::TrimSpaceCopy(it->second);
  if (v.empty()) return std::nullopt;
  return v;
}

// A variable that is set but empty counts as unset.
std::string envPath(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v != '\0') return ExpandHome(v);
  return ExpandHome(fallback);
}

Result<IniFile> loadFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    // The empty file keeps its path, so ConfigPath and CredentialsPath still tell where it was
    // expected.
    if (text.error().IsNotExist()) return IniFile{path, {}};
    return Fail(text.error());
  }
  return ParseIni(*text, path);
}

void merge(std::map<std::string, std::string>& into, const IniSection& s) {
  for (const auto& [k, v] : s.Values) into[k] = v;
}

}  // namespace

std::optional<std::string> Profile::Get(std::string_view key) const { return nonEmpty(Values, key); }
std::optional<std::string> SsoSession::Get(std::string_view key) const { return nonEmpty(Values, key); }

std::string ExpandHome(std::string_view path) {
  // "~/x" becomes the home directory plus "/x". A form such as "~other/x" stays as written, and so
  // does the whole path when the home directory cannot be found.
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = platform::HomeDir()) return *home + std::string(path.substr(1));
  }
  return std::string(path);
}

Result<SharedConfig> SharedConfig::Load() {
  SharedConfig sc;
  auto config = loadFile(envPath("AWS_CONFIG_FILE", "~/.aws/config"));
  if (!config) return Fail(config.error());
  auto creds = loadFile(envPath("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"));
  if (!creds) return Fail(creds.error());
  sc.config_ = std::move(*config);
  sc.credentials_ = std::move(*creds);
  return sc;
}

Result<SharedConfig> SharedConfig::FromText(std::string_view config, std::string_view credentials) {
  SharedConfig sc;
  auto c = ParseIni(config, "config");
  if (!c) return Fail(c.error());
  auto k = ParseIni(credentials, "credentials");
  if (!k) return Fail(k.error());
  sc.config_ = std::move(*c);
  sc.credentials_ = std::move(*k);
  return sc;
}

std::optional<Profile> SharedConfig::FindProfile(std::string_view name) const {
  Profile p;
  p.Name = std::string(name);
  bool found = false;
  // In the config file "[default]" and "[profile default]" both name the default profile; other profiles need
  // the "profile " prefix. "[profile x]" wins over a bare "[default]".
  if (name == "default") {
    if (const IniSection* s = config_.Find("default")) {
      merge(p.Values, *s);
      found = true;
    }
  }
  if (const IniSection* s = config_.Find("profile " + std::string(name))) {
    merge(p.Values, *s);
    found = true;
  }
  // The credentials file uses the bare name, without "profile ". Merged last, it replaces equal
  // keys and leaves the rest, so a region from the config file survives beside keys from here. An
  // empty value replaces too, and Get then reports none.
  if (const IniSection* s = credentials_.Find(name)) {
    merge(p.Values, *s);
    found = true;
  }
  if (!found) return std::nullopt;
  return p;
}

std::optional<SsoSession> SharedConfig::FindSsoSession(std::string_view name) const {
  const IniSection* s = config_.Find("sso-session " + std::string(name));
  if (s == nullptr) return std::nullopt;
  return SsoSession{std::string(name), s->Values};
}

}  // namespace skarnolith::aws
