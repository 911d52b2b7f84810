#include "provider/converse_body.h"

#include "provider/messages.h"
#include "provider/schema.h"

namespace skarnolith::provider {

using platform::Json;

namespace {

Json memberOrNull(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() ? *it : Json(nullptr);
}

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

}  // namespace

Json ConverseBody(const Json& messages, const model::CollaborationMode& mode, const Json& tools,
                  std::string_view instructions) {
  Json body = Json::object();
  body["messages"] = WireMessages(RepairToolResults(messages));
  body["system"] = Json::array({{{"text", SystemPrompt(mode)}}});
  if (!instructions.empty()) body["system"].push_back({{"text", instructions}});
  body["inferenceConfig"] = {{"maxTokens", kMaxOutputTokens}};
  body["toolConfig"] = {{"tools", toolSpecs(tools)}};
  body["additionalModelRequestFields"] = {{"thinking", {{"type", "enabled"}, {"budget_tokens", kThinkingBudgetTokens}}}};
  return body;
}

}  // namespace skarnolith::provider
