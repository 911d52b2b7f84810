/*
 * Reads and writes packets made of four hexadecimal length digits and a payload, where the length
 * counts its own four digits. EncodePacket builds the frame that WritePacket sends; WriteSideband
 * builds its own frames, with a channel byte ahead of the data.
 */
#include "morrowfen/transport/pktline.h"

#include "platform/hex.h"
#include "platform/strings.h"

namespace morrowfen::transport {

Result<Packet> ReadPacket(BufferedReader& in) {
  char head[4];
  if (auto st = in.ReadFull(head, 4); !st) return std::unexpected(st.error());
  std::string_view h(head, 4);
  if (h == "0000") return Packet{PacketKind::kFlush, {}};
  if (h == "0001") return Packet{PacketKind::kDelimiter, {}};
  if (h == "0002") return Packet{PacketKind::kResponseEnd, {}};
  size_t len = 0;
  for (char c : h) {
    int v = skarnolith::platform::HexDigit(c);
    if (v < 0) return std::unexpected(skarnolith::platform::Errorf("invalid pkt-line length {}", skarnolith::platform::Quote(h)));
    len = len * 16 + static_cast<size_t>(v);
  }
  // Catches lengths such as 0003, which cannot even cover the four digits. 0004 passes and gives a
  // data packet with an empty payload, distinct from a flush.
  if (len < 4 || len > kMaxPacketPayload + 4) {
    return std::unexpected(skarnolith::platform::Errorf("invalid pkt-line length {}", skarnolith::platform::Quote(h)));
  }
  Packet p;
  p.Payload.resize(len - 4);
  if (auto st = in.ReadFull(p.Payload.data(), p.Payload.size()); !st) {
    if (st.error().Is(kEOF)) return std::unexpected(UnexpectedEOFError());  // the length was already read
    return std::unexpected(st.error());
  }
  return p;
}

Result<std::string> EncodePacket(std::string_view payload) {
  if (payload.size() > kMaxPacketPayload) return std::unexpected(Error("pkt-line payload too large"));
  return fmt::format("{:04x}", payload.size() + 4).append(payload);
}

Status WritePacket(Writer& out, std::string_view payload) {
  auto p = EncodePacket(payload);
  if (!p) return std::unexpected(p.error());
  return out.Write(*p);
}

Status WriteFlush(Writer& out) { return out.Write("0000"); }

Status WriteSideband(Writer& out, int channel, std::string_view data, size_t packetSize) {
  if (channel < 1 || channel > 3) {
    return std::unexpected(skarnolith::platform::Errorf("invalid sideband channel {}", channel));
  }
  // One byte of each packet goes to the channel: 996 gives 995 data bytes, and a size out of range
  // falls back to 65515.
  size_t chunk = (packetSize >= 2 && packetSize <= kMaxPacketPayload) ? packetSize - 1 : kSidebandChunk;
  std::string packet;
  while (!data.empty()) {
    size_t k = std::min(chunk, data.size());
    packet.clear();
    // Four length digits, the channel byte and k data bytes: a full chunk of 65515 reads fff0
    // (65520).
    fmt::format_to(std::back_inserter(packet), "{:04x}", k + 5);
    packet.push_back(static_cast<char>(channel));
    packet.append(data.substr(0, k));
    if (auto st = out.Write(packet); !st) return st;
    data.remove_prefix(k);
  }
  return {};
}

}  // namespace morrowfen::transport
