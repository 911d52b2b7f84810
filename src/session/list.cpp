// Listing saved sessions for the resume picker.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "config/config.h"
#include "platform/files.h"
#include "session/codec.h"
#include "session/session.h"

namespace skarnolith::session {

namespace {

constexpr std::string_view kExt = ".json";

// Regular entries (anything but a directory) whose extension, from the last ".", is exactly ".json".
bool candidate(const std::string& dir, const struct dirent* e) {
  std::string_view name = e->d_name;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot) != kExt) return false;
  if (e->d_type == DT_DIR) return false;
  if (e->d_type != DT_UNKNOWN) return true;
  struct stat st {};
  return ::lstat(platform::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<Summary>> List(bool all_workspaces, std::string_view cwd) {
  auto dir = config::SessionsDir();
  if (!dir) return platform::Fail(dir.error());
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir->c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<Summary>{};
    return platform::Fail(platform::Error::Sys(errno, "open " + *dir));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return platform::Fail(platform::Error::Sys(errno, "read " + *dir));
      break;
    }
    if (candidate(*dir, e)) names.emplace_back(e->d_name);
  }
  d.reset();

  std::vector<Summary> out;
  std::string buf;  // one buffer for every file: large files cost no fresh pages each time
  for (const auto& name : names) {
    std::string id = name.substr(0, name.size() - kExt.size());
    if (!ValidateID(id)) continue;
    // The same checks as Load, reading only what a row needs; any failure hides the file.
    auto snap = LoadFile(platform::JoinPath(*dir, name), id, DecodeMode::kSummary, buf);
    if (!snap) continue;
    std::vector<std::string> dirs = Dirs(*snap);
    if (!all_workspaces && std::find(dirs.begin(), dirs.end(), cwd) == dirs.end()) continue;
    out.push_back(Summary{id, snap->UpdatedAtUnix, std::move(dirs), Preview(*snap)});
  }
  std::sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) {
    if (a.UpdatedAtUnix != b.UpdatedAtUnix) return a.UpdatedAtUnix > b.UpdatedAtUnix;
    return a.SessionID < b.SessionID;
  });
  return out;
}

}  // namespace skarnolith::session
