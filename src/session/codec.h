// The session file's text: encoding a snapshot, and decoding one whole or only as far as a listing needs.
#pragma once

#include <string>
#include <string_view>

#include "session/snapshot.h"
#include "platform/error.h"

namespace skarnolith::session {

// The file text: indented with two spaces, members in the record's order, <, > and & escaped, no final line break.
// Fails when a message text is not valid JSON.
platform::Result<std::string> EncodeSnapshot(const session::SessionSnapshot& snapshot);

enum class DecodeMode {
  kFull,     // every member
  kSummary,  // only what a listing row needs: id, update time, directories, the first user prompt
};

// Decodes a snapshot of any JSON layout; members not listed in the record are ignored and null counts as absent.
// Both modes check the whole text and the type of every member alike, so they accept and refuse the same files.
platform::Result<session::SessionSnapshot> DecodeSnapshot(std::string_view text, DecodeMode mode);

}  // namespace skarnolith::session

namespace skarnolith::session {

// Load's checks on the snapshot file at path for session id (already validated), decoding in the given mode;
// buf is scratch space for the file's bytes, reused across calls.
platform::Result<session::SessionSnapshot> LoadFile(const std::string& path, std::string_view id, DecodeMode mode,
                                                  std::string& buf);

}  // namespace skarnolith::session
