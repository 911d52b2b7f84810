// What a listing row shows of a snapshot, and the update time.
#include <algorithm>
#include <ctime>

#include "platform/strings.h"
#include "platform/utf8.h"
#include "session/session.h"

namespace skarnolith::session {

// Keeps first-seen order: a cwd of "/b" with the history "/a", "", "/b" gives "/b", "/a".
std::vector<std::string> Dirs(const SessionSnapshot& snapshot) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& d) {
    if (d.empty() || std::find(out.begin(), out.end(), d) != out.end()) return;
    out.push_back(d);
  };
  if (snapshot.CWD) add(*snapshot.CWD);
  for (const auto& d : snapshot.CWDHistory) add(d);
  return out;
}

// Counts decoded characters rather than bytes, so the cut does not fall inside a multibyte
// character.
std::string Preview(const SessionSnapshot& snapshot) {
  for (const auto& e : snapshot.Transcript) {
    if (e.Kind != model::EntryKind::User) continue;
    std::string_view text = platform::TrimSpace(e.Text);
    if (text.empty()) continue;
    size_t cut = 0;
    size_t runes = 0;
    while (cut < text.size() && runes < kPreviewRunes) {
      cut += static_cast<size_t>(platform::DecodeRune(text, cut).Size);
      ++runes;
    }
    // Tests whether the whole text was used, not the count: a text of exactly 72 characters is
    // returned whole, while one of 73 gives its first 72 and "...".
    if (cut == text.size()) return std::string(text);
    return std::string(text.substr(0, cut)) + "...";
  }
  return "(no prompt preview)";
}

void Touch(SessionSnapshot& snapshot) { snapshot.UpdatedAtUnix = static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace skarnolith::session
