// Event-stream parsing: every way of ending a line, events split anywhere between pieces, comments, ids and retry.
#include "mcp/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace skarnolith::mcp {
namespace {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> events;
  std::string lastId;
  std::optional<int64_t> retry;
  bool operator==(const Parsed&) const = default;
};

Parsed parse(const std::vector<std::string_view>& pieces) {
  SseParser p;
  Parsed out;
  for (auto piece : pieces) {
    p.Feed(piece, [&](const SseEvent& e) { out.events.emplace_back(e.Type, e.Data); });
  }
  out.lastId = p.last_event_id();
  out.retry = p.retry_ms();
  return out;
}

TEST(Sse, EventsWholeAndOneByteAtATime) {
  struct Case {
    std::string name;
    std::string stream;
    Parsed want;
  };
  std::vector<Case> cases = {
      {"one message", "data: {\"a\":1}\n\n", {{{"message", "{\"a\":1}"}}, "", {}}},
      {"CRLF, a type, two data lines", "event: x\r\ndata: a\r\ndata:b\r\n\r\n", {{{"x", "a\nb"}}, "", {}}},
      {"CR alone", "data: a\r\rdata: b\r\r", {{{"message", "a"}, {"message", "b"}}, "", {}}},
      {"a comment, then only an id and a retry", ": keep\n\nid: 7\nretry: 250\n\n", {{}, "7", 250}},
      {"a priming event: an id and empty data", "id: e-1\nretry: 500\ndata: \n\n", {{{"message", ""}}, "e-1", 500}},
      {"a retry that is not a number is ignored", "retry: 5s\ndata: x\n\n", {{{"message", "x"}}, "", {}}},
      {"no blank line yet: nothing", "data: half", {{}, "", {}}},
      {"the type does not carry over", "event: a\ndata: 1\n\ndata: 2\n\n", {{{"a", "1"}, {"message", "2"}}, "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse({c.stream}), c.want);
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(parse(bytes), c.want);
  }
}

TEST(Sse, ACrLfSplitBetweenPiecesEndsOneLine) {
  EXPECT_EQ(parse({"data: a\r", "\ndata: b\r\n\r\n"}).events,
            (std::vector<std::pair<std::string, std::string>>{{"message", "a\nb"}}));
}

}  // namespace
}  // namespace skarnolith::mcp
