// Session ids, file locations, atomic writes and loading with every check.
#include "config/config.h"
#include "platform/files.h"
#include "session/codec.h"
#include "session/session.h"

namespace skarnolith::session {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kGoalSuffix = ".goal";

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Creates the sessions directory and replaces path in one rename; a temporary ".session-*" file in the same
// directory holds the bytes until then and never outlives a failure.
Status writeAtomic(const std::string& path, std::string_view data) {
  if (auto st = platform::MkdirAll(platform::DirName(path), kDirMode); !st) return st;
  return platform::AtomicWriteFile(path, data, {.Mode = kFileMode, .TempPrefix = ".session-"});
}

}  // namespace

Status ValidateID(std::string_view id) {
  bool ok = !id.empty();
  for (char c : id) ok = ok && idChar(c);
  if (!ok) return platform::Fail("invalid session id `{}`", id);
  return {};
}

Result<std::string> File(std::string_view id) {
  if (auto st = ValidateID(id); !st) return platform::Fail(st.error());
  auto dir = config::SessionsDir();
  if (!dir) return dir;
  return platform::JoinPath(*dir, std::string(id) + ".json");
}

Status Write(const SessionSnapshot& snapshot) {
  auto path = File(snapshot.SessionID);
  if (!path) return platform::Fail(path.error());
  auto text = EncodeSnapshot(snapshot);
  if (!text) return platform::Fail(text.error());
  return writeAtomic(*path, *text);
}

Status WriteGoal(std::string_view id, const std::optional<goal::State>& g) {
  auto path = File(id);
  if (!path) return platform::Fail(path.error());
  return writeAtomic(*path + std::string(kGoalSuffix), goal::EncodeGoal(g));
}

Result<SessionSnapshot> LoadFile(const std::string& path, std::string_view id, DecodeMode mode, std::string& buf) {
  if (auto st = platform::ReadFileInto(path, buf); !st) return platform::Fail(platform::Wrapf(st.error(), "read saved session {}", path));
  auto snap = DecodeSnapshot(buf, mode);
  if (!snap) return platform::Fail(platform::Wrapf(snap.error(), "parse {}", path));
  if (snap->SessionID != id) {
    return platform::Fail("session file {} contains mismatched session id `{}`", path, snap->SessionID);
  }
  if (snap->CollaborationMode.empty()) snap->CollaborationMode = model::kModeDefault;

  // The goal file is written on every goal change, independently of the snapshot, so it is the authority.
  auto goal_text = platform::ReadFile(path + std::string(kGoalSuffix));
  if (!goal_text) {
    if (goal_text.error().IsNotExist()) return snap;
    return platform::Fail(goal_text.error());
  }
  auto g = goal::DecodeGoal(*goal_text);
  if (!g) return platform::Fail(platform::Wrapf(g.error(), "parse goal"));
  snap->Goal = std::move(*g);
  return snap;
}

Result<SessionSnapshot> Load(std::string_view id) {
  auto path = File(id);
  if (!path) return platform::Fail(path.error());
  std::string buf;
  return LoadFile(*path, id, DecodeMode::kFull, buf);
}

}  // namespace skarnolith::session
