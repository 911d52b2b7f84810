/*
 * Shrinks a conversation to the user's recent texts plus a summary written by one Converse call.
 * CompactWith flattens the history with CompactInput, packs the pieces as evidence into a single
 * user message, and drops the oldest pieces while the estimate or the model says the request is
 * too long. It then builds the new history from RetainedUserMessages, which reads the original
 * messages, and appends the summary as a checkpoint. CompactHistory supplies Request as the call.
 */
#include "provider/compaction.h"

#include <vector>

#include "model/text_bounds.h"
#include "platform/strings.h"
#include "provider/context_budget.h"
#include "provider/messages.h"
#include "provider/prompts.h"
#include "provider/request_messages.h"
#include "provider/usage.h"

namespace skarnolith::provider {

namespace {

constexpr std::string_view kEvidencePrefix = "Recorded conversation evidence: ";

Json textMessage(std::string_view role, std::string text) {
  return Json{{"role", role}, {"content", Json::array({{{"text", std::move(text)}}})}};
}

const Json& contentOf(const Json& message) {
  // The static array lets a reference be returned even when there is no content array, so callers
  // simply loop zero times. Otherwise the reference points into message, which must outlive it.
  static const Json empty = Json::array();
  const Json* content = platform::JsonArray(message, "content");
  return content != nullptr ? *content : empty;
}

// The compaction request's user message: the evidence from start on, then the instruction.
Json compactionMessage(const std::vector<Json>& evidence, size_t start) {
  Json content = Json::array();
  // With no evidence this leaves just the instruction, which CompactWith uses to measure the fixed
  // part of the request.
  for (size_t i = start; i < evidence.size(); ++i) content.push_back(evidence[i]);
  content.push_back({{"text", kCompactionInstruction}});
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

}  // namespace

Json CompactInput(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  for (const Json& message : messages) {
    auto role = platform::JsonString(message, "role");
    // Every role except assistant, a missing one included, is recorded as user.
    const char* evidence_role = role && *role == "assistant" ? "assistant" : "user";
    for (const Json& block : contentOf(message)) {
      std::string text;
      if (auto t = platform::JsonString(block, "text")) {
        text = std::move(*t);
      } else {
        // Blocks without a text string, such as tool calls, are kept as their JSON. The prefix
        // counts towards the bound applied below.
        text = std::string(kEvidencePrefix) + platform::WriteJSON(block);
      }
      if (text.empty()) continue;
      out.push_back(textMessage(evidence_role, model::BoundText(text, kEvidenceBlockBound)));
    }
  }
  return out;
}

Json RetainedUserMessages(const Json& messages) {
  std::vector<Json> kept;
  if (!messages.is_array()) return Json::array();
  size_t budget = kRetainedUserTextBudget;
  // Walks from the newest message back, so the oldest texts are the ones lost. A newest message
  // kept at 50,000 bytes leaves 30,000 for the older ones.
  for (auto it = messages.rbegin(); it != messages.rend() && budget > 0; ++it) {
    auto role = platform::JsonString(*it, "role");
    if (!role || *role != "user") continue;
    std::vector<std::string> texts;
    for (const Json& block : contentOf(*it)) {
      auto t = platform::JsonString(block, "text");
      // CompactWith stores its checkpoint as a user message; without this test a later compaction
      // would keep the old summary as the user's own words. The old summary still reaches the
      // model through CompactInput.
      if (!t || t->starts_with(kCheckpointPrefix)) continue;
      texts.push_back(std::move(*t));
    }
    std::string joined = platform::Join(texts, "\n");
    if (joined.empty()) continue;
    std::string bounded = model::BoundText(joined, budget);
    if (bounded.empty()) continue;
    // The budget is unsigned, so this relies on BoundText returning no more than budget bytes.
    budget -= bounded.size();
    kept.push_back(textMessage("user", std::move(bounded)));
  }
  Json out = Json::array();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(std::move(*it));
  return out;
}

Result<CompactionResult> CompactWith(const Context& ctx, const Json& messages, const model::CollaborationMode& mode,
                                     const ConverseCall& call) {
  if (!messages.is_array() || messages.empty()) return CompactionResult{messages, std::nullopt};

  Json input = CompactInput(messages);
  std::vector<Json> evidence;
  std::vector<uint64_t> sizes;
  evidence.reserve(input.size());
  for (const Json& m : input) {
    auto role = platform::JsonString(m, "role").value_or("user");
    std::string text = BedrockText(m);
    // All evidence travels inside one user message, so the original role has to be written into
    // the text.
    Json block = {{"text", fmt::format("Recorded {} message (historical evidence):\n{}", role, text)}};
    sizes.push_back(platform::EncodedJSONSize(block) + 1);  // the block and the comma after it
    evidence.push_back(std::move(block));
  }

  // The request's estimate is kept as a running byte count: each dropped block takes away its own bytes, so a
  // long history is encoded once rather than once per dropped block.
  uint64_t bytes = ContextBytes(Json::array({compactionMessage({}, 0)}), nullptr, mode);
  // The instruction follows the evidence, so each block needs exactly one comma: three blocks and
  // the instruction make four entries and three commas.
  for (uint64_t s : sizes) bytes += s;

  const std::string system = SystemPrompt(mode);
  size_t start = 0;
  size_t remaining = evidence.size();
  Result<Json> answer = platform::Fail("compaction sent no request");
  while (true) {
    if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
    auto drop = [&] {
      // Must come before start moves on, since sizes and evidence share the same index.
      bytes -= sizes[start];
      ++start;
      --remaining;
    };
    uint64_t tokens = (bytes + kBytesPerToken - 1) / kBytesPerToken;
    // The reserve leaves room for the summary: 942,000 tokens (3,768,000 bytes) still pass, one
    // byte more drops a block. The last block is never dropped, so it is sent even when the
    // estimate is over the limit.
    if (tokens + kCompactionReserveTokens > kCompactionLimitTokens && remaining > 1) {
      drop();
      continue;
    }
    Json body = {{"system", Json::array({{{"text", system}}})},
                 {"messages", BuildRequestMessages(Json::array({compactionMessage(evidence, start)}))},
                 {"inferenceConfig", {{"maxTokens", kCompactionReserveTokens}}}};
    answer = call(ctx, body);
    // The estimate can be too low for the model's own count. Its refusal then costs the oldest
    // block and the request is sent again; any other error ends the loop.
    if (!answer && ContextLimitError(answer.error()) && remaining > 1) {
      drop();
      continue;
    }
    break;
  }
  if (!answer) return platform::Fail(platform::Wrapf(answer.error(), "compact Bedrock context"));

  auto message = BedrockMessage(*answer);
  if (!message) return platform::Fail(message.error());
  std::string summary = platform::TrimSpaceCopy(BedrockText(*message));
  if (summary.empty()) return platform::Fail("Bedrock compaction returned an empty summary");
  // A cancellation during the call must not yield a new history.
  if (auto st = ctx.Check(); !st) return platform::Fail(st.error());

  CompactionResult result;
  result.Messages = RetainedUserMessages(messages);
  // The checkpoint goes last, after the retained texts, and carries the prefix that
  // RetainedUserMessages looks for.
  result.Messages.push_back(
      textMessage("user", std::string(kCheckpointPrefix) + model::BoundText(summary, kCheckpointSummaryBound)));
  Json usage = answer->is_object() && answer->contains("usage") ? (*answer)["usage"] : Json(nullptr);
  result.Usage = ExtractUsage(Json{{"skarnolith_usage", std::move(usage)}});
  return result;
}

Result<CompactionResult> CompactHistory(const Bedrock& b, const Context& ctx, const Json& messages,
                                        const model::CollaborationMode& mode) {
  return CompactWith(ctx, messages, mode,
                     [&b](const Context& c, const Json& body) { return Request(b, c, body, "converse"); });
}

}  // namespace skarnolith::provider
