// The event-stream decoder on arbitrary bytes: pushed in pieces and pulled through the reader give the same frames
// and the same error, and every frame applied to a stream state assembles an answer without fault.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "provider/event_stream.h"
#include "provider/stream_decoder.h"

using namespace skarnolith;

namespace {

struct Outcome {
  std::vector<std::pair<std::string, std::string>> frames;
  std::string error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the piece size, so frames arrive split at every kind of boundary.
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome pushed;
  provider::EventStreamParser parser;
  provider::BedrockStream stream([](const std::string&) {}, [](const std::string&) {});
  for (size_t i = 0; i < bytes.size() && pushed.error.empty(); i += piece) {
    auto st = parser.Feed(bytes.substr(i, piece), [&](const provider::EventStreamMessage& m) {
      pushed.frames.emplace_back(m.Event, std::string(m.Payload));
      (void)stream.Handle(m.Event, m.Payload);
      return platform::kOk;
    });
    if (!st) pushed.error = st.error().message();
  }
  if (pushed.error.empty()) {
    if (auto st = parser.Finish(); !st) pushed.error = st.error().message();
  }
  platform::Json answer = stream.Answer();
  if (!answer.is_object()) std::abort();

  Outcome pulled;
  size_t pos = 0;
  provider::EventStreamDecoder decoder([&](char* buf, size_t n) -> platform::Result<size_t> {
    size_t k = std::min({n, piece, bytes.size() - pos});
    std::copy_n(bytes.data() + pos, k, buf);
    pos += k;
    return k;
  });
  while (true) {
    auto m = decoder.next();
    if (!m) {
      pulled.error = m.error().message();
      break;
    }
    if (!*m) break;
    pulled.frames.emplace_back((*m)->Event, std::string((*m)->Payload));
  }
  if (pulled.frames != pushed.frames || pulled.error != pushed.error) std::abort();
  return 0;
}
