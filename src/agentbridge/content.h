// The turn loop's own record of a message, and its conversions to and from the conversation messages.
//
// A content is one message of the running turn as the loop sees it: a role ("user" or "model") and parts (text,
// reasoning text, a function call, a function response). Converting a message to a content and back normalises it:
// every tool result carries its result object under "json" with a status derived from "ok", and reasoning keeps
// its signature and its redacted bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace skarnolith::agentbridge {

using platform::Json;

inline constexpr const char* kRoleModel = "model";
inline constexpr const char* kRoleUser = "user";
// Part metadata holding redacted reasoning bytes as standard Base64.
inline constexpr const char* kRedactedContentKey = "bedrock_redacted_content";

enum class PartKind { Text, FunctionCall, FunctionResponse };

struct Part {
  PartKind Kind = PartKind::Text;

  // Text and reasoning parts.
  std::string Text;
  bool Thought = false;              // marked as reasoning
  std::string ThoughtSignature;      // the reasoning signature's bytes
  std::optional<std::string> Redacted;  // metadata "bedrock_redacted_content"

  // Function calls and responses.
  std::string ID;
  std::string Name;                   // function calls
  std::optional<Json> Args;           // function calls: the argument object, none when the input was no object
  Json Response = Json::object();     // function responses: the result object

  static Part MakeText(std::string text);
  static Part MakeReasoning(std::string text, std::string signature = {}, std::optional<std::string> redacted = {});
  static Part MakeCall(std::string id, std::string name, std::optional<Json> args);
  static Part MakeResponse(std::string id, Json response);

  bool operator==(const Part&) const = default;
};

struct Content {
  std::string Role = kRoleUser;
  std::vector<Part> Parts;
  bool operator==(const Content&) const = default;
};

// The result object of a tool's result text: the text's JSON object; {"result": value} for another JSON value;
// {"text": text} when it is not JSON.
Json ResultObject(const std::string& text);

// "assistant" and "model" become "model", anything else "user"; each object block becomes at most one part.
Content MessageToContent(const Json& message);
// "model" becomes "assistant", anything else "user"; nothing when no part yields a block.
std::optional<Json> ContentToMessage(const Content& content);

}  // namespace skarnolith::agentbridge

namespace skarnolith::agentbridge {

// True when the message is already in the shape the conversions give it (ContentToMessage of MessageToContent
// returns it unchanged), so that it can be taken over as it is.
bool IsNormalMessage(const Json& message);

// True when every tool use of an assistant message is answered in the user message that follows it, that is when
// RepairToolResults would return the list unchanged.
bool ToolUsesAnswered(const Json& messages);

}  // namespace skarnolith::agentbridge
