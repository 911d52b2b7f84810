// Names a push may create: Git's reference-name rules, and no clash with an existing ref as a directory prefix.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morrowfen::transport {

// Git's rules for a full reference name: no empty, "."-led or ".lock"-ended component, no "..", "@{", control
// characters, space or any of ~^:?*[\, no trailing "." or "/", and not "@".
bool ValidRefName(std::string_view name);

// An existing ref that name would sit beside as file and directory ("refs/heads/a" and "refs/heads/a/b").
std::optional<std::string> RefNameClash(const std::map<std::string, std::string>& refs, std::string_view name);

}  // namespace morrowfen::transport
