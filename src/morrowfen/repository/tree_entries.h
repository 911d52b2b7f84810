// Iteration over the entries of a tree's data without copying them (internal).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace morrowfen::repository {

// Calls fn(mode, name, raw 20-byte id) for every entry in order. Errors: "invalid tree entry mode", "invalid tree
// entry name", "truncated tree entry object id".
template <typename Fn>
skarnolith::platform::Status ForEachTreeEntry(std::string_view data, Fn&& fn) {
  namespace sp = skarnolith::platform;
  while (!data.empty()) {
    size_t space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return sp::Fail("invalid tree entry mode");
    size_t nul = data.find('\0', space + 1);
    if (nul == std::string_view::npos) return sp::Fail("invalid tree entry name");
    if (data.size() - nul - 1 < 20) return sp::Fail("truncated tree entry object id");
    fn(data.substr(0, space), data.substr(space + 1, nul - space - 1), data.substr(nul + 1, 20));
    data.remove_prefix(nul + 21);
  }
  return sp::kOk;
}

inline bool IsTreeMode(std::string_view mode) { return mode == "40000" || mode == "040000"; }
inline bool IsGitlinkMode(std::string_view mode) { return mode == "160000"; }

}  // namespace morrowfen::repository
