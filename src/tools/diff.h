// Edit summaries with a compact line diff, shown to the user for every file change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace skarnolith::tools {

struct LineChange {
  char Kind;  // ' ' unchanged, '-' removed, '+' added
  std::string_view Text;
};

struct CompactDiffResult {
  std::string Diff;
  int Added = 0;
  int Removed = 0;
  bool Truncated = false;
};

inline constexpr size_t kDiffLineProductLimit = 250000;
inline constexpr size_t kDiffMaxLines = 120;

// Lines of a text: CR LF read as LF, no lines for an empty text, no empty last line for a final LF.
std::vector<std::string_view> SplitDiffLines(std::string_view text, std::string& storage);
// Longest-common-subsequence line changes; above the line-product limit, all removals then all additions.
std::vector<LineChange> LineChanges(const std::vector<std::string_view>& old_lines,
                                    const std::vector<std::string_view>& new_lines);
CompactDiffResult CompactDiff(std::string_view old_text, std::string_view new_text);
// {"kind","path","added","removed","diff","truncated"}; kind "add" when there was no old text.
platform::Json EditSummary(const std::string& path, const std::optional<std::string>& old_text,
                           std::string_view new_text);

}  // namespace skarnolith::tools
