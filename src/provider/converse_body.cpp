/*
 * Builds the body of one model request in two forms, a JSON value from ConverseBody and finished
 * text from ConverseBodyText. Both take the members before "messages" from bodyHead and those
 * after it from bodyTail, so the prompt, limits and tool specifications cannot drift apart between
 * the forms. Only the conversation takes two paths: BuildRequestMessages makes an array for the
 * value, while AppendRequestMessages writes straight into the output string.
 */
#include "provider/converse_body.h"

#include "provider/messages.h"
#include "provider/request_messages.h"
#include "provider/schema.h"

namespace skarnolith::provider {

using platform::Json;

namespace {

Json memberOrNull(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json(nullptr);
}

// A tools value that is not an array gives an empty list. A tool that lacks a member still gets an
// entry, with null in that place.
Json toolSpecs(const Json& tools) {
  Json specs = Json::array();
  if (!tools.is_array()) return specs;
  for (const Json& tool : tools) {
    specs.push_back({{"toolSpec",
                      {{"name", memberOrNull(tool, "name")},
                       {"description", memberOrNull(tool, "description")},
                       {"inputSchema", {{"json", CleanSchema(memberOrNull(tool, "parameters"))}}}}}});
  }
  return specs;
}

// The members before "messages" in the writer's order (ascending names), and those after it.
Json bodyHead() {
  return Json{{"additionalModelRequestFields",
               {{"thinking", {{"type", "enabled"}, {"budget_tokens", kThinkingBudgetTokens}}}}},
              {"inferenceConfig", {{"maxTokens", kMaxOutputTokens}}}};
}

// Both names here must sort after "messages"; otherwise the joined text would order its members
// differently from the written JSON value.
Json bodyTail(const model::CollaborationMode& mode, const Json& tools, std::string_view instructions) {
  Json system = Json::array({{{"text", SystemPrompt(mode)}}});
  if (!instructions.empty()) system.push_back({{"text", instructions}});
  return Json{{"system", std::move(system)}, {"toolConfig", {{"tools", toolSpecs(tools)}}}};
}

}  // namespace

Json ConverseBody(const Json& messages, const model::CollaborationMode& mode, const Json& tools,
                  std::string_view instructions) {
  Json body = bodyHead();
  body["messages"] = BuildRequestMessages(messages);
  Json tail = bodyTail(mode, tools, instructions);
  for (auto& [key, value] : tail.items()) body[key] = std::move(value);
  return body;
}

std::string ConverseBodyText(const Json& messages, const model::CollaborationMode& mode, const Json& tools,
                             std::string_view instructions) {
  // {<head members>,"messages":[...],<tail members>}: both parts are non-empty objects written whole, their braces
  // dropped where they join the messages.
  std::string head = platform::WriteJSON(bodyHead());
  std::string tail = platform::WriteJSON(bodyTail(mode, tools, instructions));
  std::string out;
  // Leaves off the closing brace of head, as the append from index 1 below leaves off the opening
  // brace of tail: {"a":1} and {"s":2} around an empty conversation become
  // {"a":1,"messages":[],"s":2}.
  out.append(head, 0, head.size() - 1);
  out.append(",\"messages\":");
  AppendRequestMessages(out, messages);
  out.push_back(',');
  out.append(tail, 1, std::string::npos);
  return out;
}

}  // namespace skarnolith::provider
