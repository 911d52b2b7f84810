// Git's packet lines and side-band framing.
#pragma once
#include <string>
#include <string_view>

#include "morrowfen/transport/io.h"

namespace morrowfen::transport {

// Largest payload of one packet (its length field reads 65520).
inline constexpr size_t kMaxPacketPayload = 65516;
// Data bytes per side-band packet: a full packet less the channel byte.
inline constexpr size_t kSidebandChunk = kMaxPacketPayload - 1;
// Side-band packet size for clients that asked for plain "side-band": packets of at most 1000 bytes with the
// length field, so 995 data bytes after the channel byte.
inline constexpr size_t kSmallSidebandPacket = 996;

enum class PacketKind { kData, kFlush, kDelimiter, kResponseEnd };

struct Packet {
  PacketKind Kind = PacketKind::kData;
  std::string Payload;
};

// One packet. A length field that is not four hexadecimal digits of at least 4 (or one of the special packets) is
// "invalid pkt-line length %q"; a length above 65520 is refused the same way. A short read returns the reader's
// error (kEOF at a packet boundary, kUnexpectedEOF inside one).
Result<Packet> ReadPacket(BufferedReader& in);

// The encoded packet, without writing it.
Result<std::string> EncodePacket(std::string_view payload);
Status WritePacket(Writer& out, std::string_view payload);
inline Status WriteString(Writer& out, std::string_view text) { return WritePacket(out, text); }
Status WriteFlush(Writer& out);

// data on channel 1 to 3, cut into packets of at most packetSize - 1 data bytes (65515 unless packetSize lies
// between 2 and 65516). Empty data writes nothing.
Status WriteSideband(Writer& out, int channel, std::string_view data, size_t packetSize);

}  // namespace morrowfen::transport
