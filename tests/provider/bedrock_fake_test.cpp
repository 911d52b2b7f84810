// The provider end to end against the fake Bedrock runtime on loopback: signed requests, the streamed answer, HTTP
// and stream failures, cancellation, compaction and the reviewer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/strings.h"
#include "provider/compaction.h"
#include "provider/converse.h"
#include "provider/converse_body.h"
#include "provider/messages.h"
#include "provider/reviewer.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::provider {
namespace {

using testing::FixtureProcess;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kAccessKey = "AKIDFAKEBEDROCK";
// The fixture process and the provider are both given this value, so the signatures can match. It
// is also searched for in error texts, so it must be distinct enough not to turn up there by
// chance.
constexpr const char* kSecretKey = "fake/secret+key/for/loopback/tests";

// The text must be valid JSON: the parse result is dereferenced without a check.
Json J(std::string_view text) { return *platform::ParseJSON(text); }

// One fake runtime with a script, and a provider pointed at it with static keys.
class FakeBedrock {
 public:
  // Tests build this object in place and must not copy or move it: bedrock_ points at cfg_, and
  // the Sleep callback holds this. A gtest ASSERT cannot be used in a constructor, so a failed
  // start is recorded with ADD_FAILURE and leaves process_ null for ok() to report.
  explicit FakeBedrock(const Json& answers)
      : script_(dir_.Write("script.json", platform::WriteJSON(Json{{"answers", answers}}))),
        record_(dir_.Join("requests.jsonl")) {
    auto p = FixtureProcess::Start({"python3", testing::FixturePath("fake_bedrock.py"), "--script", script_, "--record",
                                    record_, "--access-key-id", kAccessKey, "--lifetime", "120"},
                                   {std::string("FAKE_BEDROCK_SECRET_ACCESS_KEY=") + kSecretKey});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process_ = std::move(*p);
    // Set only now because the URL is known once the process has started. The optional lets the
    // variable be scoped to this object although it cannot be set in the initializer list.
    endpoint_.emplace("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", process_->URL());
    cfg_.AWSAccessKeyID = kAccessKey;
    cfg_.AWSSecretAccessKey = kSecretKey;
    cfg_.AWSRegion = "us-east-1";
    bedrock_.Config = &cfg_;
    // Waits between attempts are recorded, not slept.
    bedrock_.Retry.Random = [] { return 0.5; };
    // Returning true tells the retry loop to go on to the next attempt. With Random fixed at 0.5
    // the recorded waits are exact numbers that a test can compare.
    bedrock_.Retry.Sleep = [this](const platform::Context&, std::chrono::milliseconds d) {
      waits_.push_back(d);
      return true;
    };
  }

  // To be asserted before the first call: without a process the endpoint variable is not set by
  // this object, and the provider would not be pointed at the fake.
  bool ok() const { return process_ != nullptr; }
  const Bedrock& bedrock() const { return bedrock_; }
  // The list grows over the object's whole life, so a test that compares it must do so before
  // later calls add their waits.
  const std::vector<std::chrono::milliseconds>& waits() const { return waits_; }

  // The recorded requests, oldest first.
  std::vector<Json> Requests() const {
    // The file is read afresh on each call and holds one JSON object per line; the final newline
    // leaves an empty piece, which is skipped.
    std::vector<Json> out;
    for (const auto& line : platform::Split(testing::ReadFileOrEmpty(record_), "\n")) {
      if (!line.empty()) out.push_back(J(line));
    }
    return out;
  }

 private:
  // Declared first because script_ and record_ are initialized from it, and members are
  // initialized in declaration order. Destruction runs the other way: the endpoint variable goes
  // before the process, and the directory with the script and the record goes last.
  TempDir dir_;
  std::string script_;
  std::string record_;
  std::unique_ptr<FixtureProcess> process_;
  std::optional<ScopedEnv> endpoint_;
  model::Config cfg_;
  Bedrock bedrock_;
  std::vector<std::chrono::milliseconds> waits_;
};

const Json kHistory = J(R"([{"role":"user","content":[{"text":"Look at a and b"}]}])");
const Json kTools = J(R"([{"name":"read_file","description":"Read a file","parameters":{"type":"object",
    "properties":{"path":{"type":"string","default":"."}},"required":["path"],"additionalProperties":false}}])");

// The script's index_order names block 3 first, yet the assembled message must list the blocks
// from 0 to 4. The tool inputs are cut inside the JSON, the first one in the middle of the key
// "path", so the pieces have to be joined before they can be parsed.
TEST(BedrockFakeTest, StreamedAnswerWithTextReasoningAndTwoToolUses) {
  FakeBedrock fake(J(R"([{"operation":"converse-stream",
    "content":[
      {"reasoning":"Two files.","chunks":["Two ","files."],"signature":"sig-1"},
      {"text":"Reading both.","chunks":["Read","ing both."]},
      {"tool_use":{"id":"tu-a","name":"read_file","input":{"path":"a"}},"input_chunks":["{\"pa","th\":\"a\"}"]},
      {"tool_use":{"id":"tu-b","name":"read_file","input":{"path":"b"}},"input_chunks":["{\"path\"",":\"b\"}"]},
      {"reasoning":"","redacted":"AQID"}],
    "index_order":[3,0,1,2,4],
    "stop_reason":"tool_use",
    "usage":{"inputTokens":1200,"outputTokens":80,"totalTokens":1280,"cacheReadInputTokens":7}}])"));
  ASSERT_TRUE(fake.ok());
  // Separate vectors keep the boundaries between callbacks: "Read" and "ing both." must arrive as
  // two pieces, not as one joined string. The redacted block has no readable text, so the
  // reasoning callback gets a notice in its place, while the answer keeps the bytes.
  std::vector<std::string> text, reasoning;
  auto answer = ConverseStream(
      fake.bedrock(), platform::Context::Background(), kHistory, "Default", kTools,
      [&](const std::string& t) { text.push_back(t); }, [&](const std::string& r) { reasoning.push_back(r); });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(text, (std::vector<std::string>{"Read", "ing both."}));
  EXPECT_EQ(reasoning, (std::vector<std::string>{"Two ", "files.", "A portion of the model reasoning was redacted by the provider.\n"}));
  EXPECT_EQ(*answer, J(R"({"output":{"message":{"role":"assistant","content":[
      {"reasoningContent":{"reasoningText":{"text":"Two files.","signature":"sig-1"}}},
      {"text":"Reading both."},
      {"toolUse":{"toolUseId":"tu-a","name":"read_file","input":{"path":"a"}}},
      {"toolUse":{"toolUseId":"tu-b","name":"read_file","input":{"path":"b"}}},
      {"reasoningContent":{"redactedContentBytes":[1,2,3]}}]}},
      "stopReason":"tool_use",
      "usage":{"inputTokens":1200,"outputTokens":80,"totalTokens":1280,"cacheReadInputTokens":7}})"));
  auto message = BedrockMessage(*answer);
  ASSERT_TRUE(message);
  // The text of a message leaves out reasoning and tool uses, so only the one text block remains
  // of the five.
  EXPECT_EQ(BedrockText(*message), "Reading both.");

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["signature_ok"].get<bool>()) << requests[0]["signature_error"];
  EXPECT_EQ(requests[0]["operation"], "converse-stream");
  EXPECT_EQ(requests[0]["model"], "global.anthropic.claude-opus-4-6-v1");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  EXPECT_EQ(requests[0]["body"], ConverseBody(kHistory, "Default", kTools));
}

// None of these failures may be tried again. The cases cover errors answered before a stream
// begins, where the message is built from the status, the error type up to its first colon and the
// trimmed body, and errors met while frames are being read, which carry their own text without the
// HTTP prefix.
TEST(BedrockFakeTest, FailuresOfTheStream) {
  struct Case {
    const char* name;
    const char* answer;
    const char* error;  // the exact text, or with a leading "~" a part of it
  };
  std::vector<Case> cases = {
      {"HTTP 400 with Bedrock's body and error type",
       R"({"status":400,"error_type":"ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/",
           "error_body":{"message":"Malformed input request"}})",
       "Bedrock ConverseStream failed: HTTP 400 ValidationException: Malformed input request"},
      {"HTTP 400 with an error object", R"({"status":400,"error_body":{"error":{"message":"bad tool schema"}}})",
       "Bedrock ConverseStream failed: HTTP 400: bad tool schema"},
      {"HTTP 424 with a text body", R"({"status":424,"error_body":"  busy  "})",
       "Bedrock ConverseStream failed: HTTP 424: busy"},
      // Text was shown: not sent again, though throttling would be.
      {"stream exception", R"({"content":[{"text":"partial"}],"exception":{"after":2,"type":"throttlingException","message":"slow down"}})",
       "Bedrock stream exception: throttlingException: slow down"},
      {"corrupt frame", R"({"content":[{"text":"x"}],"corrupt_frame":1})", "invalid AWS event stream message checksum"},
      // Cut inside a frame: the reader's own error, though the HTTP layer notices first.
      {"dropped connection", R"({"content":[{"text":"abc"}],"drop_after":2})", "unexpected EOF"},
  };
  // One runtime answers every case in turn; a dropped connection does not disturb the next request.
  Json answers = Json::array();
  // Answers are handed out in the order of the cases, one request for each. An unexpected retry
  // would take the next case's answer and put the rest out of step, so a mismatch in one case can
  // have its cause in the one before.
  for (const auto& c : cases) answers.push_back(J(c.answer));
  FakeBedrock fake(answers);
  ASSERT_TRUE(fake.ok());
  for (const auto& c : cases) {
    // Both callbacks are null, which must be accepted. Text received still counts as shown: the
    // throttling exception after "partial" is not retried even though no callback saw it.
    auto answer = ConverseStream(fake.bedrock(), platform::Context::Background(), kHistory, "Default", Json::array(),
                                 nullptr, nullptr);
    ASSERT_FALSE(answer) << c.name;
    std::string want = c.error;
    if (want.starts_with("~")) {
      EXPECT_NE(answer.error().message().find(want.substr(1)), std::string::npos) << c.name << ": " << answer.error().message();
    } else {
      EXPECT_EQ(answer.error().message(), want) << c.name;
    }
    // Secrets never reach an error text.
    EXPECT_EQ(answer.error().message().find(kSecretKey), std::string::npos) << c.name;
  }
  EXPECT_EQ(fake.Requests().size(), cases.size()) << "none of them was tried again";
}

// Four calls share one script of ten answers: three for the first, two for the second, three for
// the third and two for the last. Adding or removing an attempt in one call shifts what the later
// ones receive, and the totals at the end must change with it.
TEST(BedrockFakeTest, ThrottlingUnavailabilityAndResetsAreTriedAgain) {
  const char* throttled = R"({"status":429,"error_type":"ThrottlingException","headers":{"Retry-After":"0"},
      "error_body":{"message":"Too many requests, please wait before trying your request again."}})";
  FakeBedrock fake(Json::array({
      // Three attempts: reset before any byte (on a fresh connection, which curl does not try again itself),
      // throttled (the service asks for no wait), then the answer.
      J(R"({"reset":true})"), J(throttled), J(R"({"content":[{"text":"third time"}]})"),
      // A throttling exception inside the stream before any text, then the answer.
      J(R"({"content":[{"text":"x"}],"exception":{"after":1,"type":"throttlingException","message":"slow down"}})"),
      J(R"({"content":[{"text":"after the exception"}]})"),
      // Unavailable three times: the third answer's error.
      J(R"({"status":503,"error_type":"ServiceUnavailableException","error_body":{"message":"busy 1"}})"),
      J(R"({"status":500,"error_body":{"message":"busy 2"}})"),
      J(throttled),
      // Non-streaming calls are tried again alike.
      J(R"({"operation":"converse","status":502,"error_body":"bad gateway"})"),
      J(R"({"operation":"converse","content":[{"text":"converse after a 502"}]})")}));
  ASSERT_TRUE(fake.ok());
  std::string shown;
  // Used by all three streaming calls, so shown collects text across them and is never cleared in
  // between.
  auto onText = [&](const std::string& t) { shown += t; };
  auto first = ConverseStream(fake.bedrock(), platform::Context::Background(), kHistory, "Default", Json::array(),
                              onText, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(BedrockText(*BedrockMessage(*first)), "third time");
  // Compared before the second call, whose own retry adds another wait. The reset gives no
  // Retry-After, so its wait is 0.5 of a 1000 ms ceiling, which is 500 ms; the throttled answer
  // asks for 0 and gets 0.
  EXPECT_EQ(fake.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                                  std::chrono::milliseconds(0)}))
      << "half of the first backoff ceiling, then the Retry-After";

  auto second = ConverseStream(fake.bedrock(), platform::Context::Background(), kHistory, "Default", Json::array(),
                               onText, nullptr);
  ASSERT_TRUE(second) << second.error().message();
  // The "x" of the attempt that ended in an exception must not show up here: an attempt that is
  // sent again leaves nothing on the user's screen.
  EXPECT_EQ(shown, "third timeafter the exception");

  // Three attempts are the limit. The answers were 503, 500 and 429, and the error reported is
  // that of the last, not of the first.
  auto third = ConverseStream(fake.bedrock(), platform::Context::Background(), kHistory, "Default", Json::array(),
                              onText, nullptr);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "Bedrock ConverseStream failed: HTTP 429 ThrottlingException: Too many requests, please wait before "
            "trying your request again.");

  auto converse = Converse(fake.bedrock(), platform::Context::Background(), kHistory, "Default", Json::array());
  ASSERT_TRUE(converse) << converse.error().message();
  EXPECT_EQ(BedrockText(*BedrockMessage(*converse)), "converse after a 502");

  // Every attempt sent the same request.
  auto requests = fake.Requests();
  // 3 + 2 + 3 + 2 attempts. The loop compares only the first eight, which are the streaming ones;
  // the last two belong to the Converse call.
  ASSERT_EQ(requests.size(), 10u);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(requests[i]["body"], requests[0]["body"]) << i;
}

TEST(BedrockFakeTest, TheStandInRefusesWhatTheServiceRefusesAndTakesWhatTheBuilderMakes) {
  FakeBedrock fake(J(R"([{"operation":"converse","content":[{"text":"accepted"}]},
                         {"content":[{"text":"accepted too"}]}])"));
  ASSERT_TRUE(fake.ok());
  // A body written by hand with two user messages in a row: refused, and not tried again.
  Json twoUsers = J(R"({"messages":[{"role":"user","content":[{"text":"First question"}]},
                                    {"role":"user","content":[{"text":"Second question"}]}]})");
  // Request sends the body as it is given, without the builder that Converse and ConverseStream go
  // through, so the two user messages reach the fake unmerged.
  auto refused = Request(fake.bedrock(), platform::Context::Background(), twoUsers, "converse");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Bedrock Converse failed: HTTP 400 ValidationException: A conversation must alternate between user and "
            "assistant roles. Make sure the conversation alternates between user and assistant roles and try again.");
  // The same history through the request builder is accepted.
  auto accepted = Converse(fake.bedrock(), platform::Context::Background(), twoUsers["messages"], "Default", Json::array());
  ASSERT_TRUE(accepted) << accepted.error().message();
  // So is a history that every kind of cut-short turn has left its mark on.
  Json damaged = J(R"([
    {"role":"assistant","content":[{"text":"a leftover answer"}]},
    {"role":"user","content":[{"text":"First question"}]},
    {"role":"user","content":[{"text":"  "}]},
    {"role":"assistant","content":[{"toolUse":{"toolUseId":"t1","name":"read_file","input":{}}}]},
    {"role":"user","content":[{"text":"Second question"}]},
    {"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"hm","signature":"s"}}}]},
    {"role":"assistant","content":[{"text":"An answer"},{"toolUse":{"toolUseId":"t2","name":"read_file","input":{}}}]},
    {"role":"user","content":[{"toolResult":{"toolUseId":"t9","status":"success","content":[{"json":{"ok":true}}]}}]},
    {"role":"user","content":[{"text":"Please continue"}]}])");
  // The history starts with an assistant message, has a blank user message, tool uses t1 and t2
  // without results, a turn of reasoning alone and a result for t9, which no tool use asked for.
  // The builder has to turn all of it into a body the fake accepts.
  auto streamed = ConverseStream(fake.bedrock(), platform::Context::Background(), damaged, "Default", kTools, nullptr,
                                 nullptr);
  ASSERT_TRUE(streamed) << streamed.error().message();
  auto requests = fake.Requests();
  // One request for each of the three calls, which also shows that the refused one was not sent
  // again.
  ASSERT_EQ(requests.size(), 3u);
  // The error is cut at "A conv" to drop the operation, status and type that the provider puts
  // before the service's own message.
  EXPECT_EQ(requests[0]["validation_error"], refused.error().message().substr(refused.error().message().find("A conv")));
  EXPECT_EQ(requests[1]["validation_error"], "");
  EXPECT_EQ(requests[2]["validation_error"], "");
  EXPECT_EQ(requests[2]["body"], ConverseBody(damaged, "Default", kTools));
}

TEST(BedrockFakeTest, DeltasArriveWhileTheStreamIsOpenAndCancelStopsTheRead) {
  // The server sends messageStart and two deltas, then keeps the connection open without sending more.
  FakeBedrock fake(J(R"([{"content":[{"text":"ab","chunks":["a","b","never"]}],"hang_after":3,"delay_ms":5}])"));
  ASSERT_TRUE(fake.ok());
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool done = false;
  // Waits until both deltas have been seen and then cancels from another thread, while
  // ConverseStream is blocked reading. The jthread is declared after the mutex, the condition
  // variable and the data it uses, so it is joined before they are destroyed.
  std::jthread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= 2 || done; });
    // Released first so that Cancel does not run while holding the mutex that the text callback
    // needs.
    lock.unlock();
    ctx.Cancel();
  });
  auto answer = ConverseStream(fake.bedrock(), ctx, kHistory, "Default", Json::array(),
                               [&](const std::string& t) {
                                 std::lock_guard lock(mu);
                                 seen.push_back(t);
                                 cv.notify_all();
                               },
                               nullptr);
  {
    // If the call ends before two deltas arrive, this wakes the canceller. Without it the thread
    // would wait forever, and the join at the end of the test would hang instead of letting the
    // assertions report the failure.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  ASSERT_FALSE(answer);
  // The cancellation must be what the caller sees, not a read error from the connection it
  // interrupts.
  EXPECT_EQ(answer.error().message(), "context canceled");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(BedrockFakeTest, ConverseReturnsTheWholeAnswer) {
  FakeBedrock fake(J(R"([{"operation":"converse","content":[{"text":"opus-ok"}],"stop_reason":"end_turn"}])"));
  ASSERT_TRUE(fake.ok());
  auto answer = Converse(fake.bedrock(), platform::Context::Background(), kHistory, "Plan", kTools);
  ASSERT_TRUE(answer) << answer.error().message();
  auto message = BedrockMessage(*answer);
  ASSERT_TRUE(message);
  EXPECT_EQ(BedrockText(*message), "opus-ok");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["signature_ok"].get<bool>());
  EXPECT_EQ(requests[0]["body"], ConverseBody(kHistory, "Plan", kTools));
}

// The first summary request is refused as too long, so the second is sent with the oldest piece of
// evidence left out. That shortens only what the model is asked to summarize: the first user
// message, "fix a and b", is still in the resulting history.
TEST(BedrockFakeTest, CompactionDropsOldestEvidenceAfterAContextLengthError) {
  FakeBedrock fake(J(R"([
    {"operation":"converse","status":400,"error_body":{"message":"Input is too long for requested model."}},
    {"operation":"converse","content":[{"text":"  Checkpoint: fixed a, b pending.  "}],
     "usage":{"inputTokens":900,"outputTokens":40,"totalTokens":940}}])"));
  ASSERT_TRUE(fake.ok());
  Json history = J(R"([
    {"role":"user","content":[{"text":"fix a and b"}]},
    {"role":"assistant","content":[{"text":"Fixed a."}]},
    {"role":"user","content":[{"text":"now b"}]}])");
  auto r = CompactHistory(fake.bedrock(), platform::Context::Background(), history, "Default");
  ASSERT_TRUE(r) << r.error().message();
  // User messages are kept word for word, the assistant's message is gone, and the trimmed summary
  // is appended as a user message under the checkpoint heading.
  EXPECT_EQ(r->Messages, J(R"([
    {"role":"user","content":[{"text":"fix a and b"}]},
    {"role":"user","content":[{"text":"now b"}]},
    {"role":"user","content":[{"text":"[Context checkpoint]\nCheckpoint: fixed a, b pending."}]}])"));
  // The refused attempt reported no usage, so the total is that of the second answer alone: 900 +
  // 40 = 940.
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->TotalTokens, 940u);

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  Json first = requests[0]["body"]["messages"][0]["content"];
  Json second = requests[1]["body"]["messages"][0]["content"];
  ASSERT_EQ(first.size(), 4u);  // three evidence blocks and the instruction
  // Two evidence blocks and the instruction. The user's "fix a and b" was dropped, so the
  // assistant's "Fixed a." is now first.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["text"], "Recorded assistant message (historical evidence):\nFixed a.");
  EXPECT_EQ(requests[1]["body"]["inferenceConfig"], J(R"({"maxTokens":8000})"));
}

// The model may put prose around its verdict, here a line before and a line after; the JSON object
// has to be found inside the text and parsed for the decision and its rationale.
TEST(BedrockFakeTest, ReviewerParsesProseWrappedJSON) {
  FakeBedrock fake(J(R"([{"operation":"converse",
    "content":[{"text":"Having weighed it:\n{\"allow\": true, \"rationale\": \"the user asked for this fetch\"}\nEnd."}]}])"));
  ASSERT_TRUE(fake.ok());
  auto v = PermissionReview(fake.bedrock(), platform::Context::Background(), "user: fetch the page", "network access",
                            "curl https://example.com", "/work", "network access requires approval");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Allow);
  EXPECT_EQ(v->Rationale, "the user asked for this fetch");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The prompt is built again from the same five arguments in the same order, so a swapped or lost
  // argument inside PermissionReview shows as a different body.
  EXPECT_EQ(requests[0]["body"], ReviewBody(ReviewPrompt("user: fetch the page", "network access",
                                                         "curl https://example.com", "/work",
                                                         "network access requires approval")));
}

}  // namespace
}  // namespace skarnolith::provider
