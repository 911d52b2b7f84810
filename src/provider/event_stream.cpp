/*
 * Turns a byte stream cut at arbitrary points into checked event-stream messages.
 * EventStreamParser takes pushed bytes: checkPrelude validates the lengths, the frame is decoded
 * in place or gathered in frame_, and decodeFrame verifies it and picks out the event and payload.
 * EventStreamDecoder pulls from a reader into its own buffer and runs the same parser over it. A
 * decoding error is kept in the parser and returned again by later calls. Payloads are views, so a
 * message must be used before the next call.
 */
#include "provider/event_stream.h"

#include <zlib.h>

#include "platform/http.h"

namespace skarnolith::provider {

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kKeepCapacity = 64 * 1024;  // a larger frame buffer is released once its frame is done

// Each byte goes through unsigned char first, since a plain char of 0x80 or more may be negative
// and would spread its sign bits over the result. The bytes 00 00 01 02 give 258.
uint32_t bigEndian32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

uint32_t bigEndian16(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 8 | static_cast<unsigned char>(p[1]);
}

uint32_t Crc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The frame's total length after the checks of the prelude, which come before any allocation of that size.
Result<uint32_t> checkPrelude(std::string_view prelude) {
  uint32_t total = bigEndian32(prelude.data());
  uint32_t headers = bigEndian32(prelude.data() + 4);
  // The minimum is tested first, so the subtraction cannot wrap. The 16 bytes are the 12-byte
  // prelude and the 4-byte closing checksum: a total of 100 leaves at most 84 for headers.
  if (total < kEventStreamMinFrame || total > kEventStreamMaxFrame || headers > total - kEventStreamMinFrame) {
    return platform::Fail("invalid AWS event stream frame");
  }
  if (Crc32(prelude.substr(0, 8)) != bigEndian32(prelude.data() + 8)) {
    return platform::Fail("invalid AWS event stream prelude checksum");
  }
  return total;
}

// A whole frame whose prelude has been checked.
Result<EventStreamMessage> decodeFrame(std::string_view frame) {
  const size_t total = frame.size();
  // The closing checksum covers all bytes but its own four, the prelude's checksum included.
  if (Crc32(frame.substr(0, total - 4)) != bigEndian32(frame.data() + total - 4)) {
    return platform::Fail("invalid AWS event stream message checksum");
  }
  uint32_t headers_len = bigEndian32(frame.data() + 4);
  auto headers = ParseEventHeaders(frame.substr(kEventStreamPreludeSize, headers_len));
  EventStreamMessage msg;
  auto type = headers.find(":message-type");
  if (type != headers.end() && (type->second == "exception" || type->second == "error")) {
    msg.Event = "exception";
    for (const char* name : {":exception-type", ":error-code"}) {
      // The first non-empty header wins, so :error-code counts only when :exception-type is
      // missing or empty.
      if (auto it = headers.find(name); it != headers.end() && msg.ExceptionType.empty()) msg.ExceptionType = it->second;
    }
  } else if (auto ev = headers.find(":event-type"); ev != headers.end()) {
    msg.Event = std::move(ev->second);
  }
  // A view into frame, not a copy. With a total of 100 and 40 header bytes, the payload starts at
  // 52 and is 44 bytes long, ending right before the checksum.
  msg.Payload = frame.substr(kEventStreamPreludeSize + headers_len, total - kEventStreamMinFrame - headers_len);
  return msg;
}

}  // namespace

Error UnexpectedEndError() { return Error("unexpected EOF"); }

// Each header is a length byte, the name, a type byte and a value whose size depends on the type.
// Lengths are compared with n - pos, which cannot wrap because pos never passes n. A repeated name
// keeps its last value.
std::map<std::string, std::string> ParseEventHeaders(std::string_view bytes) {
  std::map<std::string, std::string> headers;
  size_t pos = 0;
  const size_t n = bytes.size();
  while (pos < n) {
    size_t name_len = static_cast<unsigned char>(bytes[pos++]);
    if (name_len > n - pos) break;
    std::string_view name = bytes.substr(pos, name_len);
    pos += name_len;
    if (pos >= n) break;
    unsigned type = static_cast<unsigned char>(bytes[pos++]);
    size_t fixed = 0;
    switch (type) {
      case 0:
      case 1:
        headers[std::string(name)] = type == 0 ? "true" : "false";
        // Goes on with the while loop, not the switch: a boolean is told by its type code alone
        // and has no value bytes to skip.
        continue;
      case 2: fixed = 1; break;
      case 3: fixed = 2; break;
      case 4: fixed = 4; break;
      case 5: fixed = 8; break;
      case 8: fixed = 8; break;
      case 9: fixed = 16; break;
      case 6:
      case 7: {
        if (n - pos < 2) return headers;
        size_t len = bigEndian16(bytes.data() + pos);
        pos += 2;
        if (len > n - pos) return headers;
        // Types 6 and 7 share the two-byte length prefix, so both move pos on, but only type 7 is
        // stored.
        if (type == 7) headers[std::string(name)] = std::string(bytes.substr(pos, len));
        pos += len;
        continue;
      }
      default:
        return headers;
    }
    if (fixed > n - pos) break;
    pos += fixed;
  }
  return headers;
}

// Remembers the error before returning it, because after a bad frame there is no known point at
// which the next one starts.
Result<size_t> EventStreamParser::Fail(Error e) {
  failed_ = e;
  return platform::Fail(std::move(e));
}

Result<size_t> EventStreamParser::Consume(std::string_view data, std::optional<EventStreamMessage>& out) {
  out.reset();
  if (failed_) return platform::Fail(*failed_);
  // The frame returned last is dropped only now, since its Payload may still have pointed into
  // frame_ until this call.
  if (complete_) {
    complete_ = false;
    if (frame_.capacity() > kKeepCapacity) {
      // clear() would keep the capacity; swapping with an empty string gives the memory back after
      // a large frame.
      std::string().swap(frame_);
    } else {
      frame_.clear();
    }
  }

  // A frame that lies whole in data is decoded in place.
  if (frame_.empty() && data.size() >= kEventStreamPreludeSize) {
    // If the frame turns out to reach past data, nothing is consumed here; the code below copies
    // the bytes into frame_ and checks the prelude again there.
    auto total = checkPrelude(data.substr(0, kEventStreamPreludeSize));
    if (!total) return Fail(total.error());
    if (data.size() >= *total) {
      auto msg = decodeFrame(data.substr(0, *total));
      if (!msg) return Fail(msg.error());
      out = std::move(*msg);
      return *total;
    }
  }

  size_t used = 0;
  if (frame_.size() < kEventStreamPreludeSize) {
    // Takes no more than the prelude still needs. With pieces of 5 and 20 bytes, the first call
    // keeps 5 and returns; the second takes 7, checks the prelude, and continues at offset 7 of
    // its data.
    size_t take = std::min(kEventStreamPreludeSize - frame_.size(), data.size());
    frame_.append(data.substr(0, take));
    used = take;
    if (frame_.size() < kEventStreamPreludeSize) return used;
    auto total = checkPrelude(frame_);
    if (!total) return Fail(total.error());
    total_ = *total;
    // The checked total is at most 16 MiB, which bounds this allocation whatever length the stream
    // announces.
    frame_.reserve(total_);
  }
  size_t take = std::min<size_t>(total_ - frame_.size(), data.size() - used);
  frame_.append(data.substr(used, take));
  used += take;
  if (frame_.size() < total_) return used;
  auto msg = decodeFrame(frame_);
  if (!msg) return Fail(msg.error());
  // Marks frame_ as finished without clearing it, which keeps the payload view valid and makes
  // AtBoundary true.
  complete_ = true;
  out = std::move(*msg);
  return used;
}

Status EventStreamParser::Feed(std::string_view data,
                               const std::function<Status(const EventStreamMessage&)>& on_message) {
  std::optional<EventStreamMessage> msg;
  // Ends because Consume, given non-empty data, either takes at least one byte or fails. One piece
  // may hold several frames, and the payload of each is valid only during its callback.
  while (!data.empty()) {
    auto used = Consume(data, msg);
    if (!used) return platform::Fail(used.error());
    data.remove_prefix(*used);
    if (msg) {
      if (auto st = on_message(*msg); !st) return st;
    }
  }
  return platform::kOk;
}

Status EventStreamParser::Finish() const {
  if (failed_) return platform::Fail(*failed_);
  if (!AtBoundary()) return platform::Fail(UnexpectedEndError());
  return platform::kOk;
}

// Refills buf_ only when all its bytes are used, and returns as soon as a message is complete. A
// payload lying in buf_ is therefore not overwritten before the next call, and the bytes after it
// wait between start_ and end_.
Result<std::optional<EventStreamMessage>> EventStreamDecoder::next() {
  std::optional<EventStreamMessage> msg;
  while (true) {
    if (start_ == end_) {
      auto n = read_(buf_, sizeof buf_);
      if (!n) {
        // A connection cut inside a frame is the same fault as a body that ends there, whichever layer sees it.
        if (n.error().Is(platform::kBodyCut) && !parser_.AtBoundary()) return platform::Fail(UnexpectedEndError());
        return platform::Fail(n.error());
      }
      if (*n == 0) {
        if (!parser_.AtBoundary()) return platform::Fail(UnexpectedEndError());
        return std::optional<EventStreamMessage>();
      }
      start_ = 0;
      end_ = *n;
    }
    auto used = parser_.Consume(std::string_view(buf_ + start_, end_ - start_), msg);
    if (!used) return platform::Fail(used.error());
    start_ += *used;
    if (msg) return msg;
  }
}

}  // namespace skarnolith::provider
