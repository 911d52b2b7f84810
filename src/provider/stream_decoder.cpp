#include "provider/stream_decoder.h"

#include <cmath>
#include <limits>

#include "platform/base64.h"
#include "provider/aws_request.h"

namespace skarnolith::provider {

namespace {

// contentBlockIndex as a number truncated to an integer; missing or not a number counts as 0.
int64_t BlockIndex(const Json& payload) {
  auto n = platform::JsonNumber(payload, "contentBlockIndex");
  if (!n || std::isnan(*n)) return 0;
  // Out-of-range values saturate rather than overflow the conversion.
  if (*n <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  if (*n >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*n);
}

Json ByteNumbers(std::string_view bytes) {
  Json out = Json::array();
  for (char c : bytes) out.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<Json> bedrockStreamBlock::internalJSON() const {
  if (kind == "text") {
    if (text.empty()) return std::nullopt;
    return Json{{"text", text}};
  }
  if (kind == "tool") {
    Json parsed = Json::object();
    if (auto p = platform::ParseJSON(input); p && p->is_object()) parsed = std::move(*p);
    return Json{{"toolUse", {{"toolUseId", id}, {"name", name}, {"input", std::move(parsed)}}}};
  }
  if (kind == "reasoning") {
    Json r = Json::object();
    if (!text.empty() || !signature.empty()) r["reasoningText"] = {{"text", text}, {"signature", signature}};
    if (!redacted.empty()) r["redactedContentBytes"] = ByteNumbers(redacted);
    if (r.empty()) return std::nullopt;
    return Json{{"reasoningContent", std::move(r)}};
  }
  return std::nullopt;
}

bedrockStreamBlock& bedrockStream::blockAt(int64_t index, const char* kind) {
  auto [it, inserted] = blocks_.try_emplace(index);
  if (inserted) it->second.kind = kind;
  return it->second;
}

void bedrockStream::delta(int64_t index, const Json& delta) {
  if (auto text = platform::JsonString(delta, "text")) {
    blockAt(index, "text").text += *text;
    if (onText_) onText_(*text);
  }
  if (const Json* tool = platform::JsonObject(delta, "toolUse")) {
    auto input = platform::JsonString(*tool, "input");
    blockAt(index, "tool").input += input.value_or("");
  }
  if (const Json* reasoning = platform::JsonObject(delta, "reasoningContent")) {
    bedrockStreamBlock& block = blockAt(index, "reasoning");
    if (auto text = platform::JsonString(*reasoning, "text")) {
      block.text += *text;
      if (onReasoning_) onReasoning_(*text);
    }
    if (auto signature = platform::JsonString(*reasoning, "signature")) block.signature = *signature;
    if (auto redacted = platform::JsonString(*reasoning, "redactedContent")) {
      // A decoding error keeps the bytes decoded before it.
      std::string bytes;
      platform::Base64DecodePrefix(*redacted, bytes);
      block.redacted = std::move(bytes);
      if (onReasoning_) onReasoning_(kRedactedReasoningNotice);
    }
  }
}

Status bedrockStream::handle(std::string_view event, std::string_view payload_text) {
  Json payload = Json::object();
  if (!payload_text.empty()) {
    auto parsed = platform::ParseJSON(payload_text);
    // A payload that is not a JSON object is ignored, whatever the event.
    if (!parsed || !parsed->is_object()) return platform::kOk;
    payload = std::move(*parsed);
  }
  if (event == "messageStart") {
    if (auto role = platform::JsonString(payload, "role")) role_ = *role;
  } else if (event == "contentBlockStart") {
    const Json* start = platform::JsonObject(payload, "start");
    const Json* tool = start != nullptr ? platform::JsonObject(*start, "toolUse") : nullptr;
    if (tool != nullptr) {
      bedrockStreamBlock block;
      block.kind = "tool";
      block.id = platform::JsonString(*tool, "toolUseId").value_or("");
      block.name = platform::JsonString(*tool, "name").value_or("");
      blocks_[BlockIndex(payload)] = std::move(block);
    }
  } else if (event == "contentBlockDelta") {
    if (const Json* d = platform::JsonObject(payload, "delta")) delta(BlockIndex(payload), *d);
  } else if (event == "contentBlockStop") {
    auto it = blocks_.find(BlockIndex(payload));
    if (it != blocks_.end() && onReasoning_) {
      const bedrockStreamBlock& b = it->second;
      if (b.kind == "reasoning" && b.text.empty() && !b.signature.empty() && b.redacted.empty()) {
        onReasoning_(kHiddenReasoningNotice);
      }
    }
  } else if (event == "messageStop") {
    stopReason_ = platform::JsonString(payload, "stopReason").value_or("");
  } else if (event == "metadata") {
    if (const Json* usage = platform::JsonObject(payload, "usage")) usage_ = *usage;
  } else if (event == "exception") {
    return platform::Fail("Bedrock stream exception: {}", FormatHTTPError(payload_text));
  }
  return platform::kOk;
}

Json bedrockStream::answer() const {
  Json content = Json::array();
  for (const auto& [index, block] : blocks_) {
    if (auto b = block.internalJSON()) content.push_back(std::move(*b));
  }
  return Json{{"output", {{"message", {{"role", role_}, {"content", std::move(content)}}}}},
              {"stopReason", stopReason_},
              {"usage", usage_}};
}

Result<Json> readConverseStream(const Context& ctx, eventStreamDecoder& decoder, DeltaCallback onText,
                                DeltaCallback onReasoning) {
  bedrockStream stream(std::move(onText), std::move(onReasoning));
  while (true) {
    if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
    auto msg = decoder.next();
    if (!msg) {
      // A read interrupted by cancellation reports the context's own error.
      if (auto err = ctx.Err()) return platform::Fail(*err);
      return platform::Fail(msg.error());
    }
    if (!*msg) break;
    if (auto st = stream.handle((*msg)->event, (*msg)->payload); !st) return platform::Fail(st.error());
  }
  return stream.answer();
}

}  // namespace skarnolith::provider
