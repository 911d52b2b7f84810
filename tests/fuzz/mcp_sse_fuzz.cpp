// The event-stream parser on arbitrary bytes: fed whole and fed in pieces of every size it gives the same events, the
// same last event id and the same retry delay.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/sse.h"

using namespace skarnolith;

namespace {

struct Outcome {
  std::vector<std::pair<std::string, std::string>> events;
  std::string lastId;
  std::optional<int64_t> retry;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view bytes, size_t piece) {
  mcp::SseParser parser;
  Outcome out;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    parser.Feed(bytes.substr(i, piece), [&](const mcp::SseEvent& e) { out.events.emplace_back(e.Type, e.Data); });
  }
  out.lastId = parser.last_event_id();
  out.retry = parser.retry_ms();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, so lines and events arrive split at every kind of boundary.
  const size_t piece = static_cast<size_t>(data[0]) % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!(parse(bytes, piece) == parse(bytes, bytes.size() + 1))) std::abort();
  return 0;
}
