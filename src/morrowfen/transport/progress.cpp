/*
 * Draws a step's count on side-band channel 2 and flushes each drawing at once. Update stores each
 * count but draws at most every tenth of a second; Done draws the latest stored count once, even
 * if Update skipped it.
 */
#include "morrowfen/transport/progress.h"

#include <fmt/format.h>

#include "morrowfen/transport/pktline.h"

namespace morrowfen::transport {

Status WriteProgressText(Writer& out, std::string_view text) {
  if (auto st = WriteSideband(out, 2, text, kMaxPacketPayload); !st) return st;
  return out.Flush();
}

void Progress::Update(uint64_t n) {
  n_ = n;
  if (!out_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  draw("\r");
}

void Progress::Done() {
  if (!out_ || done_) return;
  done_ = true;
  draw(", done.\n");
}

void Progress::draw(const char* end) {
  // Total 0 takes the form without a percentage, which also avoids dividing by zero.
  std::string line = total_ == 0 ? fmt::format("{}: {}", title_, n_)
                                  : fmt::format("{}: {:3}% ({}/{})", title_, n_ * 100 / total_, n_, total_);
  // A client that went away shows in the next write of the pack itself.
  (void)WriteProgressText(*out_, line + end);
}

}  // namespace morrowfen::transport
