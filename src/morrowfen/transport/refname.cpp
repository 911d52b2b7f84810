/*
 * Pure string checks on ref names: one judges a name by itself, the other looks for a
 * file-and-directory conflict in a sorted map of refs.
 */
#include "morrowfen/transport/refname.h"

#include "platform/strings.h"

namespace morrowfen::transport {

bool ValidRefName(std::string_view name) {
  if (name.empty() || name == "@" || name.back() == '.' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and look like a control
    // character.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  for (const auto& part : skarnolith::platform::Split(name, "/")) {
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
  }
  return true;
}

std::optional<std::string> RefNameClash(const std::map<std::string, std::string>& refs, std::string_view name) {
  // An existing ref that is a directory prefix of name.
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    // Only shorter prefixes are looked up, so name itself never counts.
    if (auto it = refs.find(std::string(name.substr(0, slash))); it != refs.end()) return it->first;
  }
  // An existing ref below name as a directory.
  std::string dir = std::string(name) + "/";
  // The slash matters: "refs/heads/a-b" sorts between "refs/heads/a" and "refs/heads/a/", and a
  // search without it could stop there.
  if (auto it = refs.lower_bound(dir); it != refs.end() && it->first.starts_with(dir)) return it->first;
  return std::nullopt;
}

}  // namespace morrowfen::transport
