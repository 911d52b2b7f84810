// Git's packed-refs text: "<id> <name>" lines, "#" comment lines and "^<id>" peeled-tag lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morrowfen::store {

// The (name, lower-case id) entries, in file order: lines of exactly two fields, a valid SHA-1 text and a name
// beginning with "refs/".
std::vector<std::pair<std::string, std::string>> ParsePackedRefs(std::string_view text);
// The id packed for ref, if any.
std::optional<std::string> PackedRefValue(std::string_view text, std::string_view ref);
// The text without ref's entry and the peeled line that belongs to it.
std::string WithoutPackedRef(std::string_view text, std::string_view ref);

}  // namespace morrowfen::store
