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
struct BedrockStreamBlock {
  std::string Kind;  // "text", "tool" or "reasoning"
  std::string Text;
  std::string Signature;
  std::string ID;
  std::string Name;
  std::string Input;     // the tool input's JSON text, received in pieces
  std::string Redacted;  // redacted reasoning bytes

  // The block in the conversation format, or nothing for an empty text or reasoning block.
  std::optional<Json> InternalJSON() const;
};

// The state of one streaming call: blocks by index, role, stop reason and usage.
class BedrockStream {
 public:
  BedrockStream(DeltaCallback onText, DeltaCallback onReasoning)
      : on_text_(std::move(onText)), on_reasoning_(std::move(onReasoning)) {}

  // Applies one event. An exception event ends the call with "Bedrock stream exception: %s".
  Status Handle(std::string_view event, std::string_view payload);
  // {"output": {"message": {"role", "content"}}, "stopReason", "usage"}, blocks in index order.
  Json Answer() const;

 private:
  BedrockStreamBlock& BlockAt(int64_t index, const char* kind);
  void Delta(int64_t index, const Json& delta);

  DeltaCallback on_text_;
  DeltaCallback on_reasoning_;
  std::map<int64_t, BedrockStreamBlock> blocks_;
  std::string role_ = "assistant";
  std::string stop_reason_;
  Json usage_ = Json::object();
};

// An exception inside the stream that another attempt may not meet (throttling, an unavailable service, an internal
// error).
inline constexpr platform::ErrorId kRetryableStreamException{"retryable Bedrock stream exception"};

// Reads events from the decoder until the body ends, checking the context before each one; returns the answer. An
// exception message ends it with "Bedrock stream exception: <type>: <message>" (carrying
// kRetryableStreamException when its type is one of those).

Result<Json> ReadConverseStream(const Context& ctx, EventStreamDecoder& decoder, DeltaCallback onText,
                                DeltaCallback onReasoning);

}  // namespace skarnolith::provider
