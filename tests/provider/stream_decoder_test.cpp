/*
 * Feeds Bedrock stream events to the decoder at two levels and checks the answer put together from
 * them. Apply hands event names and payloads straight to a BedrockStream, which passes text and
 * reasoning on through callbacks as they arrive and builds the whole message at the end. The
 * ReadConverseStream tests start one step earlier, from encoded frames read in pieces, and add
 * cancelling, a cut body and typed exceptions. The last test reads token counts out of usage
 * records in either spelling.
 */
#include "provider/stream_decoder.h"

#include <gtest/gtest.h>

#include "provider/frames.h"
#include "provider/messages.h"
#include "provider/usage.h"

namespace skarnolith::provider {
namespace {

using namespace testframes;

Json J(std::string_view text) { return *platform::ParseJSON(text); }

// Callback texts are kept as separate entries, so a test can see how they were split. The answer
// stays null when an event ends the stream with an error.
struct StreamRun {
  std::vector<std::string> text;
  std::vector<std::string> reasoning;
  Json answer;
  std::string error;
};

// Applies (event, payload) pairs to one stream state.
StreamRun Apply(const std::vector<std::pair<std::string, std::string>>& events) {
  StreamRun r;
  // The callbacks write into r by reference, so r is declared before the stream.
  BedrockStream s([&](const std::string& t) { r.text.push_back(t); },
                  [&](const std::string& t) { r.reasoning.push_back(t); });
  for (const auto& [event, payload] : events) {
    if (auto st = s.Handle(event, payload); !st) {
      r.error = st.error().message();
      // Later events are not handled, and what the callbacks received up to here is kept.
      return r;
    }
  }
  r.answer = s.Answer();
  return r;
}

Json Content(const StreamRun& r) { return r.answer["output"]["message"]["content"]; }

// Blocks arrive in the order 2, 0, 1 and come out as 0, 1, 2. The two pieces of tool input are no
// JSON on their own and are parsed only once joined. Index 0.9 is cut to 0, so "lo" continues
// "Hel".
TEST(BedrockStreamTest, BlocksAssembleInIndexOrder) {
  StreamRun r = Apply({
      {"messageStart", R"({"role":"assistant","p":"abc"})"},
      {"contentBlockStart", R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"t1","name":"read_file"}}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"{\"pa"}}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":"th\":\"a\"}"}}})"},
      {"contentBlockStop", R"({"contentBlockIndex":2})"},
      {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hel"}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":0.9,"delta":{"text":"lo"}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"text":"think"}}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"signature":"s1"}}})"},
      {"contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{"signature":"s2"}}})"},
      {"contentBlockStop", R"({"contentBlockIndex":1})"},
      {"messageStop", R"({"stopReason":"tool_use"})"},
      {"metadata", R"({"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15},"metrics":{"latencyMs":3}})"},
  });
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.text, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(r.reasoning, std::vector<std::string>{"think"});
  // The second signature replaces the first instead of being added to it, and the metrics of the
  // metadata event do not reach the answer.
  EXPECT_EQ(r.answer, J(R"({"output":{"message":{"role":"assistant","content":[
      {"text":"Hello"},
      {"reasoningContent":{"reasoningText":{"text":"think","signature":"s2"}}},
      {"toolUse":{"toolUseId":"t1","name":"read_file","input":{"path":"a"}}}]}},
      "stopReason":"tool_use","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}})"));
}

// Each case gives the events, the content expected in the answer, and what the reasoning callback
// has to receive. None of them may end the stream, not even an exception whose payload is not
// JSON.
TEST(BedrockStreamTest, EdgeCasesOfEvents) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;
    const char* content;
    // Notices shown in place of hidden or redacted reasoning arrive through the same callback as
    // real reasoning, so they are listed here too.
    std::vector<std::string> reasoning;
  };
  // In the redacted case the deltas carry no index and count as block 0: two notices are shown,
  // but only the last bytes are kept. In the case of odd indexes, a string and 1e300 still make
  // two separate blocks, "y" before "z".
  std::vector<Case> cases = {
      {"empty text and empty reasoning blocks are left out",
       {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":""}})"},
        {"contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"reasoningContent":{}}})"},
        {"contentBlockStop", R"({"contentBlockIndex":1})"}},
       "[]",
       {}},
      {"tool input that never forms JSON gives an empty object",
       {{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"x","name":7}}})"},
        {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":"{\"a\":"}}})"},
        {"contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":5}}})"}},
       R"([{"toolUse":{"toolUseId":"x","name":"","input":{}}},{"toolUse":{"toolUseId":"","name":"","input":{}}}])",
       {}},
      {"signature only: hidden-reasoning notice once at the block's stop",
       {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":"sig"}}})"},
        {"contentBlockStop", R"({"contentBlockIndex":0})"},
        {"contentBlockStop", R"({"contentBlockIndex":5})"}},
       R"([{"reasoningContent":{"reasoningText":{"text":"","signature":"sig"}}}])",
       {kHiddenReasoningNotice}},
      {"redacted reasoning: notice per delta, last bytes kept, bad Base64 keeps its decoded prefix",
       {{"contentBlockDelta", R"({"delta":{"reasoningContent":{"redactedContent":"AQID"}}})"},
        {"contentBlockDelta", R"({"delta":{"reasoningContent":{"redactedContent":"BAUG!!!!"}}})"},
        {"contentBlockStop", R"({"contentBlockIndex":0})"}},
       R"([{"reasoningContent":{"redactedContentBytes":[4,5,6]}}])",
       {kRedactedReasoningNotice, kRedactedReasoningNotice}},
      {"payloads that are not JSON objects are ignored, even exceptions",
       {{"exception", "not json"},
        {"contentBlockDelta", R"([{"delta":{"text":"x"}}])"},
        {"contentBlockDelta", R"({"contentBlockIndex":"1","delta":{"text":"y"}})"},
        {"contentBlockDelta", R"({"contentBlockIndex":1e300,"delta":{"text":"z"}})"},
        {"unknownEvent", R"({"delta":{"text":"q"}})"}},
       R"([{"text":"y"},{"text":"z"}])",
       {}},
      {"a text delta on a tool block appends to the tool's text, which is not sent",
       {{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"x","name":"n"}}})"},
        {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"stray","toolUse":{"input":"{}"}}})"}},
       R"([{"toolUse":{"toolUseId":"x","name":"n","input":{}}}])",
       {}},
  };
  for (const auto& c : cases) {
    StreamRun r = Apply(c.events);
    // Checked first, because after an error there is no answer for Content to look into.
    ASSERT_EQ(r.error, "") << c.name;
    EXPECT_EQ(Content(r), J(c.content)) << c.name;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.name;
  }
}

TEST(BedrockStreamTest, MessageStopAndMetadataDefaults) {
  // Without any event the answer still has its full shape, so readers need not test for missing
  // members.
  StreamRun none = Apply({});
  EXPECT_EQ(none.answer, J(R"({"output":{"message":{"role":"assistant","content":[]}},"stopReason":"","usage":{}})"));
  StreamRun odd = Apply({{"messageStart", R"({"role":5})"},
                   {"messageStop", R"({"stopReason":"end_turn"})"},
                   {"messageStop", R"({"stopReason":1})"},
                   {"metadata", R"({"usage":"x"})"}});
  // The last messageStop counts even when its reason is no string: "end_turn" is replaced by the
  // empty reason.
  EXPECT_EQ(odd.answer["stopReason"], "");
  EXPECT_EQ(odd.answer["output"]["message"]["role"], "assistant");
  EXPECT_EQ(odd.answer["usage"], Json::object());
}

TEST(BedrockStreamTest, ExceptionEndsTheCall) {
  StreamRun r = Apply({{"contentBlockDelta", R"({"delta":{"text":"partial"}})"},
                 {"exception", R"({"message":"Too many requests, please wait"})"}});
  // Text from before the exception has already gone to the callback and is not taken back.
  EXPECT_EQ(r.text, std::vector<std::string>{"partial"});
  EXPECT_EQ(r.error, "Bedrock stream exception: Too many requests, please wait");
  // The message is also found one level down, under "error".
  StreamRun wrapped = Apply({{"exception", R"({"error":{"message":"quota"}})"}});
  EXPECT_EQ(wrapped.error, "Bedrock stream exception: quota");
}

TEST(ReadConverseStreamTest, DecodesFramesAndStopsOnCancel) {
  std::string body = Event("messageStart", R"({"role":"assistant"})") +
                     Event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"a"}})") +
                     Event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"b"}})") +
                     Event("messageStop", R"({"stopReason":"end_turn"})");
  // Hands out at most nine bytes per call, so frames are spread over many reads and the decoder
  // has to put them together. The position belongs to the caller, so each decoder starts at the
  // beginning of the same body; at its end the reader returns 0.
  auto reader = [&body](size_t* pos) {
    return [&body, pos](char* buf, size_t n) -> platform::Result<size_t> {
      size_t k = std::min<size_t>({n, 9, body.size() - *pos});
      std::copy_n(body.data() + *pos, k, buf);
      *pos += k;
      return k;
    };
  };
  size_t pos = 0;
  EventStreamDecoder dec(reader(&pos));
  std::string seen;
  // No callback is passed for reasoning; null is accepted for either one, as the last read in this
  // test shows.
  auto answer = ReadConverseStream(platform::Context::Background(), dec, [&](const std::string& t) { seen += t; }, nullptr);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(BedrockText((*answer)["output"]["message"]), "ab");

  // Cancelled after the first delta: no further frame is handled.
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  size_t pos2 = 0;
  EventStreamDecoder dec2(reader(&pos2));
  std::vector<std::string> deltas;
  auto cancelled = ReadConverseStream(ctx, dec2, [&](const std::string& t) {
    deltas.push_back(t);
    // Cancelled from inside the callback, while the frame with "a" is being handled. The complete
    // frames behind it are still in the body, yet "b" is not delivered and the result is an error,
    // not a partial answer.
    ctx.Cancel();
  }, nullptr);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(deltas, std::vector<std::string>{"a"});

  // A body cut inside a frame is the unexpected-end error, not an answer.
  body.resize(body.size() - 3);
  size_t pos3 = 0;
  EventStreamDecoder dec3(reader(&pos3));
  // The last three bytes are gone, so the messageStop frame is incomplete. The text before it had
  // arrived whole, but without a proper end it does not count as an answer.
  auto cut = ReadConverseStream(platform::Context::Background(), dec3, nullptr, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

// The exception comes as a frame of its own kind that carries its type. The type goes into the
// message, and the retryable ones are also marked with a kind that callers can test for without
// reading the text.
TEST(ReadConverseStreamTest, AnExceptionNamesItsTypeAndWhetherAnotherAttemptMayHelp) {
  struct Case {
    const char* type;
    bool retryable;
  } cases[] = {{"throttlingException", true}, {"serviceUnavailableException", true},
               {"internalServerException", true}, {"validationException", false},
               {"modelStreamErrorException", false}};
  for (const Case& c : cases) {
    // A normal event comes first, so the exception interrupts a stream that has already begun.
    std::string body = Event("messageStart", R"({"role":"assistant"})") +
                       Exception(c.type, R"({"message":"Too many requests, please wait"})");
    size_t pos = 0;
    EventStreamDecoder dec([&](char* buf, size_t n) -> platform::Result<size_t> {
      size_t k = std::min(n, body.size() - pos);
      std::copy_n(body.data() + pos, k, buf);
      pos += k;
      return k;
    });
    auto answer = ReadConverseStream(platform::Context::Background(), dec, nullptr, nullptr);
    ASSERT_FALSE(answer) << c.type;
    EXPECT_EQ(answer.error().message(), std::string("Bedrock stream exception: ") + c.type +
                                            ": Too many requests, please wait");
    EXPECT_EQ(answer.error().Is(kRetryableStreamException), c.retryable) << c.type;
  }
}

TEST(ExtractUsageTest, ReadsEitherSpelling) {
  struct Case {
    const char* in;
    model::Usage want;
  };
  // The arguments are input, output, total, cache read, cache write and reasoning tokens, in that
  // order. An empty reasoning count means none was reported.
  auto usage = [](uint64_t in, uint64_t out, uint64_t total, uint64_t cr, uint64_t cw, std::optional<uint64_t> r) {
    model::Usage u;
    u.InputTokens = in;
    u.OutputTokens = out;
    u.TotalTokens = total;
    u.CacheReadInputTokens = cr;
    u.CacheWriteInputTokens = cw;
    u.ReasoningTokens = r;
    return u;
  };
  // A missing total is the sum, 10 + 5 = 15, but a given one wins: 100, not 7 + 2. A zero
  // input_tokens gives way to the other spelling's 7, while a non-zero output_tokens of 2 stands
  // against 9. If the first usage record is not an object, the second is read. Strings and
  // negative numbers count as 0, 2.9 as 2, and a reasoning count of 0 as not reported.
  std::vector<Case> cases = {
      {R"({"skarnolith_usage":{"inputTokens":10,"outputTokens":5}})", usage(10, 5, 15, 0, 0, std::nullopt)},
      {R"({"skarnolith_usage":{"input_tokens":0,"inputTokens":7,"output_tokens":2,"outputTokens":9,"tokens_used":100,
          "reasoningTokens":3,"cacheReadInputTokens":4,"cache_write_input_tokens":6}})",
       usage(7, 2, 100, 4, 6, 3)},
      {R"({"skarnolith_usage":"x","quillfen_usage":{"totalTokens":8,"inputTokens":"5","reasoning_tokens":0}})",
       usage(0, 0, 8, 0, 0, std::nullopt)},
      {R"({"skarnolith_usage":{"inputTokens":2.9,"outputTokens":-4}})", usage(2, 0, 2, 0, 0, std::nullopt)},
      // 2^64 and beyond cannot be converted; they read as the largest count.
      {R"({"skarnolith_usage":{"inputTokens":1.8446744073709552e19,"total_tokens":1e300}})",
       usage(UINT64_MAX, 0, UINT64_MAX, 0, 0, std::nullopt)},
      {R"({})", usage(0, 0, 0, 0, 0, std::nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractUsage(J(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace skarnolith::provider
