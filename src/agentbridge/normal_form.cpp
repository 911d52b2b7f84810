// Recognising histories that need no work: messages already normalised, tool uses already answered. A turn takes
// such a history over without converting or repairing it, so that its cost per model call stays the estimate's.
#include <set>

#include "agentbridge/content.h"
#include "provider/messages.h"

namespace skarnolith::agentbridge {

namespace {

// Equal size plus presence of each key rules out extra keys, provided the keys given are distinct.
// Callers rely on it before they index a const object, where a missing key is not allowed.
bool hasExactly(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object() || obj.size() != keys.size()) return false;
  for (const char* k : keys) {
    if (!obj.contains(k)) return false;
  }
  return true;
}

bool isString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

// Accepts either known key or both together; an empty object or an unknown key makes the block not
// normal.
bool normalReasoning(const Json& r) {
  if (!r.is_object() || r.empty()) return false;
  for (auto it = r.begin(); it != r.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "reasoningText") {
      if (!hasExactly(value, {"text", "signature"}) || !isString(value, "text") || !isString(value, "signature")) {
        return false;
      }
      // One of the two may be empty, so a signature without text passes.
      if (value["text"].get_ref<const std::string&>().empty() && value["signature"].get_ref<const std::string&>().empty()) {
        return false;
      }
    } else if (key == "redactedContentBytes") {
      if (!value.is_array() || value.empty()) return false;
      for (const Json& b : value) {
        // The type is tested before the value is read. 0 and 255 pass; 256, -1 and 1.0 do not.
        if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// A block has exactly one key, which names its kind, so the first entry is the whole block.
// {"text": "hi", "x": 1} fails on its size.
bool normalBlock(const Json& block) {
  if (!block.is_object() || block.size() != 1) return false;
  auto it = block.begin();
  const std::string& key = it.key();
  const Json& value = it.value();
  if (key == "text") return value.is_string() && !value.get_ref<const std::string&>().empty();
  if (key == "toolUse") {
    // The input may be null, but its key must be present.
    return hasExactly(value, {"toolUseId", "name", "input"}) && isString(value, "toolUseId") && isString(value, "name") &&
           (value["input"].is_object() || value["input"].is_null());
  }
  if (key == "toolResult") {
    if (!hasExactly(value, {"toolUseId", "status", "content"}) || !isString(value, "toolUseId")) return false;
    const Json& items = value["content"];
    if (!items.is_array() || items.size() != 1 || !hasExactly(items[0], {"json"}) || !items[0]["json"].is_object()) {
      return false;
    }
    // The status must be the one derived from the payload; a differing one sends the message
    // through the conversions.
    return value["status"] == provider::ToolResultStatus(items[0]["json"]);
  }
  if (key == "reasoningContent") return normalReasoning(value);
  return false;
}

}  // namespace

// A true result lets seedSession store the message unconverted, so this test must not accept more
// than the conversions would leave unchanged. A false one merely costs a conversion.
bool IsNormalMessage(const Json& message) {
  if (!hasExactly(message, {"role", "content"})) return false;
  const Json& role = message["role"];
  if (role != "user" && role != "assistant") return false;
  const Json& content = message["content"];
  if (!content.is_array() || content.empty()) return false;
  for (const Json& block : content) {
    if (!normalBlock(block)) return false;
  }
  return true;
}

// Results count only in the user message directly after the assistant message that asked. Results
// without a matching tool use are not looked for. A value that is not an array passes here;
// repairedSeed then seeds an empty session from it.
bool ToolUsesAnswered(const Json& messages) {
  if (!messages.is_array()) return true;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!m.is_object() || platform::JsonString(m, "role") != "assistant") continue;
    const Json* blocks = platform::JsonArray(m, "content");
    if (blocks == nullptr) continue;
    std::set<std::string> answered;
    bool next_read = false;
    for (const Json& block : *blocks) {
      const Json* use = platform::JsonObject(block, "toolUse");
      if (use == nullptr) continue;
      auto id = platform::JsonString(*use, "toolUseId");
      // A tool use without an id cannot be matched and is passed over.
      if (!id || id->empty()) continue;
      // The next message is read once per assistant message, and only when a tool use needs it, so
      // a plain answer may end the list.
      if (!next_read) {
        next_read = true;
        if (i + 1 >= messages.size()) return false;
        const Json& next = messages[i + 1];
        if (!next.is_object() || platform::JsonString(next, "role") != "user") return false;
        if (const Json* results = platform::JsonArray(next, "content")) {
          for (const Json& r : *results) {
            const Json* result = platform::JsonObject(r, "toolResult");
            if (result == nullptr) continue;
            if (auto rid = platform::JsonString(*result, "toolUseId")) answered.insert(*rid);
          }
        }
      }
      // With tool uses a and b and a result for a alone, b ends the check here.
      if (!answered.contains(*id)) return false;
    }
  }
  return true;
}

}  // namespace skarnolith::agentbridge
