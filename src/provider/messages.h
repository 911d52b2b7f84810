// The conversation message format the whole program shares, and its wire form for Bedrock.
//
// A conversation is a JSON array of messages, oldest first: {"role": "user"|"assistant", "content": [blocks]}.
// Blocks: {"text": s}, {"toolUse": {"toolUseId", "name", "input"}}, {"toolResult": {"toolUseId", "status",
// "content": [{"json": object}]}} and {"reasoningContent": {"reasoningText": {"text", "signature"},
// "redactedContentBytes": [bytes]}}. The stored history keeps whatever it holds; a request is built from it by
// RequestMessages (request_messages.h), which makes it one the service accepts.
#pragma once

#include <map>
#include <string>

#include "model/types.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::provider {

using platform::Json;

// The result of a tool call whose outcome never reached the history.
inline constexpr const char* kInterruptedToolResult =
    "Tool execution was interrupted or its result was not recorded. The outcome is unknown; inspect current state "
    "before retrying.";

// The base prompt followed by the text of the collaboration mode; only the exact mode "Plan" selects plan texts.
std::string SystemPrompt(const model::CollaborationMode& mode);

// "error" when the result object's "ok" is the boolean false, else "success".
std::string ToolResultStatus(const Json& result);
// {"toolResult": {"toolUseId": id, "status": ..., "content": [{"json": result}]}}.
Json ToolResultBlock(const std::string& id, const Json& result);

// Tool results recorded while a turn ran, by tool-use id.
using RecordedResults = std::map<std::string, Json>;

// Makes every tool use of an assistant message answered in the user message that follows it, taking a missing
// result from recorded (when given) or the interruption placeholder. Idempotent; malformed elements pass through.
Json RepairToolResults(const Json& messages, const RecordedResults* recorded = nullptr);

// A block in Bedrock's form: a reasoning block's redacted bytes as Base64 text ("redactedContent"), any other block
// as it is. Requests are built with RequestMessages (request_messages.h).
Json WireBlock(const Json& block);

// The member output.message of a Converse-shaped answer.
platform::Result<Json> BedrockMessage(const Json& answer);
// The text blocks of a message, concatenated.
std::string BedrockText(const Json& message);

}  // namespace skarnolith::provider
