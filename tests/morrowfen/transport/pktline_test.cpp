/*
 * Checks pkt-line framing in both directions: reading one packet, writing one, and cutting a
 * buffer into side-band packets. Input comes from strings through a BufferedReader and output
 * collects in a StringWriter, so exact bytes can be compared. The length prefix is four hex digits
 * that count themselves, which puts the largest payload at 65516 bytes under the prefix fff0. The
 * side-band test reads its output back with the same ReadPacket that the first test pins down.
 */
#include "morrowfen/transport/pktline.h"

#include <gtest/gtest.h>

namespace morrowfen::transport {
namespace {

TEST(PktLine, ReadsPacketsAndRefusesBadLengths) {
  struct Case {
    std::string input;
    PacketKind kind;
    std::string payload;
    std::string error;
  };
  // 000a is 10: four prefix digits plus the six bytes of "hello\n". 0004 is an empty data packet
  // and not a flush. fff1 is 65521, one above the largest length, and is refused although its
  // whole payload is present.
  const Case cases[] = {
      {"000ahello\n", PacketKind::kData, "hello\n", ""},
      {"0004", PacketKind::kData, "", ""},
      {"0000", PacketKind::kFlush, "", ""},
      {"0001", PacketKind::kDelimiter, "", ""},
      {"0002", PacketKind::kResponseEnd, "", ""},
      {"0003", {}, "", "invalid pkt-line length \"0003\""},
      {"00zz", {}, "", "invalid pkt-line length \"00zz\""},
      {"fff1" + std::string(65517, 'x'), {}, "", "invalid pkt-line length \"fff1\""},
      {"", {}, "", "EOF"},
      {"00", {}, "", "unexpected EOF"},
      {"0009abc", {}, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    StringReader in(c.input);
    BufferedReader r(in);
    auto p = ReadPacket(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.input.substr(0, 8);
      EXPECT_EQ(p.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Payload, c.payload);
  }
}

TEST(PktLine, WritesUpToTheLargestPayload) {
  StringWriter w;
  ASSERT_TRUE(WritePacket(w, std::string(kMaxPacketPayload, 'a')));
  EXPECT_EQ(w.data().substr(0, 4), "fff0");
  auto big = WritePacket(w, std::string(kMaxPacketPayload + 1, 'a'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "pkt-line payload too large");
  // What was written reads back.
  StringReader in(w.data());
  BufferedReader r(in);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload.size(), kMaxPacketPayload);
}

// Splits side-band output into (channel, data size) per packet.
std::vector<std::pair<int, size_t>> sidebandPackets(const std::string& bytes) {
  StringReader in(bytes);
  BufferedReader r(in);
  std::vector<std::pair<int, size_t>> out;
  // A read error of whatever kind ends the loop, so damaged output shows up as a wrong packet
  // count or total.
  while (true) {
    auto p = ReadPacket(r);
    if (!p) break;
    out.emplace_back(p->Payload[0], p->Payload.size() - 1);
  }
  return out;
}

TEST(PktLine, SidebandCutsDataIntoPackets) {
  struct Case {
    size_t bytes;
    size_t packetSize;
    size_t packets;
    size_t largest;
  };
  // The channel byte takes one byte of the payload. 200000 bytes at 65515 fill three packets and
  // leave 3455 for a fourth; 5000 at 995 fill five and leave 25 for a sixth.
  const Case cases[] = {
      {200000, kMaxPacketPayload, 4, 65515},
      {200000, 0, 4, 65515},  // outside 2..65516: the full size
      {5000, kSmallSidebandPacket, 6, 995},
      {0, kMaxPacketPayload, 0, 0},
  };
  for (const auto& c : cases) {
    StringWriter w;
    ASSERT_TRUE(WriteSideband(w, 1, std::string(c.bytes, 'p'), c.packetSize));
    auto packets = sidebandPackets(w.data());
    ASSERT_EQ(packets.size(), c.packets) << c.bytes << "/" << c.packetSize;
    size_t total = 0, largest = 0;
    for (auto [ch, n] : packets) {
      EXPECT_EQ(ch, 1);
      total += n;
      largest = std::max(largest, n);
    }
    EXPECT_EQ(total, c.bytes);
    EXPECT_EQ(largest, c.largest);
  }
  StringWriter w;
  auto bad = WriteSideband(w, 4, "x", kMaxPacketPayload);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid sideband channel 4");
}

}  // namespace
}  // namespace morrowfen::transport
