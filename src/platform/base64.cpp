/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters, with the decode
 * table derived from the encoding alphabet at compile time so that the two agree. The decoder
 * appends to the caller's string and does not clear it first.
 */
#include "platform/base64.h"

#include <array>

namespace skarnolith::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> t{};
  // 0xFF marks a byte outside the alphabet; real values stop at 63.
  t.fill(0xFF);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char, since a negative char would sign-extend over the neighbouring bytes.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The absent bytes count as zero: "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, and so
  // "TQ==".
  uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out.push_back(kAlphabet[v >> 18 & 63]);
  out.push_back(kAlphabet[v >> 12 & 63]);
  out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
  out.push_back('=');
  return out;
}

bool Base64DecodePrefix(std::string_view text, std::string& out) {
  size_t i = 0;
  auto next = [&](char& c) {
    while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
    if (i == text.size()) return false;
    c = text[i++];
    return true;
  };
  while (true) {
    std::array<uint8_t, 4> q{};
    int have = 0;
    int pad = 0;
    char c = 0;
    for (; have + pad < 4; ) {
      if (!next(c)) {
        // Text may end only between groups, so empty text succeeds.
        if (have == 0 && pad == 0) return true;
        return false;  // a group cut short
      }
      if (c == '=') {
        // One character carries six bits, less than a byte, so padding needs two before it.
        if (have < 2) return false;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding inside a group
      uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v == 0xFF) return false;
      q[static_cast<size_t>(have++)] = v;
    }
    uint32_t v = static_cast<uint32_t>(q[0]) << 18 | static_cast<uint32_t>(q[1]) << 12 |
                 static_cast<uint32_t>(q[2]) << 6 | q[3];
    out.push_back(static_cast<char>(v >> 16 & 0xFF));
    // Two characters yield one byte, three yield two, four yield three.
    if (have > 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (have > 3) out.push_back(static_cast<char>(v & 0xFF));
    if (pad > 0) {
      // Padding ends the text; only line breaks may follow.
      return !next(c);
    }
  }
}

}  // namespace skarnolith::platform
