/*
 * Turns an old and a new text into a compact, numbered line diff with counts of added and removed
 * lines. EditSummary calls CompactDiff, which splits both texts with SplitDiffLines, aligns them
 * with LineChanges and prints the changes up to a limit. Lines travel as views, so the texts and
 * the storage strings must outlive them.
 */
#include "tools/diff.h"

#include <cstdint>

#include "platform/strings.h"

namespace skarnolith::tools {

// The views point into text or, once CR LF was replaced, into storage. "a\n\n" gives "a" and an
// empty line; "a\n" gives just "a".
std::vector<std::string_view> SplitDiffLines(std::string_view text, std::string& storage) {
  std::vector<std::string_view> lines;
  if (text.find("\r\n") != std::string_view::npos) {
    storage = platform::ReplaceAll(text, "\r\n", "\n");
    text = storage;
  }
  if (text.empty()) return lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (pos == text.size()) return lines;
  }
}

std::vector<LineChange> LineChanges(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<LineChange> out;
  size_t n = a.size(), m = b.size();
  // Bounds the table's time and memory: 500 by 500 lines still fit, 501 by 500 do not.
  if (n * m > kDiffLineProductLimit) {
    for (auto l : a) out.push_back({'-', l});
    for (auto l : b) out.push_back({'+', l});
    return out;
  }
  // L[i][j]: length of the longest common subsequence of a[i:] and b[j:], one flat table.
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  // Filled from the end, since an entry needs its neighbours at i + 1 and j + 1; the extra row and
  // column stay zero.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  // On a tie the removal goes first, so replacing x by y prints "-" x before "+" y.
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({' ', a[i]});
      ++i;
      ++j;
    } else if (L(i + 1, j) < L(i, j + 1)) {
      out.push_back({'+', b[j++]});
    } else {
      out.push_back({'-', a[i++]});
    }
  }
  for (; i < n; ++i) out.push_back({'-', a[i]});
  for (; j < m; ++j) out.push_back({'+', b[j]});
  return out;
}

namespace {

constexpr std::string_view kElision = "    \xe2\x8b\xae";  // four blanks and U+22EE

int digits(size_t n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

CompactDiffResult CompactDiff(std::string_view old_text, std::string_view new_text) {
  CompactDiffResult r;
  if (old_text == new_text) return r;
  std::string old_storage, new_storage;
  auto a = SplitDiffLines(old_text, old_storage);
  auto b = SplitDiffLines(new_text, new_storage);
  auto changes = LineChanges(a, b);
  int width = digits(std::max(a.size(), b.size()));

  // Only the first lines are kept; the rest are counted.
  size_t lines = 1;
  bool last_elision = false;
  r.Diff = "@@";
  size_t old_no = 1, new_no = 1;
  // Lines past the limit are dropped but the loop goes on, so Added and Removed cover the whole
  // change.
  auto emit = [&](std::string_view line, bool elision) {
    ++lines;
    last_elision = elision;
    if (lines > kDiffMaxLines) {
      r.Truncated = true;
      return;
    }
    r.Diff.push_back('\n');
    r.Diff.append(line);
  };
  for (const auto& c : changes) {
    if (c.Kind == ' ') {
      ++old_no;
      ++new_no;
      // A run of unchanged lines shrinks to one elision mark.
      if (!last_elision) emit(kElision, true);
      continue;
    }
    // Additions are numbered by the new text, removals by the old.
    size_t no = c.Kind == '+' ? new_no++ : old_no++;
    (c.Kind == '+' ? r.Added : r.Removed)++;
    emit(fmt::format("{:>{}} {}{}", no, width, c.Kind, trimLineEnd(c.Text)), false);
  }
  return r;
}

platform::Json EditSummary(const std::string& path, const std::optional<std::string>& old_text,
                           std::string_view new_text) {
  // No old text is compared as empty, yet an existing empty file still reports "update".
  auto d = CompactDiff(old_text.value_or(""), new_text);
  return platform::Json{{"kind", old_text ? "update" : "add"}, {"path", path},       {"added", d.Added},
                        {"removed", d.Removed},                 {"diff", d.Diff},    {"truncated", d.Truncated}};
}

}  // namespace skarnolith::tools
