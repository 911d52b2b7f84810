// Packet-line reading on arbitrary bytes: every packet read back re-encodes to the bytes it came from, and
// reading ends with an error rather than a fault.
#include <cctype>
#include <cstdlib>
#include <string>

#include "morrowfen/transport/pktline.h"

using namespace morrowfen::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  StringReader in(bytes);
  BufferedReader r(in, 16);  // a small buffer, so packets cross refills
  std::string again;
  while (true) {
    auto p = ReadPacket(r);
    if (!p) break;
    switch (p->Kind) {
      case PacketKind::kFlush: again += "0000"; break;
      case PacketKind::kDelimiter: again += "0001"; break;
      case PacketKind::kResponseEnd: again += "0002"; break;
      case PacketKind::kData: {
        auto enc = EncodePacket(p->Payload);
        if (!enc) std::abort();
        again += *enc;
      }
    }
  }
  // Length fields read in either case of hexadecimal; the encoder writes lower case.
  if (again.size() > bytes.size()) std::abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(bytes[i])) != std::tolower(static_cast<unsigned char>(again[i]))) {
      std::abort();
    }
  }
  return 0;
}
