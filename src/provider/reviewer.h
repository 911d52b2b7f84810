// The automatic permission reviewer: a separate, strict model call that judges a pending approval request against
// the conversation.
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "provider/aws_request.h"
#include "provider/converse_call.h"

namespace skarnolith::provider {

inline constexpr int kReviewerMaxTokens = 400;
inline constexpr size_t kReviewerQuoteLimit = 500;  // characters of an unreadable reply quoted in the error

struct ReviewVerdict {
  bool Allow = false;
  std::string Rationale;  // "no rationale provided" when the reviewer gave none
};

// The review prompt with the transcript and the request's kind, action, working directory and reason filled in.
std::string ReviewPrompt(std::string_view transcript, std::string_view kind, std::string_view action,
                         std::string_view workdir, std::string_view reason);
// The Converse body of a review.
Json ReviewBody(std::string_view prompt);
// The verdict in a reply text: the JSON object from the first "{" to the last "}".
Result<ReviewVerdict> ParseReviewVerdict(std::string_view text);
// A review over any Converse call.
Result<ReviewVerdict> ReviewWith(const Context& ctx, std::string_view transcript, std::string_view kind,
                                 std::string_view action, std::string_view workdir, std::string_view reason,
                                 const ConverseCall& call);

// Asks the model whether the pending request should be allowed.
Result<ReviewVerdict> PermissionReview(const Bedrock& b, const Context& ctx, std::string_view transcript,
                                       std::string_view kind, std::string_view action, std::string_view workdir,
                                       std::string_view reason);

}  // namespace skarnolith::provider
