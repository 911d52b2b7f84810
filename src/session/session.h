// The session store: every conversation in a JSON file of its own under the sessions directory, next to a small
// companion file holding the conversation's goal. Session ids are validated before any file is touched, both
// files are replaced atomically, and listings skip every file that does not load.
//
// The store takes no lock: the snapshot and the goal file are different files, and two writers of one file each
// replace it whole (the last rename wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goal/state.h"
#include "session/snapshot.h"
#include "platform/error.h"

namespace skarnolith::session {

using session::SessionSnapshot;
using platform::Result;
using platform::Status;

// One row of a listing.
struct Summary {
  std::string SessionID;
  uint64_t UpdatedAtUnix = 0;
  std::vector<std::string> Dirs;
  std::string Preview;
  bool operator==(const Summary&) const = default;
};

// A non-empty id of ASCII letters, digits, "-" and "_"; anything else is "invalid session id `<id>`".
Status ValidateID(std::string_view id);

// <sessions directory>/<id>.json. Errors: the invalid id, or the configuration store's home-directory error.
Result<std::string> File(std::string_view id);

// Writes the snapshot under its own session id: indented JSON, members in the record's order, absent lists as
// empty lists. Does not set the update time (call Touch first). Write failures are the system's errors unchanged.
Status Write(const SessionSnapshot& snapshot);

// Writes the goal companion file (<id>.json.goal): the goal's compact JSON, or "null" when it has been cleared.
Status WriteGoal(std::string_view id, const std::optional<goal::State>& goal);

// Loads and checks a snapshot; the goal companion file, when present, overrides the snapshot's goal.
Result<SessionSnapshot> Load(std::string_view id);

// The saved sessions, newest first: of every workspace, or only those whose Dirs hold cwd exactly. Files that do
// not load are skipped silently; a missing sessions directory is an empty list.
Result<std::vector<Summary>> List(bool all_workspaces, std::string_view cwd);

// The working directories a session was used in: the saved cwd first, then its history; no empty or repeated
// entries.
std::vector<std::string> Dirs(const SessionSnapshot& snapshot);

inline constexpr size_t kPreviewRunes = 72;
// The first non-blank user prompt of the transcript, trimmed and cut to 72 characters with "...", or
// "(no prompt preview)".
std::string Preview(const SessionSnapshot& snapshot);

// Sets the update time to now.
void Touch(SessionSnapshot& snapshot);

}  // namespace skarnolith::session
