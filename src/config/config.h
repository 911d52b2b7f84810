// The configuration store: where ~/.skarnolith/config.toml lives, its TOML format, loading for a command,
// filling in the installation id, private atomic saving and removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/config.h"
#include "platform/error.h"

namespace skarnolith::config {

using model::Config;
using platform::Result;
using platform::Status;

inline constexpr const char* kDefaultBedrockModel = "bedrock:global.anthropic.claude-opus-4-6-v1";
inline constexpr const char* kDefaultRegion = "us-east-1";

// <home>/.skarnolith, its config.toml and its sessions directory.
Result<std::string> Dir();
Result<std::string> File();
Result<std::string> SessionsDir();

Result<Config> LoadForProfile(std::string_view profile);
Result<Config> LoadOrBootstrap();
Status Save(const Config& cfg);
// (removed, error): a missing file is (false, no error).
Result<bool> Remove();

// The trimmed value when present and not blank, otherwise the fallback.
std::string String(const std::optional<std::string>& value, std::string_view fallback);
std::string BedrockModel(const Config& cfg);
std::string Region(const Config& cfg);

// Directory 0700 that is no symbolic link, file 0600 replaced in one durable rename.
Status WritePrivateFile(const std::string& path, std::string_view data);

// The TOML text of a record, and a record from TOML text (errors name the line).
Result<std::string> Encode(const Config& cfg);
Result<Config> Decode(std::string_view text);

}  // namespace skarnolith::config
