/*
 * Locates, loads, saves and removes the configuration file. Every path derives from Dir, and
 * loading runs from reading through Decode to a credential check, so a record that loads has some
 * way to authenticate. Saving encodes the whole record and replaces the file through
 * WritePrivateFile.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace skarnolith::config {

using platform::Error;
using platform::Fail;

namespace {

constexpr const char* kLoginHint = "run: skarnolith login --profile <aws-profile>";

bool nonBlank(const std::optional<std::string>& v) { return v && !platform::TrimSpace(*v).empty(); }

}  // namespace

Result<std::string> Dir() {
  auto home = platform::HomeDir();
  if (!home) return Fail(home.error().Wrap("resolve home directory"));
  return platform::JoinPath(*home, ".skarnolith");
}

Result<std::string> File() {
  auto d = Dir();
  if (!d) return d;
  return platform::JoinPath(*d, "config.toml");
}

Result<std::string> SessionsDir() {
  auto d = Dir();
  if (!d) return d;
  return platform::JoinPath(*d, "sessions");
}

std::string String(const std::optional<std::string>& value, std::string_view fallback) {
  if (value) {
    auto t = platform::TrimSpace(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

std::string BedrockModel(const Config& cfg) {
  std::string m = String(cfg.BedrockModel, kDefaultBedrockModel);
  // The default model therefore comes back as global.anthropic.claude-opus-4-6-v1; a name without
  // the prefix is returned as it is.
  if (m.size() >= 8 && m.starts_with("bedrock:")) m.erase(0, 8);
  return m;
}

std::string Region(const Config& cfg) { return String(cfg.AWSRegion, kDefaultRegion); }

Result<Config> LoadForProfile(std::string_view profile) {
  auto path = File();
  if (!path) return Fail(path.error());
  std::string content;
  auto data = platform::ReadFile(*path);
  if (data) {
    // A missing file is tolerated only when a profile was named, since the profile alone is enough
    // to authenticate; the empty content then decodes to a record with no keys set.
    content = std::move(*data);
  } else if (!(data.error().IsNotExist() && !profile.empty())) {
    return Fail(data.error().Wrap(fmt::format("missing config. {} ({})", kLoginHint, *path)));
  }
  auto decoded = Decode(content);
  if (!decoded) return Fail(decoded.error().Wrap("parse ~/.skarnolith/config.toml"));
  Config cfg = std::move(*decoded);
  // The named profile replaces stored keys for this record only; the file is untouched. Saving the
  // returned record would drop those keys from disk.
  if (!profile.empty()) {
    cfg.AWSProfile = std::string(profile);
    cfg.AWSAccessKeyID.reset();
    cfg.AWSSecretAccessKey.reset();
    cfg.AWSSessionToken.reset();
  }
  // Half a key pair does not count: an access key id without its secret still fails here.
  bool credentialed = !platform::TrimSpace(cfg.APIKey).empty() || nonBlank(cfg.AWSProfile) ||
                      (nonBlank(cfg.AWSAccessKeyID) && nonBlank(cfg.AWSSecretAccessKey));
  if (!credentialed) {
    return Fail(Error(
        "configure AWS Bedrock credentials with `skarnolith login --profile <aws-profile>` or `skarnolith login "
        "--aws-access-key-id <id> --aws-secret-access-key <secret>`"));
  }
  return cfg;
}

Result<Config> LoadOrBootstrap() {
  if (auto path = File(); path) {
    struct stat st {};
    // Only a missing file is handled here; other stat failures fall through to LoadForProfile,
    // which reports the read error.
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
      std::printf("No config found at %s.\n", path->c_str());
      std::fflush(stdout);
      return Fail(Error(kLoginHint));
    }
  }
  auto cfg = LoadForProfile("");
  if (!cfg) return cfg;
  // The id is saved as soon as it is made, so later loads find the same one.
  if (!nonBlank(cfg->InstallationID)) {
    cfg->InstallationID = platform::NewUUID();
    if (auto s = Save(*cfg); !s) return Fail(s.error());
  }
  return cfg;
}

Status Save(const Config& cfg) {
  auto path = File();
  if (!path) return Fail(path.error());
  if (auto s = platform::MkdirAll(platform::DirName(*path), 0700); !s) {
    return Fail(s.error().Wrap("create config directory"));
  }
  auto text = Encode(cfg);
  if (!text) return Fail(text.error().Wrap("serialize config toml"));
  if (auto s = WritePrivateFile(*path, *text); !s) return Fail(s.error().Wrap("write " + *path));
  return {};
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  std::string dir = platform::DirName(path);
  if (auto s = platform::MkdirAll(dir, 0700); !s) return s;
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it. The check must precede chmod,
  // which does follow links.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Error::Sys(errno, "lstat " + dir));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Fail(Error("private directory must not be a symlink"));
  // Tightens a directory that already existed with wider permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::Sys(errno, "chmod " + dir));
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(Error("private file must be a regular file"));
  } else if (errno != ENOENT) {
    // A path that does not exist yet is the normal first write.
    return Fail(Error::Sys(errno, "lstat " + path));
  }
  return platform::AtomicWriteFile(path, data, {.Mode = 0600, .TempPrefix = ".private-"});
}

Result<bool> Remove() {
  auto path = File();
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::Sys(errno, "remove " + *path));
}

}  // namespace skarnolith::config
