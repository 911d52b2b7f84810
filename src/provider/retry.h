// Another attempt for a model call that failed for a passing reason, as the AWS SDKs do by default: throttling
// (HTTP 429, ThrottlingException), an unavailable or failing service (ServiceUnavailableException, HTTP 500, 502,
// 503, 504) and a connection reset before the answer's first byte. At most three attempts, with exponential backoff
// and full jitter between them, or the wait the service asked for (Retry-After). Every wait and every attempt ends
// when the call's context does (Esc in the chat). A stream that has already shown text is never sent again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace skarnolith::provider {

struct RetryPolicy {
  int MaxAttempts = 3;
  // The n-th wait (n from 1) is a uniform draw from [0, min(MaxDelay, BaseDelay * 2^(n-1))).
  std::chrono::milliseconds BaseDelay{1000};
  std::chrono::milliseconds MaxDelay{20000};
  // Waits d unless the context ends first; true when the whole time passed. Unset: Context::Sleep.
  std::function<bool(const platform::Context&, std::chrono::milliseconds d)> Sleep;
  // A number in [0, 1). Unset: from the system's random source.
  std::function<double()> Random;
};

// One attempt's outcome: the answer or its error, and whether another attempt may succeed (with the wait the
// service asked for, when it named one).
struct Attempt {
  platform::Result<platform::Json> Answer = platform::Fail("no attempt made");
  bool Retryable = false;
  std::optional<std::chrono::milliseconds> RetryAfter;
};

// The wait before the attempt that follows failed attempt number `failed` (from 1): the service's Retry-After when
// given (at most MaxDelay), else the jittered backoff.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int failed,
                                     std::optional<std::chrono::milliseconds> retryAfter);

// Runs attempt until it succeeds, fails for good, the attempts are used up or the context ends (then the context's
// error). The last attempt's error is returned as it is.
platform::Result<platform::Json> WithRetries(const platform::Context& ctx, const RetryPolicy& policy,
                                             const std::function<Attempt(const platform::Context&)>& attempt);

// Whether an HTTP answer is worth another attempt: its status (429, 500, 502, 503, 504) or its error type
// (ThrottlingException, ServiceUnavailableException).
bool RetryableAnswer(int status, std::string_view errorType);
// Whether an exception inside the event stream is: throttling, an unavailable service or an internal error.
bool RetryableStreamException(std::string_view exceptionType);
// Whether a transport failure (no answer, or a body that ended before its first byte) is a connection reset.
bool ConnectionReset(const platform::Error& err);
// The wait a Retry-After value asks for: delay-seconds or an HTTP date (none for other text or a past date).
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);
// The service's error type of an answer: the x-amzn-ErrorType header (up to its first ':'), else the body's
// "__type" (after its last '#'); empty when neither names one.
std::string ErrorType(const platform::HttpHeaders& headers, std::string_view body);
// "HTTP 400 ValidationException: <the service's message>" (without the type when none is known), the message read
// as FormatHTTPError does.
std::string ServiceErrorText(int status, std::string_view errorType, std::string_view body);

}  // namespace skarnolith::provider
