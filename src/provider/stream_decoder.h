// The state of one streaming model call: events applied as they arrive, blocks assembled into the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "provider/event_stream.h"

namespace skarnolith::provider {

using platform::Context;
using platform::Json;
using platform::Result;
using platform::Status;

// Receives one text or reasoning delta; may be empty (no callback).
using DeltaCallback = std::function<void(const std::string&)>;

inline constexpr const char* kHiddenReasoningNotice =
    "Model used hidden reasoning; Bedrock returned a reasoning signature but no summary text for this turn.\n";
inline constexpr const char* kRedactedReasoningNotice = "A portion of the model reasoning was redacted by the provider.\n";

// One content block of the answer, accumulated from its deltas.
struct bedrockStreamBlock {
  std::string kind;  // "text", "tool" or "reasoning"
  std::string text;
  std::string signature;
  std::string id;
  std::string name;
  std::string input;     // the tool input's JSON text, received in pieces
  std::string redacted;  // redacted reasoning bytes

  // The block in the conversation format, or nothing for an empty text or reasoning block.
  std::optional<Json> internalJSON() const;
};

// The state of one streaming call: blocks by index, role, stop reason and usage.
class bedrockStream {
 public:
  bedrockStream(DeltaCallback onText, DeltaCallback onReasoning)
      : onText_(std::move(onText)), onReasoning_(std::move(onReasoning)) {}

  // Applies one event. An exception event ends the call with "Bedrock stream exception: %s".
  Status handle(std::string_view event, std::string_view payload);
  // {"output": {"message": {"role", "content"}}, "stopReason", "usage"}, blocks in index order.
  Json answer() const;

 private:
  bedrockStreamBlock& blockAt(int64_t index, const char* kind);
  void delta(int64_t index, const Json& delta);

  DeltaCallback onText_;
  DeltaCallback onReasoning_;
  std::map<int64_t, bedrockStreamBlock> blocks_;
  std::string role_ = "assistant";
  std::string stopReason_;
  Json usage_ = Json::object();
};

// Reads events from the decoder until the body ends, checking the context before each one; returns the answer.
Result<Json> readConverseStream(const Context& ctx, eventStreamDecoder& decoder, DeltaCallback onText,
                                DeltaCallback onReasoning);

}  // namespace skarnolith::provider
