// Server-sent events as a streamable HTTP server writes them: "field: value" lines, an empty line ending each event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace skarnolith::mcp {

struct SseEvent {
  std::string Type;  // "message" when the event names none
  std::string Data;  // the data lines joined with "\n"
};

class SseParser {
 public:
  // Hands every complete event that carries data to emit, in order; pieces may split lines and events anywhere.
  // A line longer than the bound is dropped whole, so a runaway stream cannot exhaust memory.
  void Feed(std::string_view chunk, const std::function<void(const SseEvent&)>& emit);

  // The last event id the stream set ("" when none), and the reconnection delay it asked for.
  const std::string& last_event_id() const { return last_id_; }
  std::optional<int64_t> retry_ms() const { return retry_ms_; }

 private:
  void line(std::string_view text, const std::function<void(const SseEvent&)>& emit);

  std::string partial_;
  bool dropping_ = false;
  bool after_cr_ = false;  // a piece ended with CR: an LF opening the next one belongs to it
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<int64_t> retry_ms_;
};

}  // namespace skarnolith::mcp
