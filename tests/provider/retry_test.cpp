// The retry policy with a recording sleeper and a fixed random source: which failures are tried again, how long each
// wait is asked to be, and that a context that ends stops the waiting and the attempts.
#include "provider/retry.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http.h"

namespace skarnolith::provider {
namespace {

using std::chrono::milliseconds;
using platform::Context;
using platform::Json;

// A policy whose waits are recorded instead of slept, with a fixed random draw.
struct Recorded {
  // One entry per call of Sleep, in call order, holding the wait that was asked for.
  std::vector<milliseconds> waits;
  RetryPolicy policy;
  // With wakes false the sleeper reports that the wait was cut short, as it would be by a context
  // that ends.
  explicit Recorded(double draw = 0.5, bool wakes = true) {
    policy.Random = [draw] { return draw; };
    // The lambda writes through this, so the object has to stay in place and outlive each use of
    // its policy; a copied policy still records here.
    policy.Sleep = [this, wakes](const Context&, milliseconds d) {
      waits.push_back(d);
      return wakes;
    };
  }
};

// Builds the outcome of one failed attempt. Leaving out after means the service named no wait,
// which is different from a wait of zero.
Attempt Failure(const std::string& text, bool retryable, std::optional<milliseconds> after = std::nullopt) {
  Attempt a;
  a.Answer = platform::Fail(platform::Error(text));
  a.Retryable = retryable;
  a.RetryAfter = after;
  return a;
}

Attempt Success() {
  Attempt a;
  a.Answer = Json{{"ok", true}};
  return a;
}

// The ceiling doubles from BaseDelay with each attempt up to MaxDelay, and the draw picks a point
// below it. For attempt 3 the ceiling is 1000 * 2 * 2 = 4000, so a draw of 0.25 waits 1000 ms.
TEST(RetryDelayTest, FullJitterUnderADoublingCeiling) {
  RetryPolicy p;
  p.BaseDelay = milliseconds(1000);
  p.MaxDelay = milliseconds(20000);
  for (double draw : {0.0, 0.25, 0.999}) {
    p.Random = [draw] { return draw; };
    EXPECT_EQ(RetryDelay(p, 1, std::nullopt), milliseconds(static_cast<int64_t>(draw * 1000)));
    EXPECT_EQ(RetryDelay(p, 2, std::nullopt), milliseconds(static_cast<int64_t>(draw * 2000)));
    EXPECT_EQ(RetryDelay(p, 3, std::nullopt), milliseconds(static_cast<int64_t>(draw * 4000)));
    // Doubling 39 times would give about 5.5e14 ms, so here the cap of 20000 is the ceiling; a
    // draw of 0.25 waits 5000.
    EXPECT_EQ(RetryDelay(p, 40, std::nullopt), milliseconds(static_cast<int64_t>(draw * 20000))) << "capped";
  }
  // Retry-After wins over the draw, within the cap.
  EXPECT_EQ(RetryDelay(p, 1, milliseconds(3500)), milliseconds(3500));
  // Zero is a wait the service named, not a missing one, so no draw takes its place.
  EXPECT_EQ(RetryDelay(p, 2, milliseconds(0)), milliseconds(0));
  // Ten minutes are cut to the cap of 20 seconds.
  EXPECT_EQ(RetryDelay(p, 1, milliseconds(600000)), milliseconds(20000));
  // The system's draw stays within the ceiling.
  p.Random = nullptr;
  // Without a Random function the policy draws by itself. The bound is strict because a draw stays
  // below 1.
  for (int i = 0; i < 100; ++i) EXPECT_LT(RetryDelay(p, 1, std::nullopt), milliseconds(1000));
}

// Each case plays a script of attempts and checks the number of calls, the waits and the final
// error. The base delay is left at the policy's default, and the expected 500 and 1000 ms are half
// of 1000 and 2000, so a new default changes these numbers.
TEST(WithRetriesTest, ThreeAttemptsAtMostAndOnlyForPassingFailures) {
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    // One more than the number of waits in each case, since nothing is waited for after the last
    // attempt.
    size_t calls;
    std::vector<milliseconds> waits;
    std::string error;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({"success at once", {Success()}, 1, {}, ""});
  cases.push_back({"throttled once, then an answer", {Failure("HTTP 429", true), Success()}, 1 + 1,
                   {milliseconds(500)}, ""});
  // The fourth entry would succeed. It is there so that an attempt too many shows up both in the
  // count and as an answer instead of the third error.
  cases.push_back({"throttled three times: the third error",
                   {Failure("first", true), Failure("second", true), Failure("third", true), Success()}, 3,
                   {milliseconds(500), milliseconds(1000)}, "third"});
  cases.push_back({"a refusal is not tried again", {Failure("HTTP 400 ValidationException", false), Success()}, 1, {},
                   "HTTP 400 ValidationException"});
  // The error handed back is that of the last attempt, not the one that caused the retry.
  cases.push_back({"a passing failure, then a refusal",
                   {Failure("HTTP 503", true), Failure("HTTP 400", false), Success()}, 2, {milliseconds(500)},
                   "HTTP 400"});
  // The draw would have given 500 and 1000. A named wait of zero still goes through Sleep, which
  // is why it is recorded.
  cases.push_back({"Retry-After is the wait",
                   {Failure("HTTP 429", true, milliseconds(2000)), Failure("HTTP 429", true, milliseconds(0)), Success()},
                   3, {milliseconds(2000), milliseconds(0)}, ""});
  for (auto& c : cases) {
    Recorded r;
    size_t calls = 0;
    auto got = WithRetries(Context::Background(), r.policy, [&](const Context&) { return c.attempts[calls++]; });
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(r.waits, c.waits) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(WithRetriesTest, AnEndedContextStopsTheWaitAndTheAttempts) {
  // Esc during the wait: the sleeper reports the context's end, no further attempt is made.
  auto ctx = Context::WithCancel(Context::Background());
  Recorded r(0.5, false);
  size_t calls = 0;
  auto got = WithRetries(ctx, r.policy, [&](const Context&) {
    ++calls;
    // The context ends inside the attempt, so a failure that is otherwise worth retrying comes
    // back to an ended context. The caller then sees the cancellation and not the HTTP 429.
    ctx.Cancel();
    return Failure("HTTP 429", true);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().Is(platform::kCanceled));
  EXPECT_EQ(calls, 1u);
  EXPECT_TRUE(r.waits.empty()) << "the context had ended before the wait";

  // The default sleeper wakes as soon as the context ends.
  RetryPolicy p;
  // A draw close to 1 puts the wait near the top of its ceiling, so a sleeper that ignored the
  // context would hold the test up noticeably.
  p.Random = [] { return 0.999; };
  p.BaseDelay = milliseconds(60000);
  auto ctx2 = Context::WithCancel(Context::Background());
  calls = 0;
  // Declared outside the callback so that it can be joined after the call. The single expected
  // attempt matters here too: assigning over a thread that is still joinable ends the process.
  std::thread canceller;
  auto got2 = WithRetries(ctx2, p, [&](const Context&) {
    ++calls;
    canceller = std::thread([ctx2] { ctx2.Cancel(); });
    return Failure("HTTP 503", true);
  });
  // Joined before the assertions, because a failing ASSERT leaves the function and destroying a
  // joinable thread would end the process.
  canceller.join();
  ASSERT_FALSE(got2);
  EXPECT_EQ(got2.error().message(), "context canceled");
  EXPECT_EQ(calls, 1u);

  // A context that has already ended makes no attempt.
  auto done = Context::WithCancel(Context::Background());
  done.Cancel();
  calls = 0;
  auto got3 = WithRetries(done, r.policy, [&](const Context&) {
    ++calls;
    return Success();
  });
  EXPECT_FALSE(got3);
  EXPECT_EQ(calls, 0u);
}

TEST(RetryClassesTest, WhatIsWorthAnotherAttempt) {
  // Not all 5xx answers are retried: 501 is in the list below, next to 408 and 424.
  for (int status : {429, 500, 502, 503, 504}) EXPECT_TRUE(RetryableAnswer(status, "")) << status;
  for (int status : {400, 401, 403, 404, 408, 413, 424, 501}) EXPECT_FALSE(RetryableAnswer(status, "")) << status;
  // The error type can make an answer retryable even though its status, 400, is not.
  EXPECT_TRUE(RetryableAnswer(400, "ThrottlingException"));
  EXPECT_TRUE(RetryableAnswer(400, "ServiceUnavailableException"));
  EXPECT_FALSE(RetryableAnswer(400, "ValidationException"));
  // Exceptions inside a stream are spelled with a small first letter, unlike the error types of
  // HTTP answers above.
  EXPECT_TRUE(RetryableStreamException("throttlingException"));
  EXPECT_TRUE(RetryableStreamException("serviceUnavailableException"));
  EXPECT_TRUE(RetryableStreamException("internalServerException"));
  EXPECT_FALSE(RetryableStreamException("validationException"));
  EXPECT_FALSE(RetryableStreamException("modelStreamErrorException"));
  EXPECT_TRUE(ConnectionReset(platform::Error("POST \"u\": recv failure: connection reset by peer")));
  EXPECT_TRUE(ConnectionReset(platform::Error("POST \"u\": empty reply from server")));
  // The text says nothing about the connection; the kind attached to the error decides.
  EXPECT_TRUE(ConnectionReset(platform::Error("cut", &platform::kBodyCut)));
  EXPECT_FALSE(ConnectionReset(platform::Error("POST \"u\": could not resolve host: x")));
  EXPECT_FALSE(ConnectionReset(platform::Error("context canceled", &platform::kCanceled)));
}

TEST(RetryAfterTest, SecondsOrAnHTTPDate) {
  // A fixed clock makes the date cases exact: 08:49:40 is three seconds later and gives 3000 ms.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("0", now), milliseconds(0));
  EXPECT_EQ(ParseRetryAfter(" 2 ", now), milliseconds(2000));
  EXPECT_EQ(ParseRetryAfter("1.5", now), milliseconds(1500));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:49:40 GMT", now), milliseconds(3000));
  // These give no value rather than zero, so the caller falls back to its own delay. The date lies
  // seven seconds in the past, and the last entry is all digits but still refused, so there is an
  // upper limit.
  for (const char* bad : {"", "soon", "-1", "1e3", "Sun, 06 Nov 1994 08:49:30 GMT", "99999999"}) {
    EXPECT_FALSE(ParseRetryAfter(bad, now)) << bad;
  }
}

TEST(ServiceErrorTest, ReadsAsTheServiceMeansIt) {
  // The type is taken from the header up to the colon, or from the body's __type after the hash
  // sign. If neither is there, or the body is not JSON, it is empty.
  platform::HttpHeaders h;
  h.Add("x-amzn-ErrorType", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/");
  EXPECT_EQ(ErrorType(h, "{}"), "ValidationException");
  EXPECT_EQ(ErrorType({}, R"({"__type":"com.amazon.coral.availability#ThrottlingException","message":"x"})"),
            "ThrottlingException");
  EXPECT_EQ(ErrorType({}, R"({"message":"x"})"), "");
  EXPECT_EQ(ErrorType({}, "not json"), "");
  EXPECT_EQ(ServiceErrorText(400, "ValidationException",
                             R"({"message":"A conversation must alternate between user and assistant roles."})"),
            "HTTP 400 ValidationException: A conversation must alternate between user and assistant roles.");
  EXPECT_EQ(ServiceErrorText(429, "ThrottlingException", R"({"Message":"Too many requests"})"),
            "HTTP 429 ThrottlingException: Too many requests");
  // Without a type there is no gap before the colon, and a body that is not JSON is shown as it
  // is, trimmed.
  EXPECT_EQ(ServiceErrorText(500, "", "  internal trouble \n"), "HTTP 500: internal trouble");
}

}  // namespace
}  // namespace skarnolith::provider
