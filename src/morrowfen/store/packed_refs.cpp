/*
 * Reads and edits packed-refs text line by line, with one helper deciding for both the lookup and
 * the removal which lines are refs. Lines it rejects are skipped when parsing but kept when text
 * is rewritten, except for a peeled line belonging to the removed ref.
 */
#include "morrowfen/store/packed_refs.h"

#include "morrowfen/store/store.h"
#include "platform/strings.h"

namespace morrowfen::store {

namespace sp = skarnolith::platform;

namespace {

std::optional<std::pair<std::string, std::string>> entry(std::string_view line) {
  auto fields = sp::Fields(line);
  // A "^<id>" line has a single field and a "#" line does not start with an id, so both are
  // rejected here.
  if (fields.size() != 2 || !ValidSHA1(fields[0]) || !fields[1].starts_with("refs/")) return std::nullopt;
  return std::make_pair(std::move(fields[1]), sp::AsciiLower(fields[0]));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParsePackedRefs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : sp::Split(text, "\n")) {
    if (auto e = entry(line)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::string> PackedRefValue(std::string_view text, std::string_view ref) {
  for (auto& [name, id] : ParsePackedRefs(text)) {
    if (name == ref) return std::move(id);
  }
  return std::nullopt;
}

std::string WithoutPackedRef(std::string_view text, std::string_view ref) {
  std::string out;
  bool dropping = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The line keeps its newline, so retained lines are copied byte for byte, even a last one
    // without a newline.
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    // Tested before dropping is recomputed, so a peeled line shares the fate of the ref line above
    // it.
    if (dropping && line.starts_with('^')) continue;
    auto e = entry(line);
    dropping = e && e->first == ref;
    if (!dropping) out.append(line);
  }
  return out;
}

}  // namespace morrowfen::store
