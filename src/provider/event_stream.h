// The AWS event-stream framing of Bedrock's streaming answers.
//
// A frame is a 12-byte prelude (total length, headers length, CRC-32 of those 8 bytes; big-endian), typed
// headers, a payload and a CRC-32 of everything before it. Frames are decoded as bytes arrive: the decoder keeps at
// most one incomplete frame, and a whole frame inside the bytes given is decoded where it lies, without a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::provider {

inline constexpr uint32_t kEventStreamPreludeSize = 12;
inline constexpr uint32_t kEventStreamMinFrame = 16;
inline constexpr uint32_t kEventStreamMaxFrame = 16 * 1024 * 1024;
inline constexpr size_t kEventStreamReadBuffer = 4096;

// One decoded frame. The views stay valid until the next call of the parser or decoder that produced it.
struct EventStreamMessage {
  std::string Event;  // "exception" for exception and error messages, else the :event-type header ("" if none)
  std::string ExceptionType;  // of an exception or error message: its :exception-type (or :error-code) header
  std::string_view Payload;
};

// Header name to value for the boolean (stored as "true" / "false") and string headers; other types are skipped.
// Stops quietly at an unknown type code or a header that runs past the end, keeping what was read.
std::map<std::string, std::string> ParseEventHeaders(std::string_view bytes);

// Decodes frames from bytes pushed in pieces of any size.
class EventStreamParser {
 public:
  // Consumes bytes of data up to the end of the next frame. When a frame completes it is stored in out (which stays
  // empty otherwise). Returns how many bytes were consumed; the caller passes the rest again. Errors are final.
  platform::Result<size_t> Consume(std::string_view data, std::optional<EventStreamMessage>& out);

  // Feeds a whole piece, calling on_message for every frame it completes, in order; stops at the first error of
  // decoding or of on_message.
  platform::Status Feed(std::string_view data, const std::function<platform::Status(const EventStreamMessage&)>& on_message);

  // True between frames: the body may end here.
  bool AtBoundary() const { return frame_.empty() || complete_; }
  // The error for a body that ends now: none at a frame boundary, else the unexpected-end error.
  platform::Status Finish() const;

 private:
  platform::Result<size_t> Fail(platform::Error e);

  std::string frame_;      // the frame being read, when it arrived in pieces
  uint32_t total_ = 0;     // its total length, once its prelude is checked
  bool complete_ = false;  // frame_ holds the frame last returned; cleared on the next call
  std::optional<platform::Error> failed_;
};

// Reads frames from a body reader through a 4096-byte buffer. read fills up to n bytes and returns how many; 0 means
// the body ended.
class EventStreamDecoder {
 public:
  using ReadFn = std::function<platform::Result<size_t>(char* buf, size_t n)>;
  explicit EventStreamDecoder(ReadFn read) : read_(std::move(read)) {}

  // The next frame; nothing at a clean end of the body; the unexpected-end error when it ends inside a frame.
  platform::Result<std::optional<EventStreamMessage>> next();

 private:
  ReadFn read_;
  EventStreamParser parser_;
  char buf_[kEventStreamReadBuffer];
  size_t start_ = 0;
  size_t end_ = 0;
};

// The error of a body that ends inside a prelude or a frame.
platform::Error UnexpectedEndError();

}  // namespace skarnolith::provider
