/*
 * Tests the decoder for AWS event-stream frames in both its forms: a parser that is fed bytes and
 * calls back for each message, and a decoder that pulls bytes from a reader. FeedAll and PullAll
 * reduce either form to the same Decoded record, so one set of inputs can be run through both and
 * cut at different places. Inputs are built with the frame helpers or written as hex, then damaged
 * or split to check checksums, length limits, truncation and the moment of delivery.
 */
#include "provider/event_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "provider/frames.h"

namespace skarnolith::provider {
namespace {

using namespace testframes;

// Takes two digits per byte; a leftover odd digit at the end is ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Decoded {
  std::vector<std::pair<std::string, std::string>> events;  // event name, payload
  // Empty when the stream ended cleanly. Events decoded before an error stay in the list.
  std::string error;
};

// Decodes bytes fed in pieces of the given size, then ends the body.
Decoded FeedAll(std::string_view bytes, size_t piece) {
  Decoded d;
  EventStreamParser p;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    auto st = p.Feed(bytes.substr(i, piece), [&](const EventStreamMessage& m) {
      // The payload is copied into an own string, so the record doesn't depend on the parser's
      // buffer after the callback returns.
      d.events.emplace_back(m.Event, std::string(m.Payload));
      return platform::kOk;
    });
    if (!st) {
      d.error = st.error().message();
      return d;
    }
  }
  // Feed can't tell a pause from the end of the body, so only Finish reports a frame that was cut
  // short.
  if (auto st = p.Finish(); !st) d.error = st.error().message();
  return d;
}

// Decodes through the pull decoder, the reader handing out at most `piece` bytes per read.
Decoded PullAll(std::string_view bytes, size_t piece) {
  Decoded d;
  size_t pos = 0;
  EventStreamDecoder dec([&](char* buf, size_t n) -> platform::Result<size_t> {
    // Never exceeds the caller's buffer, the chosen piece or what is left. At the end k becomes 0,
    // which the decoder takes as the end of the body.
    size_t k = std::min({n, piece, bytes.size() - pos});
    std::copy_n(bytes.data() + pos, k, buf);
    pos += k;
    return k;
  });
  while (true) {
    auto m = dec.next();
    if (!m) {
      d.error = m.error().message();
      return d;
    }
    // A successful result that holds no message marks a clean end, as opposed to the error handled
    // above.
    if (!*m) return d;
    d.events.emplace_back((*m)->Event, std::string((*m)->Payload));
  }
}

// AWS's published encoding vectors "empty_message" and "payload_no_headers", byte for byte.
TEST(EventStreamTest, PublishedVectorsDecode) {
  // The smallest frame: a total of 0x10 = 16 bytes, made of two lengths, the prelude checksum and
  // the message checksum. It still counts as one event, with empty name and payload.
  auto empty = FeedAll(Hex("000000100000000005c248eb7d98c8ff"), 64);
  ASSERT_EQ(empty.error, "");
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_EQ(empty.events[0], std::make_pair(std::string(), std::string()));

  auto bytes = Hex("0000001d00000000fd528c5a7b27666f6f273a27626172277dc3653936");
  // Checks the test's own Frame builder against known bytes, since the other tests rely on it.
  // 0x1d = 29 is 16 bytes of framing plus 13 of payload.
  EXPECT_EQ(bytes, Frame("", "{'foo':'bar'}"));
  auto plain = FeedAll(bytes, 64);
  ASSERT_EQ(plain.error, "");
  ASSERT_EQ(plain.events.size(), 1u);
  EXPECT_EQ(plain.events[0].second, "{'foo':'bar'}");
}

TEST(EventStreamTest, HeadersOfEveryTypeAreReadOrSkipped) {
  // Only strings and booleans reach the map; numbers, byte arrays, timestamps and the UUID are
  // skipped. The event type stands last, so a wrong width for any skipped value would make it
  // unreadable.
  std::string headers = Header("event-type", 4, Hex("0000a00c")) + StringHeader("content-type", "application/json") +
                        Header("bool false", 1) + Header("bool true", 0) + Header("byte", 2, Hex("cf")) +
                        Header("byte buf", 6, "I'm a little teapot!") + Header("timestamp", 8, Hex("000000000084b52d")) +
                        Header("int16", 3, Hex("002a")) + Header("int64", 5, Hex("000000000000002a")) +
                        Header("uuid", 9, Hex("b79bc914de21412d87f7c7bb8a8a7d25")) + StringHeader(":event-type", "ping");
  auto map = ParseEventHeaders(headers);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"content-type", "application/json"},
                                                      {"bool false", "false"},
                                                      {"bool true", "true"},
                                                      {":event-type", "ping"}}));
  // Pieces of 7 bytes split the prelude and the headers, so this also covers reassembly.
  auto d = FeedAll(Frame(headers, "{'foo':'bar'}"), 7);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].first, "ping");
  EXPECT_EQ(d.events[0].second, "{'foo':'bar'}");
}

TEST(EventStreamTest, HeaderParsingStopsQuietly) {
  struct Case {
    const char* name;
    std::string bytes;
    std::map<std::string, std::string> want;
  };
  // Each case starts with a good header to show that what was read before the damage is kept. An
  // unknown type has no known width, so nothing after it can be located and "b" is lost. The
  // explicit length 8 is needed because the literal contains a zero byte.
  std::vector<Case> cases = {
      {"unknown type 12 ends parsing", StringHeader("a", "1") + Header("x", 12, "zz") + StringHeader("b", "2"),
       {{"a", "1"}}},
      {"string longer than the rest", StringHeader("a", "1") + std::string("\x01" "b" "\x07\x00\x09" "abc", 8),
       {{"a", "1"}}},
      {"fixed value cut short", StringHeader("a", "1") + Header("n", 5, "\x01\x02"), {{"a", "1"}}},
      {"name longer than the rest", StringHeader("a", "1") + std::string("\x09" "ab"), {{"a", "1"}}},
      {"name without a type", StringHeader("a", "1") + std::string("\x01" "b"), {{"a", "1"}}},
      {"later header of the same name wins", StringHeader("a", "1") + StringHeader("a", "2"), {{"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEventHeaders(c.bytes), c.want) << c.name;
}

TEST(EventStreamTest, EventNames) {
  struct Case {
    std::string headers;
    const char* want;
  };
  // A message type of exception or error decides the name, even over an event type in the same
  // frame. With neither, and no event type, the name is empty.
  std::vector<Case> cases = {
      {StringHeader(":event-type", "contentBlockDelta") + StringHeader(":message-type", "event"), "contentBlockDelta"},
      {StringHeader(":message-type", "exception") + StringHeader(":event-type", "x"), "exception"},
      {StringHeader(":message-type", "error"), "exception"},
      {StringHeader(":message-type", "event"), ""},
  };
  for (const auto& c : cases) {
    auto d = FeedAll(Frame(c.headers, "{}"), 1000);
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].first, c.want);
  }
}

// Takes the string by value, so the caller's frame stays intact for the next case. The index must
// lie inside the string.
std::string WithByte(std::string s, size_t i, unsigned char v) {
  s[i] = static_cast<char>(v);
  return s;
}

// Builds a 12-byte prelude whose checksum is right even when the lengths are absurd. Without that
// the checksum test would reject it before the length checks were reached.
std::string WithPrelude(uint32_t total, uint32_t headers) {
  std::string f;
  Put32(f, total);
  Put32(f, headers);
  Put32(f, Crc(f));
  return f;
}

TEST(EventStreamTest, MalformedFramesGetTheirError) {
  const std::string good = Frame(StringHeader(":event-type", "messageStart"), "{\"role\":\"assistant\"}");
  // The last four bytes are the message checksum, so this is the payload's last byte.
  const size_t payload_at = good.size() - 5;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Bytes 3 and 7 are the low bytes of the two lengths, covered by the prelude checksum. Byte 14
  // lies inside the first header's name, which only the message checksum covers. A total of 20
  // leaves 20 - 16 = 4 bytes, too few for 5 of headers. The huge headers length guards against
  // 32-bit wraparound: 0xFFFFFFFF + 16 would become 15 and seem to fit into 32.
  std::vector<Case> cases = {
      {"corrupted length", WithByte(good, 3, static_cast<unsigned char>(good[3]) + 1),
       "invalid AWS event stream prelude checksum"},
      {"corrupted headers length", WithByte(good, 7, 0), "invalid AWS event stream prelude checksum"},
      {"corrupted header", WithByte(good, 14, 'X'), "invalid AWS event stream message checksum"},
      {"corrupted payload", WithByte(good, payload_at, '!'), "invalid AWS event stream message checksum"},
      {"corrupted message checksum", WithByte(good, good.size() - 1, static_cast<unsigned char>(good.back()) ^ 1),
       "invalid AWS event stream message checksum"},
      {"total length 15", WithPrelude(15, 0) + "abc", "invalid AWS event stream frame"},
      {"total length 0", WithPrelude(0, 0) + "abcd", "invalid AWS event stream frame"},
      {"headers past the end", WithPrelude(20, 5) + "abcdefgh", "invalid AWS event stream frame"},
      {"frame over 16 MiB", WithPrelude(kEventStreamMaxFrame + 1, 0), "invalid AWS event stream frame"},
      {"huge headers length", WithPrelude(32, 0xFFFFFFFFu), "invalid AWS event stream frame"},
      {"cut inside the prelude", good.substr(0, 7), "unexpected EOF"},
      {"cut inside the frame", good.substr(0, good.size() - 1), "unexpected EOF"},
      {"cut after a whole frame", good + good.substr(0, 13), "unexpected EOF"},
      {"16 MiB accepted, body missing", WithPrelude(kEventStreamMaxFrame, 0), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // The error must not depend on how the bytes arrive, whether singly, in pieces that straddle
    // the fields, or at once.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
      EXPECT_EQ(FeedAll(c.bytes, piece).error, c.error) << c.name << " fed " << piece;
      EXPECT_EQ(PullAll(c.bytes, piece).error, c.error) << c.name << " read " << piece;
    }
  }
}

TEST(EventStreamTest, SmallestFrameHasEmptyPayload) {
  // The closing checksum runs over the whole prelude including the prelude's own checksum, giving
  // 12 + 4 = 16 bytes.
  auto d = PullAll(WithPrelude(16, 0) + [] {
    std::string crc;
    Put32(crc, Crc(WithPrelude(16, 0)));
    return crc;
  }(), 3);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].second, "");
}

TEST(EventStreamTest, EverySplitOfAStreamDecodesTheSame) {
  // The nameless empty frame in the middle must come out as an event of its own and must not be
  // mistaken for the end of the stream.
  std::string stream = Event("messageStart", "{\"role\":\"assistant\"}") +
                       Event("contentBlockDelta", "{\"delta\":{\"text\":\"h\\u00e9llo\"}}") + Frame("", "") +
                       Event("messageStop", "{\"stopReason\":\"end_turn\"}");
  Decoded whole = FeedAll(stream, stream.size());
  ASSERT_EQ(whole.error, "");
  ASSERT_EQ(whole.events.size(), 4u);
  EXPECT_EQ(whole.events[1].first, "contentBlockDelta");
  // Sizes from 1 to 40 put cuts inside lengths, checksums, headers and payloads, and the larger
  // ones can span the end of one frame and the start of the next.
  for (size_t piece = 1; piece <= 40; ++piece) {
    Decoded fed = FeedAll(stream, piece);
    EXPECT_EQ(fed.error, "") << piece;
    EXPECT_EQ(fed.events, whole.events) << piece;
    EXPECT_EQ(PullAll(stream, piece).events, whole.events) << piece;
  }
}

TEST(EventStreamTest, FramesAreDeliveredAsTheirLastByteArrives) {
  std::string first = Event("a", "{}");
  std::string second = Event("b", "{}");
  EventStreamParser p;
  std::vector<std::string> seen;
  auto collect = [&](const EventStreamMessage& m) {
    seen.push_back(m.Event);
    return platform::kOk;
  };
  // One missing byte holds back the whole frame, because its checksum can't be verified yet.
  ASSERT_TRUE(p.Feed(first.substr(0, first.size() - 1), collect));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(p.AtBoundary());
  // The piece completes the first frame and opens the second. The first must be delivered at once,
  // while the three extra bytes are kept for the next Feed.
  ASSERT_TRUE(p.Feed(first.substr(first.size() - 1) + second.substr(0, 3), collect));
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  ASSERT_TRUE(p.Feed(second.substr(3), collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.Finish());
}

TEST(EventStreamTest, ErrorsAreFinalAndReaderErrorsPassThrough) {
  EventStreamParser p;
  auto ignore = [](const EventStreamMessage&) { return platform::kOk; };
  ASSERT_FALSE(p.Feed(WithPrelude(15, 0), ignore));
  // A sound frame after a failure still gets the earlier error, since the parser can't know where
  // the next frame would start.
  auto again = p.Feed(Frame("", ""), ignore);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid AWS event stream frame");

  // The reader's own error comes back with its text unchanged, not as an unexpected EOF.
  EventStreamDecoder dec([](char*, size_t) -> platform::Result<size_t> { return platform::Fail("read failed"); });
  auto m = dec.next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read failed");
}

}  // namespace
}  // namespace skarnolith::provider
