// The session file record: one saved conversation. The session store owns its file format; the interface and the
// application fill it in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "goal/state.h"
#include "model/types.h"

namespace skarnolith::session {

inline constexpr int64_t kSessionSnapshotVersion = 1;

struct SessionSnapshot {
  std::optional<goal::State> Goal;         // "goal": only written when there is a goal
  int64_t Version = kSessionSnapshotVersion;  // "version"
  std::string SessionID;                   // "session_id": must equal the file's id
  uint64_t UpdatedAtUnix = 0;              // "updated_at_unix": whole seconds since 1970-01-01 UTC
  std::optional<std::string> CWD;          // "cwd": string or null
  std::vector<std::string> CWDHistory;     // "cwd_history": working directories in first-use order
  // "bedrock_messages": the conversation history, one raw JSON text per message, embedded in the file as JSON
  // (an empty text is written as null).
  std::vector<std::string> BedrockMessages;
  std::vector<model::TranscriptEntry> Transcript;  // "transcript"
  std::vector<std::string> History;         // "history": prompts submitted, for the composer
  std::optional<model::Usage> Usage;        // "usage": object or null
  model::ContextBudget ContextBudget;       // "context_budget"
  model::CollaborationMode CollaborationMode = model::kModeDefault;  // "collaboration_mode"
  bool operator==(const SessionSnapshot&) const = default;
};

}  // namespace skarnolith::session
