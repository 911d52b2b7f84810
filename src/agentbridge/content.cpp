/*
 * Translates between JSON messages, whose blocks are told apart by their keys, and the typed parts
 * of a Content. MessageToContent sends each object block through partOfBlock, and ContentToMessage
 * sends each part through blockOfPart; both drop what yields nothing and keep the order of the
 * rest. Redacted reasoning travels as a list of byte values in JSON and as Base64 text in a part,
 * so the two directions must stay inverse to each other.
 */
#include "agentbridge/content.h"

#include <charconv>
#include <cmath>

#include "platform/base64.h"
#include "provider/messages.h"

namespace skarnolith::agentbridge {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonString;

Part Part::MakeText(std::string text) {
  Part p;
  p.Text = std::move(text);
  return p;
}

// The kind stays Text; Thought alone sets reasoning apart, and blockOfPart relies on that flag.
Part Part::MakeReasoning(std::string text, std::string signature, std::optional<std::string> redacted) {
  Part p;
  p.Text = std::move(text);
  p.Thought = true;
  p.ThoughtSignature = std::move(signature);
  p.Redacted = std::move(redacted);
  return p;
}

Part Part::MakeCall(std::string id, std::string name, std::optional<Json> args) {
  Part p;
  p.Kind = PartKind::FunctionCall;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Args = std::move(args);
  return p;
}

Part Part::MakeResponse(std::string id, Json response) {
  Part p;
  p.Kind = PartKind::FunctionResponse;
  p.ID = std::move(id);
  p.Response = std::move(response);
  return p;
}

// For example, {"ok":true} is returned as it is, [1,2] becomes {"result":[1,2]} and the bare word
// done becomes {"text":"done"}.
Json ResultObject(const std::string& text) {
  auto parsed = platform::ParseJSON(text);
  if (!parsed) return Json{{"text", text}};
  if (parsed->is_object()) return std::move(*parsed);
  return Json{{"result", std::move(*parsed)}};
}

namespace {

// A byte from a number, or from a text holding an integer; nothing for any other value.
std::optional<unsigned char> byteOf(const Json& v) {
  // Integers keep their low eight bits: 300 becomes 44, and -1 in the signed case below becomes
  // 255. Unsigned values are tested first because is_number_integer is true for them as well.
  if (v.is_number_unsigned()) return static_cast<unsigned char>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<unsigned char>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The remainder is taken before the cast because converting a double beyond the int64 range is
    // undefined. -1.5 truncates to -1 and ends as 255.
    return static_cast<unsigned char>(static_cast<int64_t>(std::fmod(std::trunc(d), 256.0)));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be the number: "12a", "+5" and an empty text all give nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return static_cast<unsigned char>(n);
  }
  return std::nullopt;
}

Json responseOfToolResult(const Json& result) {
  const Json* items = JsonArray(result, "content");
  // Only the first content item is read; with no usable one the response is an empty object.
  if (items == nullptr || items->empty() || !(*items)[0].is_object()) return Json::object();
  const Json& item = (*items)[0];
  // "json" wins over "text" when an item has both, and a value that is no object is wrapped under
  // "result".
  if (auto it = item.find("json"); it != item.end()) {
    if (it->is_object()) return *it;
    return Json{{"result", *it}};
  }
  if (auto text = JsonString(item, "text")) return ResultObject(*text);
  return Json::object();
}

// The first matching key decides, in the order text, toolUse, toolResult, reasoningContent; a
// block with none of them gives no part.
std::optional<Part> partOfBlock(const Json& block) {
  if (auto text = JsonString(block, "text")) return Part::MakeText(std::move(*text));
  if (const Json* use = JsonObject(block, "toolUse")) {
    std::optional<Json> args;
    if (const Json* input = JsonObject(*use, "input")) args = *input;
    return Part::MakeCall(JsonString(*use, "toolUseId").value_or(""), JsonString(*use, "name").value_or(""),
                      std::move(args));
  }
  if (const Json* result = JsonObject(block, "toolResult")) {
    return Part::MakeResponse(JsonString(*result, "toolUseId").value_or(""), responseOfToolResult(*result));
  }
  if (const Json* reasoning = JsonObject(block, "reasoningContent")) {
    std::string text, signature;
    if (const Json* rt = JsonObject(*reasoning, "reasoningText")) {
      text = JsonString(*rt, "text").value_or("");
      signature = JsonString(*rt, "signature").value_or("");
    }
    std::optional<std::string> redacted;
    const Json* bytes = JsonArray(*reasoning, "redactedContentBytes");
    if (bytes != nullptr && !bytes->empty()) {
      std::string raw;
      for (const Json& b : *bytes) {
        // An element that is no byte is left out and the rest close up, so one bad entry does not
        // discard the list.
        if (auto byte = byteOf(b)) raw.push_back(static_cast<char>(*byte));
      }
      redacted = platform::Base64Encode(raw);
    }
    return Part::MakeReasoning(std::move(text), std::move(signature), std::move(redacted));
  }
  return std::nullopt;
}

std::optional<Json> blockOfPart(const Part& part) {
  switch (part.Kind) {
    case PartKind::FunctionCall:
      // A call without an argument object is written with a null input, which partOfBlock reads
      // back as no arguments.
      return Json{{"toolUse",
                   {{"toolUseId", part.ID}, {"name", part.Name}, {"input", part.Args ? *part.Args : Json(nullptr)}}}};
    case PartKind::FunctionResponse:
      return provider::ToolResultBlock(part.ID, part.Response);
    case PartKind::Text:
      break;
  }
  if (!part.Thought) {
    if (part.Text.empty()) return std::nullopt;
    return Json{{"text", part.Text}};
  }
  Json r = Json::object();
  // A signature without text still needs its block, with an empty text beside it, or the signature
  // would be lost.
  if (!part.Text.empty() || !part.ThoughtSignature.empty()) {
    r["reasoningText"] = {{"text", part.Text}, {"signature", part.ThoughtSignature}};
  }
  std::string raw;
  if (part.Redacted && platform::Base64DecodePrefix(*part.Redacted, raw)) {
    Json list = Json::array();
    // The cast matters where char is signed: byte 0xFF must be listed as 255, not -1.
    for (char c : raw) list.push_back(static_cast<unsigned char>(c));
    r["redactedContentBytes"] = std::move(list);
  }
  if (r.empty()) return std::nullopt;
  return Json{{"reasoningContent", std::move(r)}};
}

}  // namespace

Content MessageToContent(const Json& message) {
  Content c;
  auto role = JsonString(message, "role");
  // A missing role compares unequal to both names and so counts as the user's.
  c.Role = (role == "assistant" || role == "model") ? kRoleModel : kRoleUser;
  const Json* blocks = JsonArray(message, "content");
  if (blocks == nullptr) return c;
  for (const Json& block : *blocks) {
    if (!block.is_object()) continue;
    if (auto part = partOfBlock(block)) c.Parts.push_back(std::move(*part));
  }
  return c;
}

std::optional<Json> ContentToMessage(const Content& content) {
  Json blocks = Json::array();
  for (const Part& part : content.Parts) {
    if (auto block = blockOfPart(part)) blocks.push_back(std::move(*block));
  }
  if (blocks.empty()) return std::nullopt;
  return Json{{"role", content.Role == kRoleModel ? "assistant" : "user"}, {"content", std::move(blocks)}};
}

}  // namespace skarnolith::agentbridge
