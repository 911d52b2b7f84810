/*
 * Runs a model call again after a passing failure. WithRetries loops around the caller's attempt
 * function and acts only on what the returned Attempt says; RetryDelay turns the failure count or
 * the service's requested wait into the pause between two attempts. The remaining functions
 * classify failures and read error details, which gives a caller what it needs to fill in an
 * Attempt. Nothing here keeps state between calls.
 */
#include "provider/retry.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "platform/random.h"
#include "platform/strings.h"
#include "provider/aws_request.h"

namespace skarnolith::provider {

using std::chrono::milliseconds;

namespace {

// Keeps the top 53 of the 64 random bits, as many as a double holds exactly, and divides by 2^53,
// so the result stays below 1.
double systemRandom() {
  std::string bytes = platform::RandomBytes(8);
  uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  return static_cast<double>(v >> 11) / static_cast<double>(uint64_t{1} << 53);
}

bool sleepFor(const RetryPolicy& policy, const platform::Context& ctx, milliseconds d) {
  if (policy.Sleep) return policy.Sleep(ctx, d);
  return ctx.Sleep(d);
}

}  // namespace

milliseconds RetryDelay(const RetryPolicy& policy, int failed, std::optional<milliseconds> retryAfter) {
  if (retryAfter) return std::clamp(*retryAfter, milliseconds(0), policy.MaxDelay);
  milliseconds ceiling = policy.BaseDelay;
  // With the default policy, failed = 3 doubles 1000 ms twice to 4000 ms, and a draw of 0.5 then
  // waits 2000 ms. failed = 6 reaches 32000 ms, which the next line cuts to 20000. Doubling stops
  // at MaxDelay, so a large count does not keep growing the value.
  for (int i = 1; i < failed && ceiling < policy.MaxDelay; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.MaxDelay);
  double r = policy.Random ? policy.Random() : systemRandom();
  r = std::clamp(r, 0.0, 1.0);
  return milliseconds(static_cast<int64_t>(r * static_cast<double>(ceiling.count())));
}

platform::Result<platform::Json> WithRetries(const platform::Context& ctx, const RetryPolicy& policy,
                                             const std::function<Attempt(const platform::Context&)>& attempt) {
  // Zero or a negative MaxAttempts still makes one attempt.
  const int attempts = std::max(1, policy.MaxAttempts);
  for (int n = 1;; ++n) {
    if (auto err = ctx.Err()) return platform::Fail(*err);
    Attempt a = attempt(ctx);
    if (a.Answer) return std::move(a.Answer);
    // When the context ended during a failed attempt, its error replaces the attempt's own. A
    // success has already been returned above, even if the context ended meanwhile.
    if (auto err = ctx.Err()) return platform::Fail(*err);
    if (!a.Retryable || n >= attempts) return std::move(a.Answer);
    if (!sleepFor(policy, ctx, RetryDelay(policy, n, a.RetryAfter))) {
      // A policy's own Sleep may return false while the context reports no error; the call then
      // counts as canceled.
      return platform::Fail(ctx.Err().value_or(platform::Error(std::string(platform::kCanceled.Name), &platform::kCanceled)));
    }
  }
}

bool RetryableAnswer(int status, std::string_view errorType) {
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) return true;
  return errorType == "ThrottlingException" || errorType == "ServiceUnavailableException";
}

bool RetryableStreamException(std::string_view exceptionType) {
  std::string t = platform::AsciiLower(exceptionType);
  return t == "throttlingexception" || t == "serviceunavailableexception" || t == "internalserverexception";
}

bool ConnectionReset(const platform::Error& err) {
  if (err.Is(platform::kBodyCut)) return true;
  std::string text = platform::AsciiLower(err.message());
  return text.find("connection reset") != std::string::npos || text.find("empty reply from server") != std::string::npos;
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view v = platform::TrimSpace(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    char* end = nullptr;
    std::string text(v);
    double seconds = std::strtod(text.c_str(), &end);
    // "1.5" gives 1500 ms, while "1.2.3" passes the character test but stops strtod early and
    // gives none. The limit of one day also keeps the conversion to an integer in range.
    if (end == nullptr || *end != '\0' || !(seconds >= 0) || seconds > 86400.0) return std::nullopt;
    return milliseconds(static_cast<int64_t>(seconds * 1000.0));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  struct tm tm {};
  std::string text(v);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (at <= now) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(at - now);
}

std::string ErrorType(const platform::HttpHeaders& headers, std::string_view body) {
  if (auto h = headers.Get("x-amzn-ErrorType")) {
    std::string_view t = platform::TrimSpace(*h);
    t = t.substr(0, t.find(':'));
    if (!t.empty()) return std::string(t);
  }
  if (auto json = platform::ParseJSON(body); json && json->is_object()) {
    if (auto t = platform::JsonString(*json, "__type")) {
      std::string_view name = *t;
      // "a.b#ThrottlingException" becomes "ThrottlingException", the form RetryableAnswer compares
      // with.
      if (size_t hash = name.rfind('#'); hash != std::string_view::npos) name.remove_prefix(hash + 1);
      return std::string(platform::TrimSpace(name));
    }
  }
  return "";
}

std::string ServiceErrorText(int status, std::string_view errorType, std::string_view body) {
  if (errorType.empty()) return fmt::format("HTTP {}: {}", status, FormatHTTPError(body));
  return fmt::format("HTTP {} {}: {}", status, errorType, FormatHTTPError(body));
}

}  // namespace skarnolith::provider
