/*
 * Assembles the events of a Converse stream into one answer shaped like that of a non-streaming
 * call. ReadConverseStream pulls messages from the decoder and passes each to Handle, which
 * collects text, tool input and reasoning in blocks keyed by content block index, while Delta
 * passes fragments to the callbacks as they arrive. Answer turns the blocks into JSON once the
 * stream has ended. On an error no partial answer is returned, although the callbacks may already
 * have delivered text.
 */
#include "provider/stream_decoder.h"

#include <cmath>
#include <limits>

#include "platform/base64.h"
#include "provider/aws_request.h"

namespace skarnolith::provider {

namespace {

// contentBlockIndex as a number truncated to an integer; missing or not a number counts as 0.
int64_t blockIndex(const Json& payload) {
  auto n = platform::JsonNumber(payload, "contentBlockIndex");
  if (!n || std::isnan(*n)) return 0;
  // Out-of-range values saturate rather than overflow the conversion.
  if (*n <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  // As a double, the largest int64_t rounds up to 2^63, which the type cannot hold, so the test
  // must include equality.
  if (*n >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(*n);
}

Json byteNumbers(std::string_view bytes) {
  Json out = Json::array();
  // Going through unsigned char keeps the byte 0xFF at 255; a signed char would turn it into a
  // huge unsigned number.
  for (char c : bytes) out.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<Json> BedrockStreamBlock::InternalJSON() const {
  if (Kind == "text") {
    if (Text.empty()) return std::nullopt;
    return Json{{"text", Text}};
  }
  if (Kind == "tool") {
    Json parsed = Json::object();
    // Input arrives in fragments that are seldom valid JSON alone, so it is parsed only here.
    // Empty, broken or non-object input becomes an empty object, and the tool use is kept.
    if (auto p = platform::ParseJSON(Input); p && p->is_object()) parsed = std::move(*p);
    return Json{{"toolUse", {{"toolUseId", ID}, {"name", Name}, {"input", std::move(parsed)}}}};
  }
  if (Kind == "reasoning") {
    Json r = Json::object();
    // A signature without text still yields reasoningText, with an empty text, so that the
    // signature is not lost.
    if (!Text.empty() || !Signature.empty()) r["reasoningText"] = {{"text", Text}, {"signature", Signature}};
    if (!Redacted.empty()) r["redactedContentBytes"] = byteNumbers(Redacted);
    if (r.empty()) return std::nullopt;
    return Json{{"reasoningContent", std::move(r)}};
  }
  return std::nullopt;
}

BedrockStreamBlock& BedrockStream::BlockAt(int64_t index, const char* kind) {
  auto [it, inserted] = blocks_.try_emplace(index);
  // The first event for an index fixes the block's kind. A later delta of another kind adds to the
  // same block without changing it, and InternalJSON then writes only the fields of the first
  // kind.
  if (inserted) it->second.Kind = kind;
  return it->second;
}

void BedrockStream::Delta(int64_t index, const Json& delta) {
  if (auto text = platform::JsonString(delta, "text")) {
    BlockAt(index, "text").Text += *text;
    if (on_text_) on_text_(*text);
  }
  if (const Json* tool = platform::JsonObject(delta, "toolUse")) {
    auto input = platform::JsonString(*tool, "input");
    // A tool delta without input still creates the block, but its ID and name come only from
    // contentBlockStart.
    BlockAt(index, "tool").Input += input.value_or("");
  }
  if (const Json* reasoning = platform::JsonObject(delta, "reasoningContent")) {
    BedrockStreamBlock& block = BlockAt(index, "reasoning");
    if (auto text = platform::JsonString(*reasoning, "text")) {
      block.Text += *text;
      if (on_reasoning_) on_reasoning_(*text);
    }
    // Text grows with each delta, whereas a signature replaces the one before it.
    if (auto signature = platform::JsonString(*reasoning, "signature")) block.Signature = *signature;
    if (auto redacted = platform::JsonString(*reasoning, "redactedContent")) {
      // A decoding error keeps the bytes decoded before it.
      std::string bytes;
      platform::Base64DecodePrefix(*redacted, bytes);
      block.Redacted = std::move(bytes);
      if (on_reasoning_) on_reasoning_(kRedactedReasoningNotice);
    }
  }
}

Status BedrockStream::Handle(std::string_view event, std::string_view payload_text) {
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
    // Only tool blocks are set up by their start event; text and reasoning blocks come into being
    // with their first delta.
    if (tool != nullptr) {
      BedrockStreamBlock block;
      block.Kind = "tool";
      block.ID = platform::JsonString(*tool, "toolUseId").value_or("");
      block.Name = platform::JsonString(*tool, "name").value_or("");
      blocks_[blockIndex(payload)] = std::move(block);
    }
  } else if (event == "contentBlockDelta") {
    if (const Json* d = platform::JsonObject(payload, "delta")) Delta(blockIndex(payload), *d);
  } else if (event == "contentBlockStop") {
    // A lookup with find, so a stop event for an unknown index does not create an empty block.
    auto it = blocks_.find(blockIndex(payload));
    if (it != blocks_.end() && on_reasoning_) {
      const BedrockStreamBlock& b = it->second;
      // Reasoning that brought only a signature has shown the user nothing so far, so a notice
      // stands in for it. Redacted reasoning is excluded because Delta has already announced it.
      if (b.Kind == "reasoning" && b.Text.empty() && !b.Signature.empty() && b.Redacted.empty()) {
        on_reasoning_(kHiddenReasoningNotice);
      }
    }
  } else if (event == "messageStop") {
    stop_reason_ = platform::JsonString(payload, "stopReason").value_or("");
  } else if (event == "metadata") {
    if (const Json* usage = platform::JsonObject(payload, "usage")) usage_ = *usage;
  } else if (event == "exception") {
    return platform::Fail("Bedrock stream exception: {}", FormatHTTPError(payload_text));
  }
  return platform::kOk;
}

Json BedrockStream::Answer() const {
  Json content = Json::array();
  for (const auto& [index, block] : blocks_) {
    // Blocks without content, such as a text block that received only empty fragments, are left
    // out.
    if (auto b = block.InternalJSON()) content.push_back(std::move(*b));
  }
  return Json{{"output", {{"message", {{"role", role_}, {"content", std::move(content)}}}}},
              {"stopReason", stop_reason_},
              {"usage", usage_}};
}

Result<Json> ReadConverseStream(const Context& ctx, EventStreamDecoder& decoder, DeltaCallback onText,
                                DeltaCallback onReasoning) {
  BedrockStream stream(std::move(onText), std::move(onReasoning));
  while (true) {
    // Checked before each read, so a canceled call also stops while messages keep arriving.
    if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
    auto msg = decoder.next();
    if (!msg) {
      // A read interrupted by cancellation reports the context's own error.
      if (auto err = ctx.Err()) return platform::Fail(*err);
      return platform::Fail(msg.error());
    }
    // A successful read that holds no message marks the end of the stream.
    if (!*msg) break;
    if (auto st = stream.Handle((*msg)->Event, (*msg)->Payload); !st) {
      const EventStreamMessage& m = **msg;
      // When the message names its exception type, this error replaces the one from Handle: it
      // adds the type to the text and, for passing failures, a marker that callers can test for.
      // "throttlingException" gets the marker, "validationException" does not. Nothing is retried
      // here.
      if (m.Event == "exception" && !m.ExceptionType.empty()) {
        return platform::Fail(platform::Error(
            fmt::format("Bedrock stream exception: {}: {}", m.ExceptionType, FormatHTTPError(m.Payload)),
            RetryableStreamException(m.ExceptionType) ? &kRetryableStreamException : nullptr));
      }
      return platform::Fail(st.error());
    }
  }
  return stream.Answer();
}

}  // namespace skarnolith::provider
