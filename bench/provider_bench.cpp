// The model provider's hot paths.
//
// Decoding: a ConverseStream body of many small text deltas (as Bedrock sends them, padding included) read through
// the 4096-byte reader, framing only and with every event applied to the stream state; MB/s and deltas/s. The peak
// of live heap bytes while decoding is reported, which the decoder keeps to one frame plus the read buffer (the
// answer's accumulated text is the only growth beside it).
// Estimate: EstimateContextTokens on a history of about 3.6 MB (the size at the 900,000-token threshold) beside one
// plain JSON serialisation of the same history with the program's writer and with nlohmann's dump. The estimate
// counts the encoding's bytes without writing them.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/json.h"
#include "provider/context_budget.h"
#include "provider/event_stream.h"
#include "provider/stream_decoder.h"

// Live heap accounting for the peak figure.
namespace {
// Sum of the requested sizes of blocks not yet freed. The header bytes added by operator new are
// left out, and so is memory taken straight from malloc.
std::atomic<long long> g_live{0};
// Highest g_live seen since DecodeBenchmark last reset it; operator new only ever raises it.
std::atomic<long long> g_peak{0};
}  // namespace

// Replaces the allocator for the whole program, so arrays are counted too, through the default
// operator new[]. The requested size is kept in a 16-byte header before the block, which lets
// operator delete subtract the same amount: a request for 100 bytes takes 116 from malloc and adds
// 100 to g_live.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  long long live = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
  // another has recorded one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  // Stepping by 16 instead of sizeof(size_t) keeps a 16-byte alignment from malloc intact.
  // operator delete must step back by the same amount.
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<long long>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
// Sized deletes have to reach the header as well; the size stored there is the one used, not the
// argument.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using skarnolith::platform::Json;
using namespace skarnolith;

// Appends v with its highest byte first, whatever the host's byte order: 178 becomes 00 00 00 B2.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// Encodes one header as a name length byte, the name, a type byte, a two-byte big-endian value
// length and the value. The name must fit in 255 bytes and the value in 65535. ":event-type" with
// "messageStart" takes 1 + 11 + 1 + 2 + 12 = 27 bytes.
std::string StringHeader(std::string_view name, std::string_view value) {
  std::string out;
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.push_back(7);
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
  return out;
}

std::string Event(std::string_view name, std::string_view payload) {
  std::string headers = StringHeader(":event-type", name) + StringHeader(":content-type", "application/json") +
                        StringHeader(":message-type", "event");
  std::string f;
  // The total counts the whole frame, including its 16 fixed bytes: two lengths and two checksums
  // of 4 bytes each. A delta carrying "The " has 87 bytes of headers and 75 of payload, so 178 in
  // all.
  Put32(f, static_cast<uint32_t>(16 + headers.size() + payload.size()));
  Put32(f, static_cast<uint32_t>(headers.size()));
  // Only the two lengths are in f at this point, so this checksum covers exactly those 8 bytes. It
  // has to be added before the headers.
  Put32(f, Crc(f));
  f += headers;
  f += payload;
  // The closing checksum runs over everything before it, the first checksum included, so it must
  // come last.
  Put32(f, Crc(f));
  return f;
}

constexpr int kDeltas = 20000;

const std::string& DeltaStream() {
  // Built once on first use and kept for the whole run, so every iteration decodes the same bytes
  // and readers may hold references to them.
  static const std::string body = [] {
    std::string s = Event("messageStart", R"({"p":"abcdefghijkl","role":"assistant"})");
    const char* words[] = {"The ", "quick ", "brown ", "fox ", "jumps ", "over ", "the ", "lazy ", "dog. "};
    for (int i = 0; i < kDeltas; ++i) {
      s += Event("contentBlockDelta", std::string(R"({"contentBlockIndex":0,"delta":{"text":")") + words[i % 9] +
                                          R"("},"p":"abcdefghijklmnopqrstu"})");
    }
    s += Event("contentBlockStop", R"({"contentBlockIndex":0,"p":"abcdef"})");
    s += Event("messageStop", R"({"p":"abcdefghij","stopReason":"end_turn"})");
    s += Event("metadata", R"({"metrics":{"latencyMs":1},"p":"ab","usage":{"inputTokens":10,"outputTokens":5}})");
    return s;
  }();
  return body;
}

provider::EventStreamDecoder::ReadFn MemoryReader(const std::string& body, size_t& pos) {
  // Captures body and pos by reference, so both must outlive the decoder that holds the reader. At
  // the end of the body k becomes 0, and each further call returns 0.
  return [&body, &pos](char* buf, size_t n) -> platform::Result<size_t> {
    size_t k = std::min(n, body.size() - pos);
    std::copy_n(body.data() + pos, k, buf);
    pos += k;
    return k;
  };
}

// Runs decode(decoder) over the delta stream once per iteration and reports throughput and the peak of live heap
// bytes while decoding.
template <typename Decode>
void DecodeBenchmark(benchmark::State& state, Decode decode) {
  const std::string& body = DeltaStream();
  long long peak = 0;
  for (auto _ : state) {
    size_t pos = 0;
    long long before = g_live.load();
    // The peak restarts from the current level before the decoder is constructed. The decoder's
    // own buffers therefore count, while the body, already allocated, drops out of the difference
    // taken below.
    g_peak.store(before);
    provider::EventStreamDecoder decoder(MemoryReader(body, pos));
    decode(decoder);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kDeltas);
  state.counters["stream_bytes"] = static_cast<double>(body.size());
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
}

void BM_DecodeFramesOnly(benchmark::State& state) {
  DecodeBenchmark(state, [](provider::EventStreamDecoder& decoder) {
    size_t frames = 0;
    while (true) {
      auto m = decoder.next();
      // Stops on a failed result as well as on an empty one, so frames counts what was decoded up
      // to that point.
      if (!m || !*m) break;
      ++frames;
    }
    benchmark::DoNotOptimize(frames);
  });
}
BENCHMARK(BM_DecodeFramesOnly)->Unit(benchmark::kMillisecond);

void BM_DecodeTextDeltas(benchmark::State& state) {
  DecodeBenchmark(state, [&state](provider::EventStreamDecoder& decoder) {
    size_t seen = 0;
    auto answer = provider::ReadConverseStream(
        platform::Context::Background(), decoder, [&seen](const std::string& t) { seen += t.size(); }, nullptr);
    // A stream that fails to decode is reported as an error, so its timing does not pass for a
    // valid result.
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    benchmark::DoNotOptimize(seen);
  });
}
BENCHMARK(BM_DecodeTextDeltas)->Unit(benchmark::kMillisecond);

// A conversation of about 3.6 MB: prompts, answers with tool uses, tool results carrying file text and command
// output (with characters the writer escapes), reasoning with signatures.
const Json& History() {
  static const Json history = [] {
    Json h = Json::array();
    std::string file_text;
    // 120 lines of 45 to 47 bytes, 5530 in all. Each has two quotes and a line break that JSON
    // must escape, so serialising has more to do than copying.
    for (int i = 0; i < 120; ++i) file_text += "    if (a < b && c > d) { return \"line " + std::to_string(i) + "\"; }\n";
    const std::string signature(344, 'S');
    size_t bytes = 0;
    // Whole turns of three messages are added until the encoded size reaches the target, so the
    // history overshoots it by less than one turn.
    for (int turn = 0; bytes < 3'600'000; ++turn) {
      std::string n = std::to_string(turn);
      Json user = Json::object();
      user["role"] = "user";
      user["content"] = Json::array();
      user["content"].push_back(Json::object({{"text", "Please look at src/file" + n + ".cpp and fix the comparison."}}));
      Json assistant = Json::object();
      assistant["role"] = "assistant";
      assistant["content"] = Json::array();
      Json reasoning = Json::object();
      reasoning["reasoningContent"]["reasoningText"]["text"] = "I should read the file first.";
      reasoning["reasoningContent"]["reasoningText"]["signature"] = signature;
      assistant["content"].push_back(reasoning);
      assistant["content"].push_back(Json::object({{"text", "Reading the file."}}));
      Json use = Json::object();
      // The tool result below repeats this id, so each turn holds a matching pair of use and
      // result.
      use["toolUse"]["toolUseId"] = "tooluse_" + n;
      use["toolUse"]["name"] = "read_file";
      use["toolUse"]["input"]["path"] = "src/file" + n + ".cpp";
      assistant["content"].push_back(use);
      Json output = Json::object();
      output["ok"] = true;
      output["content"] = file_text;
      output["path"] = "src/file" + n + ".cpp";
      output["lines"] = 120;
      Json result = Json::object();
      result["toolResult"]["toolUseId"] = "tooluse_" + n;
      result["toolResult"]["status"] = "success";
      result["toolResult"]["content"] = Json::array();
      result["toolResult"]["content"].push_back(Json::object({{"json", output}}));
      Json results = Json::object();
      results["role"] = "user";
      results["content"] = Json::array();
      results["content"].push_back(result);
      // Sizes are measured in the writer's encoding, without the outer array's brackets and
      // commas. This must happen before the messages are moved into h.
      bytes += platform::WriteJSON(user).size() + platform::WriteJSON(assistant).size() + platform::WriteJSON(results).size();
      h.push_back(std::move(user));
      h.push_back(std::move(assistant));
      h.push_back(std::move(results));
    }
    return h;
  }();
  return history;
}

const Json& Tools() {
  // The parse result is dereferenced unchecked, so the literal has to remain valid JSON.
  static const Json tools = *platform::ParseJSON(
      R"([{"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}},
          {"name":"exec_command","description":"Run a command","parameters":{"type":"object","properties":{"cmd":{"type":"string"},"yield_time_ms":{"type":"integer"}},"required":["cmd"],"additionalProperties":false}}])");
  return tools;
}

void BM_EstimateContextTokens(benchmark::State& state) {
  // Fetching the history before the loop keeps its construction out of the timing.
  const Json& history = History();
  uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = provider::EstimateContextTokens(history, Tools(), "Default");
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  // Serialised once after the loop, so the size is reported without adding to the measured time.
  state.counters["history_bytes"] = static_cast<double>(platform::WriteJSON(history).size());
}
BENCHMARK(BM_EstimateContextTokens)->Unit(benchmark::kMillisecond);

void BM_SerializeHistoryWriteJSON(benchmark::State& state) {
  const Json& history = History();
  for (auto _ : state) {
    // The string is created and freed in each iteration, so the timing includes its allocations
    // and the accounting in operator new.
    std::string s = platform::WriteJSON(history);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SerializeHistoryWriteJSON)->Unit(benchmark::kMillisecond);

void BM_SerializeHistoryDump(benchmark::State& state) {
  const Json& history = History();
  for (auto _ : state) {
    std::string s = history.dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SerializeHistoryDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
