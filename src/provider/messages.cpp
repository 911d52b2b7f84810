/*
 * Builds and reads the pieces of conversation messages. toolUseIds and toolResultIds collect the
 * ids on either side of a tool exchange, and RepairToolResults compares them to fill in missing
 * answers through ToolResultBlock. WireBlock converts stored reasoning for sending, SystemPrompt
 * joins the fixed texts, and BedrockMessage and BedrockText take an answer apart. The functions
 * work on const input and return new values, so the stored history is never changed here.
 */
#include "provider/messages.h"

#include <set>

#include "platform/base64.h"
#include "provider/prompts.h"

namespace skarnolith::provider {

namespace {

bool isMessage(const Json& v) { return v.is_object(); }

// One shared empty array, so that contentOf can return a reference even when a message has no
// content array.
const Json& emptyArray() {
  static const Json empty = Json::array();
  return empty;
}

const Json& contentOf(const Json& message) {
  const Json* content = platform::JsonArray(message, "content");
  return content != nullptr ? *content : emptyArray();
}

bool hasRole(const Json& message, std::string_view role) {
  auto r = platform::JsonString(message, "role");
  return r && *r == role;
}

// Non-empty tool-use ids of an assistant message, in block order.
std::vector<std::string> toolUseIds(const Json& message) {
  std::vector<std::string> ids;
  for (const Json& block : contentOf(message)) {
    const Json* use = platform::JsonObject(block, "toolUse");
    if (use == nullptr) continue;
    auto id = platform::JsonString(*use, "toolUseId");
    if (id && !id->empty()) ids.push_back(*id);
  }
  return ids;
}

// Empty ids are not filtered out here; they match nothing, because toolUseIds never yields one.
std::set<std::string> toolResultIds(const Json& message) {
  std::set<std::string> ids;
  for (const Json& block : contentOf(message)) {
    const Json* result = platform::JsonObject(block, "toolResult");
    if (result == nullptr) continue;
    if (auto id = platform::JsonString(*result, "toolUseId")) ids.insert(*id);
  }
  return ids;
}

// Bytes from an array of numbers: non-numbers are skipped, each number truncated to a byte.
std::string bytesFromNumbers(const Json& numbers) {
  std::string bytes;
  bytes.reserve(numbers.size());
  for (const Json& n : numbers) {
    if (n.is_number_unsigned()) {
      bytes.push_back(static_cast<char>(n.get<uint64_t>() & 0xFF));
    } else if (n.is_number_integer()) {
      // The conversion to unsigned wraps modulo 2^64, so a negative number has a defined low byte:
      // -1 gives 255.
      bytes.push_back(static_cast<char>(static_cast<uint64_t>(n.get<int64_t>()) & 0xFF));
    } else if (n.is_number_float()) {
      // The range test below comes before the cast because converting an out-of-range double is
      // undefined. NaN fails both comparisons and gives 0; 300.7 becomes 300, then byte 44.
      double d = n.get<double>();
      // Truncate toward zero, then keep the low byte; values past the 64-bit range have no meaningful byte.
      int64_t whole = d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
      bytes.push_back(static_cast<char>(static_cast<uint64_t>(whole) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

// A reasoning block is rebuilt from nothing: only reasoningText and the encoded bytes are carried
// over, and any other member is dropped, also those beside "reasoningContent".
Json WireBlock(const Json& block) {
  const Json* reasoning = platform::JsonObject(block, "reasoningContent");
  if (reasoning == nullptr) return block;
  Json r = Json::object();
  if (auto it = reasoning->find("reasoningText"); it != reasoning->end()) r["reasoningText"] = *it;
  if (const Json* bytes = platform::JsonArray(*reasoning, "redactedContentBytes")) {
    r["redactedContent"] = platform::Base64Encode(bytesFromNumbers(*bytes));
  }
  return Json{{"reasoningContent", std::move(r)}};
}

std::string SystemPrompt(const model::CollaborationMode& mode) {
  std::string prompt = kBasePrompt;
  prompt += model::IsPlan(mode) ? kPlanText : kDefaultText;
  return prompt;
}

std::string ToolResultStatus(const Json& result) {
  auto ok = platform::JsonBool(result, "ok");
  return ok && !*ok ? "error" : "success";
}

Json ToolResultBlock(const std::string& id, const Json& result) {
  return Json{{"toolResult",
               {{"toolUseId", id}, {"status", ToolResultStatus(result)}, {"content", Json::array({{{"json", result}}})}}}};
}

// For uses a and b followed by a user message that answers only b, the output holds the assistant
// message and then one user message: the made result for a, followed by all the blocks that
// message already had. A second run finds both ids answered and changes nothing.
Json RepairToolResults(const Json& messages, const RecordedResults* recorded) {
  if (!messages.is_array()) return messages;
  Json out = Json::array();
  const size_t n = messages.size();
  for (size_t i = 0; i < n; ++i) {
    const Json& message = messages[i];
    out.push_back(message);
    if (!isMessage(message) || !hasRole(message, "assistant")) continue;
    std::vector<std::string> uses = toolUseIds(message);
    if (uses.empty()) continue;

    const Json* next = nullptr;
    // Only the message directly after counts; a result further on does not answer this use.
    if (i + 1 < n && isMessage(messages[i + 1]) && hasRole(messages[i + 1], "user")) next = &messages[i + 1];
    std::set<std::string> answered = next != nullptr ? toolResultIds(*next) : std::set<std::string>{};

    Json blocks = Json::array();
    for (const std::string& id : uses) {
      if (answered.contains(id)) continue;
      const Json* result = nullptr;
      if (recorded != nullptr) {
        if (auto it = recorded->find(id); it != recorded->end()) result = &it->second;
      }
      blocks.push_back(result != nullptr ? ToolResultBlock(id, *result)
                                         : ToolResultBlock(id, Json{{"ok", false}, {"error", kInterruptedToolResult}}));
    }
    // Nothing is missing, so the following message is copied unchanged by its own pass of the
    // loop.
    if (blocks.empty()) continue;

    // Starting from a copy keeps any further members of the user message; without one, a new user
    // message is inserted.
    Json repaired = next != nullptr ? *next : Json{{"role", "user"}};
    repaired["role"] = "user";
    if (next != nullptr) {
      for (const Json& block : contentOf(*next)) blocks.push_back(block);
    }
    repaired["content"] = std::move(blocks);
    out.push_back(std::move(repaired));
    // The following message has already gone out in its repaired form; without this step it would
    // appear twice.
    if (next != nullptr) ++i;
  }
  return out;
}

platform::Result<Json> BedrockMessage(const Json& answer) {
  const Json* output = platform::JsonObject(answer, "output");
  const Json* message = output != nullptr ? platform::JsonObject(*output, "message") : nullptr;
  if (message == nullptr) return platform::Fail("Bedrock response missing output.message");
  return *message;
}

std::string BedrockText(const Json& message) {
  std::string text;
  for (const Json& block : contentOf(message)) {
    // Pieces are joined with no separator, so "ab" and "c" give "abc"; a message without text
    // blocks gives an empty string.
    if (auto t = platform::JsonString(block, "text")) text += *t;
  }
  return text;
}

}  // namespace skarnolith::provider
