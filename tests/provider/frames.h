// Builds AWS event-stream frames for the decoder tests: prelude, typed headers, payload and both CRC-32s.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::provider::testframes {

inline void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

inline void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

inline uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

// One encoded header: name, type code, raw value bytes (string and byte-array values carry their own length).
inline std::string Header(std::string_view name, uint8_t type, std::string_view value = {}) {
  std::string out;
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  out.push_back(static_cast<char>(type));
  if (type == 6 || type == 7) Put16(out, static_cast<uint32_t>(value.size()));
  out.append(value);
  return out;
}

inline std::string StringHeader(std::string_view name, std::string_view value) { return Header(name, 7, value); }

inline std::string Frame(std::string_view headers, std::string_view payload) {
  std::string f;
  Put32(f, static_cast<uint32_t>(16 + headers.size() + payload.size()));
  Put32(f, static_cast<uint32_t>(headers.size()));
  Put32(f, Crc(f));
  f.append(headers);
  f.append(payload);
  Put32(f, Crc(f));
  return f;
}

// A Bedrock event frame as the service sends it.
inline std::string Event(std::string_view name, std::string_view payload) {
  return Frame(StringHeader(":event-type", name) + StringHeader(":content-type", "application/json") +
                   StringHeader(":message-type", "event"),
               payload);
}

inline std::string Exception(std::string_view type, std::string_view payload) {
  return Frame(StringHeader(":exception-type", type) + StringHeader(":content-type", "application/json") +
                   StringHeader(":message-type", "exception"),
               payload);
}

}  // namespace skarnolith::provider::testframes
