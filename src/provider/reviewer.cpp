/*
 * Asks a model for an allow or deny verdict on a pending request and reads its reply.
 * PermissionReview binds the Bedrock connection to a call function and hands over to ReviewWith,
 * which builds the prompt, wraps it in a request body, makes the call and parses the text of the
 * answer. A failure at one of these steps comes back as an error, not as a verdict, so callers
 * must handle it apart from a denial.
 */
#include "provider/reviewer.h"

#include "platform/strings.h"
#include "platform/utf8.h"
#include "provider/messages.h"
#include "provider/prompts.h"
#include "provider/request_messages.h"

namespace skarnolith::provider {

namespace {

// The first limit characters, then "...(truncated)" when the text is longer.
std::string quotePrefix(std::string_view text, size_t limit) {
  // Advances by whole decoded characters, so the limit counts characters, not bytes, and the cut
  // falls between two of them.
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < limit; ++count) pos += platform::DecodeRune(text, pos).Size;
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "...(truncated)";
}

}  // namespace

std::string ReviewPrompt(std::string_view transcript, std::string_view kind, std::string_view action,
                         std::string_view workdir, std::string_view reason) {
  std::string prompt = kReviewPromptHead;
  prompt.append(transcript);
  prompt.append(kReviewPromptAfterTranscript);
  prompt.append(kind);
  prompt.append(kReviewPromptAfterKind);
  prompt.append(action);
  prompt.append(kReviewPromptAfterAction);
  prompt.append(workdir);
  prompt.append(kReviewPromptAfterWorkdir);
  prompt.append(reason);
  prompt.append(kReviewPromptTail);
  return prompt;
}

Json ReviewBody(std::string_view prompt) {
  // The explicit Json::array calls matter: in a plain brace list, nested pairs that start with a
  // string would be read as an object's members.
  return Json{{"system", Json::array({{{"text", kReviewerInstruction}}})},
              {"messages", BuildRequestMessages(Json::array({{{"role", "user"}, {"content", Json::array({{{"text", prompt}}})}}}))},
              {"inferenceConfig", {{"maxTokens", kReviewerMaxTokens}}}};
}

Result<ReviewVerdict> ParseReviewVerdict(std::string_view text) {
  // Taking the outermost braces tolerates prose or a code fence around the object: in 'Sure:
  // {"allow": true} done' only the braced part is parsed. A stray brace in the surrounding prose
  // widens the span and usually makes the parse fail.
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return platform::Fail("permission reviewer returned invalid JSON: {}", quotePrefix(text, kReviewerQuoteLimit));
  }
  auto parsed = platform::ParseJSON(text.substr(open, close - open + 1));
  if (!parsed) return platform::Fail(platform::Wrapf(parsed.error(), "parse permission reviewer response"));
  ReviewVerdict verdict;
  // Only the boolean true allows; any other value of "allow" denies.
  verdict.Allow = platform::JsonBool(*parsed, "allow").value_or(false);
  verdict.Rationale = platform::JsonString(*parsed, "rationale").value_or("");
  // Trimming serves only this test; a rationale with visible text keeps its surrounding spaces.
  if (platform::TrimSpace(verdict.Rationale).empty()) verdict.Rationale = "no rationale provided";
  return verdict;
}

Result<ReviewVerdict> ReviewWith(const Context& ctx, std::string_view transcript, std::string_view kind,
                                 std::string_view action, std::string_view workdir, std::string_view reason,
                                 const ConverseCall& call) {
  auto answer = call(ctx, ReviewBody(ReviewPrompt(transcript, kind, action, workdir, reason)));
  if (!answer) return platform::Fail(answer.error());
  auto message = BedrockMessage(*answer);
  if (!message) return platform::Fail(message.error());
  return ParseReviewVerdict(BedrockText(*message));
}

Result<ReviewVerdict> PermissionReview(const Bedrock& b, const Context& ctx, std::string_view transcript,
                                       std::string_view kind, std::string_view action, std::string_view workdir,
                                       std::string_view reason) {
  // The lambda holds b by reference, which is enough because ReviewWith uses the call only before
  // it returns.
  return ReviewWith(ctx, transcript, kind, action, workdir, reason,
                    [&b](const Context& c, const Json& body) { return Request(b, c, body, "converse"); });
}

}  // namespace skarnolith::provider
