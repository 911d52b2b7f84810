/*
 * Shortens text to a byte limit by keeping its head and tail around a marker, and wraps oversized
 * tool output in a JSON record whose encoded size is what must fit.
 */
#include "model/text_bounds.h"

#include "platform/json.h"
#include "platform/utf8.h"

namespace skarnolith::model {

using platform::Json;

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string BoundText(std::string_view text, size_t limit) {
  const size_t n = text.size();
  if (limit >= n) return std::string(text);
  if (limit < kMinimumBound) return "";
  // The marker is 60 bytes, equal to kMinimumBound, so this subtraction cannot wrap. A limit of
  // 101 leaves 20 bytes of head and 21 of tail.
  const size_t h = (limit - kTruncationMarker.size()) / 2;
  const size_t t = limit - kTruncationMarker.size() - h;
  std::string_view head = text.substr(0, platform::CutPoint(text, h));
  size_t start = n - t;
  while (start < n && isContinuationByte(text[start])) ++start;
  std::string out;
  out.reserve(limit);
  out.append(head);
  out.append(kTruncationMarker);
  out.append(text.substr(start));
  return out;
}

std::string BoundToolOutput(std::string_view text) {
  if (text.size() <= kToolOutputLimit) return std::string(text);
  bool ok = true;
  if (auto parsed = platform::ParseJSON(text); parsed && parsed->is_object()) {
    if (auto v = platform::JsonBool(*parsed, "ok")) ok = *v;
  }
  // Escaping can make the encoded text longer than its budget, so the budget halves until the
  // record fits; below 60 the output is simply empty.
  for (size_t budget = kFirstToolOutputBudget;; budget /= 2) {
    Json wrapper = {{"ok", ok}, {"original_bytes", text.size()}, {"output", BoundText(text, budget)}, {"truncated", true}};
    std::string encoded = platform::WriteJSON(wrapper);
    if (encoded.size() <= kToolOutputLimit) return encoded;
  }
}

}  // namespace skarnolith::model
