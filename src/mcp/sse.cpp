/*
 * Cuts a byte stream into lines and gathers their fields into events. Feed() finds the line ends,
 * keeping an unfinished line in partial_ between calls, and passes each whole line to line(),
 * which collects fields until an empty line completes the event. The callback runs inside Feed(),
 * so one parser must see a stream's pieces in order.
 */
#include "mcp/sse.h"

namespace skarnolith::mcp {

namespace {

// Longer lines carry no message this client could use.
constexpr size_t kMaxLine = 64u << 20;

}  // namespace

void SseParser::Feed(std::string_view chunk, const std::function<void(const SseEvent&)>& emit) {
  size_t i = 0;
  // Without this, the LF of a split CR LF would count as an empty line and end the event early.
  if (after_cr_ && !chunk.empty() && chunk[0] == '\n') i = 1;
  after_cr_ = false;
  while (i < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      if (!dropping_) partial_.append(chunk.substr(i));
      if (partial_.size() > kMaxLine) {
        partial_.clear();
        // The rest of the line is skipped until its end, where normal reading resumes.
        dropping_ = true;
      }
      return;
    }
    if (!dropping_) {
      partial_.append(chunk.substr(i, end - i));
      line(partial_, emit);
    }
    partial_.clear();
    dropping_ = false;
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) after_cr_ = true;
      if (end + 1 < chunk.size() && chunk[end + 1] == '\n') ++end;
    }
    i = end + 1;
  }
}

void SseParser::line(std::string_view text, const std::function<void(const SseEvent&)>& emit) {
  if (text.empty()) {
    if (has_data_) {
      // Lines "a" and "b" are stored as "a\nb\n"; only the last newline goes.
      if (!data_.empty() && data_.back() == '\n') data_.pop_back();
      emit(SseEvent{type_.empty() ? std::string("message") : type_, data_});
    }
    // The id is kept, since it outlives the event.
    type_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text[0] == ':') return;  // a comment, often sent to keep the connection open
  size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // Twelve digits fit an int64_t, so stoll cannot throw.
    if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string_view::npos) return;
    retry_ms_ = std::stoll(std::string(value));
  }
}

}  // namespace skarnolith::mcp
